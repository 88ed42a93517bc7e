/*
 * Exposes local response normalisation to Python and tells the C++ compute where to find its
 * kernel. Importing the module only registers a callback; the first compute calls it, which loads
 * the library's Python wrapper, extracts the function's address and caches it for later runs.
 */
#include <nanobind/nanobind.h>

#include "base/addon_kind/binding.h"
#include "base/addon_kind/exlocnorm/exlocnorm.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(exlocnorm, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  // The binding module finds and loads the library; it is imported at the first compute.
  vexo::addon::set_locnorm_kernel_source([]() -> vexo::addon::LocNormKernel {
    static vexo::addon::LocNormKernel kernel = nullptr;
    if (!kernel) {
      nb::gil_scoped_acquire gil;  // computes may run with the interpreter released
      nb::module_ ctypes = nb::module_::import_("ctypes");
      nb::object lib = vexo::py::require_module("vexo.api.libnmath").attr("lib");
      // Casting the ctypes function to c_void_p turns it into an object whose `value` is the plain
      // integer address.
      nb::object addr = ctypes.attr("cast")(lib.attr("exLocNorm"), ctypes.attr("c_void_p")).attr("value");
      // Nothing checks the signature at this point: the library's function must match the
      // declaration that LocNormKernel is taken from.
      kernel = reinterpret_cast<vexo::addon::LocNormKernel>(nb::cast<uintptr_t>(addr));
    }
    return kernel;
  });
  m.def("exlocnorm_shape_infer", [](nb::handle ir, nb::handle node, nb::handle in_shapes,
                                            nb::handle in_dtypes) {
    return vexo::addon_py::call_shape_fn(vexo::addon::exlocnorm_shape_infer, ir, node, in_shapes, in_dtypes);
  }, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  m.def("exlocnorm_infer", [](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                              nb::handle quant_tab) {
    return vexo::addon_py::call_infer_fn(vexo::addon::exlocnorm_infer, ir, node, inputs, inters, quant_tab);
  }, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
}
