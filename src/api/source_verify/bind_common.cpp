// The check inputs, the result files and the ONNX, PyTorch and Darknet checks. Each
// Python framework is imported when its check runs, so a missing one fails only its own
// import; the Darknet network runs natively through OpenCV.
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "api/source_verify/bind_checks.h"
#include "api/source_verify/check_common.h"
#include "api/source_verify/darknet_ref.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/pytext.h"

namespace vexo::source_verify_py {
namespace {

using namespace nb::literals;
using vexo::py::truthy;

nb::tuple onnx_check(nb::handle ir, nb::handle inputs_meta) {
  CheckInputs in = make_check_inputs(inputs_meta);
  GraphRun run = run_graph(ir, in.onnx_inputs);
  save_inputs_and_outputs(in.onnx_inputs, run.outputs, in.ori_inputs);
  return nb::make_tuple(in.onnx_inputs, run.outputs, in.ori_inputs);
}

// One PyTorch output as NumPy: complex64 as its real and imaginary planes stacked on a new
// first axis, quint8 as its stored 8-bit values, anything else detached as it is.
nb::object get_np_out(nb::module_& torch, nb::handle output) {
  nb::object dtype = output.attr("dtype");
  if (dtype.equal(torch.attr("complex64"))) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object t = output.attr("detach")();
    nb::list planes;
    planes.append(np.attr("expand_dims")(t.attr("real").attr("numpy")(), "axis"_a = 0));
    planes.append(np.attr("expand_dims")(t.attr("imag").attr("numpy")(), "axis"_a = 0));
    return np.attr("concatenate")(planes, "axis"_a = 0);
  }
  if (dtype.equal(torch.attr("quint8"))) return output.attr("int_repr")().attr("numpy")();
  return output.attr("detach")().attr("numpy")();
}

nb::tuple torch_check(nb::handle ir, nb::handle torch_model, nb::handle inputs_meta, nb::handle qat_inf) {
  VEXOLog::d("torch check ...");
  nb::module_ torch = nb::module_::import_("torch");
  CheckInputs in;
  nb::list torch_inputs;
  for (auto [name, record] : nb::borrow<nb::dict>(nb::object(inputs_meta["attrs"]))) {
    if (truthy(record["is_output"])) continue;
    nb::tuple pair = create_random_data(record, nb::none(), nb::int_(0), name);
    in.onnx_inputs[name] = pair[0];
    in.ori_inputs[name] = pair[1];
    // A copy: a model that writes into its inputs must not change what the graph is fed.
    torch_inputs.append(torch.attr("from_numpy")(nb::object(in.onnx_inputs[name]).attr("copy")()));
  }
  torch_model.attr("eval")();
  nb::object torch_outputs = nb::steal(PyObject_CallObject(torch_model.attr("forward").ptr(),
                                                           nb::tuple(torch_inputs).ptr()));
  if (!torch_outputs.is_valid()) throw nb::python_error();

  nb::object raw = nb::module_::import_("vexo.api.vexo_utils").attr("list_flatten")(torch_outputs);
  nb::list torch_outputs_np;
  for (nb::handle output : raw) torch_outputs_np.append(get_np_out(torch, output));

  GraphRun run = run_graph(ir, in.onnx_inputs);
  nb::list names = output_names(run.session, nb::len(torch_outputs_np));
  bool check_flag = compare_outputs("torch", names, torch_outputs_np, run.outputs, raw);
  VEXOLog::d("");
  save_inputs_and_outputs(in.onnx_inputs, torch_outputs_np, in.ori_inputs, qat_inf);
  return nb::make_tuple(in.onnx_inputs, torch_outputs_np, in.ori_inputs, check_flag);
}

nb::tuple darknet_check(nb::handle ir, nb::handle darknet_model, nb::handle darknet_weight, nb::handle inputs_meta) {
  VEXOLog::d("darknet check ...");
  CheckInputs in = make_check_inputs(inputs_meta);
  GraphRun run = run_graph(ir, in.onnx_inputs);

  // The Darknet reader names the network's input after the part before the first "_".
  nb::dict darknet_inputs;
  for (auto [name, array] : in.onnx_inputs) darknet_inputs[nb::object(name.attr("split")("_", 1))[0]] = array;
  std::vector<Tensor> inputs;
  for (nb::handle array : darknet_inputs.values()) inputs.push_back(vexo::py::from_numpy(array));
  std::vector<std::string> layers;
  std::vector<Tensor> outputs =
      darknet_ref::run(vexo::py::fspath(darknet_model), vexo::py::fspath(darknet_weight), inputs, &layers);
  nb::list names = output_names(run.session, nb::len(run.outputs));
  // The outputs are paired by position: with another count (a layer after the last [yolo],
  // which the converted graph does not give out) no pairing is right.
  if (outputs.size() != nb::len(run.outputs)) {
    std::vector<std::string> graph_names;
    for (nb::handle n : names) graph_names.push_back(nb::cast<std::string>(nb::str(n)));
    throw Error(pytext::format("darknet check: OpenCV's run of the network gives {} outputs {} where the converted "
                               "graph gives {} {}, so the check cannot pair them",
                               {std::to_string(outputs.size()), pytext::repr(layers),
                                std::to_string(nb::len(run.outputs)), pytext::repr(graph_names)}));
  }
  // A tuple, as OpenCV's forward gives it to Python callers, with None for an empty blob.
  nb::list blobs;
  for (const Tensor& t : outputs) blobs.append(t.numel() == 0 ? nb::none() : vexo::py::to_numpy(t));
  nb::tuple darknet_outputs(blobs);

  compare_outputs("darknet", names, darknet_outputs, run.outputs);
  VEXOLog::d("");
  save_inputs_and_outputs(in.onnx_inputs, darknet_outputs, in.ori_inputs);
  return nb::make_tuple(in.onnx_inputs, darknet_outputs);
}

}  // namespace

void bind_common(nb::module_& m) {
  init_check_common(m);
  m.def("create_random_data", &create_random_data, "attr"_a, "shape_new"_a.none() = nb::none(),
        "it"_a = nb::int_(0), "name"_a.none() = nb::none());
  m.def(
      "_save_inputs_and_outputs",
      [](nb::handle onnx_inputs, nb::handle ori_outputs, nb::handle ori_inputs, nb::handle qat_inf) {
        save_inputs_and_outputs(onnx_inputs, ori_outputs, ori_inputs, qat_inf);
      },
      "onnx_inputs"_a.none(), "ori_outputs"_a.none(), "ori_inputs"_a.none() = nb::none(),
      // One dict made at load and shared by every call that omits it; never modified here.
      "qat_inf"_a.none() = nb::dict());
  m.def("torch_check", &torch_check, "ir"_a.none(), "torch_model"_a.none(), "inputs_meta"_a.none(),
        "qat_inf"_a.none());
  m.def("onnx_check", &onnx_check, "ir"_a.none(), "inputs_meta"_a.none());
  m.def("darknet_check", &darknet_check, "ir"_a.none(), "darknet_model"_a.none(), "darknet_weight"_a.none(),
        "inputs_meta"_a.none());
}

}  // namespace vexo::source_verify_py
