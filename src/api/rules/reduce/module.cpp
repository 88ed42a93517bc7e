// vexo.api.rules.reduce: the reduction rule module's tables.
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(reduce, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_reduce", vexo::rules_reduce::fuse_reduce(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_reduce", vexo::rules_reduce::cvt_reduce(), "convert_rules");
}
