// The TensorFlow frozen-graph check and the TFLite check: TensorFlow (or its TFLite
// interpreter) and the converted graph on the same generated inputs. TensorFlow is
// imported when a check runs, never when the module loads.
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/source_verify/bind_checks.h"
#include "api/source_verify/check_common.h"
#include "common/log.h"
#include "common/py/bridge.h"

namespace vexo::source_verify_py {
namespace {

using namespace nb::literals;
using vexo::py::contains;
using vexo::py::text;
using vexo::py::truthy;

using vexo::py::as_list;


// `with ctx:` around `body`: the exit sees the exception that leaves the body.
void with_scope(nb::handle ctx, const std::function<void()>& body) {
  ctx.attr("__enter__")();
  try {
    body();
  } catch (nb::python_error& e) {
    nb::object tb = e.traceback().is_valid() ? nb::borrow(e.traceback()) : nb::none();
    ctx.attr("__exit__")(e.type(), nb::borrow(e.value()), tb);
    throw;
  } catch (...) {
    ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

bool str_is(nb::handle rec, const char* key, const char* value) {
  return nb::object(rec[key]).equal(nb::str(value));
}

// The converted graph takes an input channel-first that the source model takes
// channel-last.
bool to_channel_last(nb::handle rec) {
  return str_is(rec, "layout", "nchw") && str_is(rec, "layout_ori", "nhwc") && nb::len(nb::object(rec["shape"])) == 4;
}

nb::object nhwc(nb::handle arr) {
  return nb::module_::import_("numpy").attr("transpose")(arr, nb::make_tuple(0, 2, 3, 1));
}

nb::list infer_by_pb(nb::handle pb_file, nb::handle outputs_name, nb::handle feed_dict) {
  nb::module_ tf = nb::module_::import_("tensorflow");
  nb::object v1 = tf.attr("compat").attr("v1");
  nb::object result;
  nb::object graph = tf.attr("Graph")();
  with_scope(graph.attr("as_default")(), [&] {
    nb::object graph_def = v1.attr("GraphDef")();
    nb::object f = vexo::py::tf_open(tf, pb_file, "rb");
    with_scope(f, [&] {
      graph_def.attr("ParseFromString")(f.attr("read")());
      tf.attr("import_graph_def")(graph_def, "name"_a = "");
      nb::object sess = v1.attr("Session")();
      with_scope(sess, [&] {
        sess.attr("run")(v1.attr("global_variables_initializer")());
        result = sess.attr("run")(outputs_name, "feed_dict"_a = feed_dict);
      });
    });
  });
  return as_list(result);
}

nb::tuple pb_check(nb::handle ir, nb::handle pb_file, nb::handle inputs_meta, nb::handle outputs_name,
                   nb::handle qat_inf) {
  VEXOLog::d("pb check ...");
  nb::module_ np = nb::module_::import_("numpy");
  CheckInputs data = make_check_inputs(inputs_meta);
  nb::dict tf_inputs;
  for (auto [name, rec] : nb::borrow<nb::dict>(inputs_meta["attrs"])) {
    if (truthy(rec["is_output"])) continue;
    nb::object feed = data.onnx_inputs[name];
    // A dequantised input reaches TensorFlow dequantised and channel-last. The layout comes
    // first: a scale or zero point of one value per channel is laid out along the last axis,
    // the channels of the source form, which channel-first data holds its width on.
    if (to_channel_last(rec)) feed = nhwc(feed);
    if (contains(rec, nb::str("scale")) && contains(rec, nb::str("zero_point")))
      feed = (feed - np.attr("array")(rec["zero_point"])) * np.attr("array")(rec["scale"]);
    tf_inputs[name] = feed;
  }
  nb::list tf_outputs = infer_by_pb(pb_file, outputs_name, tf_inputs);
  GraphRun run = run_graph(ir, data.onnx_inputs);
  nb::list names = output_names(run.session, nb::len(run.outputs));
  compare_outputs("pb", names, tf_outputs, run.outputs);
  VEXOLog::d("");
  save_inputs_and_outputs(data.onnx_inputs, tf_outputs, data.ori_inputs, qat_inf);
  return nb::make_tuple(data.onnx_inputs, tf_outputs, data.ori_inputs);
}

// Every interpreter tensor into dump_q/tflite, uint8 ones moved to the signed range.
void dump_tensors(nb::handle interpreter) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::module_::import_("os").attr("makedirs")("dump_q/tflite", "exist_ok"_a = true);
  nb::object file_name = verify_module().attr("file_name");
  for (nb::handle detail : interpreter.attr("get_tensor_details")()) {
    nb::object arr = interpreter.attr("get_tensor")(detail["index"]);
    if (nb::object(arr.attr("dtype")).equal(np.attr("dtype")("uint8")))
      arr = arr.attr("astype")(np.attr("int32")) - nb::int_(128);
    std::string base = "dump_q/tflite/" + text(file_name(detail["name"]));
    np.attr("save")(base + ".npy", arr);
    np.attr("savetxt")(base + ".txt", arr.attr("reshape")(-1, 1), "fmt"_a = "%f");
  }
}

nb::tuple tflite_check(nb::handle ir, nb::handle tflite_file, nb::handle inputs_meta, nb::handle qat_inf,
                       nb::handle debug_new_output) {
  VEXOLog::d("tflite check ...");
  nb::module_ np = nb::module_::import_("numpy");
  CheckInputs data = make_check_inputs(inputs_meta);
  nb::dict tflite_inputs;
  for (auto [name, rec] : nb::borrow<nb::dict>(inputs_meta["attrs"])) {
    if (truthy(rec["is_output"])) continue;
    nb::object feed = data.onnx_inputs[name];
    tflite_inputs[name] = to_channel_last(rec) ? nhwc(feed) : feed;
  }
  GraphRun run = run_graph(ir, data.onnx_inputs);

  const char* dump_q = std::getenv("DUMP_Q");
  const bool dump = dump_q && std::string(dump_q) == "1";
  nb::module_ tf = nb::module_::import_("tensorflow");
  // The interpreter frees intermediate tensors it no longer needs; a dump reads them all.
  nb::object interpreter = tf.attr("lite").attr("Interpreter")(
      "model_path"_a = tflite_file,
      "experimental_preserve_all_tensors"_a = dump ? nb::object(nb::bool_(true)) : nb::borrow(debug_new_output));
  interpreter.attr("allocate_tensors")();
  nb::list in_details = as_list(interpreter.attr("get_input_details")());
  // The converted model leaves out an input nothing reads (one that only passes through to
  // an output): no data is made for it.
  for (nb::handle d : in_details)
    if (!contains(tflite_inputs, d["name"]))
      VEXOLog::e("The TFLite model's input " + text(nb::repr(d["name"])) +
                 " is no input of the converted model (an input nothing reads is left out of it): the check has "
                 "no data to feed it. Load the model with the check off!");
  // A model of variable input sizes is allocated at size 1 in those dimensions: the input
  // is sized to the data first (only its variable dimensions may change).
  bool resized = false;
  for (nb::handle d : in_details) {
    nb::object want = np.attr("shape")(tflite_inputs[d["name"]]);
    if (truthy(np.attr("array_equal")(d["shape"], want))) continue;
    interpreter.attr("resize_tensor_input")(d["index"], nb::list(want), "strict"_a = true);
    resized = true;
  }
  if (resized) interpreter.attr("allocate_tensors")();
  nb::list out_details = as_list(interpreter.attr("get_output_details")());
  nb::list search = as_list(out_details);
  if (truthy(debug_new_output)) search.attr("extend")(interpreter.attr("get_tensor_details")());
  for (nb::handle d : in_details) interpreter.attr("set_tensor")(d["index"], tflite_inputs[d["name"]]);
  interpreter.attr("invoke")();
  nb::list names = output_names(run.session, nb::len(run.outputs));

  nb::list tflite_outputs;
  std::vector<std::pair<nb::object, nb::object>> quant;  // per position; [None, None] unless uint8
  bool have_quant = false;
  nb::object uint8 = np.attr("dtype")("uint8");
  for (nb::handle name : names) {
    nb::handle found;
    for (nb::handle d : search)
      if (nb::object(d["name"]).equal(name)) {
        found = d;
        break;
      }
    std::pair<nb::object, nb::object> qp{nb::none(), nb::none()};
    if (!found.is_valid()) {
      tflite_outputs.append(nb::none());
    } else {
      nb::object arr = interpreter.attr("get_tensor")(found["index"]);
      tflite_outputs.append(arr);
      if (nb::object(arr.attr("dtype")).equal(uint8)) {
        if (contains(found, nb::str("quantization"))) {
          nb::object q = found["quantization"];
          qp = {q[0], q[1]};
        } else if (contains(found, nb::str("quantization_parameters"))) {
          nb::object q = found["quantization_parameters"];
          qp = {q["scales"], q["zero_points"]};
        }
        if (!qp.first.is_none()) have_quant = true;
      }
    }
    quant.push_back(std::move(qp));
  }
  nb::object quant_params = nb::none();
  if (have_quant) {
    nb::list l;
    for (auto& [scale, zero_point] : quant) {
      nb::list pair;
      pair.append(scale);
      pair.append(zero_point);
      l.append(pair);
    }
    quant_params = l;
  }

  if (dump) dump_tensors(interpreter);

  verify_module().attr("print_check_results")("tflite", names, tflite_outputs, run.outputs,
                                              "quant_params"_a = quant_params);
  VEXOLog::d("");
  save_inputs_and_outputs(data.onnx_inputs, tflite_outputs, data.ori_inputs, qat_inf);
  return nb::make_tuple(data.onnx_inputs, tflite_outputs, data.ori_inputs);
}

}  // namespace

void bind_tf(nb::module_& m) {
  m.def("_infer_by_pb", &infer_by_pb, "pb_file"_a.none(), "outputs_name"_a.none(), "feed_dict"_a.none());
  m.def("pb_check", &pb_check, "ir"_a.none(), "pb_file"_a.none(), "inputs_meta"_a.none(), "outputs_name"_a.none(),
        "qat_inf"_a.none());
  m.def("tflite_check", &tflite_check, "ir"_a.none(), "tflite_file"_a.none(), "inputs_meta"_a.none(),
        "qat_inf"_a.none(), "debug_new_output"_a.none() = false);
}

}  // namespace vexo::source_verify_py
