// The fusion pass's index of tensor readers: a rule's question whether another node reads a
// constant gets the whole-list scan's answer, however the firing rewired the graph before
// asking, and the audit names a write the index could not have seen.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_fingerprint.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/sweep_memo.h"
#include "outside/rules_utils/rule_query.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;

onnx::TensorProto int64_const(const std::string& name, int64_t value) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(1);
  t.add_int64_data(value);
  return t;
}

class LambdaRule : public RuleCall {
 public:
  using Fn = std::function<RuleResult(IRGraph&, const std::vector<NodeProto*>&)>;
  explicit LambdaRule(Fn fn) : fn_(std::move(fn)) {}
  RuleResult operator()(IRGraph& ir, const std::vector<NodeProto*>& matched, QuantTab&) const override {
    return fn_(ir, matched);
  }

 private:
  Fn fn_;
};

// Runs the fusion pass with `rule` as the only rule, anchored at chains of `ops`.
void fuse_with(IRGraph& ir, std::vector<std::string> ops, LambdaRule::Fn rule) {
  RuleSet set;
  RuleEntry entry;
  entry.ops = std::move(ops);
  entry.call = std::make_shared<LambdaRule>(std::move(rule));
  set.insert({"probe", entry});
  RuleSets sets;
  sets.fuse_rules = &set;
  GraphOptimizer opt(ir);
  FuseOpsArgs args;
  args.check_disable = true;  // a verbose graph would leave its dump in the current directory
  opt.fuse_ops(sets, {}, args);
}

struct AuditOn {
  bool was = set_fuse_audit(true);
  ~AuditOn() { set_fuse_audit(was); }
};

// x -> r2 (ReduceMax, axes k2) -> z -> r1 (ReduceMean, axes k) -> y;  x -> r3 (ReduceMin, axes k3) -> w.
std::unique_ptr<IRGraph> three_reductions() {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.opset = 18;
  parts.nodes = {make_node("ReduceMax", {"x", "k2"}, {"z"}, "r2"), make_node("ReduceMean", {"z", "k"}, {"y"}, "r1"),
                 make_node("ReduceMin", {"x", "k3"}, {"w"}, "r3")};
  parts.inputs = {{"x", {2, 3, 4}}};
  parts.outputs = {{"y", {}}, {"w", {}}};
  parts.initializers = {int64_const("k", 1), int64_const("k2", 0), int64_const("k3", 0)};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;  // no progress bar
  return ir;
}

// x -> a0 -> t0 -> a1 -> t1 -> a2 -> t2 -> a3 -> y, each an Add of the constant c.
onnx::ModelProto add_chain_model() {
  testing::ModelParts parts;
  parts.inputs = {{"x", {4}}};
  parts.nodes = {make_node("Add", {"x", "c"}, {"t0"}, "a0"), make_node("Add", {"t0", "c"}, {"t1"}, "a1"),
                 make_node("Add", {"t1", "c"}, {"t2"}, "a2"), make_node("Add", {"t2", "c"}, {"y"}, "a3")};
  parts.outputs = {{"y", {4}}};
  parts.initializers = {testing::float_tensor("c", {1.0f, 1.0f, 1.0f, 1.0f})};
  return testing::make_model(parts);
}

const NodeProto& node_named(const IRGraph& ir, const std::string& name) {
  for (const NodeProto& n : ir.model.graph().node())
    if (n.name() == name) return n;
  throw KeyError(name);
}

int64_t const_value(const IRGraph& ir, const std::string& name) { return ir.get_const(name)->data<int64_t>()[0]; }

TEST(FuseReaders, ANodeGivenTheConstantDuringTheFiringKeepsItsValues) {
  // The rule at r2 -> r1 first asks about k (so the index stands before the firing's edits),
  // then gives another node a read of k, then new axes to r1: k must stay as that node reads it.
  using Rewire = std::function<void(IRGraph&, const std::vector<NodeProto*>&)>;
  auto r3_of = [](IRGraph& ir) { return &ir.node->at(static_cast<int>(ir.index("r3"))); };
  const std::vector<std::pair<const char*, Rewire>> cases = {
      {"direct write on a matched node", [](IRGraph&, const auto& m) { m[0]->set_input(1, "k"); }},
      {"the graph's rewiring of another node", [&](IRGraph& ir, const auto&) { ir.set_input(*r3_of(ir), 1, "k"); }},
      {"a direct write the rule reports",
       [&](IRGraph& ir, const auto&) { rewrite_held(*r3_of(ir), [](NodeProto& n) { n.set_input(1, "k"); }); }},
      {"a node placed through the graph",
       [](IRGraph& ir, const auto&) { ir.insert_node(0, make_node("ReduceMin", {"x", "k"}, {"v"}, "r4")); }},
  };
  for (const auto& c : cases) {
    // Not a structured binding: clang 14 (the sanitizer build) cannot capture one.
    const Rewire& rewire = c.second;
    SCOPED_TRACE(c.first);
    auto ir = three_reductions();
    AuditOn audit;
    bool asked_first = true, done = false;
    fuse_with(*ir, {"ReduceMax", "ReduceMean"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
      // A placement sends the sweep round again; the rule acts once.
      if (std::exchange(done, true)) return RuleResult{};
      asked_first = !read_elsewhere(g, "k", m[1], m[1]->name());
      rewire(g, m);
      set_reduce_axes(g, *m[1], {2});
      return RuleResult{};
    });
    EXPECT_TRUE(asked_first);
    EXPECT_EQ(const_value(*ir, "k"), 1);
    const NodeProto& r1 = node_named(*ir, "r1");
    EXPECT_NE(r1.input(1), "k");
    EXPECT_EQ(const_value(*ir, r1.input(1)), 2);
  }
}

// A matched node written away from its constant and back within one firing, with a question
// about the constant between (which passes over the node's entry as no reader): once the
// firing is over the node is still found as a reader.
TEST(FuseReaders, ANodeWrittenAwayAndBackInAFiringIsStillAReaderAfterIt) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.opset = 18;
  for (const auto& [m, r, z, k, y] : {std::tuple{"r2", "r1", "z", "k", "y"}, std::tuple{"r5", "r6", "z5", "k5", "y5"},
                                       std::tuple{"r7", "r8", "z7", "k5", "y7"}}) {
    parts.nodes.push_back(make_node("ReduceMax", {"x", "k2"}, {z}, m));
    parts.nodes.push_back(make_node("ReduceMean", {z, k}, {y}, r));
  }
  parts.inputs = {{"x", {2, 3, 4}}};
  parts.outputs = {{"y", {}}, {"y5", {}}, {"y7", {}}};
  parts.initializers = {int64_const("k", 1), int64_const("k2", 0), int64_const("k5", 1)};
  IRGraph ir(testing::make_model(parts));
  ir.verbose = true;
  AuditOn audit;
  std::string first_const;
  int firings = 0, later = 0, differ = 0;
  fuse_with(ir, {"ReduceMax", "ReduceMean"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
    // The first firing's question builds the index, which then stands as the second begins.
    if (++firings == 1) {
      read_elsewhere(g, "k2", m[0], m[0]->name());
    } else if (firings == 2) {
      first_const = m[1]->input(1);
      m[1]->set_input(1, "k2");
      read_elsewhere(g, first_const, m[0], m[0]->name());
      m[1]->set_input(1, first_const);
    } else {
      ++later;
      differ += read_elsewhere(g, first_const, m[1], m[1]->name()) !=
                read_elsewhere(g.model.graph(), first_const, m[1], m[1]->name());
    }
    return RuleResult{};
  });
  EXPECT_GT(later, 0);
  EXPECT_EQ(differ, 0);
}

TEST(FuseReaders, TheAuditNamesAWriteOutsideTheFiring) {
  const std::vector<std::pair<std::function<void(NodeProto&)>, const char*>> cases = {
      {[](NodeProto& n) { n.set_input(1, "k"); }, "the rule 'probe', the node 'r3' changed what it reads"},
      {[](NodeProto& n) { n.set_output(0, "w2"); }, "the rule 'probe', the node 'r3' changed what it writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::function<void(NodeProto&)>& write = c.first;
    auto ir = three_reductions();
    AuditOn audit;
    try {
      fuse_with(*ir, {"ReduceMax", "ReduceMean"}, [&](IRGraph& g, const std::vector<NodeProto*>&) {
        write(g.node->at(static_cast<int>(g.index("r3"))));
        return RuleResult{};
      });
      FAIL() << "the write into r3 went unnoticed";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
    }
  }
}

// A firing renames outputs in place, then places a node reading the new name: the records
// take the list's first writer of it (as the scan finds it) once the index stands, and the
// node lands after that writer.
TEST(FuseReaders, APlacedNodeFindsTheWriterARuleRenamedInPlace) {
  using Write = std::function<void(IRGraph&, NodeProto& a0, NodeProto& a1)>;
  struct Case {
    const char* what;
    Write write;
    bool remove_a1;
    const char* writer;  // "" for none
  };
  const std::vector<Case> cases = {
      {"direct write on a matched node", [](IRGraph&, NodeProto&, NodeProto& a1) { a1.set_output(0, "mid"); }, false,
       "a1"},
      {"a direct write the rule reports",
       [](IRGraph&, NodeProto&, NodeProto& a1) { rewrite_held(a1, [](NodeProto& n) { n.set_output(0, "mid"); }); },
       false, "a1"},
      {"the graph's rewiring of an output", [](IRGraph& g, NodeProto&, NodeProto& a1) { g.set_output(a1, 0, "mid"); },
       false, "a1"},
      {"two writers: the first in the list",
       [](IRGraph& g, NodeProto& a0, NodeProto& a1) {
         g.set_output(a1, 0, "mid");
         g.set_output(a0, 0, "mid");
       },
       false, "a0"},
      {"the writer removed by the same edit", [](IRGraph& g, NodeProto&, NodeProto& a1) { g.set_output(a1, 0, "mid"); },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::install_identity_services();
    IRGraph ir(add_chain_model());
    ir.verbose = true;
    ReaderScope scope(ir);
    // The index stands before the write, so only what the firing reports can tell it.
    ASSERT_TRUE(any_reader(ir, "c", [](const NodeProto&) { return true; }).has_value());
    NodeProto& a0 = ir.node->at(0);
    NodeProto& a1 = ir.node->at(1);
    NodeProto* const matched[] = {&a1, &ir.node->at(3)};
    FiringScope firing(ir, matched, "probe");
    const Write& write = c.write;
    write(ir, a0, a1);
    NodeProto reader = make_node("Identity", {"mid"}, {"v"}, "b");
    NodeProto* const placed[] = {&reader};
    std::vector<NodeProto*> removed;
    if (c.remove_a1) removed.push_back(&a1);
    replace_nodes_loose(ir, removed, placed);
    firing.end();
    const NodeProto* writer = ir.operands.at("mid").input;
    if (*c.writer == 0) {
      EXPECT_EQ(writer, nullptr);
    } else {
      ASSERT_NE(writer, nullptr);
      EXPECT_EQ(writer->name(), c.writer);
      EXPECT_EQ(ir.index("b"), ir.index(c.writer) + 1);
    }
  }
}

// A node placed in a firing that writes a name the rule gave to readers, in another order
// than the list's: the record lists those readers once each, in list order.
TEST(FuseReaders, APlacedNodeFindsTheReadersARuleRewiredInListOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> rewires;  // (node, input slot) given "mid", in turn
    bool remove_a2;
    std::vector<std::string> readers;
  };
  const std::vector<Case> cases = {
      {"no reader", {}, false, {}},
      {"one reader", {{2, 0}}, false, {"a2"}},
      {"one reader in two slots", {{1, 1}, {1, 0}}, false, {"a1"}},
      {"two readers rewired from the back", {{3, 0}, {1, 0}}, false, {"a1", "a3"}},
      {"three readers, a node between them removed by the same edit", {{3, 1}, {0, 1}, {1, 1}}, true,
       {"a0", "a1", "a3"}},
  };
  AuditOn audit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::install_identity_services();
    IRGraph ir(add_chain_model());
    ir.verbose = true;
    ReaderScope scope(ir);
    ASSERT_TRUE(any_reader(ir, "c", [](const NodeProto&) { return true; }).has_value());
    std::vector<NodeProto*> list;
    for (int i = 0; i < 4; ++i) list.push_back(&ir.node->at(i));
    NodeProto* const matched[] = {list[2]};
    FiringScope firing(ir, matched, "probe");
    for (const auto& [node, slot] : c.rewires) ir.set_input(*list[static_cast<size_t>(node)], slot, "mid");
    NodeProto writer = make_node("Identity", {"x"}, {"mid"}, "b");
    NodeProto* const placed[] = {&writer};
    std::vector<NodeProto*> removed;
    if (c.remove_a2) removed.push_back(list[2]);
    replace_nodes_loose(ir, removed, placed);
    firing.end();
    const Operand& mid = ir.operands.at("mid");
    ASSERT_NE(mid.input, nullptr);
    EXPECT_EQ(mid.input->name(), "b");
    std::vector<std::string> readers;
    for (size_t i = 0; i < mid.outputs.size(); ++i) readers.push_back(mid.outputs[i]->name());
    EXPECT_EQ(readers, c.readers);
  }
}

// A graph of Adds over a few constants and the outputs before them, one If whose branch reads
// a constant, and a rule that rewires, places and replaces nodes at random, asking about every
// constant with every kind of `self` between its edits: each answer is the scan's.
TEST(FuseReaders, AnswersAsTheScanThroughRandomEdits) {
  testing::install_identity_services();
  // More constants than Adds, so that many a constant has one reader or none.
  std::vector<std::string> consts;
  for (int i = 0; i < 40; ++i) consts.push_back("c" + std::to_string(i));
  testing::ModelParts parts;
  parts.inputs = {{"x", {4}}};
  std::string prev = "x";
  for (int i = 0; i < 30; ++i) {
    const std::string out = "t" + std::to_string(i);
    parts.nodes.push_back(make_node("Add", {prev, consts[static_cast<size_t>(i) % consts.size()]}, {out},
                                    "a" + std::to_string(i)));
    prev = out;
  }
  NodeProto branchy = make_node("If", {"cond"}, {"u"}, "if0");
  onnx::GraphProto branch;
  branch.set_name("then");
  *branch.add_node() = make_node("Identity", {"c4"}, {"u_then"}, "inner");
  branch.add_output()->set_name("u_then");
  auto* attr = branchy.add_attribute();
  attr->set_name("then_branch");
  attr->set_type(onnx::AttributeProto::GRAPH);
  *attr->mutable_g() = branch;
  parts.nodes.push_back(branchy);
  parts.inputs.push_back({"cond", {}});
  parts.outputs = {{prev, {4}}, {"u", {}}};
  for (size_t i = 0; i < consts.size(); ++i) {
    onnx::TensorProto t;
    t.set_name(consts[i]);
    t.set_data_type(onnx::TensorProto::FLOAT);
    t.add_dims(4);
    for (int k = 0; k < 4; ++k) t.add_float_data(static_cast<float>(i));
    parts.initializers.push_back(t);
  }
  // Several runs: an index that loses a reader shows only in some orders of edits.
  for (unsigned seed : {7u, 14u, 21u, 26u}) {
    SCOPED_TRACE(seed);
    IRGraph ir(testing::make_model(parts));
    ir.verbose = true;

    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    int firings = 0, asked = 0, differ = 0, fresh = 0, shared = 0;
    auto ask_all = [&](IRGraph& g, const NodeProto* self) {
      const auto& list = g.model.graph().node();
      for (const std::string& c : consts) {
        const std::string& other = list.Get(static_cast<int>(pick(static_cast<size_t>(list.size())))).name();
        for (const std::string& self_name : {self->name(), other, std::string("nobody")}) {
          ++asked;
          const bool scanned = read_elsewhere(g.model.graph(), c, self, self_name);
          shared += scanned;
          if (read_elsewhere(g, c, self, self_name) != scanned) ++differ;
        }
      }
    };
    AuditOn audit;
    fuse_with(ir, {"Add", "Add"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
      if (++firings > 120) return RuleResult{};
      NodeProto* self = m[pick(2)];
      ask_all(g, self);
      for (int e = 0; e < 3; ++e) {
        auto* list = g.node;
        NodeProto& other = list->at(static_cast<int>(pick(static_cast<size_t>(list->size()))));
        // Placements add readers for good: fewer of them keep many constants unshared.
        switch (pick(5)) {
          case 0:
          case 1: m[pick(2)]->set_input(1, consts[pick(consts.size())]); break;
          case 2:
          case 3:
            if (other.op_type() == "Add") g.set_input(other, 1, consts[pick(consts.size())]);
            break;
          default: {
            const std::string name = "p" + std::to_string(fresh++);
            g.insert_node(pick(static_cast<size_t>(list->size())),
                          make_node("Add", {"x", consts[pick(consts.size())]}, {name + "_out"}, name));
          }
        }
        ask_all(g, self);
      }
      // Half of the firings replace a matched node with one of a new name reading a constant.
      RuleResult res;
      if (pick(2) == 0) {
        auto twin = std::make_unique<NodeProto>(*self);
        twin->set_name(self->name() + "_r");
        twin->set_input(1, consts[pick(consts.size())]);
        res.nodes_rm.push_back(self);
        res.nodes_add.push_back(std::move(twin));
      }
      return res;
    });
    EXPECT_GT(firings, 100);
    EXPECT_EQ(differ, 0) << "of " << asked << " questions";
    // Both answers are common, or the comparison shows little.
    EXPECT_GT(shared, asked / 10);
    EXPECT_LT(shared, asked - asked / 10);
  }
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;

// A graph attribute `attr` of `holder` holding `nodes`, with `inputs` its own (declared)
// inputs and `outputs` its results.
void add_graph(NodeProto& holder, const std::string& attr, std::vector<NodeProto> nodes,
               const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  auto* a = holder.add_attribute();
  a->set_name(attr);
  a->set_type(onnx::AttributeProto::GRAPH);
  auto* g = a->mutable_g();
  g->set_name(attr);
  for (auto& n : nodes) *g->add_node() = std::move(n);
  for (const auto& i : inputs) *g->add_input() = testing::make_value_info(i, 1, {2});
  for (const auto& o : outputs) *g->add_output() = testing::make_value_info(o, 1, {2});
}

// x -> Relu -> a, b;  readers of a: Neg (the list), a Loop body, an If whose then branch holds
// another If reading a (depth 2) and whose else branch hands a on as its result; a Scan whose
// body declares a itself (its reads are its own); a Loop whose body reads a but declares b.
std::unique_ptr<IRGraph> nested_readers() {
  testing::install_identity_services();
  testing::ModelParts parts;
  NodeProto loop = make_node("Loop", {"", "", "x"}, {"l"}, "loop");
  add_graph(loop, "body", {make_node("Add", {"v", "a"}, {"v2"}, "in_loop")}, {"i", "c", "v"}, {"c", "v2"});
  NodeProto inner_if = make_node("If", {"cond"}, {"ii"}, "inner_if");
  add_graph(inner_if, "then_branch", {make_node("Neg", {"a"}, {"ii_t"}, "deep")}, {}, {"ii_t"});
  add_graph(inner_if, "else_branch", {}, {}, {"x"});
  NodeProto outer_if = make_node("If", {"cond"}, {"oi"}, "outer_if");
  add_graph(outer_if, "then_branch", {inner_if}, {}, {"ii"});
  add_graph(outer_if, "else_branch", {}, {}, {"a"});
  NodeProto scan = make_node("Scan", {"x", "x"}, {"s", "so"}, "scan");
  add_graph(scan, "body", {make_node("Add", {"a", "e"}, {"s2"}, "own_a")}, {"a", "e"}, {"s2", "s2"});
  NodeProto capture = make_node("Loop", {"", "", "x"}, {"k"}, "capture");
  add_graph(capture, "body", {make_node("Add", {"w", "a"}, {"w2"}, "reads_a")}, {"i", "b", "w"}, {"b", "w2"});
  parts.nodes = {make_node("Relu", {"x"}, {"a"}, "relu"), make_node("Relu", {"x"}, {"b"}, "relu_b"),
                 make_node("Neg", {"a"}, {"n"}, "neg"), loop, outer_if, scan, capture};
  parts.inputs = {{"x", {2}}, {"cond", {}}};
  parts.outputs = {{"n", {2}}, {"l", {2}}, {"oi", {2}}, {"s", {2}}, {"k", {2}}, {"b", {2}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;
  return ir;
}

std::vector<std::string> names_of(const std::vector<NodeProto*>& nodes) {
  std::vector<std::string> out;
  for (const NodeProto* n : nodes) out.push_back(n->name());
  return out;
}

const NodeProto& graph_node(const onnx::GraphProto& g, int i) { return g.node(i); }
const onnx::GraphProto& branch(const NodeProto& n, const std::string& attr) {
  for (const auto& a : n.attribute())
    if (a.name() == attr) return a.g();
  throw KeyError(attr);
}

TEST(NestedReaders, EveryReaderAtAnyDepthMindingWhatABodyDeclares) {
  auto ir = nested_readers();
  using V = std::vector<std::string>;
  EXPECT_EQ(names_of(body_readers(*ir, "a")), (V{"loop", "outer_if", "capture"}));
  EXPECT_EQ(names_of(every_reader(*ir, "a")), (V{"neg", "loop", "outer_if", "capture"}));
  // A result handed on as it is reads the outer tensor; the Scan's body reads its own a.
  EXPECT_EQ(names_of(body_readers(*ir, "x")), (V{"outer_if"}));
  EXPECT_TRUE(read_in_body(*ir, "a"));
  EXPECT_FALSE(read_in_body(*ir, "n"));
  const std::vector<std::string> outer = norm::outer_reads(*ir->node->Mutable(static_cast<int>(ir->index("outer_if"))));
  EXPECT_EQ(outer, (V{"cond", "a", "x"}));
  // The capturing Loop's body declares b: its read of a cannot become one of b.
  EXPECT_TRUE(bodies_can_read(*ir, "a", "x"));
  EXPECT_FALSE(bodies_can_read(*ir, "a", "b"));
  EXPECT_THROW(rewire_every_reader(*ir, "a", "b"), Error);
  EXPECT_EQ(graph_node(branch(node_named(*ir, "capture"), "body"), 0).input(1), "a");
  // The check comes before any write: the list's reader still reads a.
  EXPECT_EQ(node_named(*ir, "neg").input(0), "a");
}

TEST(NestedReaders, ARewireReachesEveryDepthAndTheAuditHoldsTheHolders) {
  auto ir = nested_readers();
  AuditOn audit;
  bool done = false;
  // A rule at relu that replaces a by x for every reader at any depth and removes relu.
  fuse_with(*ir, {"Relu"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
    if (m[0]->name() != "relu" || std::exchange(done, true)) return RuleResult{};
    rewire_every_reader(g, "a", "x");
    RuleResult res;
    res.nodes_rm = {m[0]};
    return res;
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(node_named(*ir, "neg").input(0), "x");
  EXPECT_EQ(graph_node(branch(node_named(*ir, "loop"), "body"), 0).input(1), "x");
  const NodeProto& outer_if = node_named(*ir, "outer_if");
  EXPECT_EQ(branch(outer_if, "else_branch").output(0).name(), "x");
  const NodeProto& inner_if = graph_node(branch(outer_if, "then_branch"), 0);
  EXPECT_EQ(graph_node(branch(inner_if, "then_branch"), 0).input(0), "x");
  // The Scan's body keeps its own a; the capturing Loop, which declares b only, reads x too.
  EXPECT_EQ(graph_node(branch(node_named(*ir, "scan"), "body"), 0).input(0), "a");
  EXPECT_EQ(graph_node(branch(node_named(*ir, "capture"), "body"), 0).input(1), "x");
  EXPECT_FALSE(read_in_body(*ir, "a"));
}

TEST(NestedReaders, TheBodiesFollowWhatTheListsReadersReadInstead) {
  auto ir = nested_readers();
  AuditOn audit;
  bool done = false;
  // The rule moves the list's reader only; the pass moves the branches' and bodies' reads.
  fuse_with(*ir, {"Relu"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
    if (m[0]->name() != "relu" || std::exchange(done, true)) return RuleResult{};
    g.set_input(*g.node->Mutable(static_cast<int>(g.index("neg"))), 0, "x");
    RuleResult res;
    res.nodes_rm = {m[0]};
    return res;
  });
  ASSERT_TRUE(done);
  EXPECT_FALSE(read_in_body(*ir, "a"));
  EXPECT_EQ(graph_node(branch(node_named(*ir, "loop"), "body"), 0).input(1), "x");
  EXPECT_EQ(branch(node_named(*ir, "outer_if"), "else_branch").output(0).name(), "x");
}

TEST(NestedReaders, ARemovalThatLeavesABodyReadingNothingIsRefusedByName) {
  auto ir = nested_readers();
  // Nothing reads another tensor in a's place: no successor to follow.
  try {
    fuse_with(*ir, {"Relu"}, [&](IRGraph&, const std::vector<NodeProto*>& m) {
      if (m[0]->name() != "relu") return RuleResult{};
      RuleResult res;
      res.nodes_rm = {m[0]};
      return res;
    });
    FAIL() << "the removal went through";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("The rule 'probe' leaves the tensor 'a' unwritten, which a graph inside the "
                                         "node 'loop' reads"),
              std::string::npos)
        << e.what();
  }
}

TEST(NestedReaders, ABranchNodeIsNoNodeOfTheList) {
  auto ir = nested_readers();
  const NodeProto& outer_if = node_named(*ir, "outer_if");
  EXPECT_TRUE(in_node_list(*ir, outer_if));
  EXPECT_FALSE(in_node_list(*ir, graph_node(branch(outer_if, "then_branch"), 0)));
  // A node of the list's name elsewhere is not the list's node either.
  const NodeProto copy = node_named(*ir, "neg");
  EXPECT_FALSE(in_node_list(*ir, copy));
}

// The rules' question whether a non-finite constant reaches a tensor is remembered within the
// pass: an edit between two questions that brings an infinity in front of the tensor must
// change the second answer, however the edit was made.
TEST(FuseReaders, TheWalkMemoForgetsWhatAnEditBroughtInFront) {
  using Edit = std::function<void(IRGraph&, const std::vector<NodeProto*>&)>;
  auto add_of = [](IRGraph& ir) { return &ir.node->at(static_cast<int>(ir.index("add"))); };
  auto inf_tensor = [] {
    Tensor t(Tensor::Shape{1}, std::vector<float>{0.0f});
    t.data<float>()[0] = std::numeric_limits<float>::infinity();
    return t;
  };
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"direct write on a matched node", [](IRGraph&, const auto& m) { m[0]->set_input(1, "big"); }},
      {"the graph's rewiring of another node", [&](IRGraph& ir, const auto&) { ir.set_input(*add_of(ir), 1, "big"); }},
      {"a direct write the rule reports",
       [&](IRGraph& ir, const auto&) { rewrite_held(*add_of(ir), [](NodeProto& n) { n.set_input(1, "big"); }); }},
      {"a constant written anew", [&](IRGraph& ir, const auto&) { ir.set_const("c", inf_tensor()); }},
      {"a node placed through the graph",
       [&](IRGraph& ir, const auto& m) {
         ir.insert_node(0, make_node("Add", {"x", "big"}, {"lifted"}, "lift"));
         ir.set_input(*m[1], 0, "lifted");
       }},
  };
  for (const bool next_firing : {false, true}) {
    for (const auto& c : cases) {
      const Edit& edit = c.second;
      SCOPED_TRACE(std::string(c.first) + (next_firing ? ", asked again in the next firing" : ""));
      testing::install_identity_services();
      testing::ModelParts parts;
      parts.inputs = {{"x", {1}}};
      // A second Add and Relu: the rule's next firing, and a reader of "big" that keeps it.
      parts.nodes = {make_node("Add", {"x", "c"}, {"a"}, "add"), make_node("Relu", {"a"}, {"b"}, "relu"),
                     make_node("Sigmoid", {"b"}, {"y"}, "sig"), make_node("Add", {"x", "big"}, {"a2"}, "add2"),
                     make_node("Relu", {"a2"}, {"y2"}, "relu2")};
      parts.outputs = {{"y", {1}}, {"y2", {1}}};
      onnx::TensorProto c_init, big;
      for (auto [t, name, v] : {std::tuple{&c_init, "c", 1.0f}, {&big, "big", std::numeric_limits<float>::infinity()}}) {
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        t->add_dims(1);
        t->add_float_data(v);
      }
      parts.initializers = {c_init, big};
      IRGraph ir(testing::make_model(parts));
      ir.verbose = true;
      std::vector<bool> answers;
      int calls = 0;
      fuse_with(ir, {"Add", "Relu"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
        if (++calls > 2) return RuleResult{};
        answers.push_back(rules::no_non_finite_const_reaches(g, "y"));
        if (calls == 1) {
          edit(g, m);
          if (!next_firing) answers.push_back(rules::no_non_finite_const_reaches(g, "y"));
        }
        return RuleResult{};
      });
      ASSERT_GE(answers.size(), 2u);
      EXPECT_TRUE(answers[0]);
      EXPECT_FALSE(answers[1]);
    }
  }
}

// A firing on a node that reads a shared tensor (a constant, or one a node writes) keeps what
// was decided for the other readers of that tensor: one sizes list or one input read by every
// block of a long chain would otherwise empty the memo at each question, and every question
// would walk the whole front again.
TEST(FuseReaders, TheWalkMemoKeepsTheOtherReadersOfAHeldNodesInput) {
  for (const char* shared : {"c", "s"}) {
    SCOPED_TRACE(shared);
    testing::install_identity_services();
    testing::ModelParts parts;
    parts.inputs = {{"x1", {1}}, {"x2", {1}}};
    parts.nodes = {make_node("Relu", {"c"}, {"s"}, "shared"), make_node("Add", {"x1", shared}, {"a1"}, "add1"),
                   make_node("Relu", {"a1"}, {"y1"}, "relu1"), make_node("Add", {"x2", shared}, {"a2"}, "add2"),
                   make_node("Relu", {"a2"}, {"y2"}, "relu2")};
    parts.outputs = {{"y1", {1}}, {"y2", {1}}};
    parts.initializers = {testing::float_tensor("c", {1.0f})};
    IRGraph ir(testing::make_model(parts));
    ir.verbose = true;
    std::vector<std::optional<bool>> kept;
    fuse_with(ir, {"Add"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
      if (m[0]->name() != "add1") return RuleResult{};
      EXPECT_TRUE(rules::no_non_finite_const_reaches(g, "y2"));
      kept.push_back(walk_memo(g)->value("y2"));
      kept.push_back(walk_memo(g)->value(shared));
      // The held node's own result is forgotten: the rule may have rewired it.
      EXPECT_TRUE(rules::no_non_finite_const_reaches(g, "y1"));
      kept.push_back(walk_memo(g)->value("y1"));
      return RuleResult{};
    });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], std::optional<bool>(true));
    EXPECT_EQ(kept[1], std::optional<bool>(true));
    EXPECT_EQ(kept[2], std::nullopt);
  }
}

// A test key: the op and each input, a constant by its first value.
uint64_t first_value_key(IRGraph& ir, const NodeProto& n, const QuantTab* = nullptr) {
  uint64_t h = std::hash<std::string>{}(n.op_type());
  for (const std::string& in : n.input()) {
    const std::optional<Tensor> c = ir.consts.count(in) ? ir.get_const(in) : std::nullopt;
    h = h * 1000003u + (c ? std::hash<float>{}(c->data<float>()[0]) : std::hash<std::string>{}(in));
  }
  return h;
}

// x read by three Muls m1..m3 of the constants k1 = 1, k2 and k3 = 3 (k2 = 1: m2 is m1's twin).
onnx::ModelProto three_muls(float k2) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.inputs = {{"x", {1}}};
  parts.nodes = {make_node("Mul", {"x", "k1"}, {"y1"}, "m1"), make_node("Mul", {"x", "k2"}, {"y2"}, "m2"),
                 make_node("Mul", {"x", "k3"}, {"y3"}, "m3")};
  parts.outputs = {{"y1", {1}}, {"y2", {1}}, {"y3", {1}}};
  for (auto [name, v] : {std::pair{"k1", 1.0f}, {"k2", k2}, {"k3", 3.0f}})
    parts.initializers.push_back(testing::float_tensor(name, {v}));
  return testing::make_model(parts);
}

// The count of readers alike follows every way an edit can make or unmake a twin of a node,
// asked again in the same firing and in the next one.
TEST(FuseReaders, TheCountOfReadersAlikeFollowsTheEdits) {
  using Edit = std::function<void(IRGraph&, const std::vector<NodeProto*>&)>;
  auto named = [](IRGraph& ir, const char* name) { return &ir.node->at(static_cast<int>(ir.index(name))); };
  auto one = [] { return Tensor(Tensor::Shape{1}, std::vector<float>{1.0f}); };
  struct Case {
    const char* what;
    float k2;  // m2's constant: 1 makes it m1's twin
    Edit edit;
    size_t after;
  };
  const std::vector<Case> cases = {
      {"a constant written anew", 2, [&](IRGraph& ir, const auto&) { ir.set_const("k2", one()); }, 1},
      {"direct write on a matched node", 2, [](IRGraph&, const auto& m) { m[0]->set_input(1, "k2"); }, 1},
      {"the graph's rewiring of another node", 2, [&](IRGraph& ir, const auto&) { ir.set_input(*named(ir, "m3"), 1, "k1"); }, 1},
      {"a direct write the rule reports", 2,
       [&](IRGraph& ir, const auto&) { rewrite_held(*named(ir, "m3"), [](NodeProto& n) { n.set_input(1, "k1"); }); }, 1},
      {"a node placed through the graph", 2,
       [](IRGraph& ir, const auto&) { ir.insert_node(0, make_node("Mul", {"x", "k1"}, {"m4"}, "m4")); }, 1},
      {"a twin removed through the graph", 1, [&](IRGraph& ir, const auto&) { ir.remove_node(named(ir, "m2")); }, 0},
      {"a twin rewired away", 1, [&](IRGraph& ir, const auto&) { ir.set_input(*named(ir, "m2"), 1, "k3"); }, 0},
  };
  for (const bool next_firing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (next_firing ? ", asked again in the next firing" : ""));
      IRGraph ir(three_muls(c.k2));
      ir.verbose = true;
      std::vector<size_t> answers;
      int calls = 0;
      fuse_with(ir, {"Mul"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
        if (++calls > 2) return RuleResult{};
        auto ask = [&] { answers.push_back(readers_alike(g, "x", *named(g, "m1"), first_value_key, first_value_key(g, *named(g, "m1"))).value_or(99)); };
        ask();
        if (calls == 1) {
          c.edit(g, m);
          if (!next_firing) ask();
        }
        return RuleResult{};
      });
      ASSERT_GE(answers.size(), 2u);
      EXPECT_EQ(answers[0], c.k2 == 1 ? 1u : 0u);
      EXPECT_EQ(answers[1], c.after);
    }
  }
}

// A constant written again after a question: the reader keyed anew at that question is keyed
// anew at the next write too, within the firing and in the next one.
TEST(FuseReaders, TheCountOfReadersAlikeFollowsAConstantWrittenAgainAndAgain) {
  IRGraph ir(three_muls(2.0f));
  ir.verbose = true;
  std::vector<size_t> answers;
  int calls = 0;
  fuse_with(ir, {"Mul"}, [&](IRGraph& g, const std::vector<NodeProto*>&) {
    if (++calls > 2) return RuleResult{};
    const NodeProto& m1 = g.node->at(static_cast<int>(g.index("m1")));
    auto ask = [&] { answers.push_back(readers_alike(g, "x", m1, first_value_key, first_value_key(g, m1)).value_or(99)); };
    ask();
    if (calls == 1) {
      for (float k2 : {1.0f, 2.0f, 1.0f, 2.0f}) {
        g.set_const("k2", Tensor(Tensor::Shape{1}, std::vector<float>{k2}));
        ask();
      }
      g.set_const("k2", Tensor(Tensor::Shape{1}, std::vector<float>{1.0f}));
    }
    return RuleResult{};
  });
  EXPECT_EQ(answers, (std::vector<size_t>{0, 1, 0, 1, 0, 1}));
}

// A rule that rewires a node of its own (no node of the list) leaves the keys of the list's
// nodes: the next question counts them without keying them again, and counts right.
TEST(FuseReaders, ARuleRewiringItsOwnNodeKeepsTheKeysOfTheList) {
  // The audit's fresh looks take keys of their own.
  struct AuditOff {
    bool was = set_fuse_audit(false);
    ~AuditOff() { set_fuse_audit(was); }
  } off;
  static int keyed = 0;
  const AlikeKey counting = [](IRGraph& ir, const NodeProto& n, const QuantTab* tab) {
    ++keyed;
    return first_value_key(ir, n, tab);
  };
  IRGraph ir(three_muls(1.0f));
  ir.verbose = true;
  NodeProto own = make_node("Mul", {"x", "k1"}, {"o"}, "own");
  std::vector<size_t> answers;
  std::vector<int> keyed_by_question;
  int calls = 0;
  fuse_with(ir, {"Mul"}, [&](IRGraph& g, const std::vector<NodeProto*>&) {
    if (++calls > 1) return RuleResult{};
    const NodeProto& m1 = g.node->at(static_cast<int>(g.index("m1")));
    auto ask = [&] {
      const int before = keyed;
      answers.push_back(readers_alike(g, "x", m1, counting, first_value_key(g, m1)).value_or(99));
      keyed_by_question.push_back(keyed - before);
    };
    ask();
    g.set_input(own, 1, "k3");
    ask();
    ask();
    return RuleResult{};
  });
  EXPECT_EQ(answers, (std::vector<size_t>{1, 1, 1}));
  ASSERT_EQ(keyed_by_question.size(), 3u);
  EXPECT_GT(keyed_by_question[0], 0);
  EXPECT_EQ(keyed_by_question[1], 0);
  EXPECT_EQ(keyed_by_question[2], 0);
}

// A key of the op and the `alpha` attribute: what a rule may write in place without rewiring.
uint64_t alpha_key(IRGraph&, const NodeProto& n, const QuantTab* = nullptr) {
  float alpha = 0;
  for (const auto& a : n.attribute())
    if (a.name() == "alpha") alpha = a.f();
  return std::hash<std::string>{}(n.op_type()) * 1000003u + std::hash<float>{}(alpha);
}

void set_alpha(NodeProto& n, float v) {
  for (auto& a : *n.mutable_attribute())
    if (a.name() == "alpha") a.set_f(v);
}

// A key is kept across tries only while its node is as it was keyed: a matched node's
// attribute written in place, or written and put back after a question, is keyed again.
TEST(FuseReaders, TheCountOfReadersAlikeFollowsWritesInPlaceThatRewireNothing) {
  using Edit = std::function<void(IRGraph&, const std::vector<NodeProto*>&, const std::function<void()>&)>;
  auto named = [](IRGraph& ir, const char* name) { return &ir.node->at(static_cast<int>(ir.index(name))); };
  struct Case {
    const char* what;
    Edit edit;
    size_t after;
  };
  const std::vector<Case> cases = {
      {"the matched node's attribute", [](IRGraph&, const auto& m, const auto&) { set_alpha(*m[0], 0.2f); }, 1},
      {"written, asked and put back",
       [](IRGraph&, const auto& m, const auto& ask) {
         set_alpha(*m[0], 0.2f);
         ask();
         set_alpha(*m[0], 0.1f);
       },
       0},
      {"another reader's, reported",
       [&](IRGraph& ir, const auto&, const auto&) {
         rewrite_held(*named(ir, "l3"), [](NodeProto& n) { set_alpha(n, 0.2f); });
       },
       1},
      {"nothing", [](IRGraph&, const auto&, const auto&) {}, 0},
  };
  for (const bool next_firing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (next_firing ? ", asked again in the next firing" : ""));
      testing::install_identity_services();
      testing::ModelParts parts;
      parts.inputs = {{"x", {1}}};
      for (auto [name, out, alpha] : {std::tuple{"l1", "y1", 0.1f}, {"l2", "y2", 0.2f}, {"l3", "y3", 0.3f}}) {
        NodeProto n = make_node("LeakyRelu", {"x"}, {out}, name);
        auto* a = n.add_attribute();
        a->set_name("alpha");
        a->set_type(onnx::AttributeProto::FLOAT);
        a->set_f(alpha);
        parts.nodes.push_back(n);
      }
      parts.outputs = {{"y1", {1}}, {"y2", {1}}, {"y3", {1}}};
      IRGraph ir(testing::make_model(parts));
      ir.verbose = true;
      std::vector<size_t> answers;
      int calls = 0;
      fuse_with(ir, {"LeakyRelu"}, [&](IRGraph& g, const std::vector<NodeProto*>& m) {
        if (++calls > 2) return RuleResult{};
        // l2's twins: l1 once its alpha is written to l2's.
        const NodeProto& l2 = *named(g, "l2");
        auto ask = [&] { answers.push_back(readers_alike(g, "x", l2, alpha_key, alpha_key(g, l2)).value_or(99)); };
        ask();
        if (calls == 1) {
          EXPECT_EQ(m[0]->name(), "l1");
          c.edit(g, m, ask);
          if (!next_firing) ask();
        }
        return RuleResult{};
      });
      ASSERT_GE(answers.size(), 2u);
      EXPECT_EQ(answers[0], 0u);
      EXPECT_EQ(answers.back(), c.after);
    }
  }
}

// x -> m1 (Mul k1) -> y1,  x -> m2 (Mul k2) -> y2, two shape sets; k2 holds 1 in the
// graph and `k2_sets` in the sets (dynamic_diff), k1 holds 1.
std::unique_ptr<IRGraph> two_muls_of_sets(const std::vector<float>& k2_sets) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.inputs = {{"x", {1}}};
  parts.nodes = {make_node("Mul", {"x", "k1"}, {"y1"}, "m1"), make_node("Mul", {"x", "k2"}, {"y2"}, "m2")};
  parts.outputs = {{"y1", {1}}, {"y2", {1}}};
  for (const char* name : {"k1", "k2"}) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    t.add_dims(1);
    t.add_float_data(1.0f);
    parts.initializers.push_back(t);
  }
  IRGraphArgs args;
  args.dynamic_shapes = DynamicShapes{{"x", {Shape{int64_t{1}}, Shape{int64_t{1}}}}};
  args.dynamic_diff = DynamicDiff{};
  std::vector<Tensor> values;
  for (float v : k2_sets) values.emplace_back(Tensor::Shape{1}, std::vector<float>{v});
  args.dynamic_diff->insert({"k2", std::move(values)});
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts), std::move(args));
  ir->verbose = true;
  return ir;
}

Tensor one_value(float v) { return Tensor(Tensor::Shape{1}, std::vector<float>{v}); }

// Under a shape set the walk reads that set's constants: each set keeps its own answers, and
// a set's record written, or dropped when the sets end, takes back what was decided through it.
TEST(FuseReaders, TheWalkMemoAnswersForEachShapeSet) {
  const float inf = std::numeric_limits<float>::infinity();
  auto ir = two_muls_of_sets({1.0f, inf});
  ReaderScope scope(*ir);
  auto under = [&](std::optional<int64_t> set) {
    ir->dynamic_idx = set;
    return rules::no_non_finite_const_reaches(*ir, "y2");
  };
  EXPECT_TRUE(under(0));
  EXPECT_FALSE(under(1));
  EXPECT_TRUE(under(std::nullopt));  // the graph's own k2
  // Kept per set: asked again, each set's memo holds its own answer.
  ir->dynamic_idx = 0;
  EXPECT_EQ(walk_memo(*ir)->value("y2"), std::optional<bool>(true));
  ir->dynamic_idx = 1;
  EXPECT_EQ(walk_memo(*ir)->value("y2"), std::optional<bool>(false));

  ir->set_dynamic_idx(0);
  ir->set_const("k2", one_value(inf));  // a record of set 0
  EXPECT_FALSE(under(0));
  EXPECT_TRUE(under(std::nullopt));
  ir->set_dynamic_idx(std::nullopt);  // the record goes unapplied
  EXPECT_TRUE(under(0));

  ir->set_dynamic_idx(1);
  ir->set_const("k2", one_value(2.0f));
  EXPECT_TRUE(under(1));
  ir->set_dynamic_idx(std::nullopt, true);  // applied: dynamic_diff holds 1 and 2 now
  EXPECT_TRUE(under(1));
  EXPECT_TRUE(under(0));
}

// The count of readers alike under a set compares the set's constants, and follows a set's
// record written and dropped.
TEST(FuseReaders, TheCountOfReadersAlikeIsKeptForEachShapeSet) {
  auto ir = two_muls_of_sets({2.0f, 1.0f});  // m2 is m1's twin in set 1 only
  ReaderScope scope(*ir);
  auto alike = [&](std::optional<int64_t> set) {
    ir->dynamic_idx = set;
    const NodeProto& m1 = node_named(*ir, "m1");
    return readers_alike(*ir, "x", m1, first_value_key, first_value_key(*ir, m1)).value_or(99);
  };
  EXPECT_EQ(alike(0), 0u);
  EXPECT_EQ(alike(1), 1u);
  EXPECT_EQ(alike(std::nullopt), 1u);
  EXPECT_EQ(alike(0), 0u);
  ir->set_dynamic_idx(0);
  ir->set_const("k2", one_value(1.0f));
  EXPECT_EQ(alike(0), 1u);
  ir->set_dynamic_idx(std::nullopt);
  EXPECT_EQ(alike(0), 0u);
  EXPECT_EQ(alike(1), 1u);

  // A key that reads the shape a node writes (as a Transpose's does) is taken again when that
  // shape is written: m2 becomes m1's twin again under set 1.
  auto shape_key = [](IRGraph& g, const NodeProto& n, const QuantTab*) {
    uint64_t h = first_value_key(g, n);
    if (const std::optional<IntShape> s = g.get_ishape(n.output(0)))
      for (int64_t d : *s) h = h * 31u + static_cast<uint64_t>(d);
    return h;
  };
  ir->set_dynamic_idx(1);
  ir->set_shape("y2", Shape{int64_t{2}}, false);
  auto alike_shaped = [&] {
    const NodeProto& m1 = node_named(*ir, "m1");
    return readers_alike(*ir, "x", m1, +shape_key, shape_key(*ir, m1, nullptr)).value_or(99);
  };
  EXPECT_EQ(alike_shaped(), 0u);
  ir->set_shape("y2", Shape{int64_t{1}}, false);
  EXPECT_EQ(alike_shaped(), 1u);
  ir->set_dynamic_idx(std::nullopt);
}

// The came-back fingerprint keeps the constants' digests and each node's constant reads
// between the fusion pass's sweeps, from what the index records, and with the pass's record of
// edits each node's own part while its cell has not moved: after each kind of change the kept
// form must give the whole computation's value. The writes made here in place are reported as
// the pass reports a firing's matched nodes and the attribute setters report theirs.
TEST(FuseReaders, TheKeptFingerprintFollowsWhatTheIndexRecords) {
  for (const bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "with the record's cells" : "by the index alone");
    testing::ModelParts parts;
    parts.nodes = {make_node("Relu", {"x"}, {"t0"}, "r0"), make_node("Add", {"t0", "c"}, {"t1"}, "a1"),
                   make_node("Sigmoid", {"x"}, {"u"}, "s"), make_node("Mul", {"t1", "u"}, {"y"}, "m")};
    parts.inputs = {{"x", {4}}};
    parts.outputs = {{"y", {4}}};
    parts.initializers = {testing::float_tensor("c", {1.0f, 1.0f, 1.0f, 1.0f})};
    testing::install_identity_services();
    IRGraph ir(testing::make_model(parts));
    ir.rebuild(false, false);
    ReaderScope scope(ir);
    SweepMemo memo;
    std::optional<TouchReporting> reporting;
    if (with_record) reporting.emplace(ir, memo);
    StructureFingerprint kept;
    auto same = [&](const char* step) {
      const std::optional<Touched> touched = touched_since_asked(ir);
      StructureFingerprint::Changes changes;
      if (touched) changes = {&touched->nodes, &touched->names, with_record ? &memo : nullptr};
      EXPECT_EQ(kept.of(ir, touched ? &changes : nullptr), graph_structure_fingerprint(ir)) << step;
    };
    same("first");
    const uint64_t before = graph_structure_fingerprint(ir);
    {
      // A firing that replaces the Relu by an Elu in place of it.
      NodeProto* const matched[] = {&ir.node->at(0)};
      FiringScope firing(ir, matched, "probe");
      NodeProto elu = make_node("Elu", {"x"}, {"t0"}, "e0");
      NodeProto* const placed[] = {&elu};
      replace_nodes_loose(ir, matched, placed);
      firing.end();
    }
    ir.rebuild(false, false);
    same("a node replaced");
    EXPECT_NE(graph_structure_fingerprint(ir), before);
    {
      // A firing that writes a matched node's attribute in place, and removes nothing.
      NodeProto* const matched[] = {&ir.node->at(0), &ir.node->at(1)};
      FiringScope firing(ir, matched, "probe");
      onnx::AttributeProto* a = matched[0]->add_attribute();
      a->set_name("alpha");
      a->set_type(onnx::AttributeProto::FLOAT);
      a->set_f(0.5f);
      ir.set_input(*matched[1], 1, "x");
      firing.end();
      for (NodeProto* n : matched) report_touched_node(ir, *n);
    }
    ir.rebuild(false, false);
    same("an attribute written beside a rewired input");
    // Between two calls with nothing else in between (a rebuild's whole inference may replace
    // the list, which tells the record that anything may have changed): only an attribute of
    // a node the index does not hold, which the record alone tells.
    same("nothing written");
    {
      NodeProto& s = ir.node->at(ir.index("s"));
      s.add_attribute()->CopyFrom(ir.node->at(0).attribute(0));
      report_touched_node(ir, s);
    }
    same("an attribute written outside a firing");
    // The rebuild's sort puts the Sigmoid, which reads only the graph input, first.
    ir.rebuild(false, true);
    same("the list sorted");
    const float twos[4] = {2, 2, 2, 2};
    ir.set_const("c", Tensor::from_bytes(DType::FLOAT, {4}, twos, sizeof twos));
    ir.rebuild(false, false);
    same("a constant written");
    {
      // A try that writes an attribute of a node it holds and declines.
      NodeProto* const matched[] = {&ir.node->at(0)};
      FiringScope firing(ir, matched, "probe");
      matched[0]->set_domain("ai.other");
      firing.end();
      report_touched_node(ir, *matched[0]);
    }
    ir.rebuild(false, false);
    same("an attribute written in a declined try");
    {
      // A constant read by a node the firing rewires beside its match: its kept reads go.
      NodeProto* const matched[] = {&ir.node->at(ir.index("m"))};
      FiringScope firing(ir, matched, "probe");
      ir.set_input(ir.node->at(ir.index("a1")), 1, "c");
      firing.end();
    }
    ir.rebuild(false, false);
    same("a node rewired to a constant");
    {
      // Anything may have changed: every own part is taken again.
      ir.node->at(ir.index("m")).set_domain("ai.again");
      report_touched_all(ir);
    }
    ir.rebuild(false, false);
    same("the record told that anything may have changed");
  }
}

// A model assigned anew under a running pass: the readers are those of the new list, not
// those the index had of the nodes the assignment wrote over.
TEST(FuseReaders, AListReplacedIsReadAsItStands) {
  auto model = [](bool both_read_x) {
    testing::ModelParts parts;
    parts.inputs = {{"x", {4}}};
    parts.nodes = {make_node("Relu", {"x"}, {"a"}, "r0"), make_node("Relu", {both_read_x ? "x" : "a"}, {"b"}, "r1")};
    parts.outputs = {{"a", {4}}, {"b", {4}}};
    return testing::make_model(parts);
  };
  testing::install_identity_services();
  IRGraph ir(model(false));
  ir.rebuild(false, false);
  ReaderScope scope(ir);
  auto readers = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const NodeProto* n : readers_of(ir, name)) out.push_back(n->name());
    return out;
  };
  EXPECT_EQ(readers("x"), (std::vector<std::string>{"r0"}));
  EXPECT_EQ(readers("a"), (std::vector<std::string>{"r1"}));
  touched_since_asked(ir);
  ir.model.CopyFrom(model(true));
  readers_list_replaced(ir);
  EXPECT_EQ(readers("x"), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(readers("a"), (std::vector<std::string>{}));
  EXPECT_FALSE(touched_since_asked(ir).has_value());
}

}  // namespace
}  // namespace vexo
