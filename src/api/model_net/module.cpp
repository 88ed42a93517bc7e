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

  vexo::model_net_py::GraphClass cls(m, "IRGraph");
  vexo::model_net_py::bind_core(m, cls);
  vexo::model_net_py::bind_access(m, cls);
  vexo::model_net_py::bind_edit(m, cls);
  vexo::model_net_py::bind_norm(m, cls);
  vexo::model_net_py::bind_handoff(m, cls);
}
