// vexo.api.rules.lstm: the recurrent rule module's tables, and its cell rules, which other
// rules and callers reach directly.
#include "api/rules/lstm/lstm_rules.h"
#include "api/rules/table_binding.h"

// Importing the module sets up the bridge, then builds both rule tables, because their accessors
// are called here, and binds each under its own attribute. Four handlers from the fusion table are
// also bound as functions of their own.
NB_MODULE(lstm, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_lstm", vexo::rules_lstm::fuse_lstm(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_lstm", vexo::rules_lstm::cvt_lstm(), "convert_rules");
  // Each handler bound from here on is also an entry of the table passed with it; the repeated
  // fuse_lstm() calls return the same object.
  vexo::py::bind_rule_function(m, "_p_replace_lstm_union",
                               vexo::rules_lstm::_p_replace_lstm_union, vexo::rules_lstm::fuse_lstm());
  vexo::py::bind_rule_function(m, "_p_replace_lstm_union_with_reshape",
                               vexo::rules_lstm::_p_replace_lstm_union_with_reshape, vexo::rules_lstm::fuse_lstm());
  vexo::py::bind_rule_function(m, "_p_replace_lstm_union2",
                               vexo::rules_lstm::_p_replace_lstm_union2, vexo::rules_lstm::fuse_lstm());
  vexo::py::bind_rule_function(m, "_p_replace_lstm_union2_without_matmul",
                               vexo::rules_lstm::_p_replace_lstm_union2_without_matmul, vexo::rules_lstm::fuse_lstm());
}
