// vexo.api.rules.pointwise: the element-wise rule module's tables, and the rules that no
// table lists, for the rule sets that name them.
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(pointwise, m) {
  namespace pw = vexo::rules_pointwise;
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_pointwise", pw::fuse_pointwise(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_pointwise", pw::cvt_pointwise(), "convert_rules");
  vexo::py::bind_rule_function(m, "_p_pre_reshape_for_parallel_math_op", pw::_p_pre_reshape_for_parallel_math_op, 1);
  vexo::py::bind_rule_function(m, "_p_convert_where_to_sub_mul", pw::_p_convert_where_to_sub_mul, 1);
  vexo::py::bind_rule_function(m, "_p_convert_expand_to_mul", pw::_p_convert_expand_to_mul, 1);
  vexo::py::bind_rule_function(m, "_p_convert_mul_to_channel_pixel_mul", pw::_p_convert_mul_to_channel_pixel_mul, 1);
}
