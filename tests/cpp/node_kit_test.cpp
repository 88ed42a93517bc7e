// Node helpers in C++: the swap mode of the connected-node search (the swap table is filled
// only here), the constant-operand query, and that the clean-up passes rebuild the graph
// once when they changed it and never otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/node_kit/node_kit.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/error.h"
#include "common/log.h"
#include "common/quant_tab.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;
using testing::make_shape;
using testing::ModelParts;

// Builds a one-dimensional FLOAT tensor of n ones. Listing it among a model's initializers is what
// makes the name a constant operand; the same name listed as a graph input would be a runtime
// value.
onnx::TensorProto make_const(const std::string& name, int64_t n) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  t.add_dims(n);
  for (int64_t i = 0; i < n; ++i) t.add_float_data(1.0f);
  return t;
}

// The identity services are installed before the graph is constructed, so every graph in these
// tests is built with them in place.
std::unique_ptr<IRGraph> build(const ModelParts& desc) {
  testing::install_identity_services();
  return std::make_unique<IRGraph>(testing::make_model(desc));
}

// Looks the name up in the graph's index and returns the address of the element the graph itself
// holds, not a copy. Tests can therefore compare pointers to prove that a search returned that
// very node.
NodeProto* node(IRGraph& ir, const std::string& name) { return ir.node->Mutable(static_cast<int>(ir.nodes.at(name))); }

// Callers here pass only the name, so all table entries share one dtype, range, scale and zero
// point and differ in nothing else. Each numeric list holds one value, as fits a "layer" entry.
QPar par(const std::string& name, const std::string& dtype = "int8") {
  QPar p;
  p.name = name;
  p.dtype = dtype;
  p.qtype = "asym";
  p.qmethod = "layer";
  p.min = {0.0};
  p.max = {6.0};
  p.scale = {0.05};
  p.zero_point = {-128};
  return p;
}

// ---------------------------------------------------------------------------------------
// Connected-node search, swap mode

class NodeKitSwapWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // swap_ops() gives access to one table shared by the process. A copy is kept before it is
    // overwritten, and TearDown puts it back so that later tests do not see these entries.
    saved_ = swap_ops();
    swap_ops() = {"Reshape", "Transpose", "Add", "Mul", "PRelu"};
  }
  void TearDown() override { swap_ops() = saved_; }

  // s (Relu) -> Reshape rs -> Add/Mul/PRelu op (second input `other`) -> Transpose t -> y
  std::unique_ptr<IRGraph> walk(const std::string& op, const std::string& other) {
    // The operand decides the case: K is an initializer and so constant, z is a graph input and so
    // not. Both have shape {4}, so only constancy differs between the cases.
    ModelParts desc;
    desc.nodes = {make_node("Relu", {"x"}, {"a"}, "s"), make_node("Reshape", {"a", "S"}, {"b"}, "rs"),
                  make_node(op, {"b", other}, {"c"}, "op"), make_node("Transpose", {"c"}, {"y"}, "t")};
    desc.inputs = {{"x", {4}}, {"z", {4}}};
    desc.outputs = {{"y", {4}}};
    desc.initializers = {make_shape("S", {4}), make_const("K", 4)};
    return build(desc);
  }

 private:
  std::vector<std::string> saved_;
};

// With K the walk from s passes rs and op and stops at t. With z it gets past rs but must give up
// at op, and the names gathered so far must not be returned.
TEST_F(NodeKitSwapWalk, StepsOverElementwiseNodesOnlyWithAConstantOperand) {
  struct Case {
    std::string op, other;
    std::vector<std::string> exclude;
    bool found;
  };
  // The two exclusion cases use the constant operand, so they would succeed without the list.
  // Excluding Reshape blocks the first step, excluding Add the second, which shows that exclusion
  // outranks both the swap table and a constant operand.
  for (const Case& c : std::vector<Case>{{"Add", "K", {}, true},
                                         {"Mul", "K", {}, true},
                                         {"PRelu", "K", {}, true},
                                         {"Add", "z", {}, false},
                                         {"PRelu", "z", {}, false},
                                         {"Add", "K", {"Reshape"}, false},
                                         {"Add", "K", {"Add"}, false}}) {
    auto ir = walk(c.op, c.other);
    // Copied before the search so that a search which alters the shared table is caught here, not
    // in a later case.
    const std::vector<std::string> before = swap_ops();
    auto [found, names] = get_connected_node(*ir, *node(*ir, "s"), {"Transpose"}, "swap", c.exclude);
    EXPECT_EQ(swap_ops(), before);
    if (c.found) {
      ASSERT_NE(found, nullptr) << c.op << " " << c.other;
      EXPECT_EQ(found, node(*ir, "t"));
      // The path leaves out the start node s and includes the target t.
      EXPECT_EQ(names, (std::vector<std::string>{"rs", "op", "t"}));
    } else {
      EXPECT_EQ(found, nullptr) << c.op << " " << c.other;
      EXPECT_TRUE(names.empty());
    }
  }
}

TEST_F(NodeKitSwapWalk, SkipOpsHaveNoSayInSwapMode) {
  auto ir = walk("Add", "K");
  // Replaces the table from SetUp, leaving out Reshape and Add. The walk must then stop at rs
  // although the skip list names both; if that list counted in swap mode, t would be found.
  swap_ops() = {"Transpose"};
  auto [found, names] = get_connected_node(*ir, *node(*ir, "s"), {"Transpose"}, "swap", {}, {"Reshape", "Add"});
  EXPECT_EQ(found, nullptr);
}

// Covers the constant on either side, on both, on neither, and a node with one input. With both
// constant, as in kk, index 0 is reported.
TEST(NodeKitPointwiseConst, FirstConstantInputWins) {
  ModelParts desc;
  desc.nodes = {make_node("Add", {"x", "K"}, {"a"}, "xk"), make_node("Add", {"K", "x"}, {"b"}, "kx"),
                make_node("Add", {"K", "K"}, {"c"}, "kk"), make_node("Add", {"x", "x"}, {"d"}, "xx"),
                make_node("Relu", {"x"}, {"e"}, "one")};
  desc.inputs = {{"x", {4}}};
  desc.outputs = {{"a", {4}}, {"b", {4}}, {"c", {4}}, {"d", {4}}, {"e", {4}}};
  desc.initializers = {make_const("K", 4)};
  auto ir = build(desc);
  auto xk = get_pointwise_const(*ir, *node(*ir, "xk"));
  EXPECT_EQ(xk.const_name, "K");
  EXPECT_EQ(xk.const_idx, 1);
  EXPECT_EQ(xk.other_name, "x");
  EXPECT_EQ(xk.other_idx, 0);
  auto kx = get_pointwise_const(*ir, *node(*ir, "kx"));
  EXPECT_EQ(kx.const_idx, 0);
  EXPECT_EQ(kx.other_idx, 1);
  EXPECT_EQ(get_pointwise_const(*ir, *node(*ir, "kk")).const_idx, 0);
  auto none = get_pointwise_const(*ir, *node(*ir, "xx"));
  // With no constant input all four results stay unset, including the pair for the other operand,
  // although x is present.
  EXPECT_FALSE(none.const_name || none.const_idx || none.other_name || none.other_idx);
  EXPECT_THROW(get_pointwise_const(*ir, *node(*ir, "one")), IndexError);
}

// ---------------------------------------------------------------------------------------
// The passes rebuild once, and only when they changed something

class NodeKitPassRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is kept because the test measures rebuilds by this object's call counter.
    inference_ = &testing::install_identity_services();
    // The warning count and the sink are shared by the process, so both are saved here and
    // restored in TearDown.
    saved_n_warn_ = VEXOLog::n_warn();
    // Warnings would reach stderr at or above its level; keep the run quiet.
    sink_ = VEXOLog::sink();
    VEXOLog::set_sink(std::make_shared<StderrSink>(log_level::CRITICAL));
  }
  void TearDown() override {
    VEXOLog::set_sink(sink_);
    VEXOLog::set_n_warn(saved_n_warn_);
  }
  // Takes the difference of the counter around the step, so inference already run while building
  // the graph does not count.
  int inferences_during(const std::function<void()>& step) {
    const int before = inference_->calls;
    step();
    return inference_->calls - before;
  }

  testing::IdentityInference* inference_ = nullptr;
  std::shared_ptr<LogSink> sink_;
  int saved_n_warn_ = 0;
};

// Runs each pass on a small graph and compares the inference calls it causes with those of one
// explicit rebuild.
TEST_F(NodeKitPassRebuild, OnceAfterChangesNeverWithout) {
  using Pass = void (*)(IRGraph&, QuantTab&);
  struct Case {
    const char* what;
    Pass pass;
    std::vector<NodeProto> nodes;
    std::vector<std::string> inputs;
    int rebuilds;
  };
  auto conv = [](const char* y) { return make_node("exDataConvert", {"x"}, {"t"}, y); };
  // Two cases hold two removable nodes each, the pair of Reshapes and the pair of Relus after the
  // Sigmoid; they still expect 1, so a pass that rebuilt after each removal would fail.
  std::vector<Case> cases = {
      {"reshapes at both ends", &_remove_reshape,
       {make_node("Reshape", {"x", "S"}, {"t"}, "ri"), make_node("Relu", {"t"}, {"u"}, "r"),
        make_node("Reshape", {"u", "S"}, {"y"}, "ro")}, {"x"}, 1},
      {"no reshape", &_remove_reshape, {make_node("Relu", {"x"}, {"t"}, "a"), make_node("Relu", {"t"}, {"y"}, "b")},
       {"x"}, 0},
      {"converter", &_remove_dataconvert, {conv("c"), make_node("Relu", {"t"}, {"y"}, "r")}, {"x"}, 1},
      {"no converter", &_remove_dataconvert, {make_node("Relu", {"x"}, {"y"}, "r")}, {"x"}, 0},
      {"redundant relus", &_remove_invalid_node,
       {make_node("Sigmoid", {"x"}, {"t"}, "s"), make_node("Relu", {"t"}, {"u"}, "r1"),
        make_node("Relu", {"u"}, {"y"}, "r2")}, {"x"}, 1},
      {"no redundant relu", &_remove_invalid_node, {make_node("Sigmoid", {"x"}, {"y"}, "s")}, {"x"}, 0},
      {"clip to relu", &_clip_to_relu,
       {make_node("Conv", {"x", "W"}, {"t"}, "c"), make_node("Clip", {"t"}, {"y"}, "clip")}, {"x"}, 0},
  };
  for (Case& c : cases) {
    ModelParts desc;
    desc.nodes = c.nodes;
    for (auto& n : desc.nodes)
      if (n.op_type() == "exDataConvert") {
        auto* a = n.add_attribute();
        a->set_name("i_dtype");
        a->set_type(onnx::AttributeProto::STRING);
        a->set_s("float32");
      }
    desc.inputs = {{"x", {1, 4, 1, 1}}};
    desc.outputs = {{"y", {1, 4, 1, 1}}};
    // Inference is the identity here: the inner shapes are given.
    for (const char* name : {"t", "u"})
      desc.value_infos.push_back(testing::make_value_info(name, onnx::TensorProto::FLOAT, {1, 4, 1, 1}));
    onnx::TensorProto s;
    s.set_name("S");
    s.set_data_type(onnx::TensorProto::INT64);
    s.add_dims(4);
    for (int64_t d : {1, 4, 1, 1}) s.add_int64_data(d);
    // make_const yields shape {16}; the dims are replaced by {4, 4, 1, 1}, which still hold 16
    // elements. As a Conv weight this maps 4 channels to 4 with a 1x1 kernel, keeping the {1, 4,
    // 1, 1} shape.
    onnx::TensorProto w = make_const("W", 16);
    w.clear_dims();
    for (int64_t d : {4, 4, 1, 1}) w.add_dims(d);
    desc.initializers = {s, w};
    auto ir = build(desc);
    QuantTab tab;
    for (const char* name : {"x", "t", "u", "y"}) tab[name] = par(name);
    // A rebuild may run inference more than once; one of the final graph tells how often.
    const int during = inferences_during([&] { c.pass(*ir, tab); });
    const int one_rebuild = inferences_during([&] { ir->rebuild(); });
    // Without this check a counter that never moved would let every case pass as 0 == rebuilds *
    // 0.
    ASSERT_GT(one_rebuild, 0);
    // If one rebuild runs inference twice, a case with rebuilds 1 must show 2 calls and a case
    // with 0 must show none.
    EXPECT_EQ(during, c.rebuilds * one_rebuild) << c.what;
  }
}

// The table's entries moved in one pass end as the moves one after the other leave them:
// entries taken over in place, appended, moved twice, moved from names that have none.
TEST(QuantTabMoves, ABatchEndsAsTheMovesInTurn) {
  // The fixed seed repeats the same sequence on each run, so the round number in a failure message
  // can be reproduced.
  std::mt19937 rng(5);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  auto pick = [&] { return names[rng() % names.size()]; };
  for (int round = 0; round < 200; ++round) {
    QuantTab start;
    for (const std::string& n : names)
      if (rng() % 3) {
        QPar p;
        p.name = n;
        // The random dtype marks an entry, so that after the moves it shows which starting entry
        // ended under each key.
        p.dtype = "int" + std::to_string(rng() % 100);
        start[n] = p;
      }
    std::vector<std::pair<std::string, std::string>> moves;
    // Up to five moves over six names, with target and source drawn independently, so repeated
    // names, chains and moves of a name onto itself all can occur.
    for (int k = 0, count = static_cast<int>(rng() % 6); k < count; ++k) moves.emplace_back(pick(), pick());
    QuantTab one_by_one = start, batch = start;
    for (const auto& [dst, src] : moves) move_par(one_by_one, dst, src);
    move_pars(batch, moves);
    std::vector<std::string> want, got;
    // Entries are listed in the table's own iteration order, so the comparison covers their order
    // as well as key, name and dtype.
    for (const auto& [k, v] : one_by_one) want.push_back(k + "=" + v.name + ":" + v.dtype);
    for (const auto& [k, v] : batch) got.push_back(k + "=" + v.name + ":" + v.dtype);
    ASSERT_EQ(got, want) << "round " << round;
  }
}

}  // namespace
}  // namespace vexo
