// The Caffe check: the converted graph against the Caffe network run by the platform's
// own Caffe build (a `caffe` module, with the USE_QZ_CAFFE switch) or by OpenCV's dnn
// module, natively, in the role of that build.
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

#include "api/source_verify/bind_checks.h"
#include "api/source_verify/caffe_ref.h"
#include "api/source_verify/check_common.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::source_verify_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

// Runs the network through the `caffe` module and returns one array per graph output, in session
// output order, because the comparison pairs the two lists by position.
nb::list qz_caffe_run(nb::handle prototxt, nb::handle caffe_model, const nb::dict& caffe_inputs, nb::handle session,
                      size_t count) {
  nb::module_ m = verify_module();
  // `caffe_root` ends in a slash, so "python" is appended without one. Position 0 puts this folder
  // ahead of any other `caffe` on the path, and it must be there before the import below.
  nb::module_::import_("sys").attr("path").attr("insert")(0, nb::str((text(m.attr("caffe_root")) + "python").c_str()));
  nb::module_ caffe = nb::module_::import_("caffe");
  nb::object net = caffe.attr("Net")(prototxt, caffe_model, caffe.attr("TEST"));
  caffe.attr("set_mode_cpu")();
  nb::object blobs = net.attr("blobs");
  for (auto [name, array] : caffe_inputs) {
    nb::object data = blobs[name].attr("data");
    // The slice assignment copies the values into the blob's own memory. Binding a new array to
    // the name would leave the network's input unchanged, and the copy has to come before
    // `forward`.
    data[nb::slice(nb::none(), nb::none(), nb::none())] = array;
  }
  net.attr("forward")();
  nb::list outputs;
  for (size_t j = 0; j < count; ++j) {
    std::string name = text(session.attr("get_outputs")()[nb::int_(j)].attr("name"));
    // The blob name is the output name up to its first '#': "prob#1" looks up "prob". A name
    // without '#' stays whole, as `find` then gives npos.
    name = name.substr(0, name.find('#'));
    outputs.append(blobs[vexo::py::py_str(name)].attr("data"));
  }
  return outputs;
}

// OpenCV is asked for layers rather than blobs, so each graph output is traced to the first node
// that `pre_nodes` gives for it, and that node's name is requested.
nb::list opencv_run(nb::handle ir, nb::handle prototxt, nb::handle caffe_model, const nb::dict& caffe_inputs,
                    nb::handle session, size_t count) {
  std::vector<std::string> layers;
  for (size_t j = 0; j < count; ++j) {
    nb::object name = session.attr("get_outputs")()[nb::int_(j)].attr("name");
    layers.push_back(text(ir.attr("pre_nodes")(name)[nb::int_(0)].attr("name")));
  }
  std::vector<std::pair<std::string, Tensor>> inputs;
  for (auto [name, array] : caffe_inputs) inputs.emplace_back(text(name), vexo::py::from_numpy(array));
  std::vector<Tensor> outs = caffe_ref::run(vexo::py::fspath(prototxt), vexo::py::fspath(caffe_model), inputs, layers);
  nb::list outputs;
  for (const Tensor& t : outs) outputs.append(vexo::py::to_numpy(t));
  return outputs;
}

nb::tuple caffe_check(nb::handle ir, nb::handle prototxt, nb::handle caffe_model, nb::handle inputs_meta,
                      nb::handle infer_by_qzcaffe, nb::handle infer_by_opencv) {
  VEXOLog::d("caffe check ...");
  CheckInputs in = make_check_inputs(inputs_meta);
  GraphRun run = run_graph(ir, in.onnx_inputs);
  // Until a reference has run, the graph's own outputs stand here, so a skipped check still saves
  // and returns a full set.
  nb::object caffe_outputs = run.outputs;
  if (truthy(prototxt) && truthy(caffe_model)) {
    nb::dict caffe_inputs;
    for (auto [name, array] : in.onnx_inputs) caffe_inputs[name] = array;
    const size_t count = nb::len(run.outputs);
    std::optional<nb::list> ref;
    // Read from the module at each call. When it is on, OpenCV is not tried, even if
    // `infer_by_qzcaffe` is false.
    if (truthy(verify_module().attr("USE_QZ_CAFFE"))) {
      if (truthy(infer_by_qzcaffe))
        ref = qz_caffe_run(prototxt, caffe_model, caffe_inputs, run.session, count);
      else
        VEXOLog::w("Some Ops not supported by toolkit-caffe, disable caffe check!");
    } else if (truthy(infer_by_opencv)) {
      // Layers removed before conversion are still in the description OpenCV reads.
      std::vector<std::string> missing = caffe_ref::unsupported_types(vexo::py::fspath(prototxt));
      // Layer types are looked up before the run, so an unsupported one ends in warnings and
      // leaves `ref` empty.
      if (missing.empty()) {
        ref = opencv_run(ir, prototxt, caffe_model, caffe_inputs, run.session, count);
      } else {
        std::string types;
        for (const std::string& t : missing) types += (types.empty() ? "" : ", ") + t;
        VEXOLog::w("OpenCV's Caffe reader cannot run the layer types " + types + " of " +
                   vexo::py::fspath(prototxt));
        VEXOLog::w("Some Ops not supported by opencv-caffe, disable caffe check!");
      }
    } else {
      VEXOLog::w("Some Ops not supported by opencv-caffe, disable caffe check!");
    }
    if (ref) {
      caffe_outputs = *ref;
      // The returned flag is dropped: it changes neither what is saved nor what is returned.
      compare_outputs("caffe", output_names(run.session, count), caffe_outputs, run.outputs);
    }
    VEXOLog::d("");
  }
  // Reached with or without a reference. `ori_inputs` serves only for saving; both runs were fed
  // `onnx_inputs`.
  save_inputs_and_outputs(in.onnx_inputs, caffe_outputs, in.ori_inputs);
  return nb::make_tuple(in.onnx_inputs, caffe_outputs);
}

}  // namespace

void bind_caffe(nb::module_& m) {
  // Python callers pass the model by the keyword `caffeModel`. None for either path counts as
  // false and skips the reference run.
  m.def("caffe_check", &caffe_check, "ir"_a.none(), "prototxt"_a.none(), "caffeModel"_a.none(),
        "inputs_meta"_a.none(), "infer_by_qzcaffe"_a.none(), "infer_by_opencv"_a.none());
}

}  // namespace vexo::source_verify_py
