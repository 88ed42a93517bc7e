// The recurrent rule tables, in the order the fusion pass tries them. The layout is that of
// every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/lstm/lstm_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_lstm {

using rules::consecutive;
using rules::entry;
using rules::q_unequal;

namespace {

// The unrolled TensorFlow cell with a fused kernel on a Concat of input and hidden state.
std::vector<std::string> cell_ops() {
  // Two entries share this list and pair it by position with their own 15 counts, so adding,
  // removing or moving an op means editing both count lists as well.
  return {"Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add",
          "Sigmoid", "Mul",    "Add",  "Tanh",  "Sigmoid", "Mul",  "Unsqueeze"};
}

}  // namespace

// Entry names and handler names do not line up: "replace_lstm_union2" runs _p_replace_lstm_union,
// while _p_replace_lstm_union2 serves entries 6, 7 and 8. Check the handler, not the key, before
// changing a pattern.
const RuleTable& fuse_lstm() {
  // In each consecutive() entry the op list and the count list have the same length. The first two
  // cell entries differ only in counts: Concat at index 1 and the second Mul at index 9 have 1 in
  // the first and 2 in the second.
  static const RuleTable table = {
      {"align_lstm_batch", entry({"LSTM"}, _p_align_lstm_batch)},
      {"fuse_lstm_union", q_unequal({"LSTM"}, _p_fuse_lstm_union)},
      {"fuse_forward_backward_bilstm",
       q_unequal(consecutive({"ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"},
                   {1, 1, 1, 1, 1, 1, 2}, _p_fuse_forward_backward_bilstm))},
      {"replace_lstm_union", q_unequal(consecutive(cell_ops(), {1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 2, 1}, _p_replace_lstm_union))},
      {"replace_lstm_union2", q_unequal(consecutive(cell_ops(), {1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 2, 1}, _p_replace_lstm_union))},
      {"replace_lstm_union3",
       q_unequal(consecutive({"Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add",
                              "Reshape", "Tanh", "Sigmoid", "Mul", "Reshape", "Unsqueeze"},
                             {1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 1, 2, 1, 1}, _p_replace_lstm_union_with_reshape))},
      {"replace_lstm_union6",
       q_unequal(consecutive({"Squeeze", "Gemm", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh",
                              "Sigmoid", "Mul", "Unsqueeze", "MatMul"},
                             {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1}, _p_replace_lstm_union2))},
      {"replace_lstm_union7",
       q_unequal(consecutive({"MatMul", "Reshape", "Squeeze", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh",
                              "Mul", "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"},
                             {1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1}, _p_replace_lstm_union2))},
      {"replace_lstm_union8",
       q_unequal(consecutive({"MatMul", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Tanh", "Mul", "Sigmoid", "Reshape",
                              "Mul", "Add", "Tanh", "Mul", "Unsqueeze"},
                             {1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 2, 1}, _p_replace_lstm_union2))},
      {"replace_lstm_union9",
       q_unequal(consecutive({"Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid",
                              "Mul", "Unsqueeze"},
                             {2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1}, _p_replace_lstm_union2_without_matmul))},
  };
  return table;
}

// Both entries share one handler, which reads the op type from the matched node. For example, an
// LSTM whose Y is [10, 2, 4, 32], followed by Transpose [0, 2, 1, 3] and a constant Reshape to
// [10, 4, 64], becomes one exLSTM writing that last tensor.
const RuleTable& cvt_lstm() {
  // The handler treats every op type other than "LSTM" as a GRU and emits exGRU, so an entry for
  // another op needs a change there first.
  static const RuleTable table = {
      {"fuse_lstm_transpose_reshape", entry({"LSTM"}, _p_fuse_rnn_transpose_reshape)},
      {"fuse_gru_transpose_reshape", entry({"GRU"}, _p_fuse_rnn_transpose_reshape)},
  };
  return table;
}

}  // namespace vexo::rules_lstm
