// The recurrent rule tables, in the order the fusion pass tries them. The layout is that of
// every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/lstm/lstm_rules.h"

namespace vexo::rules_lstm {

namespace {

RuleEntry entry(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e;
  e.ops = std::move(ops);
  e.proc = proc;
  return e;
}

RuleEntry unequal(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e = entry(std::move(ops), proc);
  e.q_equal = false;
  return e;
}

// A chain taken from consecutive nodes, each but the last with that many producers.
RuleEntry consecutive(std::vector<std::string> ops, std::vector<int64_t> n_pre_nodes, RuleProc proc) {
  RuleEntry e = unequal(std::move(ops), proc);
  e.n_pre_nodes = std::move(n_pre_nodes);
  return e;
}

}  // namespace

const RuleTable& fuse_lstm() {
  static const RuleTable table = {
      {"align_lstm_batch", entry({"LSTM"}, _p_align_lstm_batch)},
      {"fuse_lstm_union", unequal({"LSTM"}, _p_fuse_lstm_union)},
      {"fuse_forward_backward_bilstm",
       consecutive({"ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"},
                   {1, 1, 1, 1, 1, 1, 2}, _p_fuse_forward_backward_bilstm)},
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
