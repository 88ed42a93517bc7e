// The sameness test that groups parallel nodes for stacking: kinds first, arrays by shape and
// then by value across element types, NaN equal to nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "api/rules/reduce/reduce_rules.h"

namespace vexo {
namespace {

using rules_reduce::is_input_same;
using rules_reduce::SigItem;

SigItem arr(Tensor t) { return SigItem::of(t); }

// Attribute values must agree in type as well as value, so 1 and 1.0 are unequal. Arrays of one
// shape compare by value alone, so int64 {1, 2, 3} equals float32 {1, 2, 3}.
TEST(IsInputSame, FollowsTheHostsComparison) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    SigItem a, b;
    bool same;
  };
  // The wide integer rows catch a comparison that casts one side to the other's type. int64 -1 and
  // uint64 2^64 - 1 share their bits, so such a cast would make them equal. 2^63 does not fit
  // int64 but is exact in float64, so that pair must still be found equal. Empty arrays of one
  // shape are equal because no element differs.
  const std::vector<Case> cases = {
      {"equal names", SigItem::name("x"), SigItem::name("x"), true},
      {"names one character apart", SigItem::name("x1"), SigItem::name("x2"), false},
      {"a name and an array", SigItem::name("x"), arr(Tensor({1}, std::vector<float>{1})), false},
      {"1 and 1.0", SigItem::of(AttrValue(int64_t{1})), SigItem::of(AttrValue(1.0)), false},
      {"1 and 1", SigItem::of(AttrValue(int64_t{1})), SigItem::of(AttrValue(int64_t{1})), true},
      {"equal int lists", SigItem::of(AttrValue(std::vector<int64_t>{1, 1})),
       SigItem::of(AttrValue(std::vector<int64_t>{1, 1})), true},
      {"int64 and float32 arrays of one value", arr(Tensor({3}, std::vector<int64_t>{1, 2, 3})),
       arr(Tensor({3}, std::vector<float>{1, 2, 3})), true},
      {"shapes (3) and (1, 3)", arr(Tensor({3}, std::vector<float>{1, 2, 3})),
       arr(Tensor({1, 3}, std::vector<float>{1, 2, 3})), false},
      {"NaN at the same place", arr(Tensor({2}, std::vector<float>{nan, 1})),
       arr(Tensor({2}, std::vector<float>{nan, 1})), false},
      {"empty arrays of one shape", arr(Tensor({0}, std::vector<float>{})), arr(Tensor({0}, std::vector<float>{})),
       true},
      // Through doubles 2^53 + 1 rounds to 2^53.
      {"int64 2^53 and 2^53 + 1", arr(Tensor({1}, std::vector<int64_t>{int64_t{1} << 53})),
       arr(Tensor({1}, std::vector<int64_t>{(int64_t{1} << 53) + 1})), false},
      {"int64 and float64 2^53 + 1 and 2^53", arr(Tensor({1}, std::vector<int64_t>{(int64_t{1} << 53) + 1})),
       arr(Tensor({1}, std::vector<double>{9007199254740992.0})), false},
      {"int64 and float64 2^53", arr(Tensor({1}, std::vector<int64_t>{int64_t{1} << 53})),
       arr(Tensor({1}, std::vector<double>{9007199254740992.0})), true},
      {"int64 and float32 1 and 1.5", arr(Tensor({1}, std::vector<int64_t>{1})),
       arr(Tensor({1}, std::vector<float>{1.5f})), false},
      {"int64 -1 and uint64 2^64 - 1", arr(Tensor({1}, std::vector<int64_t>{-1})),
       arr(Tensor({1}, std::vector<uint64_t>{~uint64_t{0}})), false},
      {"uint64 2^63 and float64 2^63", arr(Tensor({1}, std::vector<uint64_t>{uint64_t{1} << 63})),
       arr(Tensor({1}, std::vector<double>{9223372036854775808.0})), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_input_same(c.a, c.b), c.same) << c.what;
  // One object is compared with itself, so a shortcut by address or by raw bytes would give the
  // wrong answer here.
  const SigItem with_nan = arr(Tensor({1}, std::vector<float>{nan}));
  EXPECT_FALSE(is_input_same(with_nan, with_nan));
}

}  // namespace
}  // namespace vexo
