// vexo.api.rules.pointwise: the element-wise rule module's tables.
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(pointwise, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_pointwise", vexo::rules_pointwise::fuse_pointwise(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_pointwise", vexo::rules_pointwise::cvt_pointwise(), "convert_rules");
}
