// vexo.api.rules.active: the activation rule module's tables.
#include "api/rules/active/active_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(active, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_active", vexo::rules_active::fuse_active(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_active", vexo::rules_active::cvt_active(), "convert_rules");
}
