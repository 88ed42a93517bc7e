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

// Whether input `i` of two steps is one value: the same tensor, both absent, or constants
// of the same bytes (a computed input counts only as itself).
bool same_input(const IRGraph& ir, const NodeProto& a, const NodeProto& b, int i) {
  const std::string na = i < a.input_size() ? a.input(i) : std::string();
  const std::string nb = i < b.input_size() ? b.input(i) : std::string();
  if (na == nb) return true;
  if (na.empty() || nb.empty()) return false;
  const std::optional<Tensor> ca = ir.get_const(na), cb = ir.get_const(nb);
  return ca && cb && same_const(ca, cb);
}

// Whether the steps, first to last, are one forward LSTM cut into single steps: the same
// attributes and weights, each reading its slice in order (from the end when `reversed`) and
// the states of the step before, their outputs concatenated in step order on the time axis.
bool steps_chained(IRGraph& ir, const Nodes& steps, const NodeProto& split, const NodeProto& concat, bool reversed) {
  const int64_t n = static_cast<int64_t>(steps.size());
  if (split.output_size() != n || concat.input_size() != n) return false;
  const NodeProto& first = *steps[0];
  if (attr_str(ir, first, "direction").value_or("forward") != "forward" || attr_int(ir, first, "layout", 0) != 0)
    return false;
  for (int64_t k = 0; k < n; ++k) {
    const NodeProto& step = *steps[static_cast<size_t>(k)];
    if (!ir.same_attr(step, first)) return false;
    for (int i : {1, 2, 3, 7})
      if (!same_input(ir, step, first, i)) return false;
    // A step of one time step each: its lengths must all be 1.
    if (step.input_size() > 4 && !step.input(4).empty()) {
      const std::optional<Tensor> lens = ir.get_const(step.input(4));
      if (!lens) return false;
      for (int64_t v : const_ints(*lens))
        if (v != 1) return false;
    }
    if (step.input(0) != split.output(static_cast<int>(reversed ? n - 1 - k : k))) return false;
    if (concat.input(static_cast<int>(k)) != step.output(0)) return false;
    if (k > 0) {
      const NodeProto& prev = *steps[static_cast<size_t>(k - 1)];
      if (prev.output_size() < 3 || step.input(5) != prev.output(1) || step.input(6) != prev.output(2)) return false;
    }
  }
  return true;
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
  const auto& split_out = split_node->output();
  // Only the steps reading an end of the Split go further: looking X up among all its
  // outputs, or counting its readers, costs as much as the chain is long, and paid at every
  // step would grow with the square of its length. X from elsewhere is refused as well.
  if (split_out.empty()) return {};
  int64_t index;
  if (split_out[0] == lstm_node->input(0)) index = 0;
  else if (split_out[split_out.size() - 1] == lstm_node->input(0)) index = split_out.size() - 1;
  else return {};
  Nodes remove_node_list;
  if (static_cast<int64_t>(ir.next_nodes(*split_node).size()) == n) remove_node_list.push_back(split_node);
  std::vector<int64_t> lstm_cnt{0};
  _fuse_lstm(ir, lstm_node, remove_node_list, lstm_cnt);
  if (lstm_cnt[0] != n) return {};
  NodeProto* lstm_init_node = remove_node_list.back();
  const std::optional<IntShape> y_shape = known_ishape(ir, concat_node->output(0));
  if (!y_shape) return {};
  // The sequence [n, B, I] cut on its time axis into n steps of one, joined back on Y's.
  const std::optional<IntShape> x_shape = known_ishape(ir, split_node->input(0));
  if (!x_shape || x_shape->size() != 3 || (*x_shape)[0] != n) return {};
  const int64_t split_axis = attr_int(ir, *split_node, "axis", 0), concat_axis = attr_int(ir, *concat_node, "axis", 0);
  if ((split_axis != 0 && split_axis != -3) || (concat_axis != 0 && concat_axis != -4)) return {};
  for (const std::string& part : split_out) {
    const std::optional<IntShape> s = known_ishape(ir, part);
    if (!s || s->empty() || (*s)[0] != 1) return {};
  }
  Nodes steps(remove_node_list.rbegin(), remove_node_list.rend());
  if (steps.back() == split_node) steps.pop_back();
  const bool reversed = index == 0;
  if (!steps_chained(ir, steps, *split_node, *concat_node, reversed)) return {};
  const int64_t batch = (*x_shape)[1];
  remove_node_list.push_back(concat_node);
  for (size_t i = 1; i < next.size(); ++i) {
    // A reader inside an If branch is no node of the list to remove: the chain stays.
    if (!in_node_list(ir, *next[i])) return {};
    remove_node_list.push_back(next[i]);
  }
  // The last step's further readers go with the chain; a tensor of theirs, or of the
  // steps, that anyone else still reads would be left without a producer.
  if (!read_only_among(ir, remove_node_list, concat_node->output(0))) return {};

  Graph g(ir);
  std::string seq_in = split_node->input(0);
  // One length per sequence of the batch, for the reversal and the LSTM alike.
  if (reversed)  // the recurrence runs from the last slice to the first
    seq_in = g.op("ReverseSequence", {seq_in, std::vector<int64_t>(static_cast<size_t>(batch), n)}).name;
  std::vector<OpInput> lstm_in{seq_in,
                               lstm_init_node->input(1),
                               lstm_init_node->input(2),
                               lstm_init_node->input(3),
                               Tensor({batch}, std::vector<int32_t>(static_cast<size_t>(batch), static_cast<int32_t>(n))),
                               lstm_init_node->input(5),
                               lstm_init_node->input(6)};
  if (lstm_init_node->input_size() > 7 && !lstm_init_node->input(7).empty())
    lstm_in.emplace_back(lstm_init_node->input(7));  // the peepholes
  const std::string y =
      g.op("LSTM", lstm_in, {}, std::nullopt, lstm_node->name() + "_fuse",
           {{"direction", std::string("forward")}, {"hidden_size", ir.get_attr(*lstm_init_node, "hidden_size")}})
          .name;
  // The steps' other attributes (clip, activations, input_forget) are the sequence's.
  for (const onnx::AttributeProto& a : lstm_init_node->attribute())
    if (a.name() != "direction" && a.name() != "hidden_size") *g.nodes.back()->add_attribute() = a;
  g.op("Reshape", {y, *y_shape}, OpOutputs::of(concat_node->output(0)));
  return {remove_node_list, std::move(g.nodes)};
}

}  // namespace vexo::rules_lstm
