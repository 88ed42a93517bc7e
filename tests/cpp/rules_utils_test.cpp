// The node builder as C++ rule code calls it: nodes keep their addresses while more are
// built, constants are in the graph at once, and the helpers' pure shape work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "api/model_net/graph_names.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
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

// same_known_shape: equal sizes the graph records, two declared scalars; not two shapes of
// one symbolic dimension, nor an unrecorded shape, which equals neither a scalar nor another.
TEST(RulesUtilsQuery, SameKnownShapeNeedsBothShapesRecordedWithEverySize) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "r0"), testing::make_node("Relu", {"t"}, {"u"}, "r1"),
                 testing::make_node("Relu", {"t"}, {"w"}, "r2"), testing::make_node("Relu", {"t2"}, {"v"}, "r3"),
                 testing::make_node("Add", {"p", "q"}, {"pq"}, "a"), testing::make_node("Relu", {"z"}, {"zz"}, "r4")};
  parts.inputs = {{"x", {2, 3}}, {"z", {3, 2}}, {"t", {}}, {"t2", {}}};
  parts.outputs = {{"y", {2, 3}}};
  for (const char* name : {"u", "w"}) {
    onnx::ValueInfoProto unknown;
    unknown.set_name(name);
    unknown.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    parts.value_infos.push_back(unknown);
  }
  for (const char* name : {"p", "q"}) {
    auto sym = testing::make_value_info(name, 1, {2, 3});
    sym.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("n");
    parts.inputs.emplace_back(name, std::vector<int64_t>{2, 3});
    parts.value_infos.push_back(sym);
  }
  auto model = testing::make_model(parts);
  for (onnx::ValueInfoProto& in : *model.mutable_graph()->mutable_input())
    for (const onnx::ValueInfoProto& vi : parts.value_infos)
      if (vi.name() == in.name()) in = vi;
  IRGraph ir(model);
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"x", "y", true}, {"x", "z", false}, {"t", "t2", true}, {"p", "q", false},
      {"u", "w", false}, {"t", "u", false}, {"x", "nobody", false}};
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(a + " " + b);
    EXPECT_EQ(rules::same_known_shape(ir, a, b), want);
    EXPECT_EQ(rules::same_known_shape(ir, b, a), want);
  }
}

TEST(RulesUtilsQuery, NonFiniteConstantsAreFoundAnywhereUpstream) {
  testing::install_identity_services();
  for (const float w0 : {1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(w0);
    testing::ModelParts parts;
    parts.nodes = {testing::make_node("Add", {"x", "w"}, {"y"}, "a"), testing::make_node("Neg", {"y"}, {"z"}, "n"),
                   testing::make_node("Relu", {"z"}, {"v"}, "r")};
    parts.inputs = {{"x", {3}}};
    parts.outputs = {{"v", {}}};
    onnx::TensorProto w;
    w.set_name("w");
    w.set_data_type(onnx::TensorProto::FLOAT);
    w.add_dims(3);
    for (const float f : {w0, 2.0f, 3.0f}) w.add_float_data(f);
    parts.initializers = {w};
    IRGraph ir(testing::make_model(parts));
    // two nodes below the constant, and at the graph input above it
    EXPECT_EQ(rules::no_non_finite_const_reaches(ir, "v"), w0 == 1.0f);
    EXPECT_TRUE(rules::no_non_finite_const_reaches(ir, "x"));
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

// Made names avoid every name the graph bears, a branch graph's and a new value info's
// too; inside a rewrite each call gives a name of its own, outside one the answer is the
// graph's alone, and a rewrite run again replays the names of its first run.
TEST(RulesUtilsNames, FreeNamesAvoidTheGraphAndTheRewritesOwn) {
  testing::install_identity_services();
  onnx::GraphProto branch;
  branch.set_name("then");
  *branch.add_node() = testing::make_node("Relu", {"x"}, {"t_in"}, "inner");
  *branch.add_output() = testing::make_value_info("t_in", 1, {2, 3});
  onnx::NodeProto iff = testing::make_node("If", {"c"}, {"z"}, "branch");
  onnx::AttributeProto* then_branch = iff.add_attribute();
  then_branch->set_name("then_branch");
  then_branch->set_type(onnx::AttributeProto::GRAPH);
  *then_branch->mutable_g() = branch;
  onnx::AttributeProto* else_branch = iff.add_attribute();
  *else_branch = *then_branch;
  else_branch->set_name("else_branch");
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "r"), iff};
  parts.inputs = {{"x", {2, 3}}, {"c", {}}};
  parts.outputs = {{"y", {2, 3}}, {"z", {2, 3}}};
  IRGraph ir(testing::make_model(parts));
  // A value info an edit wrote since the last rebuild, of a tensor no index knows yet.
  *ir.model.mutable_graph()->add_value_info() = testing::make_value_info("stale", 1, {2});

  for (const std::string taken : {"r", "y", "x", "inner", "t_in", "stale"}) {
    SCOPED_TRACE(taken);
    EXPECT_TRUE(name_borne(ir, taken));
    EXPECT_EQ(free_name(ir, taken, NameSuffix::kNumber), taken + "_1");
    EXPECT_EQ(free_name(ir, taken, NameSuffix::kPlus), taken + "+");
  }
  const std::vector<std::string> avoid = {"free"};
  EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber, &avoid), "free_1");
  EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free");
  EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free");  // nothing held outside a rewrite

  {
    RewriteNames names(ir);
    EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free");
    EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free_1");
    EXPECT_EQ(free_name(ir, "free_1", NameSuffix::kPlus), "free_1+");
    {
      EXPECT_EQ(free_name(ir, "q__rg0", NameSuffix::kNumber), "q__rg0");
      rules::Graph g(ir);  // the builder's fresh names avoid what was handed out
      EXPECT_EQ(g.fresh_name("q"), "q__rg1");
    }
    ir.set_const("free", Tensor(Tensor::Shape{1}, std::vector<float>{1.0f}));
    names.again();
    EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free");
    EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free_1");
    EXPECT_EQ(free_name(ir, "other", NameSuffix::kNumber), "other");  // past the first run: made afresh
  }
  EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free_1");  // "free" is a constant now
  EXPECT_EQ(free_name(ir, "free", NameSuffix::kNumber), "free_1");
}

// A numbered name asked for again and again jumps over the numbers it found borne before;
// a number that leaves the graph, or one only a caller's list or the rewrite held, is the
// first free again.
TEST(RulesUtilsNames, NumberedNamesStayTheFirstFreeAsTheGraphChanges) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "n"), testing::make_node("Relu", {"y"}, {"a"}, "n_1"),
                 testing::make_node("Relu", {"a"}, {"b"}, "n_2")};
  parts.inputs = {{"x", {2}}};
  parts.outputs = {{"b", {2}}};
  IRGraph ir(testing::make_model(parts));
  const Tensor one(Tensor::Shape{1}, std::vector<float>{1.0f});
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_3");
  ir.set_const("n_3", one);
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_4");
  const std::vector<std::string> avoid = {"n_4"};
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber, &avoid), "n_5");
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_4");
  {
    RewriteNames names(ir);
    EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_4");
    EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_5");
  }
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_4");
  ir.remove_node(ir.pre_nodes("a").at(0));  // n_1, the writer of a
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_1");
  ir.rebuild();  // drops the unread constant n_3
  ir.set_const("n_1", one);
  EXPECT_EQ(free_name(ir, "n", NameSuffix::kNumber), "n_3");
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

// Axes read from a node: -rank..rank-1 only, whatever the value (the int64 limits included),
// and a list names each axis once.
TEST(RulesUtilsQuery, AxesOfRankTakeOnlyAxesWithinTheRank) {
  using V = std::vector<int64_t>;
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(rules::axis_of_rank(-3, 3), 0);
  EXPECT_EQ(rules::axis_of_rank(2, 3), 2);
  for (int64_t bad : {int64_t{3}, int64_t{-4}, int64_t{1} << 40, lo, hi})
    EXPECT_FALSE(rules::axis_of_rank(bad, 3)) << bad;
  EXPECT_FALSE(rules::axis_of_rank(0, 0));
  EXPECT_EQ(rules::axes_of_rank({-1, 0}, 4), (V{3, 0}));
  EXPECT_EQ(rules::axes_of_rank({}, 4), V{});
  EXPECT_FALSE(rules::axes_of_rank({1, -3}, 4));
  EXPECT_FALSE(rules::axes_of_rank({0, 4}, 4));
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

namespace {

// The transpose the old road made, element by element through coordinates: output
// coordinate k is the source's coordinate perm[k]. Bytes are moved, so it holds for any type.
vexo::Tensor reference_transpose(const vexo::Tensor& t, const std::vector<int64_t>& perm) {
  const vexo::Tensor::Shape& s = t.shape();
  vexo::Tensor::Shape out_shape(s.size());
  for (size_t k = 0; k < s.size(); ++k) out_shape[k] = s[static_cast<size_t>(perm[k])];
  vexo::Tensor out(t.dtype(), out_shape);
  const size_t item = t.itemsize();
  std::vector<int64_t> coord(s.size());
  for (int64_t flat = 0; flat < out.numel(); ++flat) {
    int64_t rest = flat;
    for (size_t k = s.size(); k-- > 0;) {
      coord[static_cast<size_t>(perm[k])] = rest % out_shape[k];
      rest /= out_shape[k];
    }
    int64_t src = 0;
    for (size_t k = 0; k < s.size(); ++k) src = src * s[k] + coord[k];
    std::memcpy(out.bytes() + static_cast<size_t>(flat) * item, t.bytes() + static_cast<size_t>(src) * item, item);
  }
  return out;
}

// Every byte of a tensor of `dtype` and `shape` from a fixed generator (bools 0 or 1).
vexo::Tensor filled_tensor(vexo::DType dtype, const vexo::Tensor::Shape& shape, uint32_t seed) {
  vexo::Tensor t(dtype, shape);
  for (size_t i = 0; i < t.nbytes(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    t.bytes()[i] = static_cast<std::byte>(dtype == vexo::DType::BOOL ? (seed >> 24) & 1 : seed >> 24);
  }
  return t;
}

}  // namespace

// transpose_const against the coordinate walk: every permutation of shapes up to rank 4 with
// axes of 1 (which it drops), axes that stay adjacent (which it merges), a tile's edge (17)
// and no elements at all, a rank 5 and rank 0, for each element width and the bit patterns
// of float16; and fold_transpose, the same walk over doubles.
TEST(RulesUtilsFold, TransposeMovesEveryElementAsTheCoordinateWalk) {
  using vexo::DType;
  const std::vector<vexo::Tensor::Shape> shapes = {{}, {5}, {3, 17}, {17, 33}, {1, 384, 1, 40}, {2, 1, 3, 4},
                                                   {2, 3, 4, 5}, {4, 0, 3}, {2, 3, 1, 4, 5}};
  const std::vector<DType> types = {DType::BOOL, DType::INT8, DType::FLOAT16, DType::INT32, DType::FLOAT,
                                    DType::INT64, DType::DOUBLE};
  uint32_t seed = 7;
  for (const auto& shape : shapes) {
    std::vector<int64_t> perm(shape.size());
    std::iota(perm.begin(), perm.end(), 0);
    size_t count = 0;
    do {
      // Rank 5 has 120 orders: every seventh is enough to reach each merge.
      if (shape.size() == 5 && count++ % 7 != 0) continue;
      for (DType dt : types) {
        const vexo::Tensor t = filled_tensor(dt, shape, ++seed);
        const vexo::Tensor got = vexo::rules::transpose_const(t, perm);
        const vexo::Tensor want = reference_transpose(t, perm);
        ASSERT_EQ(got.dtype(), dt);
        ASSERT_EQ(got.shape(), want.shape());
        ASSERT_EQ(std::memcmp(got.bytes(), want.bytes(), want.nbytes()), 0)
            << vexo::dtype_name(dt) << " " << vexo::shape_to_string(shape) << " by "
            << vexo::shape_to_string(vexo::Tensor::Shape(perm.begin(), perm.end()));
      }
      const vexo::Tensor d = filled_tensor(DType::INT32, shape, ++seed);
      const vexo::rules::FoldValues moved = vexo::rules::fold_transpose(vexo::rules::FoldValues::of(d), perm);
      ASSERT_EQ(moved.tensor().shape(), reference_transpose(d, perm).shape());
      ASSERT_EQ(std::memcmp(moved.tensor().bytes(), reference_transpose(d, perm).bytes(), d.nbytes()), 0);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// 64-bit integers beyond 2^53, which the doubles' road rounded (INT64_MAX, a Slice's "to the
// end", became INT64_MIN), arrive unchanged; a perm of the wrong length, with a repeated or
// an out-of-range axis, and a type that holds no numbers are refused by name.
TEST(RulesUtilsFold, TransposeKeepsWideIntegersAndRefusesBadInput) {
  using vexo::DType;
  const int64_t big = std::numeric_limits<int64_t>::max(), odd = (int64_t{1} << 53) + 1;
  const vexo::Tensor wide(vexo::Tensor::Shape{2, 2}, std::vector<int64_t>{big, odd, -odd, std::numeric_limits<int64_t>::min()});
  const vexo::Tensor moved = vexo::rules::transpose_const(wide, {1, 0});
  EXPECT_EQ(std::vector<int64_t>(moved.data<int64_t>(), moved.data<int64_t>() + 4),
            (std::vector<int64_t>{big, -odd, odd, std::numeric_limits<int64_t>::min()}));
  const vexo::Tensor u(vexo::Tensor::Shape{2, 1}, std::vector<uint64_t>{~uint64_t{0}, (uint64_t{1} << 63) + 1});
  const vexo::Tensor um = vexo::rules::transpose_const(u, {1, 0});
  EXPECT_EQ(um.data<uint64_t>()[0], ~uint64_t{0});
  EXPECT_EQ(um.data<uint64_t>()[1], (uint64_t{1} << 63) + 1);

  const vexo::Tensor t(DType::FLOAT, {2, 3, 4});
  for (const std::vector<int64_t>& perm : std::vector<std::vector<int64_t>>{{1, 0}, {0, 1, 1}, {0, 1, 3}, {0, -1, 2}}) {
    try {
      vexo::rules::transpose_const(t, perm);
      ADD_FAILURE() << "perm of " << perm.size() << " axes taken";
    } catch (const vexo::Error& e) {
      EXPECT_NE(std::string(e.what()).find("no permutation of the axes of an array of shape [2, 3, 4]"),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(vexo::rules::fold_transpose(vexo::rules::FoldValues::of(t), perm), vexo::Error);
  }
  EXPECT_THROW(vexo::rules::transpose_const(vexo::Tensor(DType::BFLOAT16, {2, 2}), {1, 0}), vexo::TypeError);
}
