// vexo.api.rules.lstm: the recurrent rule module's tables.
#include "api/rules/lstm/lstm_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(lstm, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_lstm", vexo::rules_lstm::fuse_lstm(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_lstm", vexo::rules_lstm::cvt_lstm(), "convert_rules");
}
