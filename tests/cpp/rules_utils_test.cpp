// The node builder as C++ rule code calls it: nodes keep their addresses while more are
// built, constants are in the graph at once, and the helpers' pure shape work.
#include <gtest/gtest.h>

#include "api/model_net/ir_graph.h"
#include "graph_fixture.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo {
namespace {

using rules::Absent;
using rules::OpOutputs;

std::unique_ptr<IRGraph> relu_graph() {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "r")};
  parts.inputs = {{"x", {2, 3}}};
  parts.outputs = {{"y", {2, 3}}};
  return std::make_unique<IRGraph>(testing::make_model(parts));
}

// known_ishape is get_shape's answer as sizes, or none when that answer is missing, empty or
// symbolic: an operand with sizes, one with a symbolic dimension, one of rank 0, a constant,
// a scalar constant and an unknown name. known_rank, which reads the same without a copy,
// gives its rank in every case.
TEST(RulesUtilsQuery, KnownIshapeIsGetShapeAsSizes) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Add", {"x", "w"}, {"y"}, "a"), testing::make_node("Mul", {"y", "s"}, {"z"}, "m"),
                 testing::make_node("Relu", {"z"}, {"v"}, "r")};
  parts.inputs = {{"x", {2, 3}}};
  parts.outputs = {{"v", {}}};
  onnx::TensorProto w, sc;
  w.set_name("w");
  w.set_data_type(onnx::TensorProto::FLOAT);
  w.add_dims(3);
  for (int i = 0; i < 3; ++i) w.add_float_data(1.0f);
  sc.set_name("s");
  sc.set_data_type(onnx::TensorProto::FLOAT);
  sc.add_float_data(2.0f);
  parts.initializers = {w, sc};
  auto sym = testing::make_value_info("z", 1, {2, 3});
  sym.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("n");
  parts.value_infos = {testing::make_value_info("y", 1, {2, 3}), sym};
  IRGraph ir(testing::make_model(parts));
  const std::vector<std::pair<std::string, std::optional<IntShape>>> cases = {
      {"x", IntShape{2, 3}}, {"y", IntShape{2, 3}}, {"z", std::nullopt}, {"v", std::nullopt},
      {"w", IntShape{3}},    {"s", std::nullopt},   {"nobody", std::nullopt}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rules::known_ishape(ir, name), want);
    EXPECT_EQ(rules::known_rank(ir, name), want ? std::optional<size_t>(want->size()) : std::nullopt);
    const std::optional<Shape> s = ir.get_shape(name);
    EXPECT_EQ(want.has_value(), s && !s->empty() && is_int_shape(*s));
  }
}

TEST(RulesUtilsGraph, BuildsNodesWithStableAddressesAndConstantsInTheGraph) {
  auto ir = relu_graph();
  rules::Graph g(*ir);
  auto first = g.op("Reshape", {std::string("x"), std::vector<int64_t>{3, 2}});
  const onnx::NodeProto* kept = g.nodes.back().get();
  for (int i = 0; i < 20; ++i) g.op("Relu", {first.name});
  EXPECT_EQ(g.nodes.front().get(), kept);
  EXPECT_EQ(g.nodes.size(), 21u);

  const std::string cname = kept->input(1);
  ASSERT_TRUE(ir->consts.count(cname));
  auto c = ir->get_const(cname);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dtype(), DType::INT64);
  EXPECT_EQ(c->shape(), (Tensor::Shape{2}));

  auto split = g.op("Split", {std::string("x")}, OpOutputs::n(2), std::nullopt, std::string("s"),
                    {{"axis", AttrValue(int64_t{0})}, {"split", AttrValue(std::vector<int64_t>{})},
                     {"pads", AttrValue()}});
  ASSERT_TRUE(split.list);
  EXPECT_EQ(split.names.size(), 2u);
  const onnx::NodeProto& s = *g.nodes.back();
  EXPECT_EQ(s.name(), "s");
  ASSERT_EQ(s.attribute_size(), 2);
  EXPECT_EQ(s.attribute(1).type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(s.attribute(1).ints_size(), 0);

  auto hole = g.op("Concat", {Absent{}, std::string("x")}, OpOutputs::of(std::string("y")));
  EXPECT_EQ(g.nodes.back()->input(0), hole.name);
  EXPECT_FALSE(ir->operands.count(hole.name));
}

TEST(RulesUtilsShapes, MapFuseAndBypass) {
  using V = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(rules::calc_map_fuse({1, 6, 8, 4}, {2, 3, 8, 4}), (V{{}, {0, 1}, {2}, {3}}));
  EXPECT_EQ(rules::calc_map_fuse({2, 3}, {3, 2}), V{});
  auto ir = relu_graph();
  EXPECT_TRUE(rules::reshape_is_bypass(*ir, {1, 256, 20, 20}, {256, 20, 20}));
  EXPECT_FALSE(rules::reshape_is_bypass(*ir, {1, 256, 20, 20}, {1, 64, 80, 20}));
  // a product past int64 is no bypass, not an overflow
  EXPECT_FALSE(rules::reshape_is_bypass(*ir, {1LL << 40, 1LL << 40}, {1LL << 40, 1LL << 40, 1}));
}

TEST(RulesUtilsSlice, DropsWholeAxesInEveryList) {
  std::vector<int64_t> starts{0, 1}, ends{2, 3}, axes{0, 1}, steps{1, 1};
  rules::remove_slice_invalid_param(&starts, &ends, axes, &steps, {2, 4}, {2, 2});
  EXPECT_EQ(axes, (std::vector<int64_t>{1}));
  EXPECT_EQ(starts, (std::vector<int64_t>{1}));
  EXPECT_EQ(ends, (std::vector<int64_t>{3}));
  EXPECT_EQ(steps, (std::vector<int64_t>{1}));
}

}  // namespace
}  // namespace vexo

TEST(RulesUtilsFold, BroadcastsLikeNumPyAndRefusesUnequalAxes) {
  using vexo::rules::FoldValues;
  const FoldValues a{{1, 2, 3}, {1, 3, 1, 1}, vexo::DType::FLOAT};
  const FoldValues b{{10}, {1}, vexo::DType::FLOAT};
  auto plus = +[](double x, double y) { return x + y; };
  const auto sum = vexo::rules::fold_broadcast(a, b, plus);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->shape, (vexo::Tensor::Shape{1, 3, 1, 1}));
  EXPECT_EQ(sum->v, (std::vector<double>{11, 12, 13}));
  // [2, 1] with [3]: an outer sum of shape [2, 3], rounded to float32
  const auto outer = vexo::rules::fold_broadcast({{0.1, 0.2}, {2, 1}, vexo::DType::FLOAT},
                                                 {{1, 2, 3}, {3}, vexo::DType::DOUBLE}, plus);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->shape, (vexo::Tensor::Shape{2, 3}));
  EXPECT_EQ(outer->dtype, vexo::DType::DOUBLE);
  EXPECT_DOUBLE_EQ(outer->v[4], 0.2 + 2);
  EXPECT_FALSE(vexo::rules::fold_broadcast(a, {{1, 2}, {2, 1, 1}, vexo::DType::FLOAT}, plus));
}
