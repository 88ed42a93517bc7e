#include <nanobind/nanobind.h>

#include "api/model_net/binding.h"
#include "common/py/bridge.h"

namespace nb = nanobind;

NB_MODULE(model_net, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ ground_kit = vexo::py::require_module("vexo.api.ground_kit");
  // The names the graph's operations use, bound at the module as other modules expect.
  for (const char* name : {"os", "copy", "numpy", "onnx"})
    m.attr(std::string(name) == "numpy" ? "np" : name) = nb::module_::import_(name);
  for (const char* name : {"inf_shape", "inf_shape_set", "to_np_type", "to_tensor_type"})
    m.attr(name) = ground_kit.attr(name);
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  // The extended-operator module's registry (the object itself, so kinds registered later
  // show through it) and its value-info update, on first use: that module imports this one
  // as it loads, so it cannot be imported here.
  m.def("__getattr__", [](const std::string& name) -> nb::object {
    if (name == "addon_kinds" || name == "update_model_value_info") {
      nb::object value = vexo::py::require_module("vexo.base.addon_kind.addon_kind").attr(name.c_str());
      nb::module_::import_("vexo.api.model_net").attr(name.c_str()) = value;
      return value;
    }
    throw nb::attribute_error(("module 'vexo.api.model_net' has no attribute '" + name + "'").c_str());
  }, nb::arg("name"));

  vexo::model_net_py::GraphClass cls(m, "IRGraph");
  vexo::model_net_py::bind_core(m, cls);
  vexo::model_net_py::bind_access(m, cls);
  vexo::model_net_py::bind_edit(m, cls);
  vexo::model_net_py::bind_norm(m, cls);
  vexo::model_net_py::bind_handoff(m, cls);
}
