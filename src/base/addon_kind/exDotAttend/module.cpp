/*
 * Binds the attention block's C++ functions to Python. Shape inference and compute are handed to
 * shared adapters along with the raw Python arguments, while softmax and the single-intermediate
 * update convert their arrays here. The update writes its record into the caller's dict before the
 * C++ lookup runs, so a lookup that throws leaves that record in place.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/addon_kind/binding.h"
#include "base/addon_kind/exDotAttend/exDotAttend.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(exDotAttend, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  m.def("exDotAttend_shape_infer", [](nb::handle ir, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes) {
    return vexo::addon_py::call_shape_fn(vexo::addon::exDotAttend_shape_infer, ir, node, in_shapes, in_dtypes);
  }, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  m.def("exDotAttend_infer", [](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                          nb::handle quant_tab) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exDotAttend_infer, ir, node, inputs, inters, quant_tab);
  }, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
  m.def("softmax", [](nb::handle x, int64_t axis) {
    return vexo::py::to_numpy(vexo::addon::exDotAttend_softmax(vexo::py::from_numpy(x), axis));
  }, "x"_a, "axis"_a);
  m.def("_update_q_tensor", [](nb::handle tensor, const std::string& qname, nb::handle inters, nb::handle quant_tab) {
    vexo::Tensor t = vexo::py::from_numpy(tensor);
    // The record is the caller's own array, as is the result when nothing was quantised.
    if (PyDict_Check(inters.ptr())) inters[vexo::py::py_str(qname)] = tensor;
    // Keeps None apart from an empty table: None becomes a null pointer and raises TypeError,
    // while an empty table finds no entry and hands the tensor back.
    std::optional<vexo::QuantTab> tab;
    if (!quant_tab.is_none()) tab = vexo::py::quant_tab_from_py(quant_tab);
    // The null record argument avoids recording twice, as the dict was filled above.
    vexo::Tensor r = vexo::addon::_update_q_tensor(t, qname, nullptr, tab ? &*tab : nullptr);
    const bool same = r.shares_storage(t) && r.shape() == t.shape() && r.dtype() == t.dtype();
    return same ? nb::borrow(tensor) : vexo::py::to_numpy(r);
  }, "tensor"_a, "qname"_a, "inters"_a.none(), "quant_tab"_a.none());
}
