// The shape tests of the matrix-multiplication rules: a scale laid out for the constant
// operand of an exDotProduct, and the Reshape-before-Gather test.
#include <gtest/gtest.h>

#include "api/rules/matmul/matmul_rules.h"
#include "common/error.h"
#include "graph_fixture.h"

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

using testing::make_node;
using Names = std::vector<std::string>;

const Names kCrossable = {"Relu", "Clip", "LeakyRelu", "PRelu", "Transpose", "Reshape"};

// x -> Relu -> Conv(·, w) -> Transpose -> MatMul(·, b) -> <middle> -> Mul(·, s) -> Relu -> y,
// the second operands graph inputs (no producing node, like constants).
std::unique_ptr<IRGraph> walk_graph(std::vector<onnx::NodeProto> middle, std::string mul_in,
                                    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs = {{"y", {}}},
                                    bool conv_reads_input = false, bool with_tail = true) {
  testing::install_identity_services();
  testing::ModelParts parts;
  if (!conv_reads_input) parts.nodes.push_back(make_node("Relu", {"x"}, {"x0"}, "pre"));
  parts.nodes.push_back(make_node("Conv", {conv_reads_input ? "x" : "x0", "w"}, {"c"}, "conv"));
  parts.nodes.push_back(make_node("Transpose", {"c"}, {"ct"}, "tp"));
  parts.nodes.push_back(make_node("MatMul", {"ct", "b"}, {"p"}, "mm"));
  for (auto& n : middle) parts.nodes.push_back(n);
  parts.nodes.push_back(make_node("Mul", {mul_in, "s"}, {"m"}, "mul"));
  if (with_tail) parts.nodes.push_back(make_node("Relu", {"m"}, {"y"}, "post"));
  parts.inputs = {{"x", {1, 2, 4, 4}}, {"w", {2, 2, 1, 1}}, {"b", {4, 4}}, {"s", {1}}, {"shape", {4}}};
  parts.outputs = outputs;
  return std::make_unique<IRGraph>(testing::make_model(parts));
}

TEST(GetCrossLayers, WalksOneChainToItsTarget) {
  auto ir = walk_graph({make_node("Relu", {"p"}, {"r"}, "act")}, "r");
  auto [ok, tensors, target] = get_cross_layers(*ir, "p", kCrossable, {"Mul"}, "forward");
  EXPECT_TRUE(ok);
  EXPECT_EQ(tensors, (Names{"p", "r"}));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->name(), "mul");
  auto [back_ok, back_tensors, conv] = get_cross_layers(*ir, "ct", kCrossable, {"Conv"}, "backward");
  EXPECT_TRUE(back_ok);
  EXPECT_EQ(back_tensors, (Names{"ct", "c"}));
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->name(), "conv");
  // the Mul is its own first node: the start tensor alone
  EXPECT_EQ(std::get<1>(get_cross_layers(*ir, "r", kCrossable, {"Mul"}, "forward")), (Names{"r"}));
}

TEST(GetCrossLayers, StopsWhereThePathForksOrLeaves) {
  struct Case {
    std::unique_ptr<IRGraph> ir;
    std::string start, direction, target;
    const char* why;
  };
  std::vector<Case> cases;
  // the Mul writes a graph output nothing reads: no consumer node
  cases.push_back({walk_graph({}, "p", {{"m", {}}}, false, false), "p", "forward", "Mul", "target without reader"});
  // a start tensor that is a graph output, although a node reads it
  cases.push_back({walk_graph({}, "p", {{"y", {}}, {"p", {}}}), "p", "forward", "Mul", "start is an output"});
  cases.push_back({walk_graph({}, "p", {{"y", {}}}, true), "ct", "backward", "Conv", "Conv reads a graph input"});
  cases.push_back({walk_graph({make_node("Relu", {"p"}, {"r"}, "act"), make_node("Relu", {"p"}, {"r2"}, "act2")}, "r",
                              {{"y", {}}, {"r2", {}}}),
                   "p", "forward", "Mul", "two readers"});
  cases.push_back({walk_graph({make_node("Shape", {"p"}, {"sh"}, "shape_of"),
                               make_node("Reshape", {"p", "sh"}, {"r"}, "rs")},
                              "r"),
                   "r", "backward", "MatMul", "computed Reshape shape: two producers"});
  cases.push_back({walk_graph({make_node("Add", {"p", "s"}, {"r"}, "add")}, "r"), "p", "forward", "Mul",
                   "a node of neither list"});
  for (Case& c : cases) {
    auto [ok, tensors, target] = get_cross_layers(*c.ir, c.start, kCrossable, {c.target}, c.direction);
    EXPECT_FALSE(ok) << c.why;
    EXPECT_TRUE(tensors.empty()) << c.why;
    EXPECT_EQ(target, nullptr) << c.why;
  }
  auto ir = walk_graph({}, "p");
  EXPECT_THROW(get_cross_layers(*ir, "p", kCrossable, {"Mul"}, "sideways"), Error);
}

}  // namespace
}  // namespace vexo::rules_matmul
