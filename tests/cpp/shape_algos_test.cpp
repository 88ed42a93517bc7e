// Properties of the shape and permutation algorithms on seeded random shapes and
// permutations; data movement is checked on row-major offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "api/vexo_utils/axis_maps.h"
#include "api/vexo_utils/broadcast.h"
#include "api/vexo_utils/gather_split.h"
#include "api/vexo_utils/perm.h"
#include "api/vexo_utils/reshape_parts.h"
#include "common/error.h"
#include "log_capture.h"

namespace vexo {
namespace {

// Rank is drawn from lo to hi inclusive. Sizes are 2 to 4, or 1 with probability p_one, so no axis
// is empty and six axes hold at most 4096 elements.
Dims random_dims(std::mt19937& rng, int lo, int hi, double p_one) {
  std::uniform_int_distribution<int> rank(lo, hi), dim(2, 4);
  std::bernoulli_distribution one(p_one);
  Dims out(rank(rng));
  for (int64_t& d : out) d = one(rng) ? 1 : dim(rng);
  return out;
}

// `dims` with random runs of adjacent entries merged.
Dims random_grouping(std::mt19937& rng, const Dims& dims) {
  // A group closes after an entry with even chance and must close at the last one, so the product
  // is kept: {2, 3, 4} cut just after the 2 gives {2, 12}. Two groupings of one base therefore
  // always have equal element counts.
  std::bernoulli_distribution cut(0.5);
  Dims out;
  int64_t cur = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    cur *= dims[i];
    if (i + 1 == dims.size() || cut(rng)) {
      out.push_back(cur);
      cur = 1;
    }
  }
  return out;
}

// Row-major take along `axis` of a tensor of `shape` whose elements are `data`.
std::vector<int64_t> take(const std::vector<int64_t>& data, const Dims& shape, int64_t axis,
                          const std::vector<int64_t>& idx) {
  // Index k of block o starts at (o * shape[axis] + k) * inner. For shape {2, 6}, axis 1 and
  // indices {0, 1}, outer is 2 and inner is 1, which reads offsets 0, 1, 6, 7. The axis must be
  // non-negative and the indices in range, as neither is checked.
  int64_t outer = 1, inner = 1;
  for (int64_t a = 0; a < axis; ++a) outer *= shape[a];
  for (size_t a = axis + 1; a < shape.size(); ++a) inner *= shape[a];
  std::vector<int64_t> out;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k : idx)
      for (int64_t i = 0; i < inner; ++i) out.push_back(data[(o * shape[axis] + k) * inner + i]);
  return out;
}

// Serves both as data whose values equal their own offsets and as the identity permutation.
std::vector<int64_t> iota(int64_t n) {
  std::vector<int64_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(ShapeAlgos, PartsCoverEveryAxisWithEqualSizes) {
  std::mt19937 rng(7);
  for (int t = 0; t < 500; ++t) {
    Dims base = random_dims(rng, 1, 6, 0.25);
    Dims in = random_grouping(rng, base), out = random_grouping(rng, base);
    Axes all_in, all_out;
    for (const ReshapePart& p : seperate_independent_part_for_reshape(in, out)) {
      int64_t pi = 1, po = 1;
      for (int64_t a : p.in_axes) pi *= in[a], all_in.push_back(a);
      for (int64_t a : p.out_axes) po *= out[a], all_out.push_back(a);
      EXPECT_EQ(pi, po);
    }
    // Joined over the parts, the axes must read 0, 1, 2 and so on, so one that is missed, repeated
    // or out of order fails, even when the part sizes agree.
    EXPECT_EQ(all_in, iota(in.size()));
    EXPECT_EQ(all_out, iota(out.size()));
  }
}

TEST(ShapeAlgos, DifferentSizesAndUncoverableShapesAreErrors) {
  testing::CapturedLog log;
  // Just the first pair differs in size, 6 against 7. The others agree but cannot be split into
  // parts: no axes at all, a zero size on both sides, and ones with no output axis to go to.
  for (auto [in, out] : std::vector<std::pair<Dims, Dims>>{{{2, 3}, {7}}, {{}, {}}, {{0, 3}, {2, 0, 5}}, {{1, 1}, {}}}) {
    try {
      seperate_independent_part_for_reshape(in, out);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Can not reshape from [", 0), 0u) << e.what();
    }
  }
  // One error record for each of the four refusals, so a throw that skips the log or logs twice is
  // noticed.
  EXPECT_EQ(log->at(log_level::ERROR).size(), 4u);
}

TEST(ShapeAlgos, LeastCommonShapeSplitsIntoBoth) {
  std::mt19937 rng(11);
  // Multiplies fine entries until they reach each coarse entry; overshooting it or having entries
  // left over means no match. {3, 99, 7, 3} merges into {297, 21} as 3 * 99 and 7 * 3. Ones are
  // dropped on both sides because they change no product.
  auto merges_into = [](Dims fine, const Dims& coarse) {
    std::erase(fine, 1);
    size_t i = 0;
    for (int64_t d : coarse) {
      if (d == 1) continue;
      int64_t p = 1;
      while (p < d && i < fine.size()) p *= fine[i++];
      if (p != d) return false;
    }
    return i == fine.size();
  };
  for (int t = 0; t < 500; ++t) {
    Dims base = random_dims(rng, 1, 6, 0.1);
    Dims src = random_grouping(rng, base), dst = random_grouping(rng, base);
    Dims lcs = get_least_common_shape(src, dst);
    if (dims_prod(src) == 1) {
      EXPECT_EQ(lcs, Dims{1});
      continue;
    }
    ASSERT_FALSE(lcs.empty());
    EXPECT_EQ(dims_prod(lcs), dims_prod(src));
    EXPECT_TRUE(merges_into(lcs, src) && merges_into(lcs, dst));
  }
  // The running products are 3, 2079, 6237 and 297, 6237. Cutting at all of them gives 3, 297 / 3
  // = 99, 2079 / 297 = 7 and 6237 / 2079 = 3. Below, the cuts 2 and 3 do not divide, so the result
  // is empty.
  EXPECT_EQ(get_least_common_shape({3, 693, 3}, {297, 21}), (Dims{3, 99, 7, 3}));
  EXPECT_TRUE(get_least_common_shape({2, 3}, {3, 2}).empty());
}

TEST(ShapeAlgos, EquivalentPermsMoveTheSameData) {
  std::mt19937 rng(3);
  for (int t = 0; t < 300; ++t) {
    // Ones are made frequent because moving a size-1 axis leaves the data order alone, which lets
    // different permutations be equivalent.
    Dims shape = random_dims(rng, 1, 5, 0.4);
    Perm perm = iota(shape.size());
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<int64_t> moved = transposed_arange(shape, perm);
    std::vector<Perm> perms = get_equivalent_perm_for_tp(perm, shape, std::nullopt);
    // The given permutation has to be among the results, and without a duplicate.
    EXPECT_EQ(std::count(perms.begin(), perms.end(), perm), 1);
    for (const Perm& p : perms) EXPECT_EQ(transposed_arange(shape, p), moved);
  }
}

TEST(ShapeAlgos, RsTpRsGatherStandsForTheChain) {
  std::mt19937 rng(99);
  std::bernoulli_distribution coin(0.4);
  int found[2] = {0, 0};
  for (int t = 0; t < 1000; ++t) {
    Dims rs = random_dims(rng, 2, 5, 0.15);
    Perm perm = iota(rs.size());
    std::shuffle(perm.begin(), perm.end(), rng);
    Dims src = random_grouping(rng, rs);
    Dims moved;
    for (int64_t p : perm) moved.push_back(rs[p]);
    // Sometimes no final shape is given, so plans are requested both with and without one.
    Dims out = coin(rng) ? Dims{} : random_grouping(rng, moved);
    GatherPlan g = gen_gather_for_rs_tp_rs(src, rs, perm, out);
    if (!g.axis) continue;
    // Reshapes keep row-major order, so the transpose alone fixes the order of the whole chain.
    // The Gather must reproduce it, on src when it comes before the reshape and on out when it
    // comes after.
    std::vector<int64_t> chain = transposed_arange(rs, perm);
    std::vector<int64_t> data = iota(dims_prod(src));
    EXPECT_EQ(take(data, *g.before ? src : out, *g.axis, *g.indices), chain);
    ++found[*g.before];
  }
  // Draws without a plan are skipped above, so these counts keep the test from passing with hardly
  // any plan checked on either side.
  EXPECT_GT(found[0], 20);
  EXPECT_GT(found[1], 20);
}

TEST(ShapeAlgos, SplitGatherKeepsTheSections) {
  // Split on axis 1 of [2, 6] into [2, 4], done instead on axis 0 of [12] after a Gather.
  GatherPlan g = gen_gather_for_change_split_shape({2, 6}, {12}, 1, 0, {2, 4}, "Split");
  ASSERT_TRUE(g.axis && !*g.before);
  std::vector<int64_t> gathered = take(iota(12), {12}, *g.axis, *g.indices);
  // Columns 0 and 1 of the two rows sit at offsets 0, 1 and 6, 7. Gathering them to the front
  // makes the first section one run of 4 elements, and the second the remaining 8.
  EXPECT_EQ(std::vector<int64_t>(gathered.begin(), gathered.begin() + 4), (std::vector<int64_t>{0, 1, 6, 7}));
  EXPECT_EQ(std::vector<int64_t>(gathered.begin() + 4, gathered.end()),
            (std::vector<int64_t>{2, 3, 4, 5, 8, 9, 10, 11}));
  // No plan exists here: a section of 2 columns holds 4 * 2 = 8 elements, while one slice on the
  // new axis 1 holds 4 * 3 = 12.
  EXPECT_FALSE(gen_gather_for_change_split_shape({4, 6}, {4, 2, 3}, 1, 1, {2, 4}).axis);
  EXPECT_THROW(gen_gather_for_change_split_shape({2, 6}, {12}, 1, 0, {}), TypeError);
  EXPECT_THROW(gen_gather_for_change_split_shape({2, 6}, {12}, 1, 0, {2, 4}, "Relu"), Error);
}

TEST(ShapeAlgos, SqueezedBroadcastKeepsEveryElement) {
  std::mt19937 rng(5);
  std::bernoulli_distribution keep(0.6);
  for (int t = 0; t < 300; ++t) {
    // Both shapes come from one full shape with entries turned to 1 independently, so they can be
    // broadcast together by construction.
    Dims full = random_dims(rng, 1, 6, 0.2), s1 = full, s2 = full;
    for (int64_t& d : s1) d = keep(rng) ? d : 1;
    for (int64_t& d : s2) d = keep(rng) ? d : 1;
    auto [q1, q2] = squeeze_broadcast_dims(s1, s2);
    EXPECT_EQ(dims_prod(q1), dims_prod(s1));
    EXPECT_EQ(dims_prod(q2), dims_prod(s2));
    ASSERT_EQ(q1.size(), q2.size());
    for (size_t i = 0; i < q1.size(); ++i) EXPECT_TRUE(q1[i] == q2[i] || q1[i] == 1 || q2[i] == 1);
    EXPECT_TRUE(can_broadcast_to(s2, full) || s2.empty());
  }
  testing::CapturedLog log;
  EXPECT_THROW(squeeze_broadcast_dims({2, 3, 4}, {2, 3}), Error);
  EXPECT_TRUE(log->logged(log_level::ERROR, "can not be broadcast!"));
}

TEST(ShapeAlgos, ConstPlanBroadcastsAgainstTheOtherSide) {
  // The constant gains a leading 1 to become {1, 1, 4}. Since 3 and 4 merge into 12, it is
  // repeated 3 times on the middle axis and then reshaped to {1, 12}. The first axis merges with
  // nothing and can stay 1.
  std::optional<ConstMapPlan> plan = pointwise_const_plan({1, 4}, calc_shape_map({2, 12}, {2, 3, 4}), {2, 12}, {2, 3, 4});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->filled, (Dims{1, 1, 4}));
  EXPECT_EQ(plan->reps, (Dims{1, 3, 1}));
  EXPECT_EQ(plan->target, (Dims{1, 12}));
  EXPECT_FALSE(pointwise_const_plan({}, {}, {3}, {3}));
  // Here 2 and 3 merge into 6, where the constant has size 1 and still broadcasts, so it needs no
  // change.
  EXPECT_TRUE(pointwise_const_plan({1, 4}, calc_shape_map({6, 4}, {2, 3, 4}), {6, 4}, {2, 3, 4})->unchanged);
}

}  // namespace
}  // namespace vexo
