// The shape tests of the matrix-multiplication rules: a scale laid out for the constant
// operand of an exDotProduct, and the Reshape-before-Gather test.
#include <gtest/gtest.h>

#include "api/rules/matmul/matmul_rules.h"

namespace vexo::rules_matmul {
namespace {

TEST(CanMulMmConst, AcceptsPerBatchAndTheOperandsOwnAxis) {
  const IntShape w = {1, 64, 1, 32};
  struct Case {
    IntShape shape;
    int64_t idx;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{32}, 0, true},          {{1, 32}, 1, true},       {{1, 1, 1, 32}, 1, true},
      {{1, 1, 1, 1}, 1, true},  {{1, 32, 1, 1}, 1, false}, {{1, 32, 1, 1}, 0, true},
      {{1, 1, 1, 32}, 0, false}, {{2, 1, 1, 1}, 0, false}, {{2, 1, 1, 1}, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(can_mul_mm_const(c.shape, w, c.idx), c.ok) << ::testing::PrintToString(c.shape) << " idx " << c.idx;
  // With a last extent of 1 only the per-batch form is accepted, at either index.
  EXPECT_TRUE(can_mul_mm_const({3, 1, 1, 1}, {3, 8, 1, 1}, 0));
  EXPECT_FALSE(can_mul_mm_const({3, 1, 1, 2}, {3, 8, 1, 1}, 1));
}

TEST(MulConst, MovesAFirstOperandScaleToTheLastAxis) {
  rules::FoldValues v{{1, 2, 3}, {1, 3, 1, 1}, DType::FLOAT};
  const rules::FoldValues moved = mul_const({1, 3, 1, 1}, v, 0);
  EXPECT_EQ(moved.shape, (Tensor::Shape{1, 1, 1, 3}));
  EXPECT_EQ(moved.v, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(mul_const({1, 3, 1, 1}, v, 1).shape, v.shape);
  rules::FoldValues flat{{1, 2, 3}, {3}, DType::FLOAT};
  EXPECT_EQ(mul_const({3}, flat, 0).shape, flat.shape);
}

TEST(SplitOrMergeBeforeAxis, KeepsTheGatheredAxisAndWhatFollows) {
  struct Case {
    IntShape in, mid, out;
    int64_t axis;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, 2, true},
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, 1, false},  // 3 is no Gemm dimension
      {{4, 6}, {4, 2, 3}, {4, 2, 3}, 0, false},
      {{6, 4}, {2, 3, 4}, {2, 3, 2}, 2, false},  // the Gather changes the shape
      {{8, 16}, {8, 16}, {8, 16}, 1, true},
      {{1, 16}, {16}, {16}, 0, true},
      // a negative axis counts from the end of the Gather's output
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, -1, true},
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, -2, false},
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, 3, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_is_split_or_merge_before_axis(c.in, c.mid, c.out, c.axis), c.ok)
        << ::testing::PrintToString(c.in) << " -> " << ::testing::PrintToString(c.mid) << " axis " << c.axis;
}

}  // namespace
}  // namespace vexo::rules_matmul
