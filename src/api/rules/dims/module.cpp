// vexo.api.rules.dims: the dimension rule module's tables and its lifting-pattern maps.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/rules/dims/dims_rules.h"
#include "api/rules/table_binding.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(dims, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_dims", vexo::rules_dims::fuse_dims(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_dims", vexo::rules_dims::cvt_dims(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_dims", vexo::rules_dims::hw_dims(), "hardware_rules");
  using Ints = std::vector<int64_t>;
  m.def("_new_shape", [](const Ints& shape, const std::string& mode, const std::string& name) {
    return vexo::rules_dims::_new_shape(shape, mode, name);
  }, "shape"_a, "mode"_a, "name"_a);
  m.def("_new_axes", &vexo::rules_dims::_new_axes, "axes"_a, "mode"_a, "name"_a);
  m.def("_new_perm", &vexo::rules_dims::_new_perm, "perm"_a, "mode"_a, "name"_a);
  m.def("_new_pads", &vexo::rules_dims::_new_pads, "pads"_a, "mode"_a, "name"_a);
}
