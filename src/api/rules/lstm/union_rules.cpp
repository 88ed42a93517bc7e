// An LSTM unrolled over time (one single-step LSTM per slice of a Split, chained through
// their states), as one LSTM over the whole sequence.
#include <algorithm>
#include <string>

#include "api/rules/lstm/lstm_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_lstm {

using namespace vexo::rules;

namespace {

// NumPy's all(a == b), two absent values counting as equal.
bool same_const(const std::optional<Tensor>& a, const std::optional<Tensor>& b) {
  if (!a || !b) return !a && !b;
  if (a->dtype() != b->dtype() || a->shape() != b->shape()) return false;
  return std::equal(a->bytes(), a->bytes() + a->nbytes(), b->bytes());
}

}  // namespace

void _fuse_lstm(IRGraph& ir, NodeProto* lstm_node, Nodes& remove_node_list, std::vector<int64_t>& lstm_cnt) {
  for (NodeProto* node = lstm_node; node;) {
    if (node->input_size() < 7) return;
    if (ir.get_const(node->input(5)) && ir.get_const(node->input(6))) {  // the first time step
      remove_node_list.push_back(node);
      ++lstm_cnt[0];
      return;
    }
    // The previous step writes the states; element 0 is the Split. A state from a graph
    // input or from a node that is no step ends the walk uncollected.
    const std::vector<NodeProto*> pre = ir.pre_nodes(*node);
    if (pre.size() < 2 || pre[1]->input_size() < 5) return;
    NodeProto* pre_lstm_node = pre[1];
    bool equal = true;
    for (int i : {1, 2, 3, 4})
      equal = same_const(ir.get_const(node->input(i)), ir.get_const(pre_lstm_node->input(i))) && equal;
    if (!equal) return;
    remove_node_list.push_back(node);
    ++lstm_cnt[0];
    node = pre_lstm_node;
  }
}

// Before:  X -> Split -> x_0 .. x_{N-1};  x_i, h_{i-1}, c_{i-1} -> LSTM_i (one step)
//            -> y_i, h_i, c_i;  y_0 .. y_{N-1} -> Concat -> Y
// After:   X [-> ReverseSequence when the last step reads slice 0] -> LSTM(seq N)
//            -> Reshape -> Y
RuleResult _p_fuse_lstm_union(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* lstm_node = nodes[0];
  if (lstm_node->input_size() <= 4) return {};
  const std::optional<Tensor> seq_lens = ir.get_const(lstm_node->input(4));
  if (!seq_lens || seq_lens->numel() < 1 || const_ints(*seq_lens)[0] != 1) return {};
  const std::vector<NodeProto*> pre = ir.pre_nodes(*lstm_node);
  const std::vector<NodeProto*> next = ir.next_nodes(*lstm_node);
  if (pre.empty() || next.empty()) return {};
  NodeProto* split_node = pre[0];
  NodeProto* concat_node = next[0];
  if (split_node->op_type() != "Split" || concat_node->op_type() != "Concat") return {};
  const int64_t n = concat_node->input_size();
  Nodes remove_node_list;
  if (static_cast<int64_t>(ir.next_nodes(*split_node).size()) == n) remove_node_list.push_back(split_node);
  const auto& split_out = split_node->output();
  const auto at = std::find(split_out.begin(), split_out.end(), lstm_node->input(0));
  if (at == split_out.end()) return {};  // X comes from elsewhere
  const int64_t index = at - split_out.begin();
  if (index != split_out.size() - 1 && index != 0) return {};
  std::vector<int64_t> lstm_cnt{0};
  _fuse_lstm(ir, lstm_node, remove_node_list, lstm_cnt);
  if (lstm_cnt[0] != n) return {};
  NodeProto* lstm_init_node = remove_node_list.back();
  const std::optional<IntShape> y_shape = known_ishape(ir, concat_node->output(0));
  if (!y_shape) return {};
  remove_node_list.push_back(concat_node);
  for (size_t i = 1; i < next.size(); ++i) remove_node_list.push_back(next[i]);
  // The last step's further readers go with the chain; a tensor of theirs, or of the
  // steps, that anyone else still reads would be left without a producer.
  if (!read_only_among(ir, remove_node_list, concat_node->output(0))) return {};

  Graph g(ir);
  std::string seq_in = split_node->input(0);
  if (index == 0)  // the recurrence runs from the last slice to the first
    seq_in = g.op("ReverseSequence", {seq_in, std::vector<int64_t>{n}}).name;
  const std::string y =
      g.op("LSTM",
           {seq_in, lstm_init_node->input(1), lstm_init_node->input(2), lstm_init_node->input(3),
            Tensor({1}, std::vector<int32_t>{static_cast<int32_t>(n)}), lstm_init_node->input(5),
            lstm_init_node->input(6)},
           {}, std::nullopt, lstm_node->name() + "_fuse",
           {{"direction", std::string("forward")}, {"hidden_size", ir.get_attr(*lstm_init_node, "hidden_size")}})
          .name;
  g.op("Reshape", {y, *y_shape}, OpOutputs::of(concat_node->output(0)));
  return {remove_node_list, std::move(g.nodes)};
}

}  // namespace vexo::rules_lstm
