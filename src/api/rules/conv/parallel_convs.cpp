// Sibling convolutions on one tensor merged into one wider convolution.
#include <cstring>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "_" : "") + parts[i];
  return out;
}

// The arrays laid end to end along axis 0; all share one element type.
Tensor concat0(const std::vector<Tensor>& parts) {
  Tensor::Shape shape = parts[0].shape();
  shape[0] = 0;
  for (const Tensor& t : parts) shape[0] += t.shape()[0];
  Tensor out(parts[0].dtype(), shape);
  std::byte* dst = out.bytes();
  for (const Tensor& t : parts) {
    std::memcpy(dst, t.bytes(), t.nbytes());
    dst += t.nbytes();
  }
  return out;
}

}  // namespace

// Before:  X -> Conv_1(W1, b1) -> Y1,  X -> Conv_2(W2, b2) -> Y2, ...   (equal attributes)
// After:   X -> Conv_1([W1; W2; ...], [b1; b2; ...]) -> Split(axis 1) -> Y1, Y2, ...
RuleResult _p_fuse_parallel_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv_1 = nodes[0];
  auto is_const = [&](const std::string& name) { return ir.consts.count(name) > 0; };
  if (conv_1->input_size() < 2 || !is_const(conv_1->input(1))) return {};
  if (conv_1->input_size() == 3 && !is_const(conv_1->input(2))) return {};
  // Grouped siblings would mix their channel groups once laid end to end.
  if (ir.get_attr(*conv_1, "group").as_int() > 1) return {};
  std::vector<NodeProto*> parallel_conv;
  for (NodeProto* n : ir.next_nodes(conv_1->input(0))) {
    // The reader list holds the nodes of If branches too, which a rule never removes: a
    // Conv there stays as it is.
    if (n->op_type() != "Conv" || !in_node_list(ir, *n) || !ir.same_attr(*n, *conv_1)) continue;
    if (n->input_size() < 2 || n->input(0) != conv_1->input(0) || !is_const(n->input(1))) continue;
    if (n->input_size() != 2 && !(n->input_size() == 3 && is_const(n->input(2)))) continue;
    parallel_conv.push_back(n);
  }
  if (parallel_conv.size() <= 1) return {};
  std::vector<Tensor> weight_list;
  std::vector<std::optional<Tensor>> bias_list;
  for (NodeProto* n : parallel_conv) {
    weight_list.push_back(*ir.get_const(n->input(1)));
    bias_list.push_back(n->input_size() == 3 ? ir.get_const(n->input(2)) : std::nullopt);
  }
  std::optional<DType> bias_dtype;
  for (size_t i = 0; i < parallel_conv.size(); ++i) {
    const Tensor& w = weight_list[i];
    if (w.dtype() != weight_list[0].dtype() || w.ndim() != weight_list[0].ndim() || w.ndim() < 1) return {};
    for (size_t d = 1; d < w.ndim(); ++d)
      if (w.shape()[d] != weight_list[0].shape()[d]) return {};
    if (!bias_list[i]) continue;
    if (bias_dtype && bias_list[i]->dtype() != *bias_dtype) return {};
    bias_dtype = bias_list[i]->dtype();
    if (bias_list[i]->numel() != w.shape()[0]) return {};
  }
  // Zeros for a sibling without bias take its weight's type; a bias of another type would
  // give the joined bias a mixed type.
  if (bias_dtype && *bias_dtype != weight_list[0].dtype())
    for (const auto& b : bias_list)
      if (!b) return {};

  std::vector<std::string> w_names, b_names, out_names;
  std::vector<Tensor> biases;
  std::vector<int64_t> split_num;
  for (size_t i = 0; i < parallel_conv.size(); ++i) {
    NodeProto* n = parallel_conv[i];
    w_names.push_back(n->input(1));
    out_names.push_back(n->output(0));
    split_num.push_back(weight_list[i].shape()[0]);
    if (!bias_dtype) continue;
    if (bias_list[i]) {
      b_names.push_back(n->input(2));
      biases.push_back(bias_list[i]->clone().reshape({bias_list[i]->numel()}));
    } else {
      b_names.push_back(oper_name_join(ir, n->name(), "_bias"));
      Tensor zeros(weight_list[i].dtype(), {weight_list[i].shape()[0]});
      std::memset(zeros.bytes(), 0, zeros.nbytes());
      biases.push_back(zeros);
    }
  }
  auto new_conv = std::make_unique<NodeProto>(*conv_1);
  // Made names are kept while free: a user's tensor of that name keeps its values.
  const std::string new_weight_name = oper_name_join(ir, "concat_", join(w_names));
  new_conv->set_input(1, new_weight_name);
  ir.set_const(new_weight_name, concat0(weight_list));
  if (bias_dtype) {
    const std::string new_bias_name = oper_name_join(ir, "concat_", join(b_names));
    if (new_conv->input_size() == 2)
      new_conv->add_input(new_bias_name);
    else
      new_conv->set_input(2, new_bias_name);
    ir.set_const(new_bias_name, concat0(biases));
  }
  const std::string new_out_name = oper_name_join(ir, "concat_", join(out_names));
  new_conv->set_output(0, new_out_name);
  auto split = std::make_unique<NodeProto>();
  split->set_op_type("Split");
  split->set_name(new_out_name);
  split->add_input(new_out_name);
  // The sizes are an input from opset 13 on, an attribute before.
  if (ir.opset >= 13) {
    const std::string split_num_name = oper_name_join(ir, new_weight_name, "_split_num");
    ir.set_const(split_num_name, Tensor({static_cast<int64_t>(split_num.size())}, split_num));
    split->add_input(split_num_name);
  } else {
    *split->add_attribute() = AttrValue(split_num).make_attribute("split");
  }
  for (const std::string& o : out_names) split->add_output(o);
  onnx::AttributeProto* axis = split->add_attribute();
  axis->set_name("axis");
  axis->set_type(onnx::AttributeProto::INT);
  axis->set_i(1);
  RuleResult res;
  res.nodes_rm = parallel_conv;
  res.nodes_add.push_back(std::move(new_conv));
  res.nodes_add.push_back(std::move(split));
  return res;
}

}  // namespace vexo::rules_conv
