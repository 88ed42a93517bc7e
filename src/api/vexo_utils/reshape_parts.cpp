/*
 * Cuts a Reshape into parts by walking both shapes from left to right, and answers the other
 * questions from those parts or from products of neighbouring dims.
 * seperate_independent_part_for_reshape does the cutting; get_least_common_shape refines each part
 * with exact fractions, and merge_split_dim_in_reshape picks one part and judges it.
 * reshape_unchanged_on_axis needs no parts, as it compares the products on both sides of an axis.
 * Shapes that cannot be cut end in cannot_reshape, so callers of the cutting function can rely on
 * at least one part.
 */
#include "api/vexo_utils/reshape_parts.h"

#include <algorithm>
#include <deque>
#include <numeric>

#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// An empty span gives 1, which the products before the first axis and after the last one rely on.
// The caller keeps `from + count` within the rank.
int64_t span_prod(const Dims& dims, size_t from, size_t count) {
  int64_t p = 1;
  for (size_t i = from; i < from + count; ++i) p *= dims[i];
  return p;
}

Axes axis_range(size_t from, size_t to) {
  Axes out;
  for (size_t i = from; i < to; ++i) out.push_back(static_cast<int64_t>(i));
  return out;
}

// The [[noreturn]] promise holds only while vexoLog::e does not return; the callers carry on
// without a check of their own.
[[noreturn]] void cannot_reshape(const Dims& in, const Dims& out) {
  vexoLog::e(pytext::format("Can not reshape from {} to {}", {pytext::repr(in), pytext::repr(out)}));
}

// An exact positive fraction; the walk of the least common shape must never round.
struct Frac {
  __int128 num = 1;
  __int128 den = 1;
  static __int128 gcd(__int128 a, __int128 b) {
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    while (b) {
      __int128 t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
  // Keeps the denominator positive and the fraction reduced, so 6/4 is stored as 3/2. operator==
  // compares fields and operator< cross-multiplies without looking at signs, and both depend on
  // this.
  Frac(__int128 n = 1, __int128 d = 1) : num(n), den(d) {
    if (den < 0) num = -num, den = -den;
    __int128 g = gcd(num, den);
    if (g > 1) num /= g, den /= g;
  }
  Frac operator*(const Frac& o) const { return Frac(num * o.num, den * o.den); }
  Frac operator/(const Frac& o) const { return Frac(num * o.den, den * o.num); }
  bool operator<(const Frac& o) const { return num * o.den < o.num * den; }
  bool operator>(const Frac& o) const { return o < *this; }
  bool operator==(const Frac& o) const { return num == o.num && den == o.den; }
};

}  // namespace

int64_t dims_prod(const Dims& dims) { return span_prod(dims, 0, dims.size()); }

// Takes the shortest input run whose product equals that of an output run. {2,3,4} to {6,4}: 2
// matches neither 6 nor 24, 2*3 matches 6, then 4 matches 4, giving [0,1]->[0] and [2]->[1].
ReshapeParts seperate_independent_part_for_reshape(const Dims& in, const Dims& out) {
  if (dims_prod(in) != dims_prod(out)) cannot_reshape(in, out);
  size_t in_offset = 0, out_offset = 0;
  ReshapeParts idx_map;
  while (in_offset < in.size()) {
    bool part_match = false;
    for (size_t in_d_num = 1; in_d_num <= in.size() - in_offset && !part_match; ++in_d_num) {
      int64_t in_d = span_prod(in, in_offset, in_d_num);
      // A dim of 1 joins the part before it instead of opening a new one. A leading 1 has no such
      // part, so it must match an output 1 or be multiplied into the next input dims.
      if (in_d == 1 && !idx_map.empty()) {
        in_offset += in_d_num;
        idx_map.back().in_axes.push_back(static_cast<int64_t>(in_offset) - 1);
        part_match = true;
        break;
      }
      for (size_t out_d_num = 1; out_d_num <= out.size() - out_offset; ++out_d_num) {
        if (span_prod(out, out_offset, out_d_num) != in_d) continue;
        in_offset += in_d_num;
        out_offset += out_d_num;
        idx_map.push_back({axis_range(in_offset - in_d_num, in_offset), axis_range(out_offset - out_d_num, out_offset)});
        part_match = true;
        break;
      }
    }
    // Zero or negative dims can leave spans that never match: stop rather than spin.
    if (!part_match) cannot_reshape(in, out);
  }
  // Reached with an input of rank 0, for which the loop never runs; the next line needs a last
  // part to append to.
  if (idx_map.empty()) cannot_reshape(in, out);
  // With non-zero dims, the output axes left over here multiply to 1: {6} to {6,1} gives
  // [0]->[0,1].
  for (size_t a = out_offset; a < out.size(); ++a) idx_map.back().out_axes.push_back(static_cast<int64_t>(a));
  return idx_map;
}

Dims get_least_common_shape(const Dims& src, const Dims& target) {
  int64_t src_prod = dims_prod(src);
  if (src_prod == 1) return {1};
  std::vector<Frac> least;
  for (const ReshapePart& part : seperate_independent_part_for_reshape(src, target)) {
    // Input elements taken so far divided by output elements taken. Above 1 the input dim still
    // has to be split over output dims; below 1 the last output dim still waits for input.
    Frac remain(1);
    std::deque<int64_t> out_queue;
    for (int64_t a : part.out_axes) out_queue.push_back(target[a]);
    for (int64_t a : part.in_axes) {
      Frac d(src[a]);
      Frac cache = remain * d;
      if (remain < Frac(1)) least.push_back(cache > Frac(1) ? Frac(1) / remain : d);
      remain = cache;
      while (remain > Frac(1) && !out_queue.empty()) {
        Frac o(out_queue.front());
        out_queue.pop_front();
        cache = remain / o;
        // Emits the smaller of what is left and the output dim. {4,6} against {2,12}: 4 yields 2
        // and leaves 2, then 12 takes that 2 and leaves 1/6, and the input 6 closes it, giving
        // {2,2,6}.
        least.push_back(cache < Frac(1) ? remain : o);
        remain = cache;
      }
    }
  }
  Frac prod(1);
  for (const Frac& f : least) prod = prod * f;
  if (!(prod == Frac(src_prod))) return {};
  Dims cast_to_int;
  int64_t int_prod = 1;
  for (const Frac& f : least) {
    cast_to_int.push_back(static_cast<int64_t>(f.num / f.den));
    int_prod *= cast_to_int.back();
  }
  // Truncation above changes the product when a factor was no whole number. {4,6} against {6,4}
  // yields 4, 3/2, 4, which truncates to 16 instead of 24, so the result is empty.
  if (int_prod != src_prod) return {};
  return cast_to_int;
}

std::tuple<bool, Axes, Axes> merge_split_dim_in_reshape(const Dims& in, const Dims& out, int64_t axis_in) {
  ReshapeParts parts = seperate_independent_part_for_reshape(in, out);
  const ReshapePart* found = &parts.back();
  for (const ReshapePart& part : parts) {
    if (std::find(part.in_axes.begin(), part.in_axes.end(), axis_in) != part.in_axes.end()) {
      found = &part;
      break;
    }
  }
  auto non_1 = [](const Dims& dims, const Axes& axes) {
    size_t n = 0;
    for (int64_t a : axes) n += dims[a] != 1;
    return n;
  };
  // Dims of 1 do not count, yet their axes are still returned. {2,1,3} to {6} is a plain merge and
  // passes; {4,6} to {6,4} has two real dims on both sides and is refused.
  if (non_1(in, found->in_axes) > 1 && non_1(out, found->out_axes) > 1) return {false, {}, {}};
  return {true, found->in_axes, found->out_axes};
}

std::optional<int64_t> reshape_unchanged_on_axis(const Dims& in, const Dims& out, int64_t axis_in) {
  int64_t rank = static_cast<int64_t>(in.size());
  int64_t axis = axis_in < 0 ? axis_in + rank : axis_in;
  if (axis < 0 || axis >= rank) throw IndexError("list index out of range");
  int64_t axis_dim = in[axis];
  int64_t in_pre = span_prod(in, 0, axis);
  int64_t in_post = span_prod(in, axis + 1, in.size() - axis - 1);
  for (size_t idx = 0; idx < out.size(); ++idx) {
    if (out[idx] != axis_dim) continue;
    // Equal size is not enough: for axis 2 of {2,3,4} in {6,4}, the products 6 before and 1 after
    // confirm output axis 1. Among neighbouring dims of 1 several can qualify, and the first is
    // returned.
    if (span_prod(out, 0, idx) == in_pre && span_prod(out, idx + 1, out.size() - idx - 1) == in_post)
      return static_cast<int64_t>(idx);
  }
  return std::nullopt;
}

}  // namespace vexo
