#include <nanobind/nanobind.h>

namespace nb = nanobind;

void bind_fuse_probe(nb::module_&) {}
