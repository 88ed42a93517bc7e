// The PyTorch importer: a TorchScript file through the torch converter, or through the
// framework's own ONNX exporter when the converter cannot handle a float model, into graph
// creation. PyTorch is imported only when a model is loaded: most users never need it.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_torch.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/vexo_base.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using pytext::format;
using vexo::py::text;
using vexo::py::truthy;

constexpr const char* kConverter = "vexo.base.convertor.torch2onnx.pytorch";

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
bool is_on(nb::handle self) { return nb::getattr(self, "check").equal(nb::bool_(true)); }

// The exception being handled, as `repr` shows it, and its formatted traceback.
struct Caught {
  std::string repr;
  std::string traceback;
};

Caught caught(nb::python_error& e) {
  Caught c;
  c.repr = text(nb::repr(nb::borrow(e.value())));
  c.traceback = traceback_of(e);
  return c;
}

void print_traceback(nb::handle self, const std::string& tb) {
  nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("_print_traceback")(tb);  // through the class
}

std::string torch_version() {
  try {
    return text(nb::module_::import_("torch").attr("__version__"));
  } catch (nb::python_error&) {
    return "None";  // torch itself cannot be imported: there is no installed version
  }
}

nb::object jit_load(const std::string& model) {
  nb::object torch = nb::module_::import_("torch");
  // Read through an open file: torch takes a path as UTF-8 text only, and the file system's
  // name need not be.
  nb::object f = nb::module_::import_("builtins").attr("open")(py::path_str(model), "rb");
  nb::object scripted;
  try {
    scripted = torch.attr("jit").attr("load")(f, "map_location"_a = "cpu");
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return scripted;
}

// How many inputs the module's forward takes: (required, all), or nothing when the module
// has no forward schema to read.
std::optional<std::pair<size_t, size_t>> forward_arity(nb::handle scripted) {
  try {
    nb::object args = scripted.attr("forward").attr("schema").attr("arguments");
    size_t all = 0, required = 0;
    bool self_arg = true;
    for (nb::handle a : args) {
      if (std::exchange(self_arg, false)) continue;
      ++all;
      if (!truthy(a.attr("has_default_value")())) ++required;
    }
    return std::make_pair(required, all);
  } catch (nb::python_error&) {
    return std::nullopt;
  }
}

int load_pytorch(nb::handle self, nb::handle model_h, nb::handle input_size_list) {
  nb::cast<VEXOBase&>(self).refuse_released("load_pytorch");
  nb::object os_path = nb::module_::import_("os").attr("path");
  const std::string model = text(model_h);
  if (!truthy(os_path.attr("exists")(model_h))) VEXOLog::e(format("Model file {} does not exists!", {model}));
  refuse_special_file(model_h);  // a FIFO would hang the load
  if (model.ends_with(".pth"))
    VEXOLog::e("The '.pth' suffix is not supported, please use 'torch.jit.trace' to save the model, and with '.pt' as "
               "the suffix name!");
  if (!model.ends_with(".pt") && !model.ends_with(".torchscript"))
    VEXOLog::e(format("The extension of '{}' is not '.pt' or '.torchscript', please check if the model is correct!",
                      {text(os_path.attr("basename")(model_h))}));
  const std::string bad_sizes = format("The input_size_list {} must be a list of list!", {text(nb::str(input_size_list))});
  if (!is_list(input_size_list)) {
    VEXOLog::e(bad_sizes, false);
    return -1;
  }
  for (nb::handle entry : input_size_list)
    if (!is_list(entry)) {
      VEXOLog::e(bad_sizes, false);
      return -1;
    }
  if (truthy(self.attr("_debug_convert_skip")(model_h))) return 0;

  const std::string version_hint =
      "Make sure that the torch version of '{}' is consistent with the installed torch version '{}'!";
  nb::object scripted;
  try {
    scripted = jit_load(model);
  } catch (nb::python_error& e) {
    Caught c = caught(e);
    VEXOLog::w(format("Catch exception when torch.jit.load:\n    {}", {c.repr}));
    VEXOLog::w(format(version_hint, {model, torch_version()}));
    print_traceback(self, c.traceback);
    return -1;
  }

  // The exporter crashes the process when it gets no example input for a module that takes
  // one, and fails with an internal assertion on too few: the count is checked here.
  if (auto arity = forward_arity(scripted)) {
    const size_t given = nb::len(input_size_list);
    if (given < arity->first || given > arity->second) {
      const std::string takes = arity->first == arity->second
                                    ? std::to_string(arity->first)
                                    : std::to_string(arity->first) + " to " + std::to_string(arity->second);
      VEXOLog::e(format("The input_size_list {} gives {} shape(s), but the model '{}' takes {} input(s)!",
                        {text(nb::str(input_size_list)), std::to_string(given), model, takes}),
                 false);
      return -1;
    }
  }

  nb::object onnx_model = nb::none();
  bool is_qat = false;
  nb::object converter = nb::module_::import_(kConverter);
  nb::list input_infos;
  for (nb::handle entry : input_size_list)
    input_infos.append(nb::make_tuple(nb::none(), nb::steal(PySequence_Tuple(entry.ptr()))));
  try {
    nb::object res = converter.attr("from_pytorch")(scripted, input_infos, "opset"_a = nb::getattr(self, "ir_opset"));
    if (nb::len(res) != 3) {
      // Raised as Python raises a failed unpacking, so the fallback below handles it.
      PyErr_SetString(PyExc_ValueError, "from_pytorch must return three values");
      throw nb::python_error();
    }
    onnx_model = res[0];
    is_qat = truthy(res[1]);
    nb::setattr(self, "qat_inf", res[2]);
    if (is_on(self)) {
      nb::setattr(nb::object(nb::module_::import_("torch").attr("backends").attr("quantized")), "engine", nb::str("qnnpack"));
      scripted = jit_load(model);  // the checker runs a module the converter has not touched
    }
  } catch (nb::python_error& e) {
    Caught c = caught(e);
    VEXOLog::w(format("Catch exception when loading pytorch model: {}", {c.repr}));
    print_traceback(self, c.traceback);
    is_qat = truthy(nb::module_::import_(kConverter).attr("is_quantized_model")(scripted));
    VEXOLog::w(format("Load_pytorch exception!{}", {is_qat ? "" : " Try another methed!"}));
    onnx_model = nb::none();
  }

  if (onnx_model.is_none() && !is_qat) {
    nb::object torch = nb::module_::import_("torch");
    nb::list dummy;
    for (nb::handle entry : input_size_list) dummy.append(torch.attr("rand")(entry));
    nb::setattr(scripted, "training", nb::bool_(false));
    nb::str save_path = py::path_str(py::fspath(nb::getattr(self, "temp_dir").attr("name")) + "/tmp.onnx");
    int64_t opset = std::min<int64_t>(vexo::py::to_int64(nb::getattr(self, "ir_opset")), 14);
    // A TorchScript module goes through the framework's TorchScript-based exporter.
    torch.attr("onnx").attr("export")(scripted, dummy, save_path, "export_params"_a = true, "opset_version"_a = opset,
                                      "input_names"_a = nb::none(), "output_names"_a = nb::none(),
                                      "operator_export_type"_a =
                                          torch.attr("onnx").attr("OperatorExportTypes").attr("ONNX"),
                                      "dynamo"_a = false);
    nb::object onnx = nb::module_::import_("onnx");
    onnx_model = onnx.attr("load")(save_path);
    onnx.attr("checker").attr("check_model")(onnx_model);
  }
  if (onnx_model.is_none()) {
    VEXOLog::w(format(version_hint, {model, torch_version()}));
    return -1;
  }
  nb::setattr(self, "ori_model_path", os_path.attr("abspath")(model_h));

  nb::object nodes = onnx_model.attr("graph").attr("node");
  const size_t n = nb::len(nodes);
  for (size_t i = 0; i < n; ++i) {
    nb::object node = nodes[i];
    if (text(node.attr("op_type")) != "adaptive_avg_pool2d") continue;
    if (i + 1 >= n) VEXOLog::e("The 'adaptive_avg_pool2d' node is the last node of the model, no node reads it!");
    nb::object next_inputs = nb::object(nodes[i + 1]).attr("input");
    next_inputs[0] = nb::object(node.attr("input"))[0];
    nodes.attr("remove")(node);
    break;
  }

  self.attr("_create_ir_and_inputs_meta")(onnx_model, nb::none(), input_size_list, "is_qat"_a = is_qat);
  if (is_on(self)) {
    nb::object res = nb::module_::import_("vexo.api.source_verify")
                         .attr("torch_check")(nb::getattr(self, "ir"), scripted, nb::getattr(self, "inputs_meta"),
                                              nb::getattr(self, "qat_inf"));
    nb::setattr(self, "input_feed", res[0]);
    nb::setattr(self, "ori_outputs", res[1]);
    nb::setattr(self, "ori_inputs", res[2]);
    if (!truthy(res[3])) {
      nb::setattr(self, "check", nb::bool_(false));
      nb::setattr(nb::getattr(self, "ir"), "check", nb::bool_(false));
    }
  }
  return 0;
}

}  // namespace

void bind_torch(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "load_pytorch",
      [](VEXOBase& b, nb::handle model, nb::handle input_size_list) {
        return load_pytorch(nb::find(&b), model, input_size_list);
      },
      "model"_a.none(), "input_size_list"_a.none());
}

}  // namespace vexo::vexo_base_py
