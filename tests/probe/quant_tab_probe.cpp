#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;

// The quantisation table through the core and back, and the entry move of the passes.
void bind_quant_tab_probe(nb::module_& m) {
  m.def("quant_tab_roundtrip", [](nb::handle d) { return vexo::py::quant_tab_to_py(vexo::py::quant_tab_from_py(d)); });
  m.def("quant_tab_move", [](nb::handle d, const std::string& dst, const std::string& src) {
    auto tab = vexo::py::quant_tab_from_py(d);
    vexo::move_par(tab, dst, src);
    vexo::py::quant_tab_assign_py(d, tab);
  });
}
