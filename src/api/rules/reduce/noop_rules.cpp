// Nodes that hand their data on unchanged, and their removal with the consumers rewired.
#include "api/rules/reduce/reduce_rules.h"

#include <algorithm>
#include <cmath>

#include "api/model_net/graph_edit_readers.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

bool all_equal(const Tensor& t, double v) {
  const std::vector<double> xs = utils_num::to_doubles(t);
  return std::all_of(xs.begin(), xs.end(), [v](double x) { return x == v; });
}

// Rewires the graph around `node` so that `input0` takes the place of `output0`; the node
// itself is left for the fusion pass to delete.
RuleResult remove_and_rewire(IRGraph& ir, NodeProto* node, const std::string& input0, const std::string& output0) {
  // Only the first output is carried over: readers of any other output would lose it.
  for (int i = 1; i < node->output_size(); ++i)
    if (!node->output(i).empty() && (!ir.next_nodes(node->output(i)).empty() || is_model_output(ir, node->output(i))))
      return {};
  // What the node reads besides input0 loses a reader: a ScatterND that covers its whole base
  // or a Where of a constant condition may be all that reads a graph input. input0 keeps a
  // reader only where output0 had one: an unread node is all that keeps its input's producers.
  const bool output_read = is_model_output(ir, output0) || !readers_of(ir, output0).empty();
  if (leaves_graph_input_unread(ir, {node}, output_read ? std::vector<std::string>{input0}
                                                        : std::vector<std::string>{}))
    return {};
  // The readers at any depth move, those in branches and bodies too.
  if (!is_model_output(ir, output0)) {
    if (!bodies_can_read(ir, output0, input0)) return {};
    rewire_every_reader(ir, output0, input0);
  } else {
    if (is_model_input(ir, input0)) return {};
    // A constant has no producer to take the output's name; a graph output must keep its own.
    const std::vector<NodeProto*> pre = ir.pre_nodes(input0);
    if (pre.empty() || is_model_output(ir, input0)) return {};
    if (!bodies_can_read(ir, input0, output0)) return {};
    NodeProto* node_pre = pre[0];
    for (int i = 0; i < node_pre->output_size(); ++i)
      if (node_pre->output(i) == input0) ir.set_output(*node_pre, i, output0);
    NodeProto* const keep[] = {node};
    rewire_every_reader(ir, input0, output0, keep);
  }
  RuleResult res;
  res.nodes_rm = {node};
  return res;
}

bool removable_scatternd(IRGraph& ir, const NodeProto& node) {
  if (node.input_size() < 3) return false;
  const std::optional<Tensor> indices = ir.get_const(node.input(1));
  if (!indices) return false;
  const std::optional<Shape> base_shape = known_shape(ir, node.input(0));
  const std::optional<Shape> update_shape = known_shape(ir, node.input(2));
  if (!base_shape || !update_shape || *base_shape != *update_shape) return false;
  const std::optional<Tensor> base_data = ir.get_const(node.input(0));
  const std::string rd_type = attr_str(ir, node, "reduction").value_or("none");
  const bool removeable = rd_type == "none" || (rd_type == "add" && base_data && all_equal(*base_data, 0)) ||
                          (rd_type == "mul" && base_data && all_equal(*base_data, 1));
  if (!removeable) return false;
  // The identity grid: at position (i0..ik-1) the index tuple (i0..ik-1). Indices of rank 1
  // have no grid to compare against and are kept.
  const Tensor::Shape& ishape = indices->shape();
  if (ishape.size() < 2) return false;
  const size_t k = ishape.size() - 1;
  if (ishape[k] != static_cast<int64_t>(k)) return false;
  const std::vector<double> got = utils_num::to_doubles(*indices);
  const size_t cells = got.size() / k;
  for (size_t flat = 0; flat < cells; ++flat) {
    size_t rest = flat;
    for (size_t j = k; j-- > 0;) {
      const size_t ext = static_cast<size_t>(ishape[j]);
      if (got[flat * k + j] != static_cast<double>(rest % ext)) return false;
      rest /= ext;
    }
  }
  return true;
}

// A pool attribute against a 2-D requirement; a default the node does not carry counts once
// per spatial axis.
bool attr_is(IRGraph& ir, const NodeProto& node, const std::string& name, const std::vector<int64_t>& want,
             size_t n_spatial) {
  std::vector<int64_t> v = attr_ints(ir, node, name);
  const bool carried = std::any_of(node.attribute().begin(), node.attribute().end(),
                                   [&](const onnx::AttributeProto& a) { return a.name() == name; });
  if (!carried && v.size() == 1) v.assign(name == "pads" ? 2 * n_spatial : n_spatial, v[0]);
  return v == want;
}

}  // namespace

// Before:  A -> Op -> B      (Op passes its data through unchanged)
// After:   A -> B            (or, where B is a graph output, A's producer writes B)
RuleResult _p_remove_invalid_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* node = nodes[0];
  const std::string& op = node->op_type();
  std::string input0 = node->input(0);
  const std::string output0 = node->output(0);
  const std::optional<Shape> i_shape = known_shape(ir, input0);
  const std::optional<Shape> o_shape = known_shape(ir, output0);
  if (op != "Where" && (!i_shape || i_shape != o_shape)) return {};

  if (op == "exDataConvert") {
    const std::string i_dtype = attr_str(ir, *node, "i_dtype").value_or("");
    const std::string o_dtype = attr_str(ir, *node, "o_dtype").value_or("");
    if (i_dtype != o_dtype) return {};
    if (i_dtype == "int4" || i_dtype == "int8" || i_dtype == "int16") {
      auto i_par = quant_tab.find(input0), o_par = quant_tab.find(output0);
      if (i_par != quant_tab.end() && o_par != quant_tab.end() &&
          (i_par->second.min != o_par->second.min || i_par->second.max != o_par->second.max))
        return {};
    }
  }
  if (op == "Expand") {
    const std::optional<Tensor> shape = node->input_size() > 1 ? ir.get_const(node->input(1)) : std::nullopt;
    if (!shape || !all_equal(*shape, 1)) return {};
  }
  if (op == "Add" || op == "Sub" || op == "Mul") {
    if (node->input_size() < 2) return {};
    std::optional<Tensor> c = ir.get_const(input0);
    int const_idx = 0;
    if (!c) {
      c = ir.get_const(node->input(1));
      const_idx = 1;
    } else {
      input0 = node->input(1);
    }
    if (!c) return {};
    if (op == "Add" && !all_equal(*c, 0)) return {};
    if (op == "Sub" && (const_idx == 0 || !all_equal(*c, 0))) return {};
    if (op == "Mul" && !all_equal(*c, 1)) return {};
    if (const_idx == 0 && known_shape(ir, input0) != o_shape) return {};
  }
  if (op == "Where") {
    if (node->input_size() < 3) return {};
    const std::optional<Tensor> condition = ir.get_const(node->input(0));
    if (!condition) return {};
    if (all_equal(*condition, 1))
      input0 = node->input(1);
    else if (all_equal(*condition, 0))
      input0 = node->input(2);
    else
      return {};
    // The kept branch must have the output's shape: two unrecorded shapes prove nothing.
    if (!same_known_shape(ir, input0, output0)) return {};
  }
  if ((op == "Concat" || op == "Split") && (node->input_size() > 1 || node->output_size() > 1)) return {};
  // An axis outside the rank makes the node invalid, not a no-op: removing it would hide that.
  if (op == "Concat" || op == "Split") {
    // Concat's axis has no default: a node without one is invalid too.
    const AttrValue axis = ir.get_attr(*node, "axis", op == "Split");
    if (axis.is_none() || !normal_axis(axis.as_int(), i_shape->size())) return {};
  }
  if (op == "ReduceMean" || op == "ReduceSum" || op == "ReduceMax" || op == "Slice") {
    const std::optional<std::vector<int64_t>> axes = node_axes(ir, *node, op == "Slice" ? 3 : 1);
    if (!axes || !normal_axes(*axes, i_shape->size())) return {};
  }
  if (op == "Resize") {
    const std::string ct_mode = attr_str(ir, *node, "coordinate_transformation_mode").value_or("half_pixel");
    if (ct_mode == "tf_half_pixel_for_nn" || ct_mode == "tf_crop_and_resize") return {};
    if (!normal_axes(attr_ints(ir, *node, "axes"), i_shape->size())) return {};
  }
  if (op == "Pad") {
    // The amounts read as the runtime checks them (the opset-18 axes, two pads per axis): a
    // node that fails that is no no-op.
    const std::optional<std::vector<int64_t>> amounts = pad_amounts(ir, *node, i_shape->size());
    if (!amounts) return {};
    for (int64_t p : *amounts)
      if (p < 0) return {};
  }
  if (op == "ScatterND") {
    if (!removable_scatternd(ir, *node)) return {};
    input0 = node->input(2);
  }
  if (op == "Transpose") {
    std::vector<int64_t> perm = attr_ints(ir, *node, "perm");
    if (perm.empty())
      for (size_t i = i_shape->size(); i-- > 0;) perm.push_back(static_cast<int64_t>(i));
    // Each entry indexes the input's shape.
    if (!is_perm_of(perm, i_shape->size())) return {};
    std::vector<int64_t> perm_;
    for (int64_t p : perm) {
      const ShapeDim& d = (*i_shape)[static_cast<size_t>(p)];
      if (!(std::holds_alternative<int64_t>(d) && std::get<int64_t>(d) == 1)) perm_.push_back(p);
    }
    if (!std::is_sorted(perm_.begin(), perm_.end())) return {};
  }
  if (op == "Relu") {
    const std::vector<NodeProto*> nods = ir.pre_nodes(node->input(0));
    if (nods.empty() || nods[0]->op_type() != "Relu") return {};
  }
  if (op == "Cast") {
    const AttrValue to = ir.get_attr(*node, "to");
    const std::optional<DType> i_dtype = ir.get_dtype(input0);
    if (to.is_none() || !i_dtype || static_cast<int64_t>(*i_dtype) != to.as_int()) return {};
  }
  if (op == "Slice") {
    // The attribute form of old opsets has no starts input and is declined.
    if (node->input_size() < 3) return {};
    const std::optional<Tensor> steps = ir.get_const_optional(*node, 4);
    if (!steps) return {};
    for (double s : utils_num::to_doubles(*steps))
      if (s == -1) return {};
  }
  if (op == "BatchNormalization") {
    const double required[4] = {1, 0, 0, 1};
    for (int i = 1; i <= 4; ++i) {
      const std::optional<Tensor> c = node->input_size() > i ? ir.get_const(node->input(i)) : std::nullopt;
      if (!c || !all_equal(*c, required[i - 1])) return {};
    }
    // Over the unit variance the node still divides by sqrt(1 + eps): an identity only where
    // that rounds to 1, and never with the batch's own statistics.
    const float eps = static_cast<float>(ir.get_attr(*node, "epsilon").as_float());
    if (std::sqrt(1.0f + eps) != 1.0f) return {};
    if (attr_int(ir, *node, "training_mode", 0) != 0) return {};
  }
  if (op == "MaxPool" || op == "AveragePool") {
    const size_t sp = i_shape->size() > 2 ? i_shape->size() - 2 : 0;
    if (!attr_is(ir, *node, "kernel_shape", {1, 1}, sp) || !attr_is(ir, *node, "strides", {1, 1}, sp) ||
        !attr_is(ir, *node, "pads", {0, 0, 0, 0}, sp) || !attr_is(ir, *node, "dilations", {1, 1}, sp))
      return {};
  }
  return remove_and_rewire(ir, node, input0, output0);
}

// Before:  D -> ScatterND(I, U) -> S1 -> ScatterND(I, U) -> S2 -> C
// After:   D -> ScatterND(I, U) -> S1 -> C
// Writing the same updates at the same places again changes nothing, as long as neither
// node combines them with what is already there.
RuleResult _p_remove_redundant_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* scatternd_1 = nodes[0];
  NodeProto* scatternd_2 = nodes[1];
  if (scatternd_1->input_size() < 3 || scatternd_2->input_size() < 3) return {};
  const auto rank = [&](const std::string& name) { return known_shape(ir, name).value_or(Shape{}).size(); };
  const bool share_same_base_data = scatternd_2->input(0) == scatternd_1->output(0);
  const bool all_data_len_4 = rank(scatternd_1->input(0)) == 4 && rank(scatternd_1->input(2)) == 4 &&
                              rank(scatternd_2->input(2)) == 4;
  const bool indices_same_shape = ir.get_shape(scatternd_1->input(1)) == ir.get_shape(scatternd_2->input(1));
  // The second node too: "add" or "mul" there would combine the updates with the first's.
  const bool non_reduction = attr_str(ir, *scatternd_1, "reduction").value_or("none") == "none" &&
                             attr_str(ir, *scatternd_2, "reduction").value_or("none") == "none";
  if (!share_same_base_data || !all_data_len_4 || !indices_same_shape || !non_reduction) return {};

  const bool same_update = scatternd_1->input(2) == scatternd_2->input(2);
  bool same_indices = scatternd_1->input(1) == scatternd_2->input(1);
  if (!same_indices && ir.consts.count(scatternd_1->input(1)) && ir.consts.count(scatternd_2->input(1))) {
    const std::optional<Tensor> i1 = ir.get_const(scatternd_1->input(1));
    const std::optional<Tensor> i2 = ir.get_const(scatternd_2->input(1));
    same_indices = i1 && i2 && i1->shape() == i2->shape() && utils_num::to_doubles(*i1) == utils_num::to_doubles(*i2);
  }
  if (!same_update || !same_indices) return {};
  if (is_model_output(ir, scatternd_2->output(0))) return {};

  if (!bodies_can_read(ir, scatternd_2->output(0), scatternd_1->output(0))) return {};
  rewire_every_reader(ir, scatternd_2->output(0), scatternd_1->output(0));
  RuleResult res;
  res.nodes_rm = {scatternd_2};
  return res;
}

}  // namespace vexo::rules_reduce
