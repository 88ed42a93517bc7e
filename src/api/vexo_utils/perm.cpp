#include "api/vexo_utils/perm.h"

#include <algorithm>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

Dims drop_1(const Dims& shape) {
  Dims out;
  for (int64_t d : shape)
    if (d != 1) out.push_back(d);
  return out;
}

int64_t at(const Dims& dims, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(dims.size())) throw IndexError("list index out of range");
  return dims[i];
}

}  // namespace

bool squeeze_same(const Dims& shape1, const Dims& shape2) { return drop_1(shape1) == drop_1(shape2); }

std::pair<Dims, Dims> get_non_1_shape(const Dims& shape) {
  Dims extents, counts;
  int64_t counter = 0;
  for (int64_t d : shape) {
    if (d != 1) {
      extents.push_back(d);
      counts.push_back(counter);
      counter = 0;
    } else {
      ++counter;
    }
  }
  counts.push_back(counter);
  return {extents, counts};
}

Perm get_non_1_tp(const Dims& shape, const Perm& perm) {
  Perm kept;
  for (int64_t p : perm)
    if (at(shape, p) != 1) kept.push_back(p);
  Perm sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t& p : kept) p = std::find(sorted.begin(), sorted.end(), p) - sorted.begin();
  return kept;
}

Perm get_equivalent_perm_for_reshape(const Dims& in_shape, const Dims& out_shape) {
  bool has_1 = std::count(in_shape.begin(), in_shape.end(), 1) || std::count(out_shape.begin(), out_shape.end(), 1);
  if (in_shape.empty() || out_shape.empty() || in_shape.size() != out_shape.size() ||
      !squeeze_same(in_shape, out_shape) || !has_1 || in_shape == out_shape)
    return {};
  std::vector<bool> used(in_shape.size(), false);
  Perm result;
  for (int64_t d : out_shape) {
    for (size_t j = 0; j < in_shape.size(); ++j) {
      if (!used[j] && in_shape[j] == d) {
        used[j] = true;
        result.push_back(static_cast<int64_t>(j));
        break;
      }
    }
  }
  return result;
}

std::vector<Perm> get_equivalent_perm_for_tp(const Perm& perm, const std::optional<Dims>& in_shape,
                                             const std::optional<Dims>& out_shape) {
  Dims shape;
  if (in_shape && !in_shape->empty()) {
    shape = *in_shape;
  } else {
    if (!out_shape) return {};
    for (int64_t i = 0; i < static_cast<int64_t>(perm.size()); ++i) {
      auto it = std::find(perm.begin(), perm.end(), i);
      if (it == perm.end()) throw Error(pytext::format("{} is not in list", {pytext::repr(i)}));
      shape.push_back(at(*out_shape, it - perm.begin()));
    }
  }
  Axes non_1_axes, one_axes;
  for (size_t i = 0; i < shape.size(); ++i) (shape[i] != 1 ? non_1_axes : one_axes).push_back(static_cast<int64_t>(i));

  std::vector<Perm> result;
  Axes candidate = one_axes;  // ascending: the first of the lexicographic orderings
  do {
    // The size-1 axes go out last first: candidate[0, left) are those still to place.
    size_t left = candidate.size();
    Perm p;
    p.reserve(perm.size());
    for (int64_t entry : perm) {
      if (std::find(non_1_axes.begin(), non_1_axes.end(), entry) != non_1_axes.end()) {
        p.push_back(entry);
        continue;
      }
      if (left == 0) throw IndexError("pop from empty list");
      p.push_back(candidate[--left]);
    }
    result.push_back(std::move(p));
  } while (std::next_permutation(candidate.begin(), candidate.end()));
  return result;
}

}  // namespace vexo
