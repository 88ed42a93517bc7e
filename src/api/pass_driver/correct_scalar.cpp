// The last walk: scalars travel on as one-element vectors, and a Squeeze or Unsqueeze that
// no longer changes its data's shape becomes an Identity.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/correct_ops.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::correct {

using onnx::NodeProto;

namespace {

// Whether the graph records a shape for the tensor: a constant always has its dimensions;
// a computed tensor or graph input only when its declaration carries a shape. An empty
// shape then is a scalar; without a record it is merely unknown. The declarations are found
// through the walk's index of the lists: the walk asks for every scalar.
bool shape_recorded(const IRGraph& ir, const std::string& name) {
  if (is_const(ir, name)) return true;
  const onnx::GraphProto& g = ir.model.graph();
  auto shaped = [](const onnx::ValueInfoProto& vi) {
    return vi.type().has_tensor_type() && vi.type().tensor_type().has_shape();
  };
  if (const int at = first_graph_input(ir, name); at >= 0) return shaped(g.input(at));
  if (const int at = first_graph_output(ir, name); at >= 0) return shaped(g.output(at));
  if (const int at = first_value_info(ir, name); at >= 0) return shaped(g.value_info(at));
  return false;
}

// Whether tensors `a` and `b` have one shape in each shape set (the graph's shapes are
// those of one set only): a constant's from its value in the set, another's from the set's
// record, none where the set records none; true without shape sets.
bool same_in_every_set(const IRGraph& ir, const std::string& a, const std::string& b) {
  if (!ir.dynamic_shapes || ir.n_dynamic < 2) return true;
  auto shape_of = [&](const std::string& name, int64_t i) -> std::optional<Shape> {
    if (is_const(ir, name)) {
      std::optional<Tensor> t = const_in_set(ir, name, i);
      if (!t) return std::nullopt;
      return Shape(t->shape().begin(), t->shape().end());
    }
    auto it = ir.dynamic_shapes->find(name);
    if (it == ir.dynamic_shapes->end() || static_cast<size_t>(i) >= it->second.size()) return std::nullopt;
    return it->second[static_cast<size_t>(i)];
  };
  for (int64_t i = 0; i < ir.n_dynamic; ++i) {
    std::optional<Shape> sa = shape_of(a, i), sb = shape_of(b, i);
    if (!sa || !sb || *sa != *sb) return false;
  }
  return true;
}

// The tensor's recorded shape after promotion: a known scalar becomes [1]; nullopt for a
// name the graph does not know or a tensor without a recorded shape.
std::optional<Shape> promote(IRGraph& ir, const std::string& name) {
  std::optional<Shape> shape = ir.get_shape(name);
  if (!shape) return std::nullopt;
  if (!shape->empty()) return shape;
  if (!shape_recorded(ir, name)) return std::nullopt;
  const Shape one = {int64_t{1}};
  ir.set_shape(name, one);
  // Each shape set's record follows: the per-set models are declared from those records,
  // and a scalar is one in every set (the sets differ in sizes, never in rank).
  if (ir.dynamic_shapes)
    if (auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end())
      for (Shape& s : it.value())
        if (s.empty()) s = one;
  return one;
}

// The axes of a Squeeze or Unsqueeze, an attribute before opset 13 and a constant input
// after; none where they are not given or not known.
std::optional<std::vector<int64_t>> node_axes(IRGraph& ir, const NodeProto& node) {
  if (node.op_type() != "Squeeze" && node.op_type() != "Unsqueeze") return std::nullopt;
  AttrValue a = attr_of(ir, node, "axes", AttrValue::Kind::INTS, false);
  if (!a.is_none()) return a.as_ints();
  if (node.input_size() < 2 || node.input(1).empty()) return std::nullopt;
  std::optional<Tensor> t = ir.get_const(node.input(1));
  if (!t) return std::nullopt;
  return int_values(*t);
}

// Whether `node` is a Reshape to a scalar (a shape of no entries): what the walk places
// before the nested graphs that read a promoted scalar, and leaves as it is.
bool reshapes_to_scalar(const IRGraph& ir, const NodeProto& node) {
  if (node.op_type() != "Reshape" || node.input_size() < 2) return false;
  std::optional<Tensor> t = is_const(ir, node.input(1)) ? ir.get_const(node.input(1)) : std::nullopt;
  return t && t->ndim() == 1 && t->numel() == 0;
}

// A graph nested in a node (an If branch, a Loop or Scan body) declares what it reads of
// the outer graph as it was, and a Loop or Scan stacks what its body hands on: a scalar
// promoted to [1] would change both. The nested graphs read it through a Reshape to a
// scalar instead, placed before the first node that holds such a graph; the main graph's
// readers keep the [1].
void keep_scalar_in_bodies(Ctx& c, const std::string& name) {
  IRGraph& ir = c.ir;
  const std::string scalar = c.own_name(name + "_scalar");
  if (!bodies_can_read(ir, name, scalar)) return;
  auto* list = ir.model.mutable_graph()->mutable_node();
  int at = -1;
  for (int k = 0; k < list->size() && at < 0; ++k)
    if (norm::body_reads(list->Get(k), name)) at = k;
  if (at < 0) return;
  const std::string shape_name = c.own_name(name + "_scalar_shape");
  ir.set_const(shape_name, int64_vector({}));
  NodeProto reshape;
  reshape.set_op_type("Reshape");
  reshape.set_name(c.own_name(name + "_to_scalar"));
  reshape.add_input(name);
  reshape.add_input(shape_name);
  reshape.add_output(scalar);
  if (std::optional<DType> dtype = ir.get_dtype(name)) {
    ir.set_shape(scalar, Shape{}, true, true, dtype);
    if (ir.dynamic_shapes) (*ir.dynamic_shapes)[scalar] = std::vector<Shape>(static_cast<size_t>(ir.n_dynamic));
  }
  if (c.qat_inf.contains(name)) c.qat_inf.copy_entry(name, scalar);
  *list->Add() = std::move(reshape);
  for (int k = list->size() - 1; k > at; --k) list->SwapElements(k, k - 1);
  for (NodeProto* holder : body_readers(ir, name)) c.line(*holder, "{} ({}): read {} as a scalar in its graphs", &name);
  rewire_body_reads(ir, name, scalar);
}

// The state variables a Scan hands its body and takes back from it, where the body declares
// them scalars: the body's state input and output keep that rank, so the Scan's own state
// inputs and outputs must too (a [1] there makes a model neither the checker nor onnxruntime
// takes).
std::unordered_set<std::string> scan_scalar_states(const IRGraph& ir) {
  std::unordered_set<std::string> pinned;
  auto scalar_decl = [](const onnx::ValueInfoProto& vi) {
    return vi.type().has_tensor_type() && vi.type().tensor_type().has_shape() &&
           vi.type().tensor_type().shape().dim_size() == 0;
  };
  // Before opset 9 a Scan's first input is its sequence lengths, which the body does not see.
  const int offset = ir.opset < 9 ? 1 : 0;
  for (const NodeProto& n : ir.model.graph().node()) {
    if (n.op_type() != "Scan" || !n.domain().empty()) continue;
    const onnx::GraphProto* body = nullptr;
    int64_t n_scan = 0;
    for (const auto& a : n.attribute()) {
      if (a.name() == "body" && a.has_g()) body = &a.g();
      if (a.name() == "num_scan_inputs") n_scan = a.i();
    }
    if (!body) continue;
    const int n_states = n.input_size() - offset - static_cast<int>(n_scan);
    for (int i = 0; i < n_states; ++i) {
      const bool in_scalar = i < body->input_size() && scalar_decl(body->input(i));
      const bool out_scalar = i < body->output_size() && scalar_decl(body->output(i));
      if (!in_scalar && !out_scalar) continue;
      if (i + offset < n.input_size() && !n.input(i + offset).empty()) pinned.insert(n.input(i + offset));
      if (i < n.output_size() && !n.output(i).empty()) pinned.insert(n.output(i));
    }
  }
  return pinned;
}

}  // namespace

void promote_scalars(Ctx& c) {
  IRGraph& ir = c.ir;
  // Inputs that keep their scalar shape: quantisation parameters, Dropout's ratio and mode,
  // and Clip's bounds, which the compiler reads as scalars; an STFT's step and frame length
  // and a DFT's length, which the operators' shape inference refuses in any other shape.
  static const ordered_map<std::string, std::vector<int>> skip_node = {
      {"QuantizeLinear", {1, 2}}, {"DequantizeLinear", {1, 2}}, {"Dropout", {1, 2}}, {"Clip", {1, 2}},
      {"STFT", {1, 3}},           {"DFT", {1}}};
  auto* list = ir.model.mutable_graph()->mutable_node();
  const int n_nodes = list->size();
  // Scalars a node computes: their record becomes [1], but the node still gives a tensor of
  // rank 0 at run time, which an Unsqueeze turned into an Identity would pass on as it is.
  std::unordered_set<std::string> made;
  for (const NodeProto& n : *list) made.insert(n.output().begin(), n.output().end());
  std::unordered_set<std::string> computed_scalars;
  // What the nested graphs read, and the scalars among them the walk promotes.
  std::unordered_set<std::string> nested;
  for (const NodeProto& n : *list)
    for (const std::string& r : norm::outer_reads(n)) nested.insert(r);
  std::unordered_set<std::string> scalar_kept;
  for (const NodeProto& n : *list)
    if (n.output_size() == 1 && nested.count(n.output(0)) && reshapes_to_scalar(ir, n)) scalar_kept.insert(n.output(0));
  std::vector<std::string> nested_promoted;
  const std::unordered_set<std::string> scan_states = scan_scalar_states(ir);
  auto promote_tracked = [&](const std::string& name) -> std::optional<Shape> {
    if (scalar_kept.count(name) || scan_states.count(name)) return ir.get_shape(name);
    const bool scalar = ir.get_shape(name) == Shape{} && shape_recorded(ir, name);
    std::optional<Shape> shape = promote(ir, name);
    if (scalar && shape && made.count(name)) computed_scalars.insert(name);
    if (scalar && shape && nested.count(name)) nested_promoted.push_back(name);
    return shape;
  };
  // What reads the rank of its input: a Shape, and the Gather-family nodes the walk passes
  // over, whose outputs' ranks follow their indices'. A Squeeze to a scalar read there stays:
  // as an Identity it would hand on its [1], and they would give a dimension more.
  std::unordered_set<std::string> rank_reads;
  for (const NodeProto& n : *list) {
    if (n.op_type() == "Shape" && n.input_size() > 0) rank_reads.insert(n.input(0));
    if ((n.op_type() == "Gather" || n.op_type() == "GatherElements" || n.op_type() == "GatherND") &&
        n.output_size() > 0)
      if (std::optional<Shape> out0 = ir.get_shape(n.output(0));
          out0 && (!out0->empty() || !shape_recorded(ir, n.output(0))))
        rank_reads.insert(n.input().begin(), n.input().end());
  }
  // The ranks the model gives the data of the Squeeze and Unsqueeze nodes, which their axes
  // are read against: taken before the walk promotes a scalar read by an earlier node.
  std::unordered_map<std::string, size_t> given_rank;
  for (const NodeProto& n : *list)
    if ((n.op_type() == "Squeeze" || n.op_type() == "Unsqueeze") && n.input_size() > 0)
      if (std::optional<Shape> s = ir.get_shape(n.input(0)); s && (!s->empty() || shape_recorded(ir, n.input(0))))
        given_rank.emplace(n.input(0), s->size());
  for (int i_n = 0; i_n < n_nodes; ++i_n) {
    NodeProto& node = *list->Mutable(i_n);
    const std::string& op = node.op_type();
    if ((op == "Gather" || op == "GatherElements" || op == "GatherND") && node.output_size() > 0) {
      // Only a known scalar output lets the indices grow to [1]; an output of unknown shape
      // may well be a tensor, whose rank the grown indices would change.
      std::optional<Shape> out0 = ir.get_shape(node.output(0));
      if (out0 && (!out0->empty() || !shape_recorded(ir, node.output(0)))) continue;
    }
    auto skip = skip_node.find(op);
    std::optional<Shape> i0_shape, out_shape;
    for (int i = 0; i < node.input_size(); ++i) {
      if (skip != skip_node.end() && std::find(skip->second.begin(), skip->second.end(), i) != skip->second.end())
        continue;
      std::optional<Shape> i_shape = promote_tracked(node.input(i));
      if (i == 0) i0_shape = i_shape;
    }
    for (const std::string& out : node.output()) out_shape = promote_tracked(out);

    // An Unsqueeze of a scalar into rank 2 or more: the scalar's [1] would take one more
    // dimension than it was given. A Reshape to the recorded sizes (all 1) gives them from a
    // scalar and from a [1] alike.
    const std::optional<std::vector<int64_t>> axes = node_axes(ir, node);
    // Axes out of range make no Identity or Reshape: the node's own check refuses them. A
    // scalar input declared [1] now would make some of them fit, and so a model of another
    // meaning out of an invalid one: the pass refuses that itself.
    const auto given = axes && node.input_size() > 0 ? given_rank.find(node.input(0)) : given_rank.end();
    const bool axes_fit = [&] {
      if (given == given_rank.end()) return true;
      const auto r = static_cast<int64_t>(given->second + (op == "Unsqueeze" ? axes->size() : 0));
      return std::all_of(axes->begin(), axes->end(), [&](int64_t a) { return a >= -r && a < r; });
    }();
    if (!axes_fit && i0_shape && i0_shape->size() != given->second)
      VEXOLog::e(pytext::format("The {}('{}') has the axes {}, out of range for its input '{}' of rank {}: the model "
                                "is invalid.",
                                {op, node.name(), pytext::repr(*axes), node.input(0), std::to_string(given->second)}));
    const bool scalar_unsqueezed = axes_fit &&
        op == "Unsqueeze" && i0_shape && *i0_shape == Shape{int64_t{1}} && out_shape && out_shape->size() >= 2 &&
        axes && axes->size() == out_shape->size() &&
        std::all_of(out_shape->begin(), out_shape->end(), [](const ShapeDim& d) {
          return std::holds_alternative<int64_t>(d) && std::get<int64_t>(d) == 1;
        });
    // Unknown shapes on either side prove nothing about what the node does.
    if ((op == "Unsqueeze" && axes_fit && i0_shape && out_shape && *i0_shape == *out_shape && node.input_size() > 0 &&
         computed_scalars.count(node.input(0))) || scalar_unsqueezed) {
      // A Reshape to [1] gives [1] from the scalar the producer computes and from a [1] alike.
      const std::string shape_name = node_name_join(ir, node.name(), "_shape");
      std::vector<int64_t> sizes(scalar_unsqueezed ? out_shape->size() : 1, 1);
      ir.set_const(shape_name, int64_vector(sizes));
      NodeProto reshape;
      reshape.set_op_type("Reshape");
      reshape.add_input(node.input(0));
      reshape.add_input(shape_name);
      for (const std::string& out : node.output()) reshape.add_output(out);
      reshape.set_name(node.name());
      node = std::move(reshape);  // in place: the node keeps its position and its address
      NodeProto shown;
      shown.set_op_type("Unsqueeze");
      shown.set_name(node.name());
      c.line(shown, "{} ({}): convert to Reshape");
      continue;
    }
    // A Transpose with an empty perm reads a scalar, whose [1] no perm of length 0 fits: it
    // moves nothing, whatever the rank it meets at run time.
    const bool scalar_transpose = op == "Transpose" && [&] {
      AttrValue perm = attr_of(ir, node, "perm", AttrValue::Kind::INTS, false);
      return !perm.is_none() && perm.as_ints().empty();
    }();
    // Axes the callers feed keep their reader: an Identity would leave that graph input unread.
    const bool fed_axes = node.input_size() > 1 && !node.input(1).empty() && !is_const(ir, node.input(1)) &&
                          ir.is_graph_input(node.input(1));
    if (((op == "Squeeze" || op == "Unsqueeze") && i0_shape && out_shape && *i0_shape == *out_shape && axes_fit &&
         !fed_axes && node.output_size() > 0 &&
         !(op == "Squeeze" && *out_shape == Shape{int64_t{1}} && rank_reads.count(node.output(0))) &&
         same_in_every_set(ir, node.input(0), node.output(0))) ||
        scalar_transpose) {
      NodeProto identity;
      identity.set_op_type("Identity");
      identity.add_input(node.input(0));
      for (const std::string& out : node.output()) identity.add_output(out);
      identity.set_name(node.name());
      const std::string replaced_op = op;
      node = std::move(identity);  // in place: the node keeps its position and its address
      NodeProto shown;
      shown.set_op_type(replaced_op);
      shown.set_name(node.name());
      c.line(shown, "{} ({}): convert to Identity");
    }
  }
  for (const std::string& name : nested_promoted) keep_scalar_in_bodies(c, name);
}

}  // namespace vexo::correct
