// A Reshape next to a Transpose: the Reshape that only moves 1-dims goes into the Transpose's
// perm, the Transpose that only moves 1-dims goes into the Reshape, or the tensor between
// them is re-laid so that the NPU passes the Reshape through.
#include <algorithm>

#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/reduce/reshape_transpose.h"
#include "api/vexo_utils/align.h"
#include "api/vexo_utils/perm.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

bool reshape_to_transpose(const IntShape& i_shape, const IntShape& o_shape) {
  return i_shape.size() == o_shape.size() && squeeze_same(i_shape, o_shape);
}

bool transpose_to_reshape(const std::vector<int64_t>& perm, const IntShape& i_shape) {
  std::vector<int64_t> perm_not_1;
  for (int64_t p : perm)
    if (i_shape.at(static_cast<size_t>(p)) != 1) perm_not_1.push_back(p);
  return std::is_sorted(perm_not_1.begin(), perm_not_1.end());
}

std::vector<int64_t> bypass_reshape_perm2(const IRGraph& ir, const IntShape& i_shape, const IntShape& o_shape) {
  if (o_shape.size() != 4 || i_shape.size() != 4) return {};
  std::vector<int64_t> perm = {0, 1, 2, 3};
  std::vector<int64_t> perm_;
  const int64_t hw = i_shape[2] * i_shape[3];
  int64_t prod = 1;
  for (int i = 3; i >= 0; --i) {
    const int64_t s = o_shape[static_cast<size_t>(i)];
    prod *= s;
    if (prod > hw) break;
    if (s != 1) {
      perm.erase(perm.begin() + i);
      perm_.insert(perm_.begin(), i);
    }
  }
  if (perm_.size() > 2) return {};
  if (perm_.size() < 2) {
    for (int i = static_cast<int>(perm.size()) - 1; i >= 0 && perm_.size() < 2; --i)
      if (o_shape[static_cast<size_t>(perm[static_cast<size_t>(i)])] == 1) {
        perm_.insert(perm_.begin(), perm[static_cast<size_t>(i)]);
        perm.erase(perm.begin() + i);
      }
    if (perm_.size() != 2) return {};
  }
  const int64_t align = align_sub_c(ir);
  const int64_t c = i_shape[1];
  int found = -1;
  for (int i = 1; i >= 0; --i) {
    const int64_t c_ = o_shape[static_cast<size_t>(perm[static_cast<size_t>(i)])];
    if (c_ == c || (c_ % align == 0 && c % align == 0)) {
      found = i;
      break;
    }
    if (c_ != 1) break;
  }
  if (found < 0) return {};
  if (found == 0) std::swap(perm[0], perm[1]);
  perm.insert(perm.end(), perm_.begin(), perm_.end());
  return perm;
}

std::vector<int64_t> _list_pop_1(const std::vector<int64_t>& l) {
  std::vector<int64_t> out;
  std::copy_if(l.begin(), l.end(), std::back_inserter(out), [](int64_t v) { return v != 1; });
  return out;
}

namespace {

std::vector<int64_t> take(const std::vector<int64_t>& v, const std::vector<int64_t>& at) {
  std::vector<int64_t> out;
  for (int64_t i : at) out.push_back(v.at(static_cast<size_t>(i)));
  return out;
}

// The Reshape's target shape as `shape`, in a constant of its own when others read it too.
void set_target_shape(IRGraph& ir, NodeProto& reshape, const IntShape& shape, QuantTab& quant_tab) {
  const std::string name = rewrite_const_input(ir, reshape, 1, "_shape", quant_tab);
  ir.set_const(name, Tensor(Tensor::Shape{static_cast<int64_t>(shape.size())}, shape));
}

}  // namespace

// Before:  X -> Reshape(only 1-dims move) -> Transpose(p) -> Y    After: X -> Transpose(p') -> Y
// Before:  X -> Reshape -> Transpose(only 1-dims move) -> Y       After: X -> Reshape(shape of Y) -> Y
// Before:  X[1,8,8,8] -> Reshape -> m[8,1,1,64] -> Transpose -> Y
// After:   X -> Reshape -> m[1,8,1,64] -> Transpose(p') -> Y      (the NPU bypasses this Reshape)
// The same three for Transpose -> Reshape.
RuleResult _p_fuse_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const size_t rs_idx = nodes[0]->op_type() == "Reshape" ? 0 : 1;
  NodeProto* reshape = nodes[rs_idx];
  NodeProto* transpose = nodes[1 - rs_idx];
  std::optional<IntShape> rs_i_shape = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> rs_o_shape = known_ishape(ir, reshape->output(0));
  const std::optional<IntShape> tp_i_shape = known_ishape(ir, transpose->input(0));
  const std::optional<IntShape> tp_o_shape = known_ishape(ir, transpose->output(0));
  if (!rs_i_shape || !rs_o_shape || !tp_i_shape || !tp_o_shape) return {};
  // Another reader of the middle tensor would lose its producer or see another shape.
  if (!chain_is_closed(ir, nodes)) return {};
  const std::vector<int64_t> tp_perm = attr_ints(ir, *transpose, "perm");
  // The perm is composed with the Reshape's by position.
  if (!is_perm_of(tp_perm, tp_i_shape->size())) return {};
  const bool shape_const = reshape->input_size() > 1 && ir.get_const(reshape->input(1)).has_value();

  if (reshape_to_transpose(*rs_i_shape, *rs_o_shape)) {
    // The Reshape goes: a target fed at run time would lose its reader.
    if (leaves_graph_input_unread(ir, {reshape}, {reshape->input(0)})) return {};
    std::vector<int64_t> rs_perm;
    IntShape free_in = *rs_i_shape;
    for (int64_t s : *rs_o_shape) {
      const auto it = std::find(free_in.begin(), free_in.end(), s);
      rs_perm.push_back(it - free_in.begin());
      *it = -1;
    }
    std::vector<int64_t> tp_perm_new;
    if (rs_idx == 0) {
      ir.set_input(*transpose, 0, reshape->input(0));
      tp_perm_new = take(rs_perm, tp_perm);
    } else {
      ir.set_output(*transpose, 0, reshape->output(0));
      tp_perm_new = take(tp_perm, rs_perm);
    }
    ir.set_attr(*transpose, "perm", AttrValue(tp_perm_new));
    RuleResult res;
    res.nodes_rm = {reshape};
    return res;
  }

  // The target the Reshape keeps is written out from the recorded shapes; one the graph
  // computes or is fed would lose its reader and may not match them.
  if (transpose_to_reshape(tp_perm, *tp_i_shape)) {
    if (!shape_const) return {};
    if (rs_idx == 0) {
      set_target_shape(ir, *reshape, *tp_o_shape, quant_tab);
      ir.set_output(*reshape, 0, transpose->output(0));
    } else {
      ir.set_input(*reshape, 0, transpose->input(0));
      // Its new input has other dimensions for a 0 (copy) to read: the sizes are written out.
      if (reshape_reads_input_dims(ir, *reshape)) set_target_shape(ir, *reshape, *rs_o_shape, quant_tab);
    }
    RuleResult res;
    res.nodes_rm = {transpose};
    return res;
  }

  const IntShape& i_shape = rs_idx == 0 ? *rs_i_shape : *rs_o_shape;
  const IntShape& o_shape = rs_idx == 0 ? *rs_o_shape : *rs_i_shape;
  const std::string o_name = rs_idx == 0 ? reshape->output(0) : reshape->input(0);
  const std::vector<int64_t> rs_perm = bypass_reshape_perm2(ir, i_shape, o_shape);
  if (rs_perm.empty()) return {};
  std::vector<int64_t> tp_perm_new;
  if (rs_idx == 0) {
    for (int64_t p : tp_perm) tp_perm_new.push_back(std::find(rs_perm.begin(), rs_perm.end(), p) - rs_perm.begin());
  } else {
    tp_perm_new = take(tp_perm, rs_perm);
  }
  if (tp_perm_new == tp_perm) return {};
  if (!shape_const) return {};

  auto tp_new = std::make_unique<NodeProto>(*transpose);
  ir.set_attr(*tp_new, "perm", AttrValue(tp_perm_new));
  const IntShape o_shape_new = take(o_shape, rs_perm);
  ir.set_shape(o_name, to_shape(o_shape_new));
  if (rs_idx == 0) set_target_shape(ir, *reshape, o_shape_new, quant_tab);
  else if (reshape_reads_input_dims(ir, *reshape)) set_target_shape(ir, *reshape, *rs_o_shape, quant_tab);
  RuleResult res;
  res.nodes_rm = {transpose};
  res.nodes_add.push_back(std::move(tp_new));
  return res;
}

namespace {

// The non-1 extents of a 4-D shape laid out behind a batch of 1: [1,a,1,1], [1,a,1,b], [1,a,b,c].
IntShape unit_batch_layout(const IntShape& shape) {
  const std::vector<int64_t> rest = _list_pop_1(shape);
  if (rest.size() == 1) return {1, rest[0], 1, 1};
  if (rest.size() == 2) return {1, rest[0], 1, rest[1]};
  return {1, rest[0], rest[1], rest[2]};
}

// Whether the shape qualifies: 4-D, a batch other than 1 and some 1-dim to move there, and a
// channel extent aligned to 8 not traded for a smaller batch.
bool unit_batch_candidate(const IntShape& shape) {
  if (shape.size() != 4) return false;
  if (std::find(shape.begin(), shape.end(), 1) == shape.end() || shape[0] == 1) return false;
  return !(shape[1] % 8 == 0 && unit_batch_layout(shape)[1] < 8);
}

}  // namespace

// In no table.
// Before:  X -> Reshape -> m[2,1,3,4] -> Transpose(2,3,0,1) -> Y[3,4,2,1]
// After:   X -> Reshape -> m[1,2,3,4] -> Transpose(2,3,1,0) -> Y
RuleResult _p_fuse_reshape_transpose_avoid_batch(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* reshape = nodes[0];
  NodeProto* transpose = nodes[1];
  for (const NodeProto* n : ir.next_nodes(*transpose))
    if (n->op_type() == "Transpose") return {};
  const std::optional<IntShape> reshape_in = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> transpose_in = known_ishape(ir, transpose->input(0));
  const std::optional<IntShape> transpose_out = known_ishape(ir, transpose->output(0));
  if (!reshape_in || !transpose_in || !transpose_out) return {};
  if (*reshape_in == *transpose_in) return {};
  if (reshape_in->size() != 4 || !unit_batch_candidate(*transpose_in)) return {};
  // The middle tensor changes shape, and the target shape is rewritten.
  if (!chain_is_closed(ir, nodes)) return {};
  if (reshape->input_size() < 2 || !ir.get_const(reshape->input(1))) return {};
  // A 0 in the new target would copy the Reshape input's extent there, not make an empty axis.
  if (std::find(transpose_in->begin(), transpose_in->end(), 0) != transpose_in->end()) return {};
  const IntShape best_layout = unit_batch_layout(*transpose_in);
  std::vector<int64_t> sort_index;
  for (int64_t d : best_layout) {
    for (size_t j = 0; j < 4; ++j)
      if ((*transpose_in)[j] == d &&
          std::find(sort_index.begin(), sort_index.end(), static_cast<int64_t>(j)) == sort_index.end()) {
        sort_index.push_back(static_cast<int64_t>(j));
        break;
      }
  }
  if (sort_index.size() != 4) return {};
  const std::vector<int64_t> src_perm = attr_ints(ir, *transpose, "perm");
  if (!is_perm_of(src_perm, 4)) return {};
  std::vector<int64_t> new_perm;
  for (int64_t p : src_perm) new_perm.push_back(std::find(sort_index.begin(), sort_index.end(), p) - sort_index.begin());
  if (take(best_layout, new_perm) != *transpose_out) return {};

  auto reshape_new = std::make_unique<NodeProto>(*reshape);
  auto transpose_new = std::make_unique<NodeProto>(*transpose);
  set_target_shape(ir, *reshape_new, best_layout, quant_tab);
  ir.set_shape(reshape_new->output(0), to_shape(best_layout));
  ir.set_attr(*transpose_new, "perm", AttrValue(new_perm));
  RuleResult res;
  res.nodes_rm = {reshape, transpose};
  res.nodes_add.push_back(std::move(reshape_new));
  res.nodes_add.push_back(std::move(transpose_new));
  return res;
}

// In no table.
// Before:  X[2,3,4,1]... -> Transpose -> m[4,1,2,3] -> Reshape -> Y
// After:   X -> Transpose(perm with the 1-axis first) -> m[1,4,2,3] -> Reshape -> Y
RuleResult _p_fuse_transpose_reshape_avoid_batch(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* transpose = nodes[0];
  const std::optional<IntShape> transpose_in = known_ishape(ir, transpose->input(0));
  const std::optional<IntShape> transpose_out = known_ishape(ir, transpose->output(0));
  for (const NodeProto* n : ir.next_nodes(*nodes[1]))
    if (n->op_type() == "Reshape") return {};
  if (!transpose_in || !transpose_out) return {};
  if (transpose_in->size() != 4 || !unit_batch_candidate(*transpose_out)) return {};
  // Another reader of the middle tensor would see its new shape.
  if (!chain_is_closed(ir, nodes)) return {};
  // The Reshape behind keeps its output only where its target names every extent: a 0 there
  // copies the middle tensor's extent, which moves.
  if (nodes[1]->op_type() != "Reshape" || reshape_reads_input_dims(ir, *nodes[1])) return {};
  const IntShape best_layout = unit_batch_layout(*transpose_out);
  std::vector<int64_t> src_perm = attr_ints(ir, *transpose, "perm");
  if (!is_perm_of(src_perm, 4)) return {};
  std::vector<int64_t> new_perm;
  for (size_t i = 0; i < 4; ++i)
    if ((*transpose_out)[i] == 1) {
      const size_t index_after_pop = i - new_perm.size();
      new_perm.push_back(src_perm[index_after_pop]);
      src_perm.erase(src_perm.begin() + static_cast<std::ptrdiff_t>(index_after_pop));
    }
  new_perm.insert(new_perm.end(), src_perm.begin(), src_perm.end());
  if (take(*transpose_in, new_perm) != best_layout) return {};

  auto transpose_new = std::make_unique<NodeProto>(*transpose);
  ir.set_attr(*transpose_new, "perm", AttrValue(new_perm));
  ir.set_shape(transpose_new->output(0), to_shape(best_layout));
  RuleResult res;
  res.nodes_rm = {transpose};
  res.nodes_add.push_back(std::move(transpose_new));
  return res;
}

}  // namespace vexo::rules_reduce
