// A forward LSTM and an LSTM over the reversed sequence, as one bidirectional LSTM.
#include <algorithm>
#include <string>

#include "api/rules/lstm/lstm_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_lstm {

using namespace vexo::rules;

namespace {

bool reads(const NodeProto& node, const std::string& name) {
  return !name.empty() && std::find(node.input().begin(), node.input().end(), name) != node.input().end();
}

// The lengths a sequence-length input gives each of `batch` sequences of `steps`: all of them
// when it is absent; nullopt when it is computed.
std::optional<std::vector<int64_t>> lengths(const IRGraph& ir, const NodeProto& node, int i, int64_t batch,
                                            int64_t steps) {
  if (i >= node.input_size() || node.input(i).empty()) return std::vector<int64_t>(static_cast<size_t>(batch), steps);
  const std::optional<Tensor> c = ir.get_const(node.input(i));
  if (!c) return std::nullopt;
  return const_ints(*c);
}

}  // namespace

// Before:  X -> ReverseSequence -> LSTM_b -> Reshape -> ReverseSequence --+
//          X -> LSTM_f -> Reshape ------------------------------------ Concat -> Y
// After:   X -> LSTM(bidirectional, W = [Wf; Wb], ...) -> Reshape -> Y
RuleResult _p_fuse_forward_backward_bilstm(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* r_seq_node1 = nodes[0];
  NodeProto* b_lstm_node = nodes[1];
  NodeProto* f_lstm_node = nodes[4];
  NodeProto* concat_node = nodes[6];
  Nodes remove_node_list(nodes.begin(), nodes.end());
  const std::vector<NodeProto*> pre = ir.pre_nodes(*r_seq_node1);
  if (!pre.empty())
    for (NodeProto* reader : ir.next_nodes(*pre[0]))
      if (reader->op_type() == "Split") remove_node_list.push_back(reader);

  if (b_lstm_node->input_size() < 7 || f_lstm_node->input_size() < 7) return {};
  // The seven nodes must form the pattern, not merely stand next to each other.
  const std::string& x = r_seq_node1->input(0);
  if (b_lstm_node->input(0) != r_seq_node1->output(0) || !reads(*nodes[2], b_lstm_node->output(0)) ||
      !reads(*nodes[3], nodes[2]->output(0)) || f_lstm_node->input(0) != x ||
      !reads(*nodes[5], f_lstm_node->output(0)) || !reads(*concat_node, nodes[3]->output(0)) ||
      !reads(*concat_node, nodes[5]->output(0)))
    return {};
  // One forward LSTM each, alike but for their weights: their attributes become the pair's.
  for (const NodeProto* l : {f_lstm_node, b_lstm_node}) {
    if (attr_str(ir, *l, "direction").value_or("forward") != "forward" || attr_int(ir, *l, "layout", 0) != 0) return {};
    // Activations name one list per direction; the peepholes are not carried over.
    for (const char* a : {"activations", "activation_alpha", "activation_beta"})
      if (!ir.get_attr(*l, a).is_none()) return {};
    if (l->input_size() > 7 && !l->input(7).empty()) return {};
  }
  if (!ir.same_attr(*f_lstm_node, *b_lstm_node)) return {};
  for (const NodeProto* r : {r_seq_node1, nodes[3]})
    if (attr_int(ir, *r, "batch_axis", 1) != 1 || attr_int(ir, *r, "time_axis", 0) != 0) return {};
  std::vector<Tensor> fwd, bwd;
  for (int i : {1, 2, 3, 5, 6}) {
    std::optional<Tensor> f = ir.get_const(f_lstm_node->input(i));
    std::optional<Tensor> b = ir.get_const(b_lstm_node->input(i));
    if (!f || !b) return {};
    fwd.push_back(*f);
    bwd.push_back(*b);
  }
  const std::optional<IntShape> y_shape = known_ishape(ir, concat_node->output(0));
  if (!y_shape) return {};
  // The bidirectional output [seq, 2, batch, hidden] read as [seq, batch, 2·hidden] is the
  // forward output then the backward one on the last axis, for one batch only.
  const std::optional<IntShape> x_shape = known_ishape(ir, x);
  if (!x_shape || x_shape->size() != 3 || (*x_shape)[1] != 1) return {};
  // The reverse half of the pair turns each sequence within its own length: the two
  // ReverseSequences and both LSTMs must agree on every length.
  const int64_t steps = (*x_shape)[0];
  const std::optional<std::vector<int64_t>> lens = lengths(ir, *f_lstm_node, 4, 1, steps);
  if (!lens || lengths(ir, *b_lstm_node, 4, 1, steps) != lens || lengths(ir, *r_seq_node1, 1, 1, steps) != lens ||
      lengths(ir, *nodes[3], 1, 1, steps) != lens)
    return {};
  // Each half read as [seq, 1, hidden] before the join.
  const std::optional<IntShape> part = known_ishape(ir, nodes[5]->output(0));
  if (!part || part->size() != 3 || (*part)[0] != steps || (*part)[1] != 1 ||
      known_ishape(ir, nodes[3]->output(0)) != part || known_ishape(ir, nodes[2]->output(0)) != part)
    return {};
  int64_t axis = attr_int(ir, *concat_node, "axis", 0);
  if (axis < 0) axis += static_cast<int64_t>(y_shape->size());
  if (axis != static_cast<int64_t>(y_shape->size()) - 1 || concat_node->input_size() != 2 ||
      concat_node->input(0) != nodes[5]->output(0) || concat_node->input(1) != nodes[3]->output(0))
    return {};
  if (!read_only_among(ir, remove_node_list, concat_node->output(0))) return {};

  const AttrValue hidden_size = ir.get_attr(*f_lstm_node, "hidden_size");
  std::vector<OpInput> inputs{x};
  for (size_t k = 0; k < 3; ++k) inputs.emplace_back(concat_along(fwd[k], bwd[k], 0));
  if (std::optional<Tensor> seq = ir.get_const(f_lstm_node->input(4)))
    inputs.emplace_back(*seq);
  else
    inputs.emplace_back(Absent{});
  for (size_t k = 3; k < 5; ++k) inputs.emplace_back(concat_along(fwd[k], bwd[k], 0));

  Graph g(ir);
  const std::string lstm_y_ = g.op("LSTM", inputs, {}, std::nullopt, f_lstm_node->name(),
                                   {{"direction", std::string("bidirectional")}, {"hidden_size", hidden_size}})
                                  .name;
  // clip and input_forget hold for both directions.
  for (const onnx::AttributeProto& a : f_lstm_node->attribute())
    if (a.name() != "direction" && a.name() != "hidden_size") *g.nodes.back()->add_attribute() = a;
  g.op("Reshape", {lstm_y_, *y_shape}, OpOutputs::of(concat_node->output(0)));
  return {remove_node_list, std::move(g.nodes)};
}

}  // namespace vexo::rules_lstm
