// The rule no table registers, called as C++ code would: a Squeeze after a Reshape goes into
// the Reshape's shape constant, which a second reader keeps unchanged.
#include <gtest/gtest.h>

#include "api/rules/reduce/reduce_rules.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

// Builds x {1, 15} -> Reshape -> r {1, 3, 1, 5} -> Squeeze -> y {3, 5}. The Squeeze names no axes,
// so by ONNX's rule it drops both 1s. Without y_shape, y is declared with no extents.
std::unique_ptr<IRGraph> reshape_squeeze(bool shared, bool y_shape = true) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Reshape", {"x", "s"}, {"r"}, "rs"), testing::make_node("Squeeze", {"r"}, {"y"}, "sq")};
  parts.inputs = {{"x", {1, 15}}};
  parts.outputs = {{"y", {}}};
  if (y_shape) parts.outputs = {{"y", {3, 5}}};
  parts.value_infos = {testing::make_value_info("r", 1, {1, 3, 1, 5})};
  // The second reader of s goes last, so the Reshape and Squeeze under test stay at nodes 0 and 1.
  if (shared) {
    parts.nodes.push_back(testing::make_node("Reshape", {"x", "s"}, {"z"}, "rs2"));
    parts.outputs.push_back({"z", {1, 3, 1, 5}});
  }
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->set_const("s", Tensor(Tensor::Shape{4}, std::vector<int64_t>{1, 3, 1, 5}));
  ir->rebuild();
  return ir;
}

std::vector<int64_t> values(const IRGraph& ir, const std::string& name) {
  const Tensor t = *ir.get_const(name);
  return std::vector<int64_t>(t.data<int64_t>(), t.data<int64_t>() + t.numel());
}

TEST(ReduceRules, SqueezeFoldsIntoTheReshapeShape) {
  for (bool shared : {false, true}) {
    auto ir = reshape_squeeze(shared);
    QuantTab tab;
    std::vector<onnx::NodeProto*> chain = {&ir->node->at(0), &ir->node->at(1)};
    // The Reshape is edited in place: it takes over the output name y and a shape of {3, 5}. That
    // is why nothing is added and the Squeeze is all the caller has to remove.
    RuleResult res = rules_reduce::_p_fuse_squeeze_into_reshape(*ir, chain, tab);
    ASSERT_EQ(res.nodes_rm, (std::vector<onnx::NodeProto*>{chain[1]}));
    EXPECT_TRUE(res.nodes_add.empty());
    const onnx::NodeProto& rs = *chain[0];
    EXPECT_EQ(rs.output(0), "y");
    EXPECT_EQ(values(*ir, rs.input(1)), (std::vector<int64_t>{3, 5}));
    // The other Reshape reads the constant it read before.
    EXPECT_EQ(rs.input(1) == "s", !shared);
    if (shared) {
      EXPECT_EQ(values(*ir, "s"), (std::vector<int64_t>{1, 3, 1, 5}));
    }
  }
}

TEST(ReduceRules, SqueezeOfUnknownShapeStays) {
  auto ir = reshape_squeeze(false, false);
  QuantTab tab;
  RuleResult res = rules_reduce::_p_fuse_squeeze_into_reshape(*ir, {&ir->node->at(0), &ir->node->at(1)}, tab);
  EXPECT_TRUE(res.empty());
  // Since the rule edits the Reshape in place, it has to decline before its first change: an empty
  // result tells the caller nothing about an edit to undo.
  EXPECT_EQ(ir->node->at(0).output(0), "r");
}

}  // namespace
}  // namespace vexo
