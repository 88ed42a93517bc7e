/*
 * Builds the _probe extension: module start-up prepares the bridge and loads the log module, then
 * passes one module object to the bind functions, which are defined in other sources and add their
 * Python functions to it.
 */
#include <nanobind/nanobind.h>

#include "common/py/bridge.h"

namespace nb = nanobind;

void bind_tensor_probe(nb::module_& m);
void bind_fuse_probe(nb::module_& m);
void bind_services_probe(nb::module_& m);
void bind_quant_tab_probe(nb::module_& m);
void bind_rules_probe(nb::module_& m);
void bind_compiler_probe(nb::module_& m);
void bind_kl_probe(nb::module_& m);
void bind_calib_probe(nb::module_& m);

NB_MODULE(_probe, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.vexo_log");
  bind_tensor_probe(m);
  bind_fuse_probe(m);
  bind_services_probe(m);
  bind_rules_probe(m);
  bind_quant_tab_probe(m);
  bind_compiler_probe(m);
  bind_kl_probe(m);
  bind_calib_probe(m);
}
