// Nodes that only relabel dimensions, brought to the one form later rules match: Squeeze,
// Unsqueeze, Flatten, Dropout, Identity, Expand and identity Gathers to Reshape, a Reshape
// that moves 1-dims to Transpose. Three conversions no table holds (Transpose to Reshape,
// Resize and Tile to Concat) sit beside them for direct calls.
#include <algorithm>
#include <functional>
#include <numeric>

#include "api/model_net/graph_edit_readers.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/reduce/reshape_transpose.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/perm.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

int64_t numel(const IntShape& s) { return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>()); }

RuleResult reshape_to(IRGraph& ir, NodeProto* node, const std::string& in, const IntShape& shape) {
  Graph g(ir);
  g.op("Reshape", {in, shape}, OpOutputs::of(node->output(0)), std::nullopt, node->name() + "_2rs");
  RuleResult res;
  res.nodes_rm = {node};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace

// Before:  X[1,3,1,5] -> Transpose(perm 0,2,1,3) -> Y[1,1,3,5]
// After:   X -> Reshape([1,1,3,5]) -> Y           (in no table: Transposes are kept instead)
RuleResult _p_convert_transpose_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* transpose = nodes[0];
  const std::optional<IntShape> in_shape = known_ishape(ir, transpose->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, transpose->output(0));
  if (!in_shape || !out_shape) return {};
  const std::vector<int64_t> perm = attr_ints(ir, *transpose, "perm");
  if (!transpose_to_reshape(perm, *in_shape)) return {};
  // A Reshape made from another node: converting it back would loop.
  const std::string& name = transpose->name();
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "_2rs") == 0) return {};
  return reshape_to(ir, transpose, transpose->input(0), *out_shape);
}

// Before:  X[1,3,1,5] -> Reshape -> Y[3,1,5,1]
// After:   X -> Transpose(perm 1,0,3,2) -> Y   (same name; equal sizes keep their order)
RuleResult _p_convert_reshape_to_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> o_shape = known_ishape(ir, reshape->output(0));
  if (!i_shape || !o_shape) return {};
  if (i_shape->size() != o_shape->size() || i_shape->size() != 4) return {};
  if (!squeeze_same(*i_shape, *o_shape)) return {};
  std::vector<bool> taken(4, false);
  std::vector<int64_t> perm;
  for (int64_t s : *o_shape)
    for (size_t j = 0; j < 4; ++j)
      if (!taken[j] && (*i_shape)[j] == s) {
        taken[j] = true;
        perm.push_back(static_cast<int64_t>(j));
        break;
      }
  if (perm.size() != 4) return {};
  // A target fed at run time would lose its reader.
  if (leaves_graph_input_unread(ir, {reshape}, {reshape->input(0)})) return {};
  Graph g(ir);
  g.op("Transpose", {reshape->input(0)}, OpOutputs::of(reshape->output(0)), std::nullopt, reshape->name(),
       {{"perm", AttrValue(perm)}});
  RuleResult res;
  res.nodes_rm = {reshape};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  P -> x -> Squeeze/Unsqueeze/Flatten/Dropout/Identity/Expand -> Y
// After:   P -> x -> Reshape(shape of Y) -> Y      when the shape changes or x is a model input/output
//          P -> Y                                   otherwise (P and x's readers take Y)
RuleResult _p_convert_node_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* node = nodes[0];
  const std::optional<IntShape> in_shape = known_ishape(ir, node->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, node->output(0));
  if (!in_shape || !out_shape) return {};
  const std::string& op = node->op_type();
  // The shape the node itself makes. The Reshape goes to the recorded one: a record that
  // contradicts the node would change what the model computes. The axes index the input
  // (Squeeze, Flatten) or the output (Unsqueeze): one outside the rank makes the node
  // invalid, which a Reshape would hide.
  IntShape own = *in_shape;
  if (op == "Squeeze" || op == "Unsqueeze") {
    const std::optional<std::vector<int64_t>> axes = node_axes(ir, *node, 1);
    if (!axes) return {};
    if (op == "Unsqueeze") {
      if (axes->empty()) return {};
      const std::optional<std::vector<size_t>> added = normal_axes(*axes, in_shape->size() + axes->size());
      if (!added) return {};
      IntShape out(in_shape->size() + axes->size(), 0);
      for (size_t a : *added) out[a] = 1;
      auto from = in_shape->begin();
      for (size_t a = 0; a < out.size(); ++a)
        if (std::find(added->begin(), added->end(), a) == added->end()) out[a] = *from++;
      own = out;
    } else {
      const std::optional<std::vector<size_t>> squeezed = normal_axes(*axes, in_shape->size());
      if (!squeezed) return {};
      for (size_t a : *squeezed)
        if ((*in_shape)[a] != 1) return {};
      own.clear();
      for (size_t a = 0; a < in_shape->size(); ++a) {
        const bool gone = squeezed->empty() ? (*in_shape)[a] == 1
                                            : std::find(squeezed->begin(), squeezed->end(), a) != squeezed->end();
        if (!gone) own.push_back((*in_shape)[a]);
      }
    }
  } else if (op == "Flatten") {
    const std::optional<IntShape> flat = flatten_ishape(*in_shape, attr_int(ir, *node, "axis", 1));
    if (!flat) return {};
    own = *flat;
  }
  if (op == "Expand") {
    if (numel(*in_shape) != numel(*out_shape)) return {};
  } else if (own != *out_shape) {
    return {};
  } else if (op == "Dropout") {
    const std::optional<Tensor> training = ir.get_const_optional(*node, 2);
    if (training) {
      const std::vector<double> v = utils_num::to_doubles(*training);
      if (!v.empty() && v[0] != 0) return {};
    }
  }
  // Only output 0 is carried over: a read mask or other output would lose its producer.
  for (int i = 1; i < node->output_size(); ++i)
    if (!node->output(i).empty() && (!ir.next_nodes(node->output(i)).empty() || is_model_output(ir, node->output(i))))
      return {};
  const std::string in_tensor = node->input(0);
  const std::string out = node->output(0);
  // Axes, a shape or a ratio fed at run time would lose their reader.
  if (leaves_graph_input_unread(ir, {node}, {in_tensor})) return {};
  if (is_model_output(ir, in_tensor) || is_model_input(ir, in_tensor) || *in_shape != *out_shape)
    return reshape_to(ir, node, in_tensor, *out_shape);
  // A constant input has no producer to take the output's name.
  const std::vector<NodeProto*> producers = ir.pre_nodes(in_tensor);
  if (producers.empty()) return {};

  // The readers as they stand now: the Operand record of x misses those an earlier firing of
  // this sweep rewired to x (an Identity beside this one), which readers_of holds.
  std::vector<NodeProto*> readers;
  for (NodeProto* r : readers_of(ir, in_tensor)) {
    const bool self = r == node || (!r->name().empty() && r->name() == node->name());
    if (!self) readers.push_back(r);
  }
  for (NodeProto* r : readers)
    for (int i = 0; i < r->input_size(); ++i)
      if (r->input(i) == in_tensor) ir.set_input(*r, i, out);
  NodeProto* producer = producers[0];
  for (int i = 0; i < producer->output_size(); ++i)
    if (producer->output(i) == in_tensor) ir.set_output(*producer, i, out);
  RuleResult res;
  res.nodes_rm = {node};
  return res;
}

// Before:  X[2,4] -> Gather(axis 1, [0,1,2,3]) -> Y[2,4]     X[1,3,1,5] -> Gather(axis 2, 0) -> Y[1,3,5]
// After:   X -> Reshape(shape of Y) -> Y
RuleResult _p_convert_gather_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* gather = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, gather->input(0));
  const std::optional<IntShape> o_shape = known_ishape(ir, gather->output(0));
  if (!i_shape || !o_shape) return {};
  if (gather->input_size() < 2) return {};
  const std::optional<Tensor> idx = ir.get_const(gather->input(1));
  if (!idx) return {};
  // Indices of rank 2 or more add axes: never the identity.
  if (idx->shape().size() > 1) return {};
  const std::vector<int64_t> indices = utils_num::to_int64s(*idx);
  int64_t axis = attr_int(ir, *gather, "axis", 0);
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  if (static_cast<int64_t>(indices.size()) != (*i_shape)[axis]) return {};
  for (size_t i = 0; i < indices.size(); ++i)
    if (indices[i] != static_cast<int64_t>(i)) return {};
  return reshape_to(ir, gather, gather->input(0), *o_shape);
}

// Before:  X[1,8,16,16] -> Gather(axis 1, [2,3,4]) -> Y[1,3,16,16]
// After:   X -> Slice(starts 2, ends 5, axes 1) -> Reshape(shape of Y) -> Y
RuleResult _p_convert_gather_to_slice_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* gather = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, gather->input(0));
  if (!i_shape || i_shape->size() < 2) return {};
  if (gather->input_size() < 2) return {};
  const std::optional<Tensor> idx = ir.get_const(gather->input(1));
  if (!idx || idx->shape().size() > 1) return {};
  std::vector<int64_t> indices = utils_num::to_int64s(*idx);
  if (indices.empty()) return {};
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  int64_t axis = attr_int(ir, *gather, "axis", 0);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  // Negative indices count from the end: a run ending at -1 would otherwise end the Slice at 0.
  const int64_t extent = (*i_shape)[static_cast<size_t>(axis)];
  for (int64_t& v : indices) {
    if (v < 0) v += extent;
    if (v < 0 || v >= extent) return {};
  }
  for (size_t i = 1; i < indices.size(); ++i)
    if (indices[i] - indices[i - 1] != 1) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, gather->output(0));
  if (!o_shape) return {};
  Graph g(ir);
  const std::vector<int64_t> starts{indices.front()}, ends{indices.back() + 1}, axes{axis};
  // Before opset 10 a Slice takes its bounds as attributes.
  const std::string slice_ =
      ir.opset >= 10 ? g.op("Slice", {gather->input(0), starts, ends, axes}, {}, std::nullopt, gather->name() + "_2sl").name
                     : g.op("Slice", {gather->input(0)}, {}, std::nullopt, gather->name() + "_2sl",
                            {{"axes", AttrValue(axes)}, {"ends", AttrValue(ends)}, {"starts", AttrValue(starts)}})
                           .name;
  g.op("Reshape", {slice_, *o_shape}, OpOutputs::of(gather->output(0)));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[1,C,1,1] -> Resize -> Y[1,C,h,w]                  (in no table)
// After:   X -> Concat(w copies, axis 3) -> X_w -> Concat(h copies, axis 2) -> Y
RuleResult _p_convert_resize_to_concat(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* resize = nodes[0];
  const std::optional<IntShape> i_shape = known_ishape(ir, resize->input(0));
  const std::optional<IntShape> o_shape = known_ishape(ir, resize->output(0));
  if (!i_shape || !o_shape || o_shape->size() < 2) return {};
  const int64_t scale_x = o_shape->back();
  const int64_t scale_y = (*o_shape)[o_shape->size() - 2];
  if (i_shape->size() != 4 || (*i_shape)[2] != 1 || (*i_shape)[3] != 1) return {};
  // The copies repeat height and width only: a Resize that also scales the batch or the
  // channels would come out in the input's batch and channel count.
  if (o_shape->size() != 4 || (*o_shape)[0] != (*i_shape)[0] || (*o_shape)[1] != (*i_shape)[1]) return {};
  if (scale_x > 32 || scale_y > 32) return {};
  // A Concat needs at least one input.
  if (scale_x < 1 || scale_y < 1) return {};
  Graph g(ir);
  // A free variant when the graph already bears the name.
  const std::string x_out_name = oper_name_join(ir, resize->input(0), "_" + std::to_string(scale_x));
  g.op("Concat", std::vector<OpInput>(static_cast<size_t>(scale_x), resize->input(0)), OpOutputs::of(x_out_name),
       std::nullopt, resize->name() + "_1", {{"axis", int64_t{3}}});
  g.op("Concat", std::vector<OpInput>(static_cast<size_t>(scale_y), x_out_name), OpOutputs::of(resize->output(0)),
       std::nullopt, resize->name() + "_2", {{"axis", int64_t{2}}});
  RuleResult res;
  res.nodes_rm = {resize};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> Tile(repeats 1,1,3,1) -> Y          (in no table)
// After:   X -> Concat(X, X, X, axis 2) -> Y
RuleResult _p_convert_tile_to_concat(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* tile = nodes[0];
  if (tile->input_size() < 2) return {};
  const std::optional<Tensor> repeats_t = ir.get_const(tile->input(1));
  if (!repeats_t) return {};
  const std::vector<int64_t> repeats = utils_num::to_int64s(*repeats_t);
  const auto non_one = std::count_if(repeats.begin(), repeats.end(), [](int64_t r) { return r != 1; });
  if (non_one != 1) return {};
  const auto axis = std::find_if(repeats.begin(), repeats.end(), [](int64_t r) { return r != 1; }) - repeats.begin();
  const int64_t num_input = repeats[static_cast<size_t>(axis)];
  // Zero or negative repeats give no Concat inputs.
  if (num_input < 1) return {};
  Graph g(ir);
  std::vector<std::optional<std::string>> outs(tile->output().begin(), tile->output().end());
  g.op("Concat", std::vector<OpInput>(static_cast<size_t>(num_input), tile->input(0)), OpOutputs::of(outs),
       std::nullopt, std::nullopt, {{"axis", static_cast<int64_t>(axis)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
