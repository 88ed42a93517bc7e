// An attention mask computed through NonZero and ScatterND, as one exFcclipNonzero node.
#include <algorithm>
#include <string>
#include <variant>

#include "api/node_kit/node_kit.h"
#include "api/rules/other/other_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_other {

using namespace vexo::rules;

namespace {

// The node that writes `name` when it has the op type `op_type`, else null.
NodeProto* producer_of(const IRGraph& ir, const std::string& name, const std::string& op_type) {
  const std::vector<NodeProto*> pre = ir.pre_nodes(name);
  if (pre.empty() || pre[0]->op_type() != op_type) return nullptr;
  return pre[0];
}

// Whether every tensor the removed nodes write, except `kept`, is read only among them:
// removing them must leave no other reader, and no model output, without its input.
bool self_contained(IRGraph& ir, const Nodes& removed, const std::string& kept) {
  for (const NodeProto* n : removed)
    for (const std::string& out : n->output()) {
      if (out == kept) continue;
      if (is_model_output(ir, out)) return false;
      for (const NodeProto* reader : ir.next_nodes(out))
        if (std::find(removed.begin(), removed.end(), reader) == removed.end()) return false;
    }
  return true;
}

// Whether the chain clears exactly the rows of M that are true throughout, as the fused
// operator does: a sum over the last axis compared with the row's width, the row numbers
// laid out as ScatterND indices, false written over each such row of M's rows.
bool keeps_its_rows_apart(const IRGraph& ir, const Nodes& nodes, const NodeProto* rows, const ShapeDim& width_dim) {
  const int64_t* width = std::get_if<int64_t>(&width_dim);
  if (!width || *width < 1) return false;
  const NodeProto &cast = *nodes[0], &rsum = *nodes[1], &eq = *nodes[2], &flat = *nodes[3], &nz = *nodes[4],
                  &tp = *nodes[6], &col = *nodes[7], &scatter = *nodes[8];
  // A sum over booleans as numbers: a Cast to bool would count nothing.
  if (attr_int(ir, cast, "to", 0) == static_cast<int64_t>(DType::BOOL)) return false;
  if (rsum.input(0) != cast.output(0) || attr_int(ir, rsum, "keepdims", 1) != 0) return false;
  if (rsum.input_size() >= 2 && !rsum.input(1).empty() && !ir.get_const(rsum.input(1))) return false;
  const std::vector<int64_t> axes = get_reduce_axes(ir, rsum);
  if (axes.size() != 1 || (axes[0] != -1 && axes[0] != 3)) return false;
  if (eq.input_size() != 2 || (eq.input(0) != rsum.output(0)) == (eq.input(1) != rsum.output(0))) return false;
  const std::optional<Tensor> w = ir.get_const(eq.input(eq.input(0) == rsum.output(0) ? 1 : 0));
  if (!w || w->numel() < 1) return false;
  // The operator correction spreads a comparison constant over the compared shape: every
  // value is the width then, and the verdicts keep the sums' shape.
  const std::vector<double> wv = utils_num::to_doubles(*w);
  if (!std::all_of(wv.begin(), wv.end(), [&](double x) { return x == static_cast<double>(*width); })) return false;
  if (w->numel() != 1 && !same_known_shape(ir, eq.output(0), rsum.output(0))) return false;
  // The row numbers: NonZero of the flat verdicts, as one column of indices.
  if (flat.input(0) != eq.output(0) || known_rank(ir, flat.output(0)) != size_t{1}) return false;
  if (nz.input(0) != flat.output(0) || attr_ints(ir, tp, "perm") != std::vector<int64_t>{1, 0}) return false;
  const std::optional<Shape> idx_shape = known_shape(ir, col.output(0));
  if (!idx_shape || idx_shape->size() != 2 || (*idx_shape)[1] != ShapeDim(int64_t{1})) return false;
  if (scatter.input_size() != 3 || scatter.input(1) != col.output(0)) return false;
  if (attr_str(ir, scatter, "reduction").value_or("none") != "none") return false;
  const std::optional<IntShape> data_shape = known_ishape(ir, rows->output(0));
  if (!data_shape || data_shape->size() != 2 || (*data_shape)[1] != *width) return false;
  const std::optional<Tensor> upd = ir.get_const(scatter.input(2));
  if (!upd) return false;
  const std::vector<double> v = utils_num::to_doubles(*upd);
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// Whether X compared through [repeat, X2, X0, X3] gives the mask of the compared tensor of
// shape `i_shape`: the fused operator repeats only axis 1 of X, so every other axis the Expand
// broadcast must be brought to its size by T, as the Less would bring it.
bool expand_is_repeat_alone(const Shape& s0, const Shape& i_shape, const std::optional<Shape>& t_shape) {
  if (s0.size() != 4 || i_shape.size() != 4) return false;
  const Shape t{i_shape[0], s0[2], s0[0], s0[3]};
  for (size_t k = 1; k < 4; ++k) {
    if (t[k] == i_shape[k]) continue;
    if (t[k] != ShapeDim(int64_t{1}) || !t_shape || t_shape->size() + k < 4) return false;
    if ((*t_shape)[t_shape->size() + k - 4] != i_shape[k]) return false;
  }
  return true;
}

}  // namespace

// Before:  X -> Expand -> Transpose[1, 2, 0, 3] -> Less(T) -> M
//          M -> Cast -> ReduceSum -> Equal -> Reshape -> NonZero -> Reshape -> Transpose
//            -> Reshape -> ScatterND(data: Reshape(M)) -> Reshape -> Y
// After:   X, T -> exFcclipNonzero(repeat) -> Y        named like the NonZero
RuleResult _p_fuse_fcclip_nonzero(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* cast = nodes[0];
  NodeProto* nonzero = nodes[4];
  NodeProto* scatter_nd = nodes[8];
  NodeProto* reshape10 = nodes[9];
  NodeProto* less_ = producer_of(ir, cast->input(0), "Less");
  if (!less_) return {};
  NodeProto* tp_ = producer_of(ir, less_->input(0), "Transpose");
  if (!tp_) return {};
  if (attr_ints(ir, *tp_, "perm") != std::vector<int64_t>{1, 2, 0, 3}) return {};
  NodeProto* expand_ = producer_of(ir, tp_->input(0), "Expand");
  if (!expand_) return {};
  const std::optional<Shape> shape0 = known_shape(ir, expand_->input(0));
  const std::optional<Shape> shape1 = known_shape(ir, expand_->output(0));
  if (!shape0 || !shape1 || shape0->size() < 2 || shape1->size() < 2) return {};
  const Shape& s0 = *shape0;
  const Shape& s1 = *shape1;
  auto tail = [](const Shape& s) { return Shape(s.begin() + std::min<size_t>(2, s.size()), s.begin() + std::min<size_t>(4, s.size())); };
  if (s0.size() != 4 && s0[1] == s1[1] && (s0[0] != s1[0] || tail(s0) != tail(s1))) return {};
  if (!ir.consts.count(expand_->input(1))) return {};
  if (!std::holds_alternative<int64_t>(s1[1])) return {};
  const int64_t repeat = std::get<int64_t>(s1[1]);
  NodeProto* reshape_ = producer_of(ir, scatter_nd->input(0), "Reshape");
  if (!reshape_) return {};
  if (reshape_->input(0) != cast->input(0)) return {};
  const std::optional<Shape> i_shape = known_shape(ir, less_->input(0));
  const std::optional<Shape> o_shape = known_shape(ir, reshape10->output(0));
  if (!i_shape || !o_shape || i_shape->size() != 4 || *i_shape != *o_shape) return {};
  if (!expand_is_repeat_alone(s0, *i_shape, known_shape(ir, less_->input(1)))) return {};
  if (!keeps_its_rows_apart(ir, nodes, reshape_, (*i_shape)[3])) return {};
  Nodes removed(nodes.begin(), nodes.end());
  removed.insert(removed.end(), {expand_, tp_, less_, reshape_});
  if (!self_contained(ir, removed, reshape10->output(0))) return {};

  auto fused = std::make_unique<NodeProto>();
  fused->set_op_type("exFcclipNonzero");
  fused->add_input(expand_->input(0));
  fused->add_input(less_->input(1));
  fused->add_output(reshape10->output(0));
  onnx::AttributeProto* attr = fused->add_attribute();
  attr->set_name("repeat");
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(repeat);
  fused->set_name(nonzero->name());
  RuleResult res;
  res.nodes_rm = removed;
  res.nodes_add.push_back(std::move(fused));
  return res;
}

}  // namespace vexo::rules_other
