#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "base/addon_kind/binding.h"
#include "base/addon_kind/exSelfGate/exSelfGate.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(exSelfGate, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  m.def("exSelfGate_shape_infer", [](nb::handle ir, nb::handle node, nb::handle in_shapes,
                                            nb::handle in_dtypes) {
    return vexo::addon_py::call_shape_fn(vexo::addon::exSelfGate_shape_infer, ir, node, in_shapes, in_dtypes);
  }, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  m.def("exSelfGate_infer", [](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                              nb::handle quant_tab) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exSelfGate_infer, ir, node, inputs, inters, quant_tab);
  }, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
  m.def("exSelfGate_fake_infer", [](nb::handle ir, nb::handle node, nb::handle inputs) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exSelfGate_fake_infer, ir, node, inputs, nb::none(),
                                         nb::none());
  }, "ir"_a.none(), "node"_a, "inputs"_a);
  // The same into `out`, an array the caller keeps between runs (no fresh memory per run).
  // It must be a float32 array in C order that can be written: any other would be a copy, and
  // the values would not reach the caller.
  m.def("exSelfGate_fake_into", [](nb::handle ir, nb::handle node, nb::handle inputs,
                                   nb::ndarray<float, nb::c_contig, nb::device::cpu> out) {
    vexo::Tensor::Shape shape(out.shape_ptr(), out.shape_ptr() + out.ndim());
    // The array outlives the call, which holds it: the tensor over it owns nothing.
    vexo::Tensor dst = vexo::Tensor::from_external(vexo::DType::FLOAT, std::move(shape), out.data(),
                                                   std::shared_ptr<void>(out.data(), [](void*) {}));
    vexo::addon_py::call_infer_fn(
        [&dst](vexo::IRGraph& g, const auto& n, const std::vector<vexo::Tensor>& ins, auto*, auto*) {
          vexo::addon::exSelfGate_fake_into(g, n, ins, dst);
          return std::vector<vexo::Tensor>{};
        },
        ir, node, inputs, nb::none(), nb::none());
  }, "ir"_a.none(), "node"_a, "inputs"_a, "out"_a.noconvert());
  m.def("sigmoid", &vexo::addon_py::sigmoid, "x"_a);
}
