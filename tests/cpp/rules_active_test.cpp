// The rank questions the activation and element-wise rules ask before one node replaces a
// chain: a declared scalar told from an unknown shape, the leading axes a higher-rank
// constant broadcast in, and the Unsqueeze that brings them back in the opset's form.
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo {
namespace {

using rules::added_axes;
using rules::lift_rank;
using rules::recorded_rank;

// x a declared scalar, a [2, 3] and b [2, 1] inputs; the Relus' outputs of the shapes the
// chains would have given, u of no recorded shape.
std::unique_ptr<IRGraph> graph(int64_t opset = 13) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "relu"), testing::make_node("Relu", {"a"}, {"p"}, "p"),
                 testing::make_node("Relu", {"a"}, {"q"}, "q"), testing::make_node("Relu", {"b"}, {"r"}, "r"),
                 testing::make_node("Relu", {"x"}, {"u"}, "u")};
  parts.inputs = {{"x", {}}, {"a", {2, 3}}, {"b", {2, 1}}};
  parts.outputs = {{"y", {1, 1, 1}}, {"p", {1, 2, 3}}, {"q", {4, 2, 3}}, {"r", {2, 3}}};
  onnx::ValueInfoProto unknown;
  unknown.set_name("u");
  unknown.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  parts.value_infos = {unknown};
  parts.opset = opset;
  return std::make_unique<IRGraph>(testing::make_model(parts));
}

TEST(RulesActive, RecordedRankTellsADeclaredScalarFromAnUnknownShape) {
  auto ir = graph();
  EXPECT_EQ(recorded_rank(*ir, "x"), std::optional<size_t>(0));
  EXPECT_EQ(recorded_rank(*ir, "a"), std::optional<size_t>(2));
  EXPECT_EQ(recorded_rank(*ir, "u"), std::nullopt);
  EXPECT_EQ(recorded_rank(*ir, "nowhere"), std::nullopt);
}

TEST(RulesActive, AddedAxesCountsOnlyLeadingOnes) {
  auto ir = graph();
  EXPECT_EQ(added_axes(*ir, "x", "y"), std::optional<size_t>(3));
  EXPECT_EQ(added_axes(*ir, "a", "p"), std::optional<size_t>(1));
  EXPECT_EQ(added_axes(*ir, "a", "a"), std::optional<size_t>(0));
  EXPECT_EQ(added_axes(*ir, "a", "q"), std::nullopt);  // a leading 4: only an Expand makes it
  EXPECT_EQ(added_axes(*ir, "b", "r"), std::nullopt);  // wider, not higher
  EXPECT_EQ(added_axes(*ir, "x", "u"), std::nullopt);
  EXPECT_EQ(added_axes(*ir, "p", "a"), std::nullopt);  // a rank lost, not added
}

RuleResult one_relu() {
  RuleResult res;
  res.nodes_add.push_back(std::make_unique<onnx::NodeProto>(testing::make_node("Relu", {"x"}, {"y"}, "fused")));
  return res;
}

TEST(RulesActive, LiftRankUnsqueezesTheFusedOutputInTheOpsetsForm) {
  for (int64_t opset : {11, 13}) {
    auto ir = graph(opset);
    QuantTab tab;
    const RuleResult res = lift_rank(*ir, one_relu(), "y", 2, tab);
    ASSERT_EQ(res.nodes_add.size(), 2u);
    const onnx::NodeProto& fused = *res.nodes_add[0];
    const onnx::NodeProto& unsqueeze = *res.nodes_add[1];
    EXPECT_NE(fused.output(0), "y");
    EXPECT_EQ(unsqueeze.op_type(), "Unsqueeze");
    EXPECT_EQ(unsqueeze.input(0), fused.output(0));
    EXPECT_EQ(unsqueeze.output(0), "y");
    if (opset >= 13) {
      ASSERT_EQ(unsqueeze.input_size(), 2);
      EXPECT_EQ(rules::const_ints(*ir->get_const(unsqueeze.input(1))), (std::vector<int64_t>{0, 1}));
    } else {
      ASSERT_EQ(unsqueeze.input_size(), 1);
      ASSERT_EQ(unsqueeze.attribute_size(), 1);
      EXPECT_EQ(unsqueeze.attribute(0).name(), "axes");
      EXPECT_EQ(std::vector<int64_t>(unsqueeze.attribute(0).ints().begin(), unsqueeze.attribute(0).ints().end()),
                (std::vector<int64_t>{0, 1}));
    }
  }
  auto ir = graph();
  QuantTab tab;
  EXPECT_EQ(lift_rank(*ir, one_relu(), "y", 0, tab).nodes_add.size(), 1u);
}

}  // namespace
}  // namespace vexo
