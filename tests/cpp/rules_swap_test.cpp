// The Reshape-swap sub-rules, the relinking of an exchanged pair, and a Reshape moved across a
// BatchNormalization until it meets the Reshape that undoes it.
#include <gtest/gtest.h>

#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/swap/swap_rules.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using rules_swap::Dims;

// ONNX attributes carry their kind in a type field beside the value, so this helper and the two
// below set both.
onnx::AttributeProto int_attr(const std::string& name, int64_t v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
  return a;
}

onnx::AttributeProto str_attr(const std::string& name, const std::string& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(v);
  return a;
}

onnx::AttributeProto ints_attr(const std::string& name, std::vector<int64_t> v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
  return a;
}

// The Conv reads w, which keeps the constant through rebuild. Its values are all zero, as the swap
// tests look at shapes and names. The product starts at 1, so an empty shape would give the one
// element a scalar needs.
std::unique_ptr<IRGraph> graph_with_weight(Dims w_shape) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Conv", {"x", "w"}, {"y"}, "conv")};
  parts.inputs = {{"x", {1, 64, 32, 32}}};
  parts.outputs = {{"y", {}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  int64_t n = 1;
  for (int64_t d : w_shape) n *= d;
  ir->set_const("w", Tensor(Tensor::Shape(w_shape.begin(), w_shape.end()), std::vector<float>(static_cast<size_t>(n))));
  ir->rebuild();
  return ir;
}

TEST(SwapSubRules, ExDataConvertStaysInTheIntegerDomain) {
  auto ir = graph_with_weight({1, 1, 1, 1});
  // rs_idx is the Reshape's place in the pair, 0 before the operator and 1 after it. For int8 to
  // float16 a Reshape at 0 already works on int8 and stays, while one at 1 moves ahead of the
  // conversion. Between int8 and int16 either place may swap. The last row has allowed types but a
  // 3-D input, and is declined.
  struct Case {
    const char *i_dtype, *o_dtype;
    int rs_idx;
    Dims i_shape;
    bool swap;
  };
  const Dims d4 = {1, 8, 4, 4};
  const Case cases[] = {
      {"int8", "float16", 0, d4, false}, {"int8", "float16", 1, d4, true}, {"float16", "int8", 0, d4, true},
      {"float16", "int8", 1, d4, false}, {"int8", "int16", 0, d4, true},  {"int8", "int16", 1, d4, true},
      {"float16", "int8", 0, {1, 8, 16}, false},
  };
  for (const Case& c : cases) {
    onnx::NodeProto op = testing::make_node("exDataConvert", {"a"}, {"b"}, "dc");
    *op.add_attribute() = str_attr("i_dtype", c.i_dtype);
    *op.add_attribute() = str_attr("o_dtype", c.o_dtype);
    const rules_swap::SwapMove m = rules_swap::_swap_reshape_exdataconvert(*ir, op, c.rs_idx, c.i_shape, d4);
    EXPECT_EQ(m.swap, c.swap) << c.i_dtype << " -> " << c.o_dtype << " rs_idx " << c.rs_idx;
    EXPECT_EQ(m.m_shape, c.swap ? c.i_shape : Dims{});
  }
}

// The operator normalizes per channel on axis 1, so the Reshape may regroup just what follows it.
// {1, 64, 1024} keeps batch 1 and channel 64. {64, 1024} would put 1024 on the channel axis, and
// {1, 32, 2, 1024} would put 32 there.
TEST(SwapSubRules, BatchNormalizationNeedsBatchAndChannelKept) {
  auto ir = graph_with_weight({1, 1, 1, 1});
  const onnx::NodeProto op = testing::make_node("BatchNormalization", {"a", "g", "b", "m", "v"}, {"c"}, "bn");
  const Dims in = {1, 64, 32, 32};
  EXPECT_EQ(rules_swap::_swap_reshape_bn(*ir, op, in, {1, 64, 1024}).m_shape, in);
  EXPECT_FALSE(rules_swap::_swap_reshape_bn(*ir, op, in, {64, 1024}).swap);
  EXPECT_FALSE(rules_swap::_swap_reshape_bn(*ir, op, in, {1, 32, 2, 1024}).swap);
}

TEST(SwapSubRules, CastMovesTheReshapeOntoFloat32) {
  auto ir = graph_with_weight({1, 1, 1, 1});
  struct Case {
    int64_t to;
    int rs_idx;
    Dims i_shape;
    bool swap;
  };
  const Dims d4 = {1, 8, 4, 4};
  // With to = 1, ONNX's FLOAT, a Reshape before the Cast moves behind it. With 7 or 10 a Reshape
  // behind the Cast moves before it. The opposite places are declined, and so are the 3-D input
  // and the index 2, which names no place in a pair.
  const Case cases[] = {{1, 0, d4, true},  {1, 0, {8, 4, 4}, false}, {1, 1, d4, false},
                        {7, 1, d4, true},  {7, 0, d4, false},        {10, 1, d4, true},
                        {10, 0, d4, false}, {1, 2, d4, false}};
  for (const Case& c : cases) {
    onnx::NodeProto op = testing::make_node("Cast", {"a"}, {"b"}, "cast");
    *op.add_attribute() = int_attr("to", c.to);
    const rules_swap::SwapMove m = rules_swap::_swap_reshape_cast(*ir, op, c.rs_idx, c.i_shape);
    EXPECT_EQ(m.swap, c.swap) << "to " << c.to << " rs_idx " << c.rs_idx;
    EXPECT_EQ(m.m_shape, c.swap ? c.i_shape : Dims{});
  }
}

// The weight {128, 64, 1, 1} holds output channels first, then input channels. A Conv moved to the
// front reads {1, 64, 32, 32} and writes 128 channels, so the new middle is {1, 128, 32, 32} and
// not a copy of the input shape.
TEST(SwapSubRules, OneByOneConvTakesItsChannelsFromTheWeight) {
  auto ir = graph_with_weight({128, 64, 1, 1});
  // A copy, so the attribute added next does not reach the graph's own node. The later variants
  // start from that node again and carry one kernel_shape each.
  onnx::NodeProto conv = ir->node->at(0);
  *conv.add_attribute() = ints_attr("kernel_shape", {1, 1});
  Dims i_shape = {1, 64, 32, 32};
  // [Reshape, Conv]: the Conv runs first afterwards and writes the weight's output channels.
  EXPECT_EQ(rules_swap::_swap_reshape_conv(*ir, conv, 0, i_shape, {1, 64, 16, 64}).m_shape, (Dims{1, 128, 32, 32}));
  // [Conv, Reshape]: the Reshape runs first and feeds the Conv its input channels.
  EXPECT_EQ(rules_swap::_swap_reshape_conv(*ir, conv, 1, {1, 128, 32, 32}, {1, 128, 16, 64}).m_shape,
            (Dims{1, 64, 32, 32}));
  EXPECT_FALSE(rules_swap::_swap_reshape_conv(*ir, conv, 0, i_shape, {1, 32, 64, 32}).swap);
  EXPECT_FALSE(rules_swap::_swap_reshape_conv(*ir, conv, 0, {1, 64, 1024}, {1, 64, 32, 32}).swap);
  // A 3x3 kernel reads neighbouring positions, and a Reshape from 32x32 to 16x64 changes which
  // positions are neighbours, so the two cannot trade places.
  onnx::NodeProto conv3 = ir->node->at(0);
  *conv3.add_attribute() = ints_attr("kernel_shape", {3, 3});
  EXPECT_FALSE(rules_swap::_swap_reshape_conv(*ir, conv3, 0, i_shape, {1, 64, 16, 64}).swap);
  onnx::NodeProto conv1d = ir->node->at(0);
  *conv1d.add_attribute() = ints_attr("kernel_shape", {1});
  EXPECT_FALSE(rules_swap::_swap_reshape_conv(*ir, conv1d, 0, i_shape, {1, 64, 16, 64}).swap);
  // The new middle shape is a list of its own.
  rules_swap::SwapMove m = rules_swap::_swap_reshape_conv(*ir, conv, 0, i_shape, {1, 64, 16, 64});
  m.m_shape[0] = 7;
  EXPECT_EQ(i_shape[0], 1);
}

TEST(SwapLink, RewiresTheFirstMatchingSlotsAndNamesTheNewMiddle) {
  auto ir = graph_with_weight({1, 1, 1, 1});
  // [Reshape, Add] with the Reshape output in slot 1 of the Add, a constant in slot 0.
  onnx::NodeProto add = testing::make_node("Add", {"w", "mid"}, {"out"}, "add");
  onnx::NodeProto rs = testing::make_node("Reshape", {"inp", "shape"}, {"mid"}, "rs");
  // The list gives the new running order. inp -> rs -> mid -> add -> out becomes inp -> add ->
  // mid_sw -> rs -> out. The nodes are edited through their pointers, and the middle name is
  // returned because the caller has to record a shape for it.
  const std::string mid_new = rules_swap::_link_swap_nodes(*ir, {&add, &rs}, "inp", "mid", "out");
  EXPECT_EQ(mid_new, "mid_sw");
  EXPECT_EQ(std::vector<std::string>(add.input().begin(), add.input().end()), (std::vector<std::string>{"w", "inp"}));
  EXPECT_EQ(add.output(0), "mid_sw");
  EXPECT_EQ(std::vector<std::string>(rs.input().begin(), rs.input().end()),
            (std::vector<std::string>{"mid_sw", "shape"}));
  EXPECT_EQ(rs.output(0), "out");
  EXPECT_EQ((std::pair{add.name(), rs.name()}), (std::pair<std::string, std::string>{"add", "rs"}));

  // A Concat holding the middle tensor in slots 2 and 3: only the first is rewired.
  onnx::NodeProto concat = testing::make_node("Concat", {"c0", "c1", "m", "m"}, {"o"}, "cat");
  onnx::NodeProto tp = testing::make_node("Transpose", {"i"}, {"m"}, "tp");
  // Slot 3 still reads m although the Transpose now writes o, so a caller has to know that a
  // second use of the middle tensor is left as it was.
  rules_swap::_link_swap_nodes(*ir, {&concat, &tp}, "i", "m", "o");
  EXPECT_EQ(std::vector<std::string>(concat.input().begin(), concat.input().end()),
            (std::vector<std::string>{"c0", "c1", "i", "m"}));
  // A name the graph already holds is not handed out.
  onnx::NodeProto relu = testing::make_node("Relu", {"y"}, {"o2"}, "relu");
  onnx::NodeProto rs2 = testing::make_node("Reshape", {"x", "shape"}, {"y"}, "rs2");
  ir->set_const("y_sw", Tensor(Tensor::Shape{1}, std::vector<float>{0}));
  EXPECT_NE(rules_swap::_link_swap_nodes(*ir, {&relu, &rs2}, "x", "y", "o2"), "y_sw");
}

TEST(SwapLink, ReshapeMovedAcrossBatchNormalizationMeetsItsInverse) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Reshape", {"x", "s1"}, {"r"}, "rs1"),
                 testing::make_node("BatchNormalization", {"r", "g", "b", "m", "v"}, {"n"}, "bn"),
                 testing::make_node("Reshape", {"n", "s2"}, {"y"}, "rs2")};
  parts.inputs = {{"x", {1, 4, 2, 2}}};
  parts.outputs = {{"y", {1, 4, 2, 2}}};
  parts.value_infos = {testing::make_value_info("r", 1, {1, 4, 4}), testing::make_value_info("n", 1, {1, 4, 4})};
  IRGraph ir(testing::make_model(parts));
  ir.set_const("s1", Tensor(Tensor::Shape{3}, std::vector<int64_t>{1, 4, 4}));
  ir.set_const("s2", Tensor(Tensor::Shape{4}, std::vector<int64_t>{1, 4, 2, 2}));
  for (const char* p : {"g", "b", "m", "v"}) ir.set_const(p, Tensor(Tensor::Shape{4}, std::vector<float>(4, 1.0f)));
  ir.rebuild();

  onnx::NodeProto* rs1 = &ir.node->at(0);
  onnx::NodeProto* bn = &ir.node->at(1);
  // Input {1, 4, 2, 2} and Reshape output {1, 4, 4} share batch 1 and channel 4, so the swap is
  // allowed and the new middle takes the input's shape.
  const rules_swap::SwapMove move = rules_swap::_swap_reshape_bn(ir, *bn, *ir.get_ishape("x"), *ir.get_ishape("r"));
  ASSERT_TRUE(move.swap);
  // The link step rewrites inputs and outputs in place, so it works on copies. These also outlive
  // the originals, which are removed below before the copies go in; otherwise r_sw's Reshape and
  // the old BatchNormalization would both write n.
  onnx::NodeProto bn_copy = *bn, rs_copy = *rs1;
  EXPECT_EQ(move.m_shape, (Dims{1, 4, 2, 2}));
  EXPECT_EQ(rules_swap::_link_swap_nodes(ir, {&bn_copy, &rs_copy}, "x", "r", "n"), "r_sw");
  ir.remove_nodes(std::vector<onnx::NodeProto*>{rs1, bn});
  ir.insert_nodes(std::vector<onnx::NodeProto*>{&bn_copy, &rs_copy});
  // What shape inference records for the new middle tensor (the stand-in inference records none).
  *ir.model.mutable_graph()->add_value_info() = testing::make_value_info("r_sw", 1, move.m_shape);
  ir.rebuild();
  ASSERT_EQ(ir.node->at(0).op_type(), "BatchNormalization");
  EXPECT_EQ(ir.node->at(0).input(0), "x");

  // The two Reshapes now meet and cancel.
  QuantTab tab;
  // Node 1 is the moved Reshape, which takes r_sw from {1, 4, 2, 2} to {1, 4, 4}; the next one
  // takes it back. The test applies just the removals, so the rule itself must have made the
  // BatchNormalization write y.
  RuleResult res = rules_reduce::_p_bypass_two_reshape(ir, {&ir.node->at(1)}, tab);
  ASSERT_FALSE(res.empty());
  ir.remove_nodes(res.nodes_rm);
  ir.rebuild();
  ASSERT_EQ(ir.node->size(), 1);
  EXPECT_EQ(ir.node->at(0).op_type(), "BatchNormalization");
  EXPECT_EQ(ir.node->at(0).input(0), "x");
  EXPECT_EQ(ir.node->at(0).output(0), "y");
}

}  // namespace
}  // namespace vexo
