// vexo.api.rules.other: the miscellaneous rule module's tables.
#include "api/rules/other/other_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(other, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_other", vexo::rules_other::fuse_other(), "fuse_rules");
  // cvt_other() returns an empty table, which is bound all the same so the module offers both
  // names.
  vexo::py::bind_rule_table(m, "cvt_other", vexo::rules_other::cvt_other(), "convert_rules");
}
