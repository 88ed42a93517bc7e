// vexo.api.rules.swap: the swap rule module's tables and its operator list.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/rules/swap/swap_rules.h"
#include "api/rules/table_binding.h"

// Fills the Python module once at import, running the bridge's initialisation before the rule
// tables and functions are bound.
NB_MODULE(swap, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_swap", vexo::rules_swap::fuse_swap(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_swap", vexo::rules_swap::cvt_swap(), "convert_rules");
  vexo::py::bind_rule_function(m, "_p_swap_two_op", vexo::rules_swap::_p_swap_two_op, 2);
  vexo::py::bind_rule_function(m, "_p_swap_add_matmul", vexo::rules_swap::_p_swap_add_matmul, 2);
  // Evaluated during import, so the attribute keeps the result of this one call.
  m.attr("SWAP_OPS") = nanobind::cast(vexo::rules_swap::SWAP_OPS());
}
