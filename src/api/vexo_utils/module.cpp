#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/vexo_utils/file_utils.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(vexo_utils, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.vexo_log");

  m.def("init_dump_file", [](nb::handle filepath) {
    vexo::init_dump_file(vexo::py::fspath(filepath));
  }, "filepath"_a);
}
