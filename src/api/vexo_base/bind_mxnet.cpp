// The MXNet importer: path and size checks on the caller's values, then the converter layer
// vexo.base.convertor.mxnet2onnx, which runs MXNet's exporter in an interpreter of its own
// (MXNet cannot share a process with NumPy 2), into graph creation.
#include <nanobind/stl/string.h>

#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_mxnet.h"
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

int load_mxnet(nb::handle self, nb::object symbol, nb::object params, nb::object input_size_list) {
  nb::cast<VEXOBase&>(self).refuse_released("load_mxnet");
  nb::object os_path = nb::module_::import_("os").attr("path");
  if (!truthy(os_path.attr("exists")(symbol))) VEXOLog::e(format("Model file {} not exists!", {text(symbol)}));
  refuse_special_file(symbol);  // a FIFO would hang the exporter's read
  if (!vexo::py::fspath(symbol).ends_with(".json"))
    VEXOLog::e(format("The extension of '{}' is not '.json', please check if the model is correct!",
                      {text(os_path.attr("basename")(symbol))}));
  if (!truthy(os_path.attr("exists")(params))) VEXOLog::e(format("Params file {} not exists!", {text(params)}));
  refuse_special_file(params);
  if (input_size_list.is_none()) VEXOLog::e("input_size_list should not be empty.");

  nb::module_ converter = nb::module_::import_("vexo.base.convertor.mxnet2onnx");
  nb::list shapes;
  for (nb::handle entry : input_size_list) {
    PyObject* t = PySequence_Tuple(entry.ptr());  // a tuple comes back as itself
    if (!t) throw nb::python_error();
    shapes.append(nb::steal(t));
  }
  nb::object temp_name = nb::getattr(self, "temp_dir").attr("name");
  nb::str onnx_path = py::path_str(py::fspath(temp_name) + "/tmp.onnx");
  // As passed, as text: its ".json" marks the model as MXNet's, and step 1's data file, whose
  // load admits no path object, carries it.
  nb::setattr(self, "ori_model_path", vexo::py::path_str(vexo::py::fspath(symbol)));

  converter.attr("export_model")(symbol, params, shapes, nb::module_::import_("numpy").attr("float32"), onnx_path);
  nb::object model = nb::module_::import_("onnx").attr("load")(onnx_path);
  self.attr("_create_ir_and_inputs_meta")(model);
  if (nb::getattr(self, "check").equal(nb::bool_(true))) {
    // The check's arrays cross to MXNet's interpreter as files in our temporary directory.
    nb::object res = nb::module_::import_("vexo.api.source_verify")
                         .attr("mxnet_check")(nb::getattr(self, "ir"), symbol, params, nb::getattr(self, "inputs_meta"),
                                              "work_dir"_a = temp_name);
    nb::setattr(self, "input_feed", res[0]);
    nb::setattr(self, "ori_outputs", res[1]);
  }
  return 0;
}

}  // namespace

void bind_mxnet(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "load_mxnet",
      [](VEXOBase& b, nb::object symbol, nb::object params, nb::object input_size_list) {
        return load_mxnet(nb::find(&b), symbol, params, input_size_list);
      },
      "symbol"_a.none(), "params"_a.none(), "input_size_list"_a.none());
}

}  // namespace vexo::vexo_base_py
