// The TensorFlow (frozen graph) and TFLite importers and the TensorFlow version check.
// TensorFlow and the converter layer are imported only when a model is loaded, so a
// missing TensorFlow fails these imports and nothing else. The framework-free graph work
// is in the core (tf_import.h); this file reads and edits the Python messages around it.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_tf.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/tf_import.h"
#include "api/vexo_base/tflite_densify.h"
#include "api/vexo_base/vexo_base.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using pytext::format;
using vexo::py::text;
using vexo::py::truthy;

using vexo::py::as_list;

// `from vexo.base.convertor.tensorflow2onnx.tf2onnx import convert`
constexpr const char* kConverter = "vexo.base.convertor.tensorflow2onnx.tf2onnx.convert";
constexpr const char* kVersionHint =
    "Make sure that the tensorflow version of '{}' is consistent with the installed tensorflow version '{}'!";

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
bool check_on(nb::handle self) { return nb::getattr(self, "check").equal(nb::bool_(true)); }
std::string str_of(nb::handle h) { return text(nb::str(h)); }

void print_traceback(nb::handle self, const std::string& tb) {
  nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))
      .attr("_print_traceback")(vexo::py::message_str(tb));  // through the class
}

// `with ctx:` around `body`: the exit sees the exception that leaves the body.
void with_scope(nb::handle ctx, const std::function<void()>& body) {
  ctx.attr("__enter__")();
  try {
    body();
  } catch (nb::python_error& e) {
    ctx.attr("__exit__")(e.type(), nb::borrow(e.value()), traceback_arg(e));
    throw;
  } catch (...) {
    ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// ---- quantisation-aware-training weight information -------------------------------------

std::vector<float> float_val(nb::handle node) {
  std::vector<float> out;
  nb::object attr = node.attr("attr");
  // Reading a missing key of a message map would add it to the caller's graph.
  if (!vexo::py::contains(attr, nb::str("value"))) return out;
  // Each level held by name: a range-for keeps only its last temporary alive.
  nb::object value = attr["value"];
  nb::object tensor = value.attr("tensor");
  nb::object values = tensor.attr("float_val");
  for (nb::handle v : values) out.push_back(static_cast<float>(nb::cast<double>(v)));
  return out;
}

nb::tuple gen_qat_conv_weight_inf(nb::handle pb_graph) {
  nb::list py_nodes = as_list(pb_graph.attr("node"));
  std::vector<tf_import::GraphNode> nodes;
  nodes.reserve(nb::len(py_nodes));
  for (nb::handle n : py_nodes) {
    tf_import::GraphNode g;
    g.name = text(n.attr("name"));
    g.op = text(n.attr("op"));
    for (nb::handle in : n.attr("input")) g.inputs.push_back(text(in));
    if (g.op == "FakeQuantWithMinMaxVars") {
      nb::object attr = n.attr("attr");
      if (vexo::py::contains(attr, nb::str("num_bits")))
        g.num_bits = vexo::py::to_int64(nb::object(attr["num_bits"]).attr("i"));
      if (vexo::py::contains(attr, nb::str("narrow_range")))
        g.narrow_range = truthy(nb::object(attr["narrow_range"]).attr("b"));
    }
    nodes.push_back(std::move(g));
  }
  tf_import::QatInfo info =
      tf_import::gen_qat_conv_weight_inf(nodes, [&](size_t i) { return float_val(py_nodes[i]); });
  nb::dict map;
  for (const tf_import::WeightRange& w : info.weights) {
    nb::list mins, maxs;
    for (float v : w.min) mins.append(nb::float_(static_cast<double>(v)));
    for (float v : w.max) maxs.append(nb::float_(static_cast<double>(v)));
    nb::dict rec;
    rec["min"] = mins;
    rec["max"] = maxs;
    rec["dtype"] = vexo::py::py_str(w.dtype);
    rec["narrow_range"] = nb::bool_(w.narrow_range);
    map[vexo::py::py_str(w.key)] = rec;
  }
  return nb::make_tuple(nb::bool_(info.is_qat), map);
}

void update_weight_quant_info(nb::handle onnx_model, nb::handle qat_inf) {
  std::vector<std::string> weights, keys;
  nb::object graph = onnx_model.attr("graph");
  nb::object nodes = graph.attr("node");
  for (nb::handle node : nodes)
    if (text(node.attr("op_type")) == "Conv") weights.push_back(text(nb::object(node.attr("input"))[1]));
  for (nb::handle k : qat_inf) keys.push_back(text(k));
  tf_import::Rekeying plan = tf_import::update_weight_quant_info(weights, keys);
  for (const auto& [from, to] : plan.moves) {
    nb::str old_key = vexo::py::py_str(from), new_key = vexo::py::py_str(to);
    nb::object rec = qat_inf[old_key];
    qat_inf[new_key] = rec;
    if (from != to) nb::del(qat_inf[old_key]);
  }
  if (plan.unmatched) VEXOLog::e(format("The {} dismatch name in QAT information !", {*plan.unmatched}));
}

// ---- input and output order ---------------------------------------------------------------

void reorder_io(nb::handle model, nb::handle name_list, bool is_input) {
  nb::object graph = model.attr("graph");
  nb::object entries = graph.attr(is_input ? "input" : "output");
  std::vector<std::string> names, wanted;
  for (nb::handle e : entries) names.push_back(text(e.attr("name")));
  for (nb::handle n : name_list) wanted.push_back(text(n));
  nb::list moved;
  for (size_t pos : tf_import::reorder_io(names, wanted)) {
    nb::object src = entries[pos];
    nb::object copy = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(src.ptr())))();
    copy.attr("CopyFrom")(src);
    moved.append(copy);
  }
  entries.attr("__delitem__")(nb::slice(nb::none(), nb::none(), nb::none()));
  entries.attr("extend")(moved);
}

// ---- version check ------------------------------------------------------------------------

int tf_ver_check(nb::handle self, bool tflite) {
  nb::list bounds = as_list(nb::getattr(self, "tf_ver"));
  const std::string lower = text(bounds[0]), upper = text(bounds[1]);
  nb::object tf;
  try {
    tf = nb::module_::import_("tensorflow");
  } catch (nb::python_error&) {
    VEXOLog::w("'import tensorflow' failed! Please use the following command to reinstall it:");
    VEXOLog::w(format("  pip3 install 'tensorflow>={},<={}'", {lower, upper}));
    VEXOLog::w(format("In addition, it is recommended that the TensorFlow version is consistent with the version "
                      "of\n                the {} model to avoid the model cannot be parsed.",
                      {tflite ? "tflite" : "pb"}));
    return -1;
  }
  if (auto warning = tf_import::tf_version_warning(text(tf.attr("__version__")), lower, upper)) VEXOLog::w(*warning);
  return 0;
}

// ---- TensorFlow importer ------------------------------------------------------------------

nb::object checker(const char* name) { return nb::module_::import_("vexo.api.source_verify").attr(name); }

void keep_reference_data(nb::handle self, nb::handle res) {
  nb::setattr(self, "input_feed", res[0]);
  nb::setattr(self, "ori_outputs", res[1]);
  nb::setattr(self, "ori_inputs", res[2]);
}

// Each caller name with ":0" appended: the name of the node's first output tensor. The
// append is Python's `name + ":0"`, so a name that is no text fails as it would there.
nb::list tensor_names(nb::handle names) {
  nb::list out;
  const nb::str suffix(":0");
  for (nb::handle n : names) out.append(n + suffix);
  return out;
}

// Steps from loading the converter to graph creation: any failure is caught by the caller.
void convert_graph(nb::handle self, nb::handle tf_pb, nb::handle graph_def, nb::handle input_size_list,
                   nb::handle inputs, nb::handle outputs, bool input_is_nchw, bool is_qat, nb::list& in_names,
                   nb::list& out_names) {
  nb::object convert = nb::module_::import_(kConverter);
  in_names = tensor_names(inputs);
  out_names = tensor_names(outputs);
  nb::object deepcopy = nb::module_::import_("copy").attr("deepcopy");
  // The converter writes into the shapes it is given (an unknown None becomes -1): each
  // gets a copy, so the caller's sizes, and the sizes graph creation reads, stay as given.
  nb::dict shape_override;
  const size_t n_sizes = nb::len(input_size_list);
  for (size_t i = 0; i < n_sizes; ++i) {
    if (i >= nb::len(in_names)) {
      // Named, or the user reads a bare index error under the version hint.
      const std::string what = format("input_size_list={} has {} entries, but inputs={} names {} input(s): give one "
                                      "size per input name",
                                      {str_of(input_size_list), std::to_string(n_sizes),
                                       str_of(inputs), std::to_string(nb::len(in_names))});
      PyErr_SetString(PyExc_IndexError, what.c_str());
      throw nb::python_error();
    }
    shape_override[in_names[i]] = deepcopy(input_size_list[i]);
  }
  int64_t opset = std::min<int64_t>(vexo::py::to_int64(nb::getattr(self, "ir_opset")), 18);
  nb::object res = convert.attr("from_graph_def")(graph_def, "input_names"_a = in_names, "output_names"_a = out_names,
                                                  "opset"_a = opset, "shape_override"_a = shape_override,
                                                  "inputs_as_nchw"_a = input_is_nchw ? nb::object(nb::none())
                                                                                     : nb::object(in_names));
  if (nb::len(res) != 2) {
    PyErr_SetString(PyExc_ValueError, "from_graph_def must return two values");
    throw nb::python_error();
  }
  nb::object model = res[0];
  nb::setattr(self, "ori_model_path", nb::module_::import_("os").attr("path").attr("abspath")(tf_pb));

  // One copy per entry: a list given for two inputs ([[1, 8, 8, 3]] * 2) is one object, and a
  // copy of the whole list keeps it so, which would turn it channel first twice.
  nb::list sizes;
  const nb::list entries(input_size_list);
  for (nb::handle entry : entries) {
    nb::object copy = deepcopy(entry);
    if (!input_is_nchw && nb::len(copy) == 4) copy.attr("insert")(1, copy.attr("pop")());
    sizes.append(copy);
  }

  if (nb::len(in_names) > 1) reorder_io(model, in_names, true);
  if (nb::len(out_names) > 1) reorder_io(model, out_names, false);
  if (is_qat) update_weight_quant_info(model, nb::getattr(self, "qat_inf"));
  self.attr("_create_ir_and_inputs_meta")(model, in_names, sizes, "is_qat"_a = is_qat,
                                          "ori_input_is_nhwc"_a = !input_is_nchw);
}

int load_tensorflow(nb::handle self, nb::handle tf_pb, nb::handle inputs, nb::handle input_size_list,
                    nb::handle outputs, bool input_is_nchw) {
  nb::cast<VEXOBase&>(self).refuse_released("load_tensorflow");
  if (truthy(nb::getattr(self, "is_arm64"))) VEXOLog::e("unsupported tensorflow on arm64 platform");
  if (!nb::int_(0).equal(self.attr("tf_ver_check")())) return -1;
  nb::module_ tf = nb::module_::import_("tensorflow");
  nb::object os_path = nb::module_::import_("os").attr("path");
  if (!truthy(os_path.attr("exists")(tf_pb))) VEXOLog::e(format("Model file {} does not exist!", {str_of(tf_pb)}));
  refuse_special_file(tf_pb);  // a FIFO would hang the read
  if (!vexo::py::fspath(tf_pb).ends_with(".pb"))
    VEXOLog::e(format("The extension of '{}' is not '.pb', please check if the model is correct!",
                      {text(os_path.attr("basename")(tf_pb))}));
  if (!is_list(inputs)) VEXOLog::e(format("The inputs {} must be a list!", {str_of(inputs)}));
  VEXOLog::w("The inputs name should be a tensor name instead of node name");
  if (!is_list(outputs)) VEXOLog::e(format("The outputs {} must be a list!", {str_of(outputs)}));
  const std::string bad_sizes = format("The input_size_list {} must be a list of list!", {str_of(input_size_list)});
  if (!is_list(input_size_list)) VEXOLog::e(bad_sizes);
  for (nb::handle entry : input_size_list)
    if (!is_list(entry)) VEXOLog::e(bad_sizes);
  // Each name becomes one graph input: a name given twice would be declared twice.
  nb::list seen;
  for (nb::handle n : inputs) {
    if (vexo::py::contains(seen, n))
      VEXOLog::e(format("The input name '{}' is given twice in inputs {}!", {str_of(n), str_of(inputs)}));
    seen.append(n);
  }
  // A graph input named as an output leaves the converted model computing nothing.
  for (nb::handle n : outputs)
    if (vexo::py::contains(seen, n))
      VEXOLog::e(format("The output name '{}' is also in inputs {}!", {str_of(n), str_of(inputs)}));
  // The converter writes an output once per naming, and the reordering takes every entry of a
  // name once per naming: a name given twice would come out four times.
  nb::list seen_out;
  for (nb::handle n : outputs) {
    if (vexo::py::contains(seen_out, n))
      VEXOLog::e(format("The output name '{}' is given twice in outputs {}!", {str_of(n), str_of(outputs)}));
    seen_out.append(n);
  }
  if (nb::len(inputs) == 1 && truthy(self.attr("_debug_convert_skip")(tf_pb, input_size_list))) return 0;

  nb::object graph_def = tf.attr("compat").attr("v1").attr("GraphDef")();
  nb::object src = vexo::py::tf_open(tf, tf_pb, "rb");
  with_scope(src, [&] { graph_def.attr("ParseFromString")(src.attr("read")()); });
  nb::tuple qat = gen_qat_conv_weight_inf(graph_def);
  const bool is_qat = truthy(qat[0]);
  nb::setattr(self, "qat_inf", qat[1]);

  nb::object optimized = graph_def;
  if (text(nb::str(tf.attr("__version__")).attr("split")(".")[0]) == "1") {
    nb::list transforms;
    for (const char* t : {"strip_unused_nodes", "sort_by_execution_order", "fold_batch_norms", "fold_old_batch_norms"})
      transforms.append(nb::str(t));
    optimized = nb::module_::import_("tensorflow.tools.graph_transforms")
                    .attr("TransformGraph")(graph_def, inputs, outputs, transforms);
  }
  nb::str optimized_path = py::path_str(py::fspath(nb::getattr(self, "temp_dir").attr("name")) + "/optimized_tf.pb");
  nb::object dst = vexo::py::tf_open(tf, optimized_path, "wb");
  with_scope(dst, [&] { dst.attr("write")(optimized.attr("SerializeToString")()); });

  nb::list in_names, out_names;
  std::string failure;
  try {
    convert_graph(self, tf_pb, optimized, input_size_list, inputs, outputs, input_is_nchw, is_qat, in_names,
                  out_names);
  } catch (nb::python_error& e) {
    failure = traceback_of(e);
  } catch (const std::exception& e) {  // a core error raised here, as Python would show it
    failure = std::string("ValueError: ") + e.what() + "\n";
  }
  if (!failure.empty()) {
    VEXOLog::w(format("Catch exception when loading tensorflow model: {}!", {str_of(tf_pb)}));
    VEXOLog::w(format(kVersionHint, {str_of(tf_pb), text(tf.attr("version").attr("VERSION"))}));
    print_traceback(self, failure);
    return -1;
  }
  if (check_on(self))
    keep_reference_data(self, checker("pb_check")(nb::getattr(self, "ir"), optimized_path,
                                                  nb::getattr(self, "inputs_meta"), out_names,
                                                  nb::getattr(self, "qat_inf")));
  return 0;
}

// ---- TFLite importer ----------------------------------------------------------------------

int load_tflite(nb::handle self, nb::handle tflite_model, bool input_is_nchw) {
  nb::cast<VEXOBase&>(self).refuse_released("load_tflite");
  if (truthy(nb::getattr(self, "is_arm64"))) VEXOLog::e("unsupported tflite on arm64 platform");
  if (!nb::int_(0).equal(self.attr("tf_ver_check")("tflite"_a = true))) return -1;
  nb::module_ tf = nb::module_::import_("tensorflow");
  nb::object os_path = nb::module_::import_("os").attr("path");
  if (!truthy(os_path.attr("exists")(tflite_model)))
    VEXOLog::e(format("Model file {} not exists!", {str_of(tflite_model)}));
  if (!vexo::py::fspath(tflite_model).ends_with(".tflite"))
    VEXOLog::e(format("The extension of '{}' is not '.tflite', please check if the model is correct!",
                      {text(os_path.attr("basename")(tflite_model))}));
  if (truthy(self.attr("_debug_convert_skip")(tflite_model))) return 0;
  nb::object convert = nb::module_::import_(kConverter);
  nb::setattr(self, "ori_model_path", os_path.attr("abspath")(tflite_model));

  nb::list in_names, out_names;
  std::string failure;
  try {
    // TensorFlow Lite's interpreter trusts the file's structure (offsets, lengths, indices,
    // sparsity parameters): it is verified first, so that a malformed file fails here like
    // any unreadable model.
    const std::string path = vexo::py::fspath(tflite_model);
    // A FIFO would hang the read, a folder or device has no model to read.
    if (!std::filesystem::is_regular_file(path)) throw Error(format("'{}' is not a regular file", {path}));
    const std::string data = read_file(path);
    tflite::verify_model({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    tflite::check_sparse_tensors({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    // What still kills the interpreter kills the process it runs in: that is its own
    // (vexo.api.tflite_probe), and its death fails the load like an unreadable file.
    nb::object opened = nb::module_::import_("vexo.api.tflite_probe")
                            .attr("open_model")(tflite_model, "invoke"_a = check_on(self));
    for (nb::handle name : opened["inputs"]) in_names.append(name);
    for (nb::handle name : opened["outputs"]) out_names.append(name);
  } catch (nb::python_error& e) {
    failure = traceback_of(e);
  } catch (const std::exception& e) {  // a core error raised here, as Python would show it
    failure = std::string("ValueError: ") + e.what() + "\n";
  }
  if (!failure.empty()) {
    VEXOLog::w(format("Catch exception when loading tflite model: {}!", {str_of(tflite_model)}));
    VEXOLog::w(format(kVersionHint, {str_of(tflite_model), text(tf.attr("version").attr("VERSION"))}));
    print_traceback(self, failure);
    return -1;
  }

  int64_t opset = std::min<int64_t>(vexo::py::to_int64(nb::getattr(self, "ir_opset")), 18);
  nb::object res = convert.attr("_convert_common")(
      "frozen_graph"_a = nb::none(), "tflite_path"_a = tflite_model, "input_names"_a = in_names,
      "output_names"_a = out_names, "opset"_a = opset, "dequantize"_a = false,
      "inputs_as_nchw"_a = input_is_nchw ? nb::object(nb::none()) : nb::object(in_names));
  if (nb::len(res) != 2) VEXOLog::e("The converter's _convert_common must return two values (model, storage)!");
  self.attr("_create_ir_and_inputs_meta")(res[0], "ori_input_is_nhwc"_a = !input_is_nchw);
  if (check_on(self))
    keep_reference_data(self, checker("tflite_check")(nb::getattr(self, "ir"), tflite_model,
                                                      nb::getattr(self, "inputs_meta"), nb::getattr(self, "qat_inf"),
                                                      false));
  return 0;
}

// The sparse constants of a TFLite flatbuffer as (subgraph, tensor, dense shape, TensorType
// code, dense bytes), for the converter layer.
nb::list tflite_densify(nb::bytes model) {
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(model.data()), model.size());
  std::vector<tflite::DenseTensor> dense;
  {
    nb::gil_scoped_release unlocked;
    dense = tflite::densify_sparse_tensors(bytes, tflite::dense_budget(bytes.size()));
  }
  nb::list out;
  for (const tflite::DenseTensor& t : dense) {
    nb::list shape;
    for (int64_t d : t.shape) shape.append(d);
    out.append(nb::make_tuple(t.subgraph, t.tensor, shape, t.type,
                              nb::bytes(reinterpret_cast<const char*>(t.data.data()), t.data.size())));
  }
  return out;
}

// The checks a TFLite file passes before TensorFlow Lite opens it; vexo::Error names what
// is wrong.
void tflite_check(nb::bytes model) {
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(model.data()), model.size());
  nb::gil_scoped_release unlocked;
  tflite::verify_model(bytes);
  tflite::check_sparse_tensors(bytes);
}

}  // namespace

void bind_tf(nb::module_& m) {
  m.def("_tflite_densify", &tflite_densify, "model"_a);
  m.def("_tflite_check", &tflite_check, "model"_a);
  m.def("gen_qat_conv_weight_inf", &gen_qat_conv_weight_inf, "pb_graph"_a);
  m.def("update_weight_quant_info", &update_weight_quant_info, "onnx_model"_a, "qat_inf"_a);
  m.def("reorder_io", &reorder_io, "model"_a, "name_list"_a, "is_input"_a = true);
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "tf_ver_check", [](VEXOBase& b, nb::handle tflite) { return tf_ver_check(nb::find(&b), truthy(tflite)); },
      "tflite"_a.none() = false);
  cls.def(
      "load_tensorflow",
      [](VEXOBase& b, nb::handle tf_pb, nb::handle inputs, nb::handle input_size_list, nb::handle outputs,
         nb::handle input_is_nchw) {
        return load_tensorflow(nb::find(&b), tf_pb, inputs, input_size_list, outputs, truthy(input_is_nchw));
      },
      "tf_pb"_a.none(), "inputs"_a.none(), "input_size_list"_a.none(), "outputs"_a.none(),
      "input_is_nchw"_a.none() = false);
  cls.def(
      "load_tflite",
      [](VEXOBase& b, nb::handle tflite_model, nb::handle input_is_nchw) {
        return load_tflite(nb::find(&b), tflite_model, truthy(input_is_nchw));
      },
      "tflite_model"_a.none(), "input_is_nchw"_a.none() = false);
}

}  // namespace vexo::vexo_base_py
