// The Reshape/Transpose tests on shape pairs with known answers, and the conversions no table
// holds, called as C++ code would: Transpose to Reshape, Resize and Tile to Concat.
#include <gtest/gtest.h>

#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/reduce/reshape_transpose.h"
#include "api/vexo_utils/align.h"
#include "graph_fixture.h"

namespace vexo {
namespace {


using Ints = std::vector<int64_t>;

// Extents other than 1 decide the answer, and they must come in the same order on both sides. {1,
// 3, 1, 5} and {3, 1, 5, 1} both leave 3, 5, so that Reshape can stand as a Transpose. {2, 3} to
// {3, 2} changes the order and {1, 6} to {1, 2, 3} splits an extent, so both are false.
TEST(ReshapeTransposeTests, KnownAnswers) {
  struct R { IntShape i, o; bool want; };
  for (const R& c : std::vector<R>{{{1, 3, 1, 5}, {3, 1, 5, 1}, true},
                                   {{1, 4, 4}, {4, 1, 4}, true},
                                   {{2, 3}, {3, 2}, false},
                                   {{1, 6}, {1, 2, 3}, false},
                                   {{1, 1}, {1, 1}, true}})
    EXPECT_EQ(rules_reduce::reshape_to_transpose(c.i, c.o), c.want) << ::testing::PrintToString(c.o);

  // What counts here is which axes move, not which sizes result. Perm {2, 0, 1} turns {4, 1, 4}
  // into {4, 4, 1}, whose extents without the 1 still read 4, 4, yet the two axes of 4 have
  // changed places and the data with them.
  struct T { Ints perm; IntShape i; bool want; };
  for (const T& c : std::vector<T>{{{0, 2, 1, 3}, {1, 3, 1, 5}, true},
                                   {{1, 0}, {2, 3}, false},
                                   {{0, 3, 1, 2}, {1, 8, 1, 1}, true},
                                   {{1, 0}, {1, 1}, true},
                                   {{2, 0, 1}, {4, 1, 4}, false}})
    EXPECT_EQ(rules_reduce::transpose_to_reshape(c.perm, c.i), c.want) << ::testing::PrintToString(c.perm);

  struct P { std::vector<int64_t> l, want; };
  for (const P& c : std::vector<P>{{{1, 3, 1, 5}, {3, 5}}, {{2, 3}, {2, 3}}, {{1, 1, 1, 1}, {}}})
    EXPECT_EQ(rules_reduce::_list_pop_1(c.l), c.want);
}

// A want that is not empty is a permutation for the Reshape's output o. For o = {8, 1, 1, 64}, {1,
// 0, 2, 3} yields {1, 8, 1, 64}, with the input's batch 1 and channel 8 back on axes 0 and 1.
TEST(ReshapeTransposeTests, BypassPermutation) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.inputs = {{"x", {1}}};
  parts.outputs = {{"x", {1}}};
  IRGraph ir(testing::make_model(parts));
  const int64_t align = align_sub_c(ir);
  struct B { IntShape i, o; Ints want; };
  for (const B& c : std::vector<B>{
           {{1, 8, 8, 8}, {8, 1, 1, 64}, {1, 0, 2, 3}},   // channel axis found at position 0: swapped
           {{1, 4, 8, 8}, {4, 4, 4, 4}, {}},              // three axes fit within H*W
           {{2, 3, 4}, {6, 4, 1}, {}},                    // not 4-D
           {{1, 16, 4, 4}, {1, 16, 16, 1}, {0, 1, 3, 2}},  // the 1-dim tops up in front of 16
           {{1, 32, 8, 8}, {4, 8, 8, 8}, {}},             // 8 is neither 32 nor aligned (unit 16)
       }) {
    // The last row, the one with 32 input channels, expects no answer because 8 is not a multiple
    // of 16. With a unit of 8 it would be aligned, so the row is skipped unless align_sub_c gives
    // 16.
    if (c.want.empty() && c.i[1] == 32 && align != 16) continue;
    EXPECT_EQ(rules_reduce::bypass_reshape_perm2(ir, c.i, c.o), c.want) << ::testing::PrintToString(c.o);
  }
}

// The node passed in has to use the names x and y, and c for the optional constant. Tests hand the
// rules pointers into this graph, so the returned owner must stay alive while a RuleResult is
// read.
std::unique_ptr<IRGraph> one_node(onnx::NodeProto node, Ints in, Ints out, std::optional<Tensor> c1 = std::nullopt) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {std::move(node)};
  parts.inputs = {{"x", in}};
  parts.outputs = {{"y", out}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  // Rebuild, which follows, drops constants that no node reads, so a node that needs c has to list
  // it as an input.
  if (c1) ir->set_const("c", *c1);
  ir->rebuild();
  return ir;
}

Tensor ints(Ints v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

// A single integer comes back as a one-element list, so axis compares like perm does. An axis of 0
// reads {0} while a missing attribute reads {}, which keeps the two apart.
Ints attr_list(const onnx::NodeProto& n, const std::string& name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return a.ints_size() ? Ints(a.ints().begin(), a.ints().end()) : Ints{a.i()};
  return {};
}

TEST(ReduceConversions, TransposeToReshape) {
  // The last row repeats the first row's shapes and perm, so its name alone makes the rule
  // decline. It ends in _2rs, the suffix the rule gives to the Reshapes it makes.
  struct C { Ints in, perm, out; std::string name; bool converted; };
  for (const C& c : std::vector<C>{{{1, 3, 1, 5}, {0, 2, 1, 3}, {1, 1, 3, 5}, "t1", true},
                                   {{1, 8, 1, 1}, {0, 3, 1, 2}, {1, 1, 8, 1}, "t1", true},
                                   {{2, 3}, {1, 0}, {3, 2}, "t1", false},
                                   {{1, 1, 5}, {}, {5, 1, 1}, "t1", true},  // default perm reverses
                                   {{1, 3, 1, 5}, {0, 2, 1, 3}, {1, 1, 3, 5}, "conv1_2rs", false}}) {
    onnx::NodeProto tp = testing::make_node("Transpose", {"x"}, {"y"}, c.name);
    if (!c.perm.empty()) {
      auto* a = tp.add_attribute();
      a->set_name("perm");
      a->set_type(onnx::AttributeProto::INTS);
      for (int64_t p : c.perm) a->add_ints(p);
    }
    auto ir = one_node(tp, c.in, c.out);
    QuantTab tab;
    RuleResult res = rules_reduce::_p_convert_transpose_to_reshape(*ir, {&ir->node->at(0)}, tab);
    ASSERT_EQ(!res.empty(), c.converted) << c.name << ::testing::PrintToString(c.in);
    if (!c.converted) continue;
    ASSERT_EQ(res.nodes_add.size(), 1u);
    const onnx::NodeProto& rs = *res.nodes_add[0];
    EXPECT_EQ(rs.op_type(), "Reshape");
    EXPECT_EQ(rs.name(), c.name + "_2rs");
    EXPECT_EQ(rs.input(0), "x");
    EXPECT_EQ(rs.output(0), "y");
    // The result is not applied to the graph, yet the shape constant is already found there: the
    // rule stores it while it runs.
    const Tensor t = *ir->get_const(rs.input(1));
    EXPECT_EQ(Ints(t.data<int64_t>(), t.data<int64_t>() + t.numel()), c.out);
  }
}

TEST(ReduceConversions, ResizeToConcat) {
  // Both input extents must be 1, since joining copies of a larger map repeats it as a block,
  // where a Resize stretches it. As many as 32 copies are taken on an axis and 33 are declined. An
  // output equal to the input still converts, to two Concats of one input each.
  struct C { Ints in, out; bool converted; };
  for (const C& c : std::vector<C>{{{1, 16, 1, 1}, {1, 16, 8, 4}, true},
                                   {{1, 16, 1, 1}, {1, 16, 1, 1}, true},
                                   {{1, 16, 1, 1}, {1, 16, 32, 32}, true},
                                   {{1, 16, 1, 1}, {1, 16, 33, 4}, false},
                                   {{1, 16, 1, 1}, {1, 16, 4, 33}, false},
                                   {{1, 16, 2, 2}, {1, 16, 8, 4}, false},
                                   {{16, 1, 1}, {16, 8, 4}, false},
                                   // copies along height and width cannot add batches or channels
                                   {{1, 16, 1, 1}, {2, 16, 8, 4}, false},
                                   {{1, 16, 1, 1}, {1, 32, 8, 4}, false}}) {
    // The scales stay {1, 1, 8, 4} in all rows, even for output {1, 16, 32, 32}, so the copy
    // counts checked below follow the declared output shape.
    auto ir = one_node(testing::make_node("Resize", {"x", "", "c"}, {"y"}, "rz"), c.in, c.out,
                       Tensor(Tensor::Shape{4}, std::vector<float>{1, 1, 8, 4}));
    QuantTab tab;
    RuleResult res = rules_reduce::_p_convert_resize_to_concat(*ir, {&ir->node->at(0)}, tab);
    ASSERT_EQ(!res.empty(), c.converted) << ::testing::PrintToString(c.out);
    if (!c.converted) continue;
    // The nodes come in running order. For output {1, 16, 8, 4} the first joins 4 copies of x on
    // axis 3 into x_4, of shape {1, 16, 1, 4}, and the second joins 8 copies of x_4 on axis 2. It
    // writes y itself, so readers of y need no relinking.
    ASSERT_EQ(res.nodes_add.size(), 2u);
    const onnx::NodeProto& cx = *res.nodes_add[0];
    const onnx::NodeProto& cy = *res.nodes_add[1];
    EXPECT_EQ(cx.name(), "rz_1");
    EXPECT_EQ(cy.name(), "rz_2");
    EXPECT_EQ(cx.input_size(), c.out[3]);
    EXPECT_EQ(cy.input_size(), c.out[2]);
    EXPECT_EQ(cx.output(0), "x_" + std::to_string(c.out[3]));
    EXPECT_EQ(cy.input(0), cx.output(0));
    EXPECT_EQ(cy.output(0), "y");
    EXPECT_EQ(attr_list(cx, "axis"), Ints{3});
    EXPECT_EQ(attr_list(cy, "axis"), Ints{2});
  }
}

TEST(ReduceConversions, TileToConcat) {
  // One Concat grows one axis, so exactly one repeat may differ from 1. {1, 2, 2, 1} would need
  // two Concats, {1, 1, 1, 1} leaves nothing to join, and a repeat of 0 would ask for a Concat
  // without inputs.
  struct C { Ints repeats, out; int64_t axis; };  // axis -1: not converted
  for (const C& c : std::vector<C>{{{1, 1, 3, 1}, {1, 8, 15, 5}, 2},
                                   {{2, 1, 1, 1}, {2, 8, 5, 5}, 0},
                                   {{1, 1, 1, 1}, {1, 8, 5, 5}, -1},
                                   {{1, 2, 2, 1}, {1, 16, 10, 5}, -1},
                                   {{1, 0, 1, 1}, {1, 0, 5, 5}, -1}}) {
    auto ir = one_node(testing::make_node("Tile", {"x", "c"}, {"y"}, "tl"), {1, 8, 5, 5}, c.out, ints(c.repeats));
    QuantTab tab;
    RuleResult res = rules_reduce::_p_convert_tile_to_concat(*ir, {&ir->node->at(0)}, tab);
    ASSERT_EQ(res.empty(), c.axis < 0) << ::testing::PrintToString(c.repeats);
    if (c.axis < 0) continue;
    ASSERT_EQ(res.nodes_add.size(), 1u);
    const onnx::NodeProto& cat = *res.nodes_add[0];
    EXPECT_EQ(cat.op_type(), "Concat");
    EXPECT_EQ(cat.input_size(), c.repeats[static_cast<size_t>(c.axis)]);
    EXPECT_EQ(cat.output(0), "y");
    EXPECT_EQ(attr_list(cat, "axis"), Ints{c.axis});
    EXPECT_EQ(res.nodes_rm, (std::vector<onnx::NodeProto*>{&ir->node->at(0)}));
  }
  // Repeats computed by another node.
  testing::install_identity_services();
  // The shapes alone would suggest 15 / 5 = 3 copies on axis 2, but r is a graph input with no
  // constant value, and the rule has to decline.
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Tile", {"x", "r"}, {"y"}, "tl")};
  parts.inputs = {{"x", {1, 8, 5, 5}}, {"r", {4}}};
  parts.outputs = {{"y", {1, 8, 15, 5}}};
  IRGraph ir(testing::make_model(parts));
  QuantTab tab;
  EXPECT_TRUE(rules_reduce::_p_convert_tile_to_concat(ir, {&ir.node->at(0)}, tab).empty());
}

onnx::NodeProto transpose_node(const std::string& in, const std::string& out, const Ints& perm) {
  onnx::NodeProto tp = testing::make_node("Transpose", {in}, {out}, "tp");
  auto* a = tp.add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : perm) a->add_ints(p);
  return tp;
}

// x -> Reshape(s) -> m -> Transpose(perm) -> y, or x -> Transpose -> m -> Reshape(s) -> y.
std::unique_ptr<IRGraph> pair_graph(bool rs_first, Ints x, Ints m, Ints perm, Ints y, bool shared_shape = false) {
  testing::install_identity_services();
  testing::ModelParts parts;
  if (rs_first)
    parts.nodes = {testing::make_node("Reshape", {"x", "s"}, {"m"}, "rs"), transpose_node("m", "y", perm)};
  else
    parts.nodes = {transpose_node("x", "m", perm), testing::make_node("Reshape", {"m", "s"}, {"y"}, "rs")};
  parts.inputs = {{"x", x}};
  parts.outputs = {{"y", y}};
  // The second reader of s is appended last, so the pair under test stays at nodes 0 and 1, where
  // the callers look for it.
  if (shared_shape) {
    parts.nodes.push_back(testing::make_node("Reshape", {"x", "s"}, {"z"}, "rs2"));
    parts.outputs.push_back({"z", m});
  }
  parts.value_infos = {testing::make_value_info("m", 1, m)};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->set_const("s", ints(rs_first ? m : y));
  ir->rebuild();
  return ir;
}

Ints shape_of(const IRGraph& ir, const std::string& name) { return *ir.get_ishape(name); }

TEST(ReduceConversions, ReshapeTransposeToUnitBatch) {
  // The 1 in the middle shape {2, 1, 3, 4} moves to the front, which leaves the elements in the
  // same order. The perm is rewritten to match: {2, 3, 1, 0} on {1, 2, 3, 4} gives {3, 4, 2, 1},
  // the same y as before.
  for (bool shared : {false, true}) {
    auto ir = pair_graph(true, {2, 3, 4, 1}, {2, 1, 3, 4}, {2, 3, 0, 1}, {3, 4, 2, 1}, shared);
    QuantTab tab;
    RuleResult res = rules_reduce::_p_fuse_reshape_transpose_avoid_batch(*ir, {&ir->node->at(0), &ir->node->at(1)}, tab);
    ASSERT_EQ(res.nodes_add.size(), 2u);
    EXPECT_EQ(attr_list(*res.nodes_add[1], "perm"), (Ints{2, 3, 1, 0}));
    EXPECT_EQ(shape_of(*ir, "m"), (Ints{1, 2, 3, 4}));
    const Tensor t = *ir->get_const(res.nodes_add[0]->input(1));
    EXPECT_EQ(Ints(t.data<int64_t>(), t.data<int64_t>() + t.numel()), (Ints{1, 2, 3, 4}));
    // Another Reshape reading the same shape constant keeps its values.
    EXPECT_EQ(res.nodes_add[0]->input(1) == "s", !shared);
  }
  // Each row breaks a condition the case above meets. The last two keep its shapes and change just
  // the perm: 5 names no axis of a rank 4 tensor, and a repeated 0 leaves axis 1 out.
  struct D { Ints x, m, perm, y; };
  for (const D& c : std::vector<D>{{{1, 6, 4, 5}, {1, 6, 4, 5}, {0, 1, 2, 3}, {1, 6, 4, 5}},   // batch already 1
                                   {{120}, {2, 3, 4, 5}, {0, 1, 2, 3}, {2, 3, 4, 5}},           // no 1-dim
                                   {{2, 16, 3, 1}, {2, 16, 1, 3}, {0, 1, 2, 3}, {2, 16, 1, 3}},    // channel 16 for 2
                                   // empty: a 0 in the target [1, 0, 3, 4] would copy the input's 3
                                   {{0, 3, 4, 1}, {0, 1, 3, 4}, {1, 0, 2, 3}, {1, 0, 3, 4}},
                                   {{2, 3, 4, 1}, {2, 1, 3, 4}, {2, 3, 0, 5}, {3, 4, 2, 1}},       // perm out of range
                                   {{2, 3, 4, 1}, {2, 1, 3, 4}, {2, 3, 0, 0}, {3, 4, 2, 2}}}) {    // perm repeats 0
    auto ir = pair_graph(true, c.x, c.m, c.perm, c.y);
    QuantTab tab;
    EXPECT_TRUE(rules_reduce::_p_fuse_reshape_transpose_avoid_batch(*ir, {&ir->node->at(0), &ir->node->at(1)}, tab)
                    .empty())
        << ::testing::PrintToString(c.m);
  }
}

TEST(ReduceConversions, TransposeReshapeToUnitBatch) {
  // Row two: {2, 3, 1, 5} by {3, 0, 2, 1} is {5, 2, 1, 3}. Bringing its 1 forward takes {2, 3, 0,
  // 1}, which gives {1, 5, 2, 3}. The channel extent counts too: going from 16 to 4 is declined,
  // from 16 to 8 accepted.
  struct C { Ints x, perm, m; Ints want_perm; };  // empty want_perm: declined
  for (const C& c : std::vector<C>{{{1, 6, 4, 5}, {1, 0, 2, 3}, {6, 1, 4, 5}, {0, 1, 2, 3}},
                                   {{2, 3, 1, 5}, {3, 0, 2, 1}, {5, 2, 1, 3}, {2, 3, 0, 1}},
                                   {{4, 1, 16, 5}, {0, 2, 1, 3}, {4, 16, 1, 5}, {}},
                                   {{16, 1, 8, 5}, {2, 0, 1, 3}, {8, 16, 1, 5}, {1, 2, 0, 3}},
                                   {{1, 1, 6, 5}, {2, 0, 1, 3}, {6, 1, 1, 5}, {}},
                                   {{2, 3, 1, 5}, {3, 0, 2, 7}, {5, 2, 1, 3}, {}}}) {  // perm out of range
    auto ir = pair_graph(false, c.x, c.m, c.perm, {1, c.m[0] * c.m[1] * c.m[2] * c.m[3]});
    QuantTab tab;
    RuleResult res = rules_reduce::_p_fuse_transpose_reshape_avoid_batch(*ir, {&ir->node->at(0), &ir->node->at(1)}, tab);
    ASSERT_EQ(res.empty(), c.want_perm.empty()) << ::testing::PrintToString(c.x);
    if (res.empty()) continue;
    EXPECT_EQ(attr_list(*res.nodes_add[0], "perm"), c.want_perm);
    const Ints m = shape_of(*ir, "m");
    EXPECT_EQ(m[0], 1);
  }
}

TEST(ReduceConversions, TransposeReshapeToUnitBatchKeepsWhatTheReshapeCopies) {
  // A 0 in the Reshape's target copies the extent its input has there, and a target computed
  // at run time may hold one: moving the batch to axis 1 would change the Reshape's output.
  struct C { Ints target, y; bool target_input; };
  // With the batch moved the middle would be {1, 6, 4, 5}, and {0, -1} would copy the 1 and give
  // {1, 120} in place of {6, 20}. The third target has no 0, but as a graph input its values are
  // unknown to the rule.
  for (const C& c : std::vector<C>{{{0, -1}, {6, 20}, false}, {{0, 1, 20}, {6, 1, 20}, false}, {{6, 20}, {6, 20}, true}}) {
    auto ir = pair_graph(false, {1, 6, 4, 5}, {6, 1, 4, 5}, {1, 0, 2, 3}, c.y);
    if (c.target_input) {
      ir->node->at(1).set_input(1, "t");
      *ir->model.mutable_graph()->add_input() = testing::make_value_info("t", 7, {2});
      ir->rebuild();
    } else {
      ir->set_const("s", Tensor(Tensor::Shape{static_cast<int64_t>(c.target.size())}, c.target));
    }
    QuantTab tab;
    EXPECT_TRUE(rules_reduce::_p_fuse_transpose_reshape_avoid_batch(*ir, {&ir->node->at(0), &ir->node->at(1)}, tab)
                    .empty())
        << ::testing::PrintToString(c.target);
    // The rule changes this recorded shape in place when it goes ahead, so a declined rewrite must
    // leave it alone.
    EXPECT_EQ(shape_of(*ir, "m"), (Ints{6, 1, 4, 5}));
  }
}

}  // namespace
}  // namespace vexo
