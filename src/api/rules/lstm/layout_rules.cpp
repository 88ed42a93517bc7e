// The Transpose and Reshape that bring an LSTM's or GRU's Y to [seq, batch, dirs * hidden],
// folded into the "snc" layout of exLSTM / exGRU, which write that arrangement directly.
#include <string>

#include "api/rules/lstm/lstm_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_lstm {

using namespace vexo::rules;

namespace {

void add_attr(NodeProto& node, const std::string& name, const AttrValue& v) {
  *node.add_attribute() = v.make_attribute(name);
}

}  // namespace

// Direct form:     LSTM -> Y[S, D, B, H] -> (Transpose | Reshape)* -> T[S, B, D*H]
//             ->   exLSTM(snc) -> T
// Transpose form:  LSTM -> Y -> Transpose[0, 2, 1, 3] -> T[S, B, D, H]
//             ->   exLSTM(snc) -> Reshape -> T
RuleResult _p_fuse_rnn_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* node = nodes[0];
  const bool is_lstm = node->op_type() == "LSTM";
  for (const char* a : {"activation_alpha", "activation_beta", "activations", "clip"})
    if (!ir.get_attr(*node, a).is_none()) return {};
  if (attr_str(ir, *node, "direction") == "reverse") return {};
  if (is_lstm) {
    const AttrValue input_forget = ir.get_attr(*node, "input_forget");
    if (!input_forget.is_none() && input_forget.as_int() != 0) return {};
  }
  const AttrValue layout = ir.get_attr(*node, "layout");
  if (!layout.is_none() && layout.as_int() != 0) return {};
  if (node->output_size() < 1 || node->output(0).empty()) return {};
  const std::optional<IntShape> y_shape = known_ishape(ir, node->output(0));
  if (!y_shape || y_shape->size() != 4) return {};
  const IntShape& s = *y_shape;
  OpAttrs attrs{{"input_layout", std::string("snc")},
                {"output_layout", std::string("snc")},
                {"sequence_size", s[0]},
                {"batch_size", s[2]}};
  if (is_lstm) attrs.emplace_back("has_dropout", int64_t{0});
  const std::string ex_type = is_lstm ? "exLSTM" : "exGRU";

  // Y and the tensors folded away must not be model outputs: they would be left unwritten.
  if (is_model_output(ir, node->output(0))) return {};
  Nodes remove_nodes;
  std::string output_t;
  const IntShape o_shape_snc{s[0], s[2], s[1] * s[3]};
  // "snc" is Y with its direction and batch axes swapped. Reshapes keep the order of the
  // elements, so the walk may pass them freely, but it needs that one swap first unless
  // directions or batch are 1 (when the swap moves no element).
  bool swapped = s[1] == 1 || s[2] == 1;
  std::vector<NodeProto*> consumers = ir.next_nodes(node->output(0));
  while (consumers.size() == 1 && consumers[0]->output_size() == 1 &&
         (consumers[0]->op_type() == "Reshape" || consumers[0]->op_type() == "Transpose")) {
    NodeProto* walked = consumers[0];
    // A Reshape to sizes fed at run time may give other sizes than the ones recorded now, and
    // its sizes' input would be left unread.
    if (walked->op_type() == "Reshape" && (walked->input_size() < 2 || !ir.consts.count(walked->input(1)))) break;
    if (walked->op_type() == "Transpose") {
      if (!remove_nodes.empty() || attr_ints(ir, *walked, "perm") != std::vector<int64_t>{0, 2, 1, 3}) break;
      swapped = true;
    }
    remove_nodes.push_back(walked);
    if (known_ishape(ir, walked->output(0)) == o_shape_snc) {
      if (swapped) output_t = walked->output(0);
      break;
    }
    if (is_model_output(ir, walked->output(0))) break;
    consumers = ir.next_nodes(walked->output(0));
  }

  if (!output_t.empty()) {
    auto fused = std::make_unique<NodeProto>();
    fused->set_op_type(ex_type);
    fused->set_name(node->name());
    for (const std::string& in : node->input()) fused->add_input(in);
    fused->add_output(output_t);
    for (int k = 1; k < node->output_size(); ++k) fused->add_output(node->output(k));
    for (const auto& [name, v] : attrs) add_attr(*fused, name, v);
    for (const onnx::AttributeProto& a : node->attribute()) *fused->add_attribute() = a;
    ir.has_addon_kind = true;
    remove_nodes.push_back(node);
    RuleResult res;
    res.nodes_rm = remove_nodes;
    res.nodes_add.push_back(std::move(fused));
    return res;
  }

  const std::vector<NodeProto*> next = ir.next_nodes(*node);
  if (next.size() != 1 || next[0]->op_type() != "Transpose") return {};
  NodeProto* transpose = next[0];
  if (attr_ints(ir, *transpose, "perm") != std::vector<int64_t>{0, 2, 1, 3}) return {};
  const std::optional<IntShape> t_shape = known_ishape(ir, transpose->output(0));
  if (!t_shape) return {};
  Nodes new_remove_nodes{node, transpose};
  Graph g(ir);
  std::vector<OpInput> inputs(node->input().begin(), node->input().end());
  std::vector<std::optional<std::string>> outputs{std::nullopt};
  for (int k = 1; k < node->output_size(); ++k) outputs.emplace_back(node->output(k));
  const OpResult made = g.op(ex_type, inputs, OpOutputs::of(outputs), std::nullopt, node->name(), attrs);
  const std::string fresh = made.list ? made.names[0] : made.name;
  for (const onnx::AttributeProto& a : node->attribute()) *g.nodes.back()->add_attribute() = a;
  g.op("Reshape", {fresh, *t_shape}, OpOutputs::of(transpose->output(0)));
  ir.has_addon_kind = true;
  return {new_remove_nodes, std::move(g.nodes)};
}

}  // namespace vexo::rules_lstm
