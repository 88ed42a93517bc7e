/*
 * Python bindings for the streaming convolution. The shape and infer functions go through the
 * shared call helpers, which take raw Python handles, while is_convertable and convert take the
 * graph as a C++ reference and wrap the node in a NodeArg for the length of the call.
 */
#include <nanobind/nanobind.h>

#include "api/model_net/binding.h"
#include "base/addon_kind/binding.h"
#include "base/addon_kind/exStripFilter/exStripFilter.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(exStripFilter, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  m.def("exStripFilter_shape_infer", [](nb::handle ir, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes) {
    return vexo::addon_py::call_shape_fn(vexo::addon::exStripFilter_shape_infer, ir, node, in_shapes, in_dtypes);
  }, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  m.def("exStripFilter_infer", [](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                          nb::handle quant_tab) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exStripFilter_infer, ir, node, inputs, inters, quant_tab);
  }, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
  // Further named arguments are accepted and ignored.
  m.def("is_convertable", [](vexo::IRGraph& ir, nb::handle node, nb::kwargs) {
    vexo::model_net_py::NodeArg n(ir, node);
    return vexo::addon::is_convertable(ir, n.get());
  }, "ir"_a, "node"_a, "kwargs"_a);
  m.def("convert", [](vexo::IRGraph& ir, nb::handle node, nb::kwargs) {
    vexo::model_net_py::NodeArg n(ir, node);
    std::optional<vexo::onnx::NodeProto> out = vexo::addon::convert(ir, n.get());
    // A refused node comes back as None, so the Python caller must test the result before using it
    // as a node.
    return out ? vexo::model_net_py::node_to_py(&*out) : nb::none();
  }, "ir"_a, "node"_a, "kwargs"_a);
}
