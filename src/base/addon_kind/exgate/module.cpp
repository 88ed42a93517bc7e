/*
 * Exposes the gate's shape inference and compute to Python, together with a sigmoid helper. Both
 * gate entries take raw Python handles and pass them with the C++ function to a shared adapter, so
 * conversion stays out of this module.
 */
#include <nanobind/nanobind.h>

#include "base/addon_kind/binding.h"
#include "base/addon_kind/exgate/exgate.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(exgate, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  m.def("exGate_shape_infer", [](nb::handle ir, nb::handle node, nb::handle in_shapes,
                                            nb::handle in_dtypes) {
    return vexo::addon_py::call_shape_fn(vexo::addon::exGate_shape_infer, ir, node, in_shapes, in_dtypes);
  }, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  // Python may pass None for the graph, the intermediates and the quantisation table, but not for
  // the node or the inputs.
  m.def("exGate_infer", [](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                              nb::handle quant_tab) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exGate_infer, ir, node, inputs, inters, quant_tab);
  }, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
  m.def("sigmoid", &vexo::addon_py::sigmoid, "x"_a);
}
