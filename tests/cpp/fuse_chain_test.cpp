// The fusion pass's matching of a rule's op chain: the rule gets the chain's nodes in chain
// order, whatever its length, and no rule runs on a chain that branches.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/pass_driver/graph_optimizer.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;

class RecordingRule : public RuleCall {
 public:
  explicit RecordingRule(std::vector<std::vector<std::string>>& seen) : seen_(seen) {}
  RuleResult operator()(IRGraph&, const std::vector<NodeProto*>& matched, QuantTab&) const override {
    std::vector<std::string> names;
    for (const NodeProto* n : matched) names.push_back(n->name());
    seen_.push_back(std::move(names));
    return RuleResult{};
  }

 private:
  std::vector<std::vector<std::string>>& seen_;
};

// Relu nodes r0..r<n-1> in a chain from x; r<branch> (when given) also feeds a Sigmoid.
std::unique_ptr<IRGraph> relu_chain(int n, int branch = -1) {
  testing::install_identity_services();
  testing::ModelParts parts;
  for (int i = 0; i < n; ++i)
    parts.nodes.push_back(testing::make_node("Relu", {i ? "t" + std::to_string(i - 1) : "x"}, {"t" + std::to_string(i)},
                                             "r" + std::to_string(i)));
  if (branch >= 0) parts.nodes.push_back(testing::make_node("Sigmoid", {"t" + std::to_string(branch)}, {"s"}, "side"));
  parts.inputs = {{"x", {4}}};
  parts.outputs = {{"t" + std::to_string(n - 1), {4}}};
  if (branch >= 0) parts.outputs.push_back({"s", {4}});
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;  // no progress bar
  return ir;
}

std::vector<std::vector<std::string>> matches(IRGraph& ir, size_t chain_ops) {
  std::vector<std::vector<std::string>> seen;
  RuleSet set;
  RuleEntry entry;
  entry.ops.assign(chain_ops, "Relu");
  entry.call = std::make_shared<RecordingRule>(seen);
  set.insert({"probe", entry});
  RuleSets sets;
  sets.fuse_rules = &set;
  GraphOptimizer opt(ir);
  FuseOpsArgs args;
  args.check_disable = true;
  opt.fuse_ops(sets, {}, args);
  return seen;
}

// Chains below, at and above the length matched without a list, on a list of 12 Relus: each
// start that leaves room for the whole chain is one match, of consecutive nodes.
TEST(FuseChain, RuleGetsTheChainInOrderAtEveryLength) {
  for (size_t len : {1u, 3u, 8u, 9u, 12u}) {
    SCOPED_TRACE("chain of " + std::to_string(len));
    auto ir = relu_chain(12);
    const auto seen = matches(*ir, len);
    ASSERT_EQ(seen.size(), 12 - len + 1);
    for (size_t start = 0; start < seen.size(); ++start) {
      ASSERT_EQ(seen[start].size(), len);
      for (size_t k = 0; k < len; ++k) EXPECT_EQ(seen[start][k], "r" + std::to_string(start + k));
    }
  }
}

// Rules tried in turn at one node: a long chain that fails part-way, or matches and is
// declined, leaves nothing in the chain the next rule gets (9 Relus, then 2, on 12).
TEST(FuseChain, EachTryGetsItsOwnChain) {
  auto ir = relu_chain(12);
  std::vector<std::vector<std::string>> long_seen, short_seen;
  RuleSet set;
  for (auto [key, len, seen] : {std::tuple{"long", size_t{9}, &long_seen}, std::tuple{"short", size_t{2}, &short_seen}}) {
    RuleEntry entry;
    entry.ops.assign(len, "Relu");
    entry.call = std::make_shared<RecordingRule>(*seen);
    set.insert({key, entry});
  }
  RuleSets sets;
  sets.fuse_rules = &set;
  GraphOptimizer opt(*ir);
  FuseOpsArgs args;
  args.check_disable = true;
  opt.fuse_ops(sets, {}, args);
  auto run = [](size_t start, size_t len) {
    std::vector<std::string> names;
    for (size_t k = 0; k < len; ++k) names.push_back("r" + std::to_string(start + k));
    return names;
  };
  ASSERT_EQ(long_seen.size(), 4u);
  for (size_t start = 0; start < long_seen.size(); ++start) EXPECT_EQ(long_seen[start], run(start, 9));
  ASSERT_EQ(short_seen.size(), 11u);
  for (size_t start = 0; start < short_seen.size(); ++start) EXPECT_EQ(short_seen[start], run(start, 2));
}

// A chain node read by two nodes ends every chain through it: only chains that end at it or
// start after it match.
TEST(FuseChain, ABranchStopsTheChain) {
  auto ir = relu_chain(6, 2);
  const auto seen = matches(*ir, 3);
  std::vector<std::vector<std::string>> want = {{"r0", "r1", "r2"}, {"r3", "r4", "r5"}};
  EXPECT_EQ(seen, want);
}

// The chain's next node is next_nodes' answer when it holds at most one node: a consumer
// reading a name twice or two of a node's outputs is one node, two consumers are none.
TEST(FuseChain, OnlyNextNodeIsNextNodesWhenItHoldsOne) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {
      testing::make_node("Relu", {"x"}, {"a"}, "first"),
      testing::make_node("Add", {"a", "a"}, {"b"}, "twice"),
      testing::make_node("Split", {"b"}, {"u", "v"}, "split"),
      testing::make_node("Add", {"u", "v"}, {"c"}, "both"),
      testing::make_node("Relu", {"c"}, {"d"}, "left"),
      testing::make_node("Sigmoid", {"c"}, {"e"}, "right"),
  };
  parts.inputs = {{"x", {4}}};
  parts.outputs = {{"d", {4}}, {"e", {4}}};
  IRGraph ir(testing::make_model(parts));
  int several = 0, none = 0;
  for (const NodeProto& n : ir.model.graph().node()) {
    SCOPED_TRACE(n.name());
    const std::vector<NodeProto*> all = ir.next_nodes(n);
    const std::optional<NodeProto*> only = ir.only_next_node(n);
    if (all.size() > 1) {
      EXPECT_FALSE(only.has_value());
      ++several;
    } else {
      ASSERT_TRUE(only.has_value());
      EXPECT_EQ(*only, all.empty() ? nullptr : all.front());
      none += all.empty();
    }
  }
  EXPECT_EQ(several, 1);  // "both" feeds two nodes
  EXPECT_EQ(none, 2);     // "left" and "right" feed the outputs only
}

}  // namespace
}  // namespace vexo
