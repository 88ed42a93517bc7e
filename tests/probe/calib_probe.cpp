// The min/max collection's cut of its joined model into pieces, set from Python tests.
#include <nanobind/nanobind.h>

#include "api/quantizer/quantizer.h"

namespace nb = nanobind;
using namespace nb::literals;

void bind_calib_probe(nb::module_& m) {
  m.def("set_joined_piece_nodes", [](size_t nodes) { return vexo::set_joined_piece_nodes(nodes); }, "nodes"_a);
}
