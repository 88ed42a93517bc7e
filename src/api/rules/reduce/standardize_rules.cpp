// Parallel Slices of one tensor, each normalised by an equal exStandardize, share one
// exStandardize in front of them.
#include <algorithm>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

bool has_input(const NodeProto& n, int i) { return n.input_size() > i && !n.input(i).empty(); }

// The one axis a Slice cuts with step 1, counted from 0; nullopt for anything else. Absent
// axes and steps take their defaults (the Slice made from a Gather has no steps input):
// without axes a Slice cuts the first len(starts) axes, axis 0 alone only for one start.
// The attribute form of old opsets has no starts input and is declined.
std::optional<int64_t> unit_step_axis(IRGraph& ir, const NodeProto& slice, int64_t rank) {
  std::vector<int64_t> axes = {0};
  if (!has_input(slice, 3)) {
    if (!has_input(slice, 1)) return std::nullopt;
    const std::optional<IntShape> starts = known_ishape(ir, slice.input(1));
    if (starts != IntShape{1}) return std::nullopt;
  } else {
    const std::optional<Tensor> a = ir.get_const(slice.input(3));
    if (!a) return std::nullopt;
    axes = utils_num::to_int64s(*a);
  }
  if (has_input(slice, 4)) {
    const std::optional<Tensor> s = ir.get_const(slice.input(4));
    if (!s) return std::nullopt;
    const std::vector<int64_t> steps = utils_num::to_int64s(*s);
    if (steps != std::vector<int64_t>{1}) return std::nullopt;
  }
  // Cuts along further axes could reach the normalised ones.
  if (axes.size() != 1) return std::nullopt;
  const int64_t axis = axes[0] < 0 ? axes[0] + rank : axes[0];
  if (axis < 0 || axis >= rank) return std::nullopt;
  return axis;
}

}  // namespace

// Before:  X -> Slice0 -> exStandardize -> y0       After:  X -> exStandardize -> u -> Slice0 -> y0
//          X -> Slice1 -> exStandardize -> y1                                  u -> Slice1 -> y1
// The statistics run along the normalised axes only, so cutting along another axis first or
// afterwards gives the same values.
RuleResult _p_merge_parallel_slice_exstandardize(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* slice = nodes[0];
  NodeProto* exstandardize = nodes[1];
  const std::string input_0 = slice->input(0);
  std::vector<NodeProto*> nodes_para_slice = {slice};
  std::vector<NodeProto*> nodes_para_exstandardize = {exstandardize};
  for (NodeProto* nod : ir.next_nodes(input_0)) {
    if (nod == slice || nod->name() == slice->name()) continue;
    // The reader lists hold the nodes of If branches too, which a rule never moves or removes:
    // a pair there, or half in one, stays as it is.
    if (nod->op_type() != "Slice" || nod->input(0) != input_0 || !in_node_list(ir, *nod)) continue;
    const std::vector<NodeProto*> next_nodes = ir.next_nodes(*nod);
    if (next_nodes.size() != 1) return {};
    if (next_nodes[0]->op_type() != "exStandardize" || !in_node_list(ir, *next_nodes[0])) continue;
    nodes_para_slice.push_back(nod);
    nodes_para_exstandardize.push_back(next_nodes[0]);
  }
  if (nodes_para_slice.size() < 2) return {};

  const std::optional<IntShape> in_shape = known_ishape(ir, input_0);
  if (!in_shape) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  std::optional<int64_t> slice_axis;
  for (NodeProto* s : nodes_para_slice) {
    // The Slice's own output disappears: a model output or a second reader would lose it.
    if (is_model_output(ir, s->output(0)) || ir.next_nodes(*s).size() != 1) return {};
    const std::optional<int64_t> axis = unit_step_axis(ir, *s, rank);
    if (!axis || (slice_axis && *axis != *slice_axis)) return {};
    slice_axis = axis;
  }
  for (NodeProto* e : nodes_para_exstandardize) {
    // Scale and bias are cut per branch; one node over the whole tensor has none of them.
    for (int i = 1; i < e->input_size(); ++i)
      if (!e->input(i).empty()) return {};
    const std::vector<int64_t> axes = attr_ints(ir, *e, "axes");
    if (axes.size() != 1) return {};
    const int64_t a = axes[0] < 0 ? axes[0] + rank : axes[0];
    if (a == *slice_axis) return {};
    if (!ir.same_attr(*e, *exstandardize)) return {};
  }

  Graph g(ir);
  const std::string exstandardize_outp =
      g.op("exStandardize", {input_0}, {}, std::nullopt, exstandardize->name() + "_swap_parallel_slice_exstandardize",
           {{"axes", ir.get_attr(*exstandardize, "axes")},
            {"eps", ir.get_attr(*exstandardize, "eps")},
            {"mode", ir.get_attr(*exstandardize, "mode")}})
          .name;
  for (size_t k = 0; k < nodes_para_slice.size(); ++k) {
    ir.set_input(*nodes_para_slice[k], 0, exstandardize_outp);
    ir.set_output(*nodes_para_slice[k], 0, nodes_para_exstandardize[k]->output(0));
  }
  RuleResult res;
  res.nodes_rm = nodes_para_exstandardize;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
