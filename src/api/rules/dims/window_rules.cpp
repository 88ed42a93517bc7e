// A Reshape, Transpose, Reshape chain that cuts a feature map into square windows (or puts
// them back) as one exTaper, which the NPU runs as a single window operator; Swin-style
// exports produce this chain around every attention block.
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

int64_t prod(const IntShape& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t k = from; k < to && k < s.size(); ++k) p *= s[k];
  return p;
}

}  // namespace

WindowPos _get_window_and_pos(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm) {
  const size_t n = shape.size();
  if (n < 5) return {};
  if (perm.size() < n) throw Error("perm is shorter than the shape");
  for (size_t pos = 0; pos + 4 <= n; ++pos) {
    std::vector<int64_t> rel;
    for (size_t k = pos; k < pos + 4; ++k) rel.push_back(perm[k] - static_cast<int64_t>(pos));
    const bool aabb = shape[pos] == shape[pos + 1] && shape[pos + 2] == shape[pos + 3];
    const bool abab = shape[pos] == shape[pos + 2] && shape[pos + 1] == shape[pos + 3];
    if (rel == std::vector<int64_t>{0, 2, 1, 3}) {
      if (aabb) return {"partition", static_cast<int64_t>(pos)};
      if (abab) return {"reverse", static_cast<int64_t>(pos)};
    } else if (rel == std::vector<int64_t>{1, 3, 0, 2} && aabb) {
      return {"partition_num_first", static_cast<int64_t>(pos)};
    }
  }
  return {};
}

std::optional<std::pair<int64_t, int64_t>> _find_shape_position(const std::vector<int64_t>& input_shape,
                                                                const std::vector<int64_t>& target_shape) {
  if (target_shape.empty()) throw Error("target_shape is empty");
  const int64_t input_size = prod(input_shape, 0, input_shape.size());
  const int64_t target_size = prod(target_shape, 0, target_shape.size());
  if (target_size > input_size || target_size == 0 || input_size % target_size != 0) return std::nullopt;
  for (size_t i = 0; i < input_shape.size(); ++i) {
    if (input_shape[i] != target_shape[0]) continue;
    int64_t p = 1;
    size_t end = i;
    while (p < target_size && end < input_shape.size()) p *= input_shape[end++];
    if (p == target_size) return std::make_pair(static_cast<int64_t>(i), static_cast<int64_t>(end) - 1);
    if (p > target_size) return std::make_pair(static_cast<int64_t>(i), static_cast<int64_t>(end));
  }
  return std::nullopt;
}

// Before:  x[1, 56, 56, 96] -> Reshape[1, 8, 7, 8, 7, 96] -> Transpose(0, 1, 3, 2, 4, 5) -> Reshape -> y
// After:   x -> Reshape[1, 56, 56, 96] -> Transpose(0, 3, 1, 2) -> exTaper("partition")
//            -> Transpose(0, 2, 3, 1) -> Reshape -> y
// Channel-first maps need no Transposes.
RuleResult _p_fuse_reshape_tp_reshape_to_exTaper(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto& reshape_1 = *nodes[0];
  NodeProto& tp_1 = *nodes[1];
  NodeProto& reshape_2 = *nodes[2];
  const std::optional<IntShape> T = known_ishape(ir, tp_1.output(0));
  if (!T) return {};
  std::vector<int64_t> P = attr_ints(ir, tp_1, "perm");
  if (P.empty())
    for (size_t k = T->size(); k-- > 0;) P.push_back(static_cast<int64_t>(k));
  // The perm is checked against the input's own rank: a recorded output shape may disagree.
  const std::optional<IntShape> tp_in = known_ishape(ir, tp_1.input(0));
  if (!tp_in || tp_in->size() != T->size() || !is_perm_of(P, T->size())) return {};
  const WindowPos wp = _get_window_and_pos(*T, P);
  if (!wp.mode) return {};
  const std::string mode = *wp.mode;
  const auto pos = static_cast<size_t>(*wp.pos);
  // The Transpose must move nothing but the window block.
  for (size_t k = 0; k < P.size(); ++k)
    if ((k < pos || k >= pos + 4) && P[k] != static_cast<int64_t>(k)) return {};
  const int64_t b0 = (*T)[pos], b1 = (*T)[pos + 1], b2 = (*T)[pos + 2], b3 = (*T)[pos + 3];
  std::vector<int64_t> window_sizes, num_windows;
  IntShape window_in_shape_4D;
  if (mode == "partition") {
    window_sizes = {b2, b3}, num_windows = {b0, b1}, window_in_shape_4D = {b0, b2, b1, b3};
  } else if (mode == "partition_num_first") {
    window_sizes = {b2, b3}, num_windows = {b0, b1}, window_in_shape_4D = {b2, b0, b3, b1};
  } else {
    window_sizes = {b1, b3}, num_windows = {b0, b2}, window_in_shape_4D = {b0, b2, b1, b3};
  }
  const std::optional<IntShape> X = known_ishape(ir, reshape_1.input(0)), R = known_ishape(ir, reshape_1.output(0));
  if (!X || !R) return {};
  // The last Reshape stays and reads the new chain's output: a 0 in its target ("keep this
  // size") would take a size of that tensor instead of the Transpose's.
  if (attr_int(ir, reshape_2, "allowzero", 0) == 0) {
    const std::optional<Tensor> target = reshape_2.input_size() > 1 ? ir.get_const(reshape_2.input(1)) : std::nullopt;
    if (!target) return {};
    for (int64_t d : const_ints(*target))
      if (d == 0) return {};
  }
  const auto indices = _find_shape_position(*R, window_in_shape_4D);
  if (!indices) return {};
  const auto [s, e] = *indices;
  // The run must be the block itself: a run that starts elsewhere or passes the block (seven
  // channels and seven windows per side give a span past the last axis) has no 4-D view.
  if (s != static_cast<int64_t>(pos) || e != static_cast<int64_t>(pos) + 3) return {};
  const IntShape window_in_shape = {window_in_shape_4D[0] * window_in_shape_4D[1],
                                    window_in_shape_4D[2] * window_in_shape_4D[3]};
  const auto us = static_cast<size_t>(s), ue = static_cast<size_t>(e);
  const bool insert_tp = ue != R->size() - 1;
  IntShape reshape_1_new_shape;
  if (!insert_tp) {
    const int64_t ratio_before = s > 1 ? prod(*R, 0, us - 1) : 1;
    const int64_t ratio_after = s >= 1 ? (*R)[us - 1] : 1;
    reshape_1_new_shape = {ratio_before, ratio_after, window_in_shape[0], window_in_shape[1]};
  } else {
    const int64_t ratio_before = (*R)[us] / window_in_shape_4D[0], ratio_after = (*R)[ue] / window_in_shape_4D[3];
    reshape_1_new_shape = {prod(*R, 0, us) * ratio_before, window_in_shape[0], window_in_shape[1],
                           prod(*R, ue + 1, R->size()) * ratio_after};
  }
  if (prod(reshape_1_new_shape, 0, 4) != prod(*X, 0, X->size())) return {};

  Graph g(ir);
  std::string cur = g.op("Reshape", {reshape_1.input(0), reshape_1_new_shape}).name;
  if (insert_tp)
    cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(std::vector<int64_t>{0, 3, 1, 2})}})
              .name;
  cur = g.op("exTaper", {cur}, {}, std::nullopt, node_name_join(ir, tp_1.name(), "_2win"),
             {{"mode", AttrValue(mode)}, {"window_sizes", AttrValue(window_sizes)},
              {"num_windows", AttrValue(num_windows)}})
            .name;
  if (insert_tp)
    cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(std::vector<int64_t>{0, 2, 3, 1})}})
              .name;
  ir.set_input(reshape_2, 0, cur);

  RuleResult res;
  res.nodes_rm = {&reshape_1, &tp_1};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
