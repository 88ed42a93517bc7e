#include <nanobind/nanobind.h>

namespace nb = nanobind;

void bind_tensor_probe(nb::module_&) {}
