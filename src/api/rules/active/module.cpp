// vexo.api.rules.active: the activation rule module's tables, and the rules that no table
// lists, for the rule sets that name them.
#include "api/rules/active/active_rules.h"
#include "api/rules/table_binding.h"

// Runs once when Python imports the module: the bridge is set up before any binding, then the two
// rule tables are published, then six single rules under their C++ names, which callers look up by
// string.
NB_MODULE(active, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_active", vexo::rules_active::fuse_active(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_active", vexo::rules_active::cvt_active(), "convert_rules");
  vexo::py::bind_rule_function(m, "_p_convert_prelu_to_leakyrelu",
                               vexo::rules_active::_p_convert_prelu_to_leakyrelu, 1);
  // Declines a per-channel slope such as [8, 1, 1]; a finite float [8, 4, 4] on a [1, 8, 4, 4]
  // input is split.
  vexo::py::bind_rule_function(m, "_p_split_per_element_prelu", vexo::rules_active::_p_split_per_element_prelu, 1);
  // Unlike its neighbours, bound with the fuse table instead of 1; it reads two nodes, the Where
  // first, then the softmax.
  vexo::py::bind_rule_function(m, "_p_fuse_where_softmax_to_exmaskedexpnorm",
                               vexo::rules_active::_p_fuse_where_softmax_to_exmaskedexpnorm,
                               vexo::rules_active::fuse_active());
  // Axis 2 gives perm {0, 2, 1, 3}, or {3, 2, 1, 0} when the first dimension exceeds 1 and the
  // last is 1.
  vexo::py::bind_rule_function(m, "_p_convert_exmaskedexpnorm_axis_to_1",
                               vexo::rules_active::_p_convert_exmaskedexpnorm_axis_to_1, 1);
  vexo::py::bind_rule_function(m, "_p_convert_softmax_axis_to_1", vexo::rules_active::_p_convert_softmax_axis_to_1, 1);
  vexo::py::bind_rule_function(m, "_p_convert_convert_softmax_to_exsoftmax13_equal",
                               vexo::rules_active::_p_convert_convert_softmax_to_exsoftmax13_equal, 1);
}
