// The recurrent rule tables, in the order the fusion pass tries them. The layout is that of
// every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/lstm/lstm_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_lstm {

using rules::consecutive;
using rules::entry;
using rules::q_unequal;

const RuleTable& fuse_lstm() {
  static const RuleTable table = {
      {"align_lstm_batch", entry({"LSTM"}, _p_align_lstm_batch)},
      {"fuse_lstm_union", q_unequal({"LSTM"}, _p_fuse_lstm_union)},
      {"fuse_forward_backward_bilstm",
       q_unequal(consecutive({"ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"},
                   {1, 1, 1, 1, 1, 1, 2}, _p_fuse_forward_backward_bilstm))},
  };
  return table;
}

const RuleTable& cvt_lstm() {
  static const RuleTable table = {
      {"fuse_lstm_transpose_reshape", entry({"LSTM"}, _p_fuse_rnn_transpose_reshape)},
      {"fuse_gru_transpose_reshape", entry({"GRU"}, _p_fuse_rnn_transpose_reshape)},
  };
  return table;
}

}  // namespace vexo::rules_lstm
