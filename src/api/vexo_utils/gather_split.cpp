#include "api/vexo_utils/gather_split.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "api/vexo_utils/helpers.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// prod(shape[:k]) with the host's slice bounds.
int64_t prefix_prod(const Dims& shape, int64_t k) {
  int64_t n = static_cast<int64_t>(shape.size());
  if (k < 0) k = std::max<int64_t>(0, n + k);
  k = std::min(k, n);
  int64_t p = 1;
  for (int64_t i = 0; i < k; ++i) p *= shape[i];
  return p;
}

Dims pick(const Dims& dims, const Axes& axes) {
  Dims out;
  for (int64_t a : axes) out.push_back(dims[a]);
  return out;
}

int64_t position_of(const Axes& axes, int64_t value) {
  return std::find(axes.begin(), axes.end(), value) - axes.begin();
}

bool contains(const Axes& axes, int64_t value) { return std::find(axes.begin(), axes.end(), value) != axes.end(); }

Dims unravel(int64_t offset, const Dims& shape) {
  Dims idx(shape.size());
  for (size_t i = shape.size(); i-- > 0;) {
    idx[i] = offset % shape[i];
    offset /= shape[i];
  }
  return idx;
}

int64_t ravel(const Dims& idx, const Dims& shape) {
  int64_t offset = 0;
  for (size_t i = 0; i < shape.size(); ++i) offset = offset * shape[i] + idx[i];
  return offset;
}

// Elements laid out in `full`, cut along axis p into sections of coprime[k] units, each
// section read in the layout `group` (coprime[k] units along q), stacked along q.
std::vector<int64_t> split_regroup_index(int64_t n, const Dims& full, size_t p, const Dims& group, size_t q,
                                         const std::vector<int64_t>& coprime) {
  std::vector<int64_t> offsets(coprime.size() + 1, 0);
  std::partial_sum(coprime.begin(), coprime.end(), offsets.begin() + 1);
  std::vector<int64_t> out(n);
  for (int64_t j = 0; j < n; ++j) {
    Dims y = unravel(j, group);
    size_t k = std::upper_bound(offsets.begin(), offsets.end(), y[q]) - offsets.begin() - 1;
    Dims group_k = group;
    group_k[q] = coprime[k];
    y[q] -= offsets[k];
    int64_t m = ravel(y, group_k);
    Dims full_k = full;
    full_k[p] = coprime[k];
    Dims x = unravel(m, full_k);
    x[p] += offsets[k];
    out[j] = ravel(x, full);
  }
  return out;
}

int64_t to_full_axis(int64_t a, const Dims& count_1) {
  return a + std::accumulate(count_1.begin(), count_1.begin() + a + 1, int64_t{0});
}

}  // namespace

std::vector<int64_t> transposed_arange(const Dims& shape, const Perm& perm) {
  Dims out_shape = pick(shape, perm);
  int64_t n = dims_prod(shape);
  std::vector<int64_t> out(std::max<int64_t>(n, 0));
  Dims src_idx(shape.size());
  for (int64_t j = 0; j < n; ++j) {
    Dims y = unravel(j, out_shape);
    for (size_t k = 0; k < perm.size(); ++k) src_idx[perm[k]] = y[k];
    out[j] = ravel(src_idx, shape);
  }
  return out;
}

GatherPlan gen_gather_for_change_split_shape(const Dims& src_shape, const Dims& target_shape, int64_t src_axis,
                                             int64_t new_axis, const std::vector<int64_t>& split_lens,
                                             const std::string& op_type) {
  std::string kind = op_type;
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  bool is_split = kind == "split";
  if (!is_split && kind != "concat")
    throw Error(pytext::format("gen_gather_for_change_split_shape works for Split and Concat, not {}",
                               {pytext::repr(op_type)}));
  const GatherPlan none;

  int64_t gcd = find_gcd(split_lens);
  if (gcd <= 0) return none;  // sections of no length divide nothing
  std::vector<int64_t> coprime;
  for (int64_t len : split_lens) coprime.push_back(len / gcd);
  int64_t cop_sum = std::accumulate(coprime.begin(), coprime.end(), int64_t{0});

  Dims gcd_src_shape = src_shape;
  if (src_axis >= 0 && src_axis < static_cast<int64_t>(src_shape.size())) gcd_src_shape[src_axis] = gcd;
  int64_t rank_t = static_cast<int64_t>(target_shape.size());
  int64_t new_pos = new_axis < 0 ? new_axis + rank_t : new_axis;
  if (new_pos < 0 || new_pos >= rank_t) throw IndexError("list index out of range");
  if (cop_sum == 0 || target_shape[new_pos] % cop_sum != 0) return none;
  Dims gcd_target_shape = target_shape;
  if (new_axis >= 0) gcd_target_shape[new_axis] = target_shape[new_axis] / cop_sum;

  Dims mlc_shape = get_least_common_shape(gcd_src_shape, gcd_target_shape);
  if (mlc_shape.empty()) return none;

  auto split_position = [&](int64_t wanted) -> std::optional<int64_t> {
    for (int64_t i = 0; i <= static_cast<int64_t>(mlc_shape.size()); ++i)
      if (prefix_prod(mlc_shape, i) == wanted) return i;
    return std::nullopt;
  };
  std::optional<int64_t> src_sp = split_position(prefix_prod(gcd_src_shape, src_axis));
  std::optional<int64_t> tar_sp = split_position(prefix_prod(gcd_target_shape, new_axis));
  if (!src_sp || !tar_sp) return none;
  int64_t src_sp_idx = *src_sp, tar_sp_idx = *tar_sp;
  if (src_sp_idx == tar_sp_idx) {
    std::vector<int64_t> identity(std::max<int64_t>(src_shape.at(0), 0));
    std::iota(identity.begin(), identity.end(), 0);
    return {0, identity, true};
  }

  Axes need_include_axes;
  for (int64_t a = std::min(src_sp_idx, tar_sp_idx); a <= std::max(src_sp_idx, tar_sp_idx); ++a)
    need_include_axes.push_back(a);
  Dims src_ins = mlc_shape, tar_ins = mlc_shape;
  src_ins.insert(src_ins.begin() + src_sp_idx, cop_sum);
  tar_ins.insert(tar_ins.begin() + tar_sp_idx, cop_sum);

  std::vector<GatherPlan> valid;
  for (bool pass_flag : {true, false}) {
    const Dims& shape = pass_flag ? src_shape : target_shape;
    for (const ReshapePart& part : seperate_independent_part_for_reshape(shape, src_ins)) {
      const Axes& out_axes = part.out_axes;
      if (!contains(out_axes, src_sp_idx) || !contains(out_axes, tar_sp_idx) || !is_subset(out_axes, need_include_axes))
        continue;
      auto [part_non_1, count_1] = get_non_1_shape(pick(shape, part.in_axes));
      if (part_non_1.size() != 1) continue;
      int64_t n = part_non_1[0];
      int64_t split_at = is_split ? src_sp_idx : tar_sp_idx;
      int64_t cat_at = is_split ? tar_sp_idx : src_sp_idx;
      Dims full = pick(is_split ? src_ins : tar_ins, out_axes);
      Dims group = pick(is_split ? tar_ins : src_ins, out_axes);
      std::vector<int64_t> index =
          split_regroup_index(n, full, position_of(out_axes, split_at), group, position_of(out_axes, cat_at), coprime);
      valid.push_back({part.in_axes[count_1[0]], std::move(index), is_split ? pass_flag : !pass_flag});
      break;  // the out_axes of one pass do not overlap: one candidate at most
    }
  }
  if (valid.empty()) return none;
  if (valid.size() == 1) return valid[0];
  auto max_of = [](const GatherPlan& g) { return *std::max_element(g.indices->begin(), g.indices->end()); };
  return max_of(valid[0]) < max_of(valid[1]) ? valid[0] : valid[1];
}

GatherPlan gen_gather_for_rs_tp_rs(const Dims& src_shape, const Dims& rs_shape, const Perm& tp_perm,
                                   const Dims& out_shape) {
  const GatherPlan none{std::nullopt, std::nullopt, false};
  Perm tp_perm_non_1 = get_non_1_tp(rs_shape, tp_perm);
  auto [src_non_1, src_count_1] = get_non_1_shape(src_shape);
  // A plain variable: clang 14 (the sanitizer build) cannot capture a structured binding.
  const Dims rs_non_1 = get_non_1_shape(rs_shape).first;
  auto [out_non_1, out_count_1] = get_non_1_shape(out_shape);

  Axes tp_axis;
  for (size_t i = 0; i < tp_perm_non_1.size(); ++i)
    if (tp_perm_non_1[i] != static_cast<int64_t>(i)) tp_axis.push_back(static_cast<int64_t>(i));
  if (tp_axis.empty()) return none;
  // Fixed positions between the first and last moved one belong to the block.
  int64_t start = tp_axis.front(), end = tp_axis.back() + 1;
  tp_axis.clear();
  for (int64_t i = start; i < end; ++i) tp_axis.push_back(i);
  Dims tp_out_shape = pick(rs_non_1, tp_perm_non_1);

  auto block_index = [&](const Axes& rs_axes) {
    auto [lo, hi] = std::minmax_element(rs_axes.begin(), rs_axes.end());
    Dims inner_shape(rs_non_1.begin() + *lo, rs_non_1.begin() + *hi + 1);
    Perm inner_perm(tp_perm_non_1.begin() + *lo, tp_perm_non_1.begin() + *hi + 1);
    Perm sorted = inner_perm;
    std::sort(sorted.begin(), sorted.end());
    Perm reorder;
    for (int64_t p : inner_perm) reorder.push_back(position_of(sorted, p));
    return transposed_arange(inner_shape, reorder);
  };

  GatherPlan result = none;
  if (!out_non_1.empty()) {
    for (const ReshapePart& part : seperate_independent_part_for_reshape(tp_out_shape, out_non_1)) {
      if (!is_subset(part.in_axes, tp_axis) || part.out_axes.size() != 1) continue;
      result = {to_full_axis(part.out_axes[0], out_count_1), block_index(part.in_axes), false};
      break;
    }
  }
  if ((!result.indices || result.indices->empty()) && !src_non_1.empty()) {
    for (const ReshapePart& part : seperate_independent_part_for_reshape(src_non_1, rs_non_1)) {
      if (!is_subset(part.out_axes, tp_axis) || part.in_axes.size() != 1) continue;
      result = {to_full_axis(part.in_axes[0], src_count_1), block_index(part.out_axes), true};
      break;
    }
  }
  return result;
}

}  // namespace vexo
