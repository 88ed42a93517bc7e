// The graph's editing layer: topology queries, rewiring, insertion, removal, swap-up marks
// and dependency maps, and the invariant that ties them together: after any sequence of
// edits the indexes agree with a fresh rebuild of the edited model.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "graph_fixture.h"
#include "log_capture.h"

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;
using testing::make_shape;
using testing::ModelParts;

onnx::TensorProto make_const(const std::string& name, int64_t n) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  t.add_dims(n);
  for (int64_t i = 0; i < n; ++i) t.add_float_data(static_cast<float>(i));
  return t;
}

// Built by append: GCC 12 warns falsely about `"t" + std::to_string(i)`.
std::string numbered(const char* prefix, int64_t i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

std::unique_ptr<IRGraph> build(const ModelParts& desc) {
  testing::install_identity_services();
  return std::make_unique<IRGraph>(testing::make_model(desc));
}

// x -> r0 -> a -> s0 (Split) -> b, c -> m0 (Add) -> d -> q0 (Mul d*d) -> e -> w0 (Mul e*W) -> f
//   -> o0 -> y;  a -> t0 -> z.  Outputs y and z; W is a constant.
std::unique_ptr<IRGraph> chain_graph() {
  ModelParts desc;
  desc.nodes = {
      make_node("Relu", {"x"}, {"a"}, "r0"),     make_node("Split", {"a"}, {"b", "c"}, "s0"),
      make_node("Add", {"b", "c"}, {"d"}, "m0"), make_node("Mul", {"d", "d"}, {"e"}, "q0"),
      make_node("Mul", {"e", "W"}, {"f"}, "w0"), make_node("Relu", {"f"}, {"y"}, "o0"),
      make_node("Relu", {"a"}, {"z"}, "t0"),
  };
  desc.inputs = {{"x", {1, 4}}};
  desc.outputs = {{"y", {1, 4}}, {"z", {1, 4}}};
  desc.initializers = {make_const("W", 4)};
  return build(desc);
}

std::vector<std::string> names_of(const std::vector<NodeProto*>& nodes) {
  std::vector<std::string> out;
  for (const NodeProto* n : nodes) out.push_back(n->name());
  return out;
}

std::vector<std::string> list_names(const IRGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.model.graph().node()) out.push_back(n.name());
  return out;
}

NodeProto* at(IRGraph& g, const std::string& name) {
  (void)g.nodes.at(name);  // a name the index does not hold throws
  return g.model.mutable_graph()->mutable_node(static_cast<int>(g.index(name)));
}

using Names = std::vector<std::string>;

// Every position in `nodes` is the node's place in the list, and nothing else is there.
void expect_positions_exact(const IRGraph& g) {
  const auto& list = g.model.graph().node();
  ASSERT_EQ(g.nodes.size(), static_cast<size_t>(list.size()));
  for (int i = 0; i < list.size(); ++i) {
    auto it = g.nodes.find(list.Get(i).name());
    ASSERT_NE(it, g.nodes.end()) << list.Get(i).name();
    EXPECT_EQ(it->second, i) << list.Get(i).name();
  }
}

// Whether every node a record points at is one the graph keeps alive.
bool records_point_into_graph(const IRGraph& g) {
  std::unordered_set<const NodeProto*> owned;
  for (const auto& n : g.model.graph().node()) owned.insert(&n);
  for (const auto& r : g.removed_nodes) owned.insert(r.get());
  for (const auto& [name, op] : g.operands) {
    if (op.input && !owned.count(op.input)) return false;
    for (const NodeProto* o : op.outputs)
      if (!owned.count(o)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Topology queries

TEST(ModelNetEditQueries, AnswersFromTheIndexes) {
  auto g = chain_graph();
  EXPECT_EQ(names_of(g->next_nodes(std::string("x"))), Names({"r0"}));
  EXPECT_TRUE(g->pre_nodes(std::string("x")).empty());
  EXPECT_EQ(names_of(g->next_nodes(std::string("a"))), Names({"s0", "t0"}));
  EXPECT_EQ(names_of(g->pre_nodes(std::string("e"))), Names({"q0"}));

  // Constants and unknown names: no neighbours, dead unless a graph output.
  for (const char* name : {"W", "nope"}) {
    EXPECT_TRUE(g->next_nodes(std::string(name)).empty()) << name;
    EXPECT_TRUE(g->pre_nodes(std::string(name)).empty()) << name;
    EXPECT_TRUE(g->is_invalid(name)) << name;
  }
  EXPECT_FALSE(g->is_invalid("y"));  // a graph output nobody reads
  EXPECT_FALSE(g->is_invalid("a"));
  g->outputs.push_back("nope");
  EXPECT_FALSE(g->is_invalid("nope"));
}

TEST(ModelNetEditQueries, NodeFormListsEachNeighbourOnce) {
  auto g = chain_graph();
  // Both Split outputs feed m0; q0 reads d twice; m0's two inputs come from s0.
  EXPECT_EQ(names_of(g->next_nodes(*at(*g, "s0"))), Names({"m0"}));
  EXPECT_EQ(names_of(g->pre_nodes(*at(*g, "q0"))), Names({"m0"}));
  EXPECT_EQ(names_of(g->pre_nodes(*at(*g, "m0"))), Names({"s0"}));
  EXPECT_EQ(names_of(g->pre_nodes(*at(*g, "w0"))), Names({"q0"}));  // W adds nothing
  EXPECT_EQ(names_of(g->next_nodes(*at(*g, "r0"))), Names({"s0", "t0"}));

  // An omitted optional input has no producer, even when a node that left an output out
  // gave the empty name a record.
  NodeProto opt = make_node("Clip", {"a", "", ""}, {"o"}, "clip");
  EXPECT_EQ(names_of(g->pre_nodes(opt)), Names({"r0"}));
  g->operands[""].input = at(*g, "t0");
  EXPECT_EQ(names_of(g->pre_nodes(opt)), Names({"r0"}));
  EXPECT_TRUE(g->pre_nodes(std::string("")).empty());
}

TEST(ModelNetEditQueries, TensorConsumersAreTheRecordsOwnList) {
  auto g = chain_graph();
  auto& first = g->next_nodes(std::string("b"));
  EXPECT_EQ(&first, &g->next_nodes(std::string("b")));
  EXPECT_EQ(&first, &g->operands.at("b").outputs);
  first.push_back(at(*g, "o0"));
  EXPECT_EQ(names_of(g->operands.at("b").outputs), Names({"m0", "o0"}));

  // What a caller appends to the list of an unknown name never shows in a later answer.
  auto& none = g->next_nodes(std::string("nope"));
  none.push_back(at(*g, "r0"));
  EXPECT_TRUE(g->next_nodes(std::string("other")).empty());
  EXPECT_TRUE(g->is_invalid("nope"));
  EXPECT_FALSE(g->operands.count("nope"));
}

TEST(ModelNetEditQueries, IndexIsByName) {
  auto g = chain_graph();
  NodeProto copy = *at(*g, "w0");
  EXPECT_EQ(g->index(copy), 4);
  copy.set_op_type("Sub");  // the content does not matter
  EXPECT_EQ(g->index(copy), 4);
  EXPECT_EQ(g->index(make_node("Relu", {"x"}, {"q"}, "absent")), -1);
  EXPECT_EQ(g->index(std::string("t0")), 6);
}

// ---------------------------------------------------------------------------------------
// Rewiring

TEST(ModelNetEditRewire, ChangesTheNodeAloneAndRecordsItsFirstState) {
  auto g = chain_graph();
  NodeProto* o0 = at(*g, "o0");
  g->set_input(*o0, 0, "e");
  EXPECT_EQ(o0->input(0), "e");
  EXPECT_FALSE(g->nodes_chg.has_value());
  // The records stay as they were.
  EXPECT_EQ(names_of(g->next_nodes(std::string("f"))), Names({"o0"}));
  EXPECT_EQ(names_of(g->next_nodes(std::string("e"))), Names({"w0"}));

  g->nodes_chg.emplace();
  NodeProto before = *o0;
  g->set_input(*o0, -1, "d");  // counted from the end, as the name list allows
  g->set_output(*o0, 0, "y2");
  ASSERT_EQ(g->nodes_chg->size(), 1u);
  const NodeChange& rec = g->nodes_chg->at("o0");
  EXPECT_EQ(rec.before.SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(rec.node, o0);
  EXPECT_EQ(o0->input(0), "d");
  EXPECT_EQ(o0->output(0), "y2");

  // The same name again still opens an entry.
  NodeProto* t0 = at(*g, "t0");
  g->set_input(*t0, 0, "a");
  EXPECT_TRUE(g->nodes_chg->count("t0"));
}

TEST(ModelNetEditRewire, AnIndexOutsideTheListWritesNothing) {
  auto g = chain_graph();
  NodeProto* m0 = at(*g, "m0");
  for (int64_t idx : {2, -3, 100}) {
    EXPECT_THROW(g->set_input(*m0, idx, "q"), IndexError) << idx;
    EXPECT_THROW(g->set_output(*m0, idx - 1, "q"), IndexError) << idx;
  }
  EXPECT_EQ(m0->input_size(), 2);
  EXPECT_EQ(m0->input(0), "b");
  EXPECT_EQ(m0->input(1), "c");
  EXPECT_EQ(m0->output(0), "d");
}

// ---------------------------------------------------------------------------------------
// Insertion

TEST(ModelNetEditInsert, SingleNodeShiftsLaterPositionsAndStoresACopy) {
  auto g = chain_graph();
  NodeProto n = make_node("Relu", {"d", "d", "W", ""}, {"k", ""}, "k0");
  NodeProto* stored = g->insert_node(3, n);
  EXPECT_NE(stored, &n);
  EXPECT_EQ(stored, at(*g, "k0"));
  EXPECT_EQ(list_names(*g), Names({"r0", "s0", "m0", "k0", "q0", "w0", "o0", "t0"}));
  expect_positions_exact(*g);

  // Read twice, listed once; the stored node is what the records hold.
  EXPECT_EQ(g->operands.at("d").outputs, (std::vector<NodeProto*>{at(*g, "q0"), stored}));
  EXPECT_FALSE(g->operands.count("W"));
  EXPECT_EQ(g->operands.at("k").input, stored);
  EXPECT_EQ(g->operands.at("").input, stored);  // an empty output name gets a record

  g->insert_node(8, make_node("Relu", {"z"}, {"zz"}, "end"));
  EXPECT_EQ(g->index(std::string("end")), 8);
  g->insert_node(0, make_node("Relu", {"x"}, {"xx"}, "front"));
  EXPECT_EQ(g->index(std::string("r0")), 1);
  expect_positions_exact(*g);
}

TEST(ModelNetEditInsert, NewProducerTakesOverATensor) {
  auto g = chain_graph();
  g->insert_node(4, make_node("Neg", {"d"}, {"e"}, "neg"));
  EXPECT_EQ(g->operands.at("e").input, at(*g, "neg"));
  EXPECT_EQ(names_of(g->operands.at("e").outputs), Names({"w0"}));
}

TEST(ModelNetEditInsert, DuplicateNameOrBadPositionChangesNothing) {
  auto g = chain_graph();
  const std::string model_before = g->model.SerializeAsString();
  const auto nodes_before = g->nodes;
  const size_t n_operands = g->operands.size();
  testing::CapturedLog log;
  try {
    g->insert_node(2, make_node("Relu", {"q"}, {"new"}, "m0"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The 'm0' already in self.nodes, please check the node name!");
  }
  EXPECT_TRUE(log->logged(log_level::ERROR, "The 'm0' already in self.nodes"));
  EXPECT_THROW(g->insert_node(8, make_node("Relu", {"q"}, {"new"}, "fresh")), IndexError);
  EXPECT_THROW(g->insert_node(-1, make_node("Relu", {"q"}, {"new"}, "fresh")), IndexError);
  EXPECT_EQ(g->model.SerializeAsString(), model_before);
  EXPECT_TRUE(g->nodes == nodes_before);
  EXPECT_EQ(g->operands.size(), n_operands);
}

// (nodes of the group, near nodes) -> where each lands and the call's result.
TEST(ModelNetEditInsert, GroupPlacementFollowsProducersThenConsumers) {
  struct Case {
    const char* what;
    std::vector<NodeProto> group;
    std::vector<std::string> near;
    Names order;
    int64_t result;
  };
  const std::vector<Case> cases = {
      {"empty group", {}, {}, {"r0", "s0", "m0", "q0", "w0", "o0", "t0"}, -1},
      {"behind the producer, then behind the first",
       {make_node("Neg", {"f"}, {"g1"}, "n1"), make_node("Neg", {"g1"}, {"g2"}, "n2")},
       {},
       {"r0", "s0", "m0", "q0", "w0", "n1", "n2", "o0", "t0"},
       6},
      {"no placed producer: before the first consumer",
       // n4 feeds n3 (placed at 5, behind w0), n4 itself reads only the graph input.
       {make_node("Neg", {"f", "h"}, {"g3"}, "n3"), make_node("Neg", {"x"}, {"h"}, "n4")},
       {},
       {"r0", "s0", "m0", "q0", "w0", "n4", "n3", "o0", "t0"},
       6},
      {"no neighbours at all: the front",
       {make_node("Neg", {"W"}, {"g5"}, "n5")},
       {},
       {"n5", "r0", "s0", "m0", "q0", "w0", "o0", "t0"},
       0},
      {"a later placement in front of an earlier one",
       {make_node("Neg", {"f"}, {"g6"}, "n6"), make_node("Neg", {"b"}, {"g7"}, "n7")},
       {},
       {"r0", "s0", "n7", "m0", "q0", "w0", "n6", "o0", "t0"},
       6},
      {"a near node outside the graph is ignored",
       {make_node("Neg", {"p"}, {"g8"}, "n8")},
       {"outside"},
       {"n8", "r0", "s0", "m0", "q0", "w0", "o0", "t0"},
       0},
  };
  for (const auto& c : cases) {
    auto g = chain_graph();
    NodeProto outside = make_node("Neg", {"q"}, {"p"}, "outside");
    std::vector<NodeProto> group = c.group;
    std::vector<NodeProto*> ptrs, near;
    for (auto& n : group) ptrs.push_back(&n);
    for (const auto& name : c.near) near.push_back(name == "outside" ? &outside : at(*g, name));
    EXPECT_EQ(g->insert_nodes(ptrs, near), c.result) << c.what;
    EXPECT_EQ(list_names(*g), c.order) << c.what;
    expect_positions_exact(*g);
    EXPECT_TRUE(records_point_into_graph(*g)) << c.what;
  }
}

TEST(ModelNetEditInsert, GroupPlacedAtSevenThenThreeReportsEight) {
  ModelParts desc;
  for (int i = 0; i < 8; ++i)
    desc.nodes.push_back(make_node("Relu", {i ? numbered("t", i - 1) : "x"}, {numbered("t", i)},
                                   numbered("r", i)));
  desc.inputs = {{"x", {1}}};
  desc.outputs = {{"t7", {1}}};
  auto g = build(desc);
  NodeProto a = make_node("Neg", {"t6"}, {"ga"}, "a");  // behind r6: 7
  NodeProto b = make_node("Neg", {"t2"}, {"gb"}, "b");  // behind r2: 3
  NodeProto* group[] = {&a, &b};
  EXPECT_EQ(g->insert_nodes(group), 8);
  EXPECT_EQ(g->index(std::string("a")), 8);
  EXPECT_EQ(g->index(std::string("b")), 3);
}

TEST(ModelNetEditInsert, GroupRecordsReferToTheStoredNodes) {
  auto g = chain_graph();
  // n1 reads f; n2 reads n1's output and takes over y (o0 removed first by the caller).
  g->remove_node(at(*g, "o0"));
  NodeProto n1 = make_node("Neg", {"f"}, {"g1"}, "n1");
  NodeProto n2 = make_node("Add", {"g1", "g1"}, {"y"}, "n2");
  NodeProto* group[] = {&n1, &n2};
  EXPECT_EQ(g->insert_nodes(group), 6);
  NodeProto* s1 = at(*g, "n1");
  NodeProto* s2 = at(*g, "n2");
  EXPECT_EQ(g->operands.at("g1").input, s1);
  EXPECT_EQ(g->operands.at("g1").outputs, std::vector<NodeProto*>{s2});
  EXPECT_EQ(g->operands.at("y").input, s2);
  EXPECT_EQ(g->operands.at("f").outputs, std::vector<NodeProto*>{s1});
  EXPECT_TRUE(records_point_into_graph(*g));
}

TEST(ModelNetEditInsert, FailedGroupKeepsPlacedNodesAndNoForeignPointers) {
  auto g = chain_graph();
  {
    auto n1 = std::make_unique<NodeProto>(make_node("Neg", {"f"}, {"g1"}, "n1"));
    auto dup = std::make_unique<NodeProto>(make_node("Neg", {"g1"}, {"g2"}, "w0"));
    auto n3 = std::make_unique<NodeProto>(make_node("Neg", {"g2"}, {"g3"}, "n3"));
    NodeProto* group[] = {n1.get(), dup.get(), n3.get()};
    testing::CapturedLog log;
    EXPECT_THROW(g->insert_nodes(group), Error);
    EXPECT_TRUE(log->logged(log_level::ERROR, "The 'w0' already in self.nodes"));
  }  // the caller's nodes are gone; the records must not need them
  EXPECT_TRUE(g->nodes.count("n1"));
  EXPECT_FALSE(g->nodes.count("n3"));
  ASSERT_TRUE(g->operands.count("g2") && g->operands.count("g3"));
  EXPECT_TRUE(records_point_into_graph(*g));
  EXPECT_EQ(g->operands.at("g3").input->name(), "n3");
  EXPECT_EQ(names_of(g->operands.at("g1").outputs), Names({"w0"}));
  expect_positions_exact(*g);
}

TEST(ModelNetEditInsert, RegistrationSearchesGroupThenNearThenList) {
  auto g = chain_graph();
  // m0 was rewired by a rule to read a tensor that only the new node will produce.
  at(*g, "m0")->set_input(1, "fresh");
  at(*g, "t0")->set_input(0, "fresh");
  NodeProto n1 = make_node("Neg", {"a", "W", ""}, {"fresh"}, "n1");
  NodeProto n2 = make_node("Neg", {"fresh", "later"}, {"g2"}, "n2");
  NodeProto* group[] = {&n1, &n2};
  NodeProto* near[] = {at(*g, "m0")};
  g->_add_new_operands2(group, near);
  // Consumers of a new output come from the search list when it has any.
  EXPECT_EQ(names_of(g->operands.at("fresh").outputs), Names({"n2", "m0"}));
  EXPECT_EQ(g->operands.at("fresh").input->name(), "n1");
  EXPECT_EQ(g->operands.at("later").input, nullptr);
  EXPECT_EQ(names_of(g->operands.at("later").outputs), Names({"n2"}));
  EXPECT_FALSE(g->operands.count("W"));
  EXPECT_FALSE(g->operands.count(""));
  // Known tensors are left alone: n1 is not added as a consumer of a.
  EXPECT_EQ(names_of(g->operands.at("a").outputs), Names({"s0", "t0"}));
  EXPECT_TRUE(records_point_into_graph(*g));

  // Without a search-list consumer the node list answers.
  NodeProto n3 = make_node("Neg", {"a"}, {"fresh2"}, "n3");
  at(*g, "o0")->set_input(0, "fresh2");
  NodeProto* one[] = {&n3};
  g->_add_new_operands2(one);
  EXPECT_EQ(names_of(g->operands.at("fresh2").outputs), Names({"o0"}));
}

// ---------------------------------------------------------------------------------------
// Removal

// A rebuild frees the nodes removed before it, unless a change record that may name them is
// open; then they stay readable through it.
TEST(ModelNetEditRemove, RebuildFreesRemovedNodesUnlessAChangeIsRecorded) {
  auto g = chain_graph();
  g->nodes_chg.emplace();
  NodeProto* t0 = at(*g, "t0");
  g->remove_node(t0);
  g->rebuild();
  ASSERT_EQ(g->removed_nodes.size(), 1u);
  EXPECT_EQ(g->removed_nodes.back().get(), t0);
  EXPECT_EQ(t0->name(), "t0");

  g->nodes_chg.reset();
  g->remove_node(at(*g, "o0"));
  g->rebuild();
  EXPECT_TRUE(g->removed_nodes.empty());
  EXPECT_FALSE(g->nodes.count("o0"));
}

// The initializers' byte count is made beside the other tables; its overflow still reaches
// the caller.
TEST(ModelNetEditRebuild, RefusesInitializersOfMoreBytesThanMemoryHolds) {
  ModelParts desc;
  desc.nodes = {make_node("Mul", {"x", "V"}, {"t"}, "m0"), make_node("Mul", {"t", "W"}, {"y"}, "m1")};
  desc.inputs = {{"x", {1, 4}}};
  desc.outputs = {{"y", {1, 4}}};
  // Each of 2^62 bytes, which one count holds; the two together do not fit.
  for (const char* name : {"V", "W"}) {
    onnx::TensorProto& huge = desc.initializers.emplace_back();
    huge.set_name(name);
    huge.set_data_type(onnx::TensorProto::FLOAT);
    huge.add_dims(int64_t{1} << 30);
    huge.add_dims(int64_t{1} << 30);
  }
  try {
    build(desc);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the initializers of the model hold more bytes than memory can");
  }
}

TEST(ModelNetEditRemove, UnlinksAndRenumbers) {
  auto g = chain_graph();
  NodeProto* q0 = at(*g, "q0");
  g->remove_node(q0);
  EXPECT_EQ(list_names(*g), Names({"r0", "s0", "m0", "w0", "o0", "t0"}));
  expect_positions_exact(*g);
  // Still readable, the very same record.
  EXPECT_EQ(q0->name(), "q0");
  EXPECT_EQ(g->removed_nodes.back().get(), q0);
  EXPECT_TRUE(g->operands.at("d").outputs.empty());  // read twice, gone entirely
  EXPECT_EQ(g->operands.at("e").input, nullptr);
  EXPECT_EQ(names_of(g->operands.at("e").outputs), Names({"w0"}));

  g->remove_node(at(*g, "t0"));  // the last one: nothing renumbered
  g->remove_node(at(*g, "r0"));  // the first one: everything moves down
  EXPECT_EQ(list_names(*g), Names({"s0", "m0", "w0", "o0"}));
  expect_positions_exact(*g);

  g->remove_node(at(*g, "o0"));  // its output is a graph output: the record stays
  ASSERT_TRUE(g->operands.count("y"));
  EXPECT_EQ(g->operands.at("y").input, nullptr);
}

TEST(ModelNetEditRemove, LooseRemovalKeepsPositionsAndTheGraph) {
  // The same removals, ordered and loose: the same list, records and positions; only the
  // order of the index's entries may differ.
  for (const Names& gone : {Names{"q0"}, Names{"r0", "t0"}, Names{"t0", "s0", "r0"}, Names{"w0", "o0"}}) {
    auto a = chain_graph();
    auto b = chain_graph();
    std::vector<NodeProto*> ra, rb;
    for (const auto& n : gone) {
      ra.push_back(at(*a, n));
      rb.push_back(at(*b, n));
    }
    EXPECT_EQ(a->remove_nodes(ra), remove_nodes_loose(*b, rb));
    EXPECT_EQ(list_names(*a), list_names(*b));
    EXPECT_EQ(a->model.SerializeAsString(), b->model.SerializeAsString());
    expect_positions_exact(*b);
    using Index = std::map<std::string, int64_t>;
    EXPECT_EQ(Index(a->nodes.begin(), a->nodes.end()), Index(b->nodes.begin(), b->nodes.end()));
    for (const auto& [name, op] : a->operands) {
      ASSERT_TRUE(b->operands.count(name));
      EXPECT_EQ(op.input ? op.input->name() : "", b->operands.at(name).input ? b->operands.at(name).input->name() : "");
      EXPECT_EQ(names_of(op.outputs), names_of(b->operands.at(name).outputs));
    }
  }
}

// A tensor that a hundred nodes read (its list long enough to keep its readers' names):
// readers replaced one at a time, by nodes of new names and of their own names, and one
// removed, as a rule's firings do. Each removal takes its entry out of the list, each
// placement adds the stored node at the end, and the list reads as the rebuild's would in
// that order.
TEST(ModelNetEditRemove, AWideTensorsReadersFollowEachReplacement) {
  ModelParts desc;
  desc.inputs = {{"x", {1, 4}}};
  for (int i = 0; i < 100; ++i) {
    desc.nodes.push_back(make_node("Relu", {"x"}, {numbered("y", i)}, numbered("r", i)));
    desc.outputs.push_back({numbered("y", i), {1, 4}});
  }
  auto g = build(desc);
  Names expected;
  for (int i = 0; i < 100; ++i) expected.push_back(numbered("r", i));
  auto replace = [&](const std::string& gone, std::optional<NodeProto> with) {
    NodeProto* removed[] = {at(*g, gone)};
    std::vector<NodeProto*> placed;
    if (with) placed.push_back(&*with);
    replace_nodes_loose(*g, removed, placed);
    std::erase(expected, gone);
    if (with) expected.push_back(with->name());
    ASSERT_EQ(names_of(g->operands.at("x").outputs), expected);
  };
  for (int i : {50, 0, 99, 10, 51, 49})
    replace(numbered("r", i), make_node("Sigmoid", {"x"}, {numbered("y", i)}, numbered("s", i)));
  for (int i : {20, 98, 1})  // the same name, another node
    replace(numbered("r", i), make_node("Tanh", {"x"}, {numbered("y", i)}, numbered("r", i)));
  replace("s50", std::nullopt);
  replace("r20", make_node("Neg", {"x"}, {"y20"}, "r20"));
  for (const NodeProto* n : g->operands.at("x").outputs) EXPECT_EQ(n, at(*g, n->name()));
  EXPECT_TRUE(records_point_into_graph(*g));
  expect_positions_exact(*g);
}

TEST(ModelNetEditRemove, UnknownNodeChangesNothing) {
  auto g = chain_graph();
  const std::string before = g->model.SerializeAsString();
  NodeProto stray = make_node("Relu", {"a"}, {"q"}, "stray");
  EXPECT_THROW(g->remove_node(&stray), KeyError);
  EXPECT_EQ(g->model.SerializeAsString(), before);
  expect_positions_exact(*g);
}

TEST(ModelNetEditRemove, NeighboursRewiredByARuleAreReasserted) {
  auto g = chain_graph();
  // Bypass q0: its producer m0 now writes e, and w0 is moved to read d.
  NodeProto* m0 = at(*g, "m0");
  NodeProto* w0 = at(*g, "w0");
  g->set_output(*m0, 0, "e");
  g->set_input(*w0, 0, "d");
  g->remove_node(at(*g, "q0"));
  EXPECT_EQ(g->operands.at("e").input, m0);
  EXPECT_EQ(g->operands.at("d").outputs, std::vector<NodeProto*>{w0});
  // The stale entry in e's consumers stays until a rebuild.
  EXPECT_EQ(g->operands.at("e").outputs, std::vector<NodeProto*>{w0});
}

TEST(ModelNetEditRemove, ANodeReadingItsOwnOutputLeavesNoTrace) {
  auto g = chain_graph();
  NodeProto* q0 = at(*g, "q0");
  g->set_input(*q0, 1, "e");
  g->operands.at("e").outputs.push_back(q0);
  g->remove_node(q0);
  EXPECT_EQ(g->operands.at("e").input, nullptr);
  EXPECT_EQ(names_of(g->operands.at("e").outputs), Names({"w0"}));
  EXPECT_EQ(g->operands.at("d").input, at(*g, "m0"));
}

TEST(ModelNetEditRemove, GroupReportsTheNodeInFrontOfTheLastRemoved) {
  struct Case {
    Names removed;
    int64_t result;
  };
  const std::vector<Case> cases = {
      {{}, -1}, {{"r0"}, -1}, {{"q0"}, 2}, {{"m0", "t0"}, 4}, {{"q0", "w0", "o0"}, 2}, {{"t0", "r0"}, 4},
  };
  for (const auto& c : cases) {
    auto g = chain_graph();
    std::vector<NodeProto*> ptrs;
    for (const auto& n : c.removed) ptrs.push_back(at(*g, n));
    EXPECT_EQ(g->remove_nodes(ptrs), c.result) << ::testing::PrintToString(c.removed);
    EXPECT_EQ(list_names(*g).size(), 7 - c.removed.size());
    expect_positions_exact(*g);
  }
}

TEST(ModelNetEditRemove, GroupStopsAtTheFirstNodeNotInTheGraph) {
  auto g = chain_graph();
  NodeProto* r0 = at(*g, "r0");
  NodeProto stray = make_node("Relu", {"a"}, {"q"}, "stray");
  NodeProto* group[] = {r0, &stray, at(*g, "t0")};
  EXPECT_THROW(g->remove_nodes(group), KeyError);
  EXPECT_FALSE(g->nodes.count("r0"));
  EXPECT_TRUE(g->nodes.count("t0"));
  // The removals made before the failure leave the index renumbered.
  expect_positions_exact(*g);
  NodeProto* twice[] = {at(*g, "s0"), at(*g, "s0")};
  EXPECT_THROW(g->remove_nodes(twice), KeyError);
  EXPECT_FALSE(g->nodes.count("s0"));
  expect_positions_exact(*g);
  // The same through the fusion pass's removal, with two removals before the failure.
  auto h = chain_graph();
  NodeProto* loose[] = {at(*h, "w0"), at(*h, "s0"), &stray};
  EXPECT_THROW(remove_nodes_loose(*h, loose), KeyError);
  EXPECT_EQ(list_names(*h).size(), 5u);
  expect_positions_exact(*h);
}

TEST(ModelNetEditRemove, OperandRegistrationOfOneNode) {
  auto g = chain_graph();
  // Known names and constants are never changed, whatever the arguments say.
  std::vector<NodeProto*> given = {at(*g, "o0")};
  g->_add_operand("a", at(*g, "t0"), given);
  g->_add_operand("W", at(*g, "t0"), given);
  g->_add_operand("", at(*g, "t0"), given);
  EXPECT_EQ(g->operands.at("a").input, at(*g, "r0"));
  EXPECT_FALSE(g->operands.count("W") || g->operands.count(""));

  // Searched producer and consumers: a node reading the tensor twice is listed twice, and
  // the caller's list receives what was found.
  g->operands.erase("d");
  std::vector<NodeProto*> found;
  g->_add_operand("d", nullptr, found);
  EXPECT_EQ(g->operands.at("d").input, at(*g, "m0"));
  EXPECT_EQ(names_of(g->operands.at("d").outputs), Names({"q0", "q0"}));
  EXPECT_EQ(names_of(found), Names({"q0", "q0"}));

  // A node of the caller's is held as a copy the graph keeps.
  {
    NodeProto outside = make_node("Neg", {"u"}, {"v"}, "outside");
    g->_add_new_operands(&outside);
  }
  EXPECT_TRUE(records_point_into_graph(*g));
  EXPECT_EQ(names_of(g->operands.at("u").outputs), Names({"outside"}));
  EXPECT_EQ(g->operands.at("v").input->name(), "outside");
  EXPECT_EQ(g->operands.at("u").input, nullptr);
}

TEST(ModelNetEditRemove, NewOperandsOfANodeOnlyForUnknownNames) {
  auto g = chain_graph();
  NodeProto* q0 = at(*g, "q0");
  g->set_output(*q0, 0, "e2");
  g->set_input(*at(*g, "w0"), 0, "e2");
  const auto d_before = g->operands.at("d").outputs;
  g->_add_new_operands(q0);
  EXPECT_EQ(g->operands.at("d").outputs, d_before);
  EXPECT_EQ(g->operands.at("e2").input, q0);
  EXPECT_EQ(names_of(g->operands.at("e2").outputs), Names({"w0"}));
}

// ---------------------------------------------------------------------------------------
// Swap-up marks

class ModelNetEditSwapUp : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = swap_ops();
    swap_ops() = {"Reshape", "Transpose", "Add"};
  }
  void TearDown() override { swap_ops() = saved_; }

 private:
  std::vector<std::string> saved_;
};

TEST_F(ModelNetEditSwapUp, BranchesListTheirSwapChainsAndMergesCancelThem) {
  struct Case {
    const char* what;
    std::vector<NodeProto> nodes;
    Names listed;
    std::map<std::string, int> marks;
  };
  auto branch = [](const char* end_a, const char* end_b) {
    return std::vector<NodeProto>{
        make_node("Relu", {"x"}, {"t"}, "src"),          make_node("Reshape", {"t", "S"}, {"ra"}, "rs"),
        make_node("Transpose", {"t"}, {"tb"}, "tp"),      make_node(end_a, {"ra"}, {"ca"}, "ea"),
        make_node(end_b, {"tb"}, {"cb"}, "eb"),
    };
  };
  std::vector<NodeProto> merged = {
      make_node("Relu", {"x"}, {"t"}, "src"),
      make_node("Reshape", {"t", "S"}, {"ra"}, "rs"),
      make_node("Transpose", {"t"}, {"tb"}, "tp"),
      make_node("Add", {"ra", "tb"}, {"cb"}, "add"),
  };
  const std::vector<Case> cases = {
      {"no branching", {make_node("Relu", {"x"}, {"t"}, "a"), make_node("Reshape", {"t"}, {"u"}, "b")}, {},
       {{"t", 0}, {"u", 0}}},
      {"two branches", branch("Conv", "Conv"), {"rs", "tp"}, {{"t", 1}, {"ra", 1}, {"tb", 1}}},
      {"branches merged by an Add", merged, {}, {{"t", 0}, {"ra", 0}, {"tb", 0}}},
      {"a graph input read twice is no branch",
       {make_node("Reshape", {"x"}, {"ra"}, "rs"), make_node("Relu", {"x"}, {"q"}, "r")},
       {},
       {{"x", 0}, {"ra", 0}}},
      {"an omitted input is no read of a swap node",
       {make_node("Relu", {"x"}, {"t"}, "src"), make_node("Transpose", {"t", ""}, {"u"}, "tp"),
        make_node("Relu", {"t"}, {"v"}, "r")},
       {"tp"},
       {{"t", 1}, {"u", 1}}},
      {"a swap node reading its input twice is never listed",
       {make_node("Relu", {"x"}, {"t"}, "src"), make_node("Transpose", {"t", "t"}, {"u"}, "tp"),
        make_node("Relu", {"t"}, {"v"}, "r")},
       {},
       {{"t", 0}, {"u", 0}}},
      {"a merge type also among the swap types is kept by the backward walk",
       {make_node("Relu", {"x"}, {"t"}, "src"), make_node("Add", {"t", "S"}, {"u"}, "add"),
        make_node("Relu", {"t"}, {"v"}, "r"), make_node("Concat", {"u", "v"}, {"w"}, "cat")},
       {"add"},
       {{"t", 1}, {"u", 0}, {"v", 0}}},
  };
  for (const auto& c : cases) {
    ModelParts desc;
    desc.nodes = c.nodes;
    desc.inputs = {{"x", {2, 3}}};
    desc.initializers = {make_shape("S", {2, 3})};
    // Found by name, and taken from the links of the rebuild just made.
    for (bool just_rebuilt : {false, true}) {
      auto g = build(desc);
      g->rebuild();
      g->set_swap_up({"stale"});
      g->update_swap_up(just_rebuilt);
      EXPECT_EQ(g->node_swap_up, c.listed) << c.what << " " << just_rebuilt;
      for (const auto& [name, mark] : c.marks)
        EXPECT_EQ(g->operands.at(name).swap_up, mark) << c.what << ": " << name << " " << just_rebuilt;
    }
  }
}

TEST_F(ModelNetEditSwapUp, SplitOutputsToTwoNodesBranch) {
  ModelParts desc;
  desc.nodes = {make_node("Split", {"x"}, {"p", "q"}, "sp"), make_node("Relu", {"p"}, {"u"}, "a"),
                make_node("Relu", {"q"}, {"v"}, "b"), make_node("Relu", {"u"}, {"w"}, "c"),
                make_node("Mul", {"w", "w"}, {"y"}, "m")};
  desc.inputs = {{"x", {2, 3}}};
  auto g = build(desc);
  g->update_swap_up();
  EXPECT_EQ(g->operands.at("p").swap_up, 1);
  EXPECT_EQ(g->operands.at("q").swap_up, 1);
  EXPECT_EQ(g->operands.at("w").swap_up, 0);  // one consumer reading twice: no branch
}

TEST_F(ModelNetEditSwapUp, HandListsHoldEachNameOnce) {
  auto g = chain_graph();
  g->set_swap_up({"a", "b", "a"});
  g->set_swap_up({"b", "c"});
  EXPECT_EQ(g->node_swap_up, Names({"a", "b", "c"}));
  g->ban_swap_up({"x", "x"});
  g->ban_swap_up({"x", "y"});
  EXPECT_EQ(g->node_ban_swap_up, Names({"x", "y"}));
  g->update_swap_up();
  EXPECT_TRUE(g->node_swap_up.empty());
  EXPECT_EQ(g->node_ban_swap_up, Names({"x", "y"}));
}

// ---------------------------------------------------------------------------------------
// Dependency maps

std::set<std::string> deps_of(const std::optional<std::vector<std::string>>& names) {
  EXPECT_TRUE(names.has_value());
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

TEST(ModelNetEditDeps, UpstreamClosureOverTheNodeList) {
  using S = std::set<std::string>;
  ModelParts desc;
  desc.nodes = {
      make_node("Relu", {"x"}, {"a"}, "r1"),
      make_node("Relu", {"a"}, {"b"}, "r2"),
      make_node("Conv", {"b", "W", "B"}, {"y"}, "conv"),
      make_node("Split", {"y"}, {"s1", "s2"}, "split"),
      make_node("Add", {"late", "s1"}, {"early"}, "early"),  // late's producer comes after it
      make_node("Relu", {"x"}, {"late"}, "lateprod"),
      make_node("Clip", {"s2", "", ""}, {"clip"}, "clip"),
      make_node("Relu", {"a"}, {"dup"}, "r1"),  // a repeated name: the last one is kept
  };
  desc.inputs = {{"x", {1, 4}}};
  desc.outputs = {{"clip", {1}}};
  desc.initializers = {make_const("W", 1), make_const("B", 1)};
  auto g = build(desc);
  // rebuild renames the repeat; put it back so the map sees two nodes of one name.
  g->model.mutable_graph()->mutable_node(7)->set_name("r1");
  g->create_tensor_dependency_map();
  const DependencyMaps& m = g->dependency_maps;

  EXPECT_EQ(deps_of(m.tensor_deps("x")), S{});
  EXPECT_EQ(deps_of(m.tensor_deps("W")), S{});
  EXPECT_EQ(deps_of(m.tensor_deps("a")), S({"x"}));
  EXPECT_EQ(deps_of(m.tensor_deps("b")), S({"a", "x"}));
  EXPECT_EQ(deps_of(m.node_deps("r2")), S({"a", "x"}));
  EXPECT_EQ(deps_of(m.tensor_deps("y")), S({"b", "a", "x", "W", "B"}));
  EXPECT_EQ(deps_of(m.node_deps("conv")), S({"b", "a", "x", "W", "B"}));
  // Both outputs of a node and the node share one entry.
  auto entry_of = [](const std::vector<DependencyMaps::Key>& keys, std::string_view name) {
    for (const auto& k : keys)
      if (k.name == name) return k.entry;
    return DependencyMaps::kNoEntry - 1;
  };
  EXPECT_EQ(entry_of(m.tensor_keys(), "s1"), entry_of(m.tensor_keys(), "s2"));
  EXPECT_EQ(entry_of(m.tensor_keys(), "s1"), entry_of(m.node_keys(), "split"));
  EXPECT_EQ(deps_of(m.node_deps("early")), S({"late", "s1", "y", "b", "a", "x", "W", "B"}));
  EXPECT_TRUE(m.node_depends_on("clip", ""));
  EXPECT_TRUE(m.node_depends_on("clip", "x"));
  EXPECT_FALSE(m.node_depends_on("clip", "late"));
  EXPECT_EQ(deps_of(m.node_deps("r1")), S({"a", "x"}));
  EXPECT_TRUE(m.tensor_depends_on("dup", "x"));
  EXPECT_FALSE(m.tensor_deps("nowhere").has_value());
  EXPECT_FALSE(m.tensor_depends_on("nowhere", "x"));
  EXPECT_FALSE(m.node_depends_on("r2", "unknown"));
  // Entries in the order they were made.
  Names keys;
  for (const auto& k : m.tensor_keys()) keys.emplace_back(k.name);
  EXPECT_EQ(keys, Names({"x", "W", "B", "a", "b", "y", "s1", "s2", "early", "late", "clip", "dup"}));
}

// Whether one member's node has another member's tensor upstream, asked at once, is what the
// question asked of every pair answers: on random graphs (a node's own output, tensors two
// members give, names no node reads and unknown names among the members), for a few members and
// for many.
TEST(ModelNetEditDeps, OneDependsOnAnotherAsEveryPairSays) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    ModelParts desc;
    desc.inputs = {{"x", {1}}};
    std::vector<std::string> tensors = {"x"};
    const int n = 5 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> ins = {tensors[rng() % tensors.size()]};
      if (rng() % 2) ins.push_back(tensors[rng() % tensors.size()]);
      desc.nodes.push_back(make_node(ins.size() == 1 ? "Relu" : "Add", ins, {numbered("t", i)}, numbered("n", i)));
      tensors.push_back(numbered("t", i));
    }
    desc.outputs = {{tensors.back(), {1}}};
    auto g = build(desc);
    g->create_tensor_dependency_map();
    const DependencyMaps& m = g->dependency_maps;
    for (int pick = 0; pick < 20; ++pick) {
      std::vector<std::pair<std::string, std::string>> members;
      for (int k = 0, count = 1 + static_cast<int>(rng() % 14); k < count; ++k) {
        const int i = static_cast<int>(rng() % (n + 1));
        const std::string node = i == n ? "nowhere" : numbered("n", i);
        std::string tensor = i == n ? "unknown" : numbered("t", i);
        if (rng() % 4 == 0) tensor = tensors[rng() % tensors.size()];
        members.emplace_back(node, tensor);
      }
      bool pairwise = false;
      for (size_t a = 0; a < members.size(); ++a)
        for (size_t b = 0; b < members.size(); ++b)
          if (a != b && m.node_depends_on(members[a].first, members[b].second)) pairwise = true;
      ASSERT_EQ(m.one_depends_on_another(members), pairwise) << "round " << round << ", pick " << pick;
    }
  }
}

TEST(ModelNetEditDeps, NoNodesLeavesInputsAndConstants) {
  ModelParts desc;
  desc.inputs = {{"x", {1}}};
  desc.initializers = {make_const("W", 1)};
  auto g = build(desc);
  // Set by hand: the clean-up of rebuild drops what no node reads.
  g->inputs = {"x"};
  g->consts = {{"W", 0}};
  g->create_tensor_dependency_map();
  EXPECT_EQ(g->dependency_maps.tensor_keys().size(), 2u);
  EXPECT_TRUE(g->dependency_maps.node_keys().empty());
}

TEST(ModelNetEditDeps, LongChainSetsStayFewWords) {
  ModelParts desc;
  const int n = 1000;
  for (int i = 0; i < n; ++i)
    desc.nodes.push_back(make_node("Relu", {i ? numbered("t", i - 1) : "x"}, {numbered("t", i)},
                                   numbered("r", i)));
  desc.inputs = {{"x", {1}}};
  desc.outputs = {{numbered("t", n - 1), {1}}};
  auto g = build(desc);
  const DependencyMaps& m = g->dependency_maps;
  EXPECT_EQ(m.n_names(), static_cast<size_t>(n));  // x and t0..t998
  EXPECT_LE(m.entry_sets().back().size(), static_cast<size_t>(n / 64 + 1));
  EXPECT_EQ(m.tensor_deps("t999")->size(), static_cast<size_t>(n));
  EXPECT_TRUE(m.node_depends_on("r999", "x"));
  EXPECT_FALSE(m.node_depends_on("r500", "t700"));
}

// The maps against the plain rule (a set per node, made in list order from what each input
// had been given by then) on random lists: names read before or without a producer, names
// made twice, repeated node names, empty inputs. Every (tensor, name) pair is asked, so the
// walk's bound on where a name can be read is checked from both sides; the answers stay
// those of the list as it was when the maps were made.
TEST(ModelNetEditDeps, AgreeWithPlainSetsOnRandomLists) {
  using S = std::set<std::string>;
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    const int n_nodes = 5 + static_cast<int>(rng() % 60);
    const int n_names = 4 + n_nodes / 2;
    auto some_name = [&] {
      const uint32_t r = rng() % 20;
      if (r == 0) return std::string();
      return r < 3 ? std::string(r == 1 ? "x" : "W") : numbered("t", rng() % n_names);
    };
    auto g = build([] {
      ModelParts desc;
      desc.nodes = {make_node("Relu", {"x"}, {"y"}, "r")};
      desc.inputs = {{"x", {1}}};
      desc.outputs = {{"y", {1}}};
      desc.initializers = {make_const("W", 1)};
      return desc;
    }());
    auto* list = g->model.mutable_graph()->mutable_node();
    list->Clear();
    for (int i = 0; i < n_nodes; ++i) {
      Names ins, outs;
      for (uint32_t k = rng() % 4; k > 0; --k) ins.push_back(some_name());
      for (uint32_t k = 1 + rng() % 2; k > 0; --k) outs.push_back(numbered("t", rng() % n_names));
      *list->Add() = make_node("Add", ins, outs, numbered("n", rng() % (n_nodes - 2)));
    }
    g->inputs = {"x"};
    g->consts = {{"W", 0}};
    g->create_tensor_dependency_map();

    std::map<std::string, S> tensors{{"x", {}}, {"W", {}}}, nodes;
    for (const auto& n : *list) {
      S deps;
      for (const auto& in : n.input()) {
        deps.insert(in);
        if (auto it = tensors.find(in); it != tensors.end()) deps.insert(it->second.begin(), it->second.end());
      }
      for (const auto& out : n.output()) tensors[out] = deps;
      nodes[n.name()] = deps;
    }
    // Edits after the making change no answer.
    for (auto& n : *list) {
      n.set_name(n.name() + "_moved");
      for (auto& in : *n.mutable_input()) in = "x";
    }
    list->RemoveLast();

    const DependencyMaps& m = g->dependency_maps;
    Names all_names = {"x", "W", "", "nowhere"};
    for (int k = 0; k < n_names; ++k) all_names.push_back(numbered("t", k));
    for (const auto& [name, deps] : tensors) {
      ASSERT_EQ(deps_of(m.tensor_deps(name)), deps) << "round " << round << " tensor " << name;
      for (const auto& dep : all_names)
        ASSERT_EQ(m.tensor_depends_on(name, dep), deps.count(dep) > 0) << "round " << round << " " << name << " " << dep;
    }
    for (const auto& [name, deps] : nodes) {
      ASSERT_EQ(deps_of(m.node_deps(name)), deps) << "round " << round << " node " << name;
      for (const auto& dep : all_names)
        ASSERT_EQ(m.node_depends_on(name, dep), deps.count(dep) > 0) << "round " << round << " " << name << " " << dep;
    }
    // The sets made all at once (what Python reads) are the same.
    const std::vector<DependencyMaps::Bits> sets = m.entry_sets();
    for (const auto& key : m.node_keys()) {
      S names;
      const auto& bits = sets.at(static_cast<size_t>(key.entry));
      for (size_t id = 0; id < 64 * bits.size(); ++id)
        if ((bits[id / 64] >> (id % 64)) & 1) names.emplace(m.name_of(static_cast<uint32_t>(id)));
      EXPECT_EQ(names, nodes.at(std::string(key.name))) << "round " << round << " node " << key.name;
    }
    EXPECT_EQ(m.tensor_keys().size(), tensors.size());
    EXPECT_EQ(m.node_keys().size(), nodes.size());
    for (int k = 0; k < n_names; ++k) {
      if (!tensors.count(numbered("t", k))) {
        EXPECT_FALSE(m.tensor_deps(numbered("t", k)).has_value());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Incremental bookkeeping against rebuild

struct Links {
  std::string producer;
  std::set<std::string> consumers;
  bool operator==(const Links&) const = default;
};

// Producer and consumer names per tensor; duplicates and order are what rebuild and the
// edits may differ in. A record without links is the same as no record.
std::map<std::string, Links> links_of(const IRGraph& g) {
  std::map<std::string, Links> out;
  for (const auto& [name, op] : g.operands) {
    Links l;
    if (op.input) l.producer = op.input->name();
    for (const NodeProto* o : op.outputs) l.consumers.insert(o->name());
    if (!l.producer.empty() || !l.consumers.empty()) out[name] = l;
  }
  return out;
}

// The tensors whose links differ, each as "name: edited | rebuilt".
std::string differences(const std::map<std::string, Links>& mine, const std::map<std::string, Links>& theirs) {
  auto text = [](const std::map<std::string, Links>& m, const std::string& name) {
    auto it = m.find(name);
    if (it == m.end()) return std::string("-");
    std::string s = it->second.producer + " -> {";
    for (const auto& c : it->second.consumers) s += " " + c;
    return s + " }";
  };
  std::set<std::string> names;
  for (const auto& [k, v] : mine) names.insert(k);
  for (const auto& [k, v] : theirs) names.insert(k);
  std::string out;
  for (const auto& name : names)
    if (text(mine, name) != text(theirs, name))
      out += name + ": " + text(mine, name) + " | " + text(theirs, name) + "\n";
  return out;
}

// A batch of removals sets a producer as the writer of its outputs again only where an entry
// changed since it last did: a rule's bypass (the producer rewired to write the removed node's
// output) and a second writer of one of its names must end as the removals one at a time leave
// them, for a producer wider than a few outputs and for a narrow one.
TEST(ModelNetEditRemove, ABatchSetsWritersAsRemovalsOneAtATime) {
  struct Case {
    int width;
    Names removed;
    bool bypass;  // s0 rewired to write y0, as a rule does before removing r0
  };
  const std::vector<Case> cases = {
      {12, {"r1", "r0", "r2"}, true}, {12, {"r0", "r1"}, true},  {12, {"r1", "d0", "r3"}, false},
      {12, {"d0", "r3", "r4"}, false}, {3, {"r1", "r0", "r2"}, true}, {3, {"r1", "d0", "r0"}, false},
  };
  auto graph = [](int width) {
    ModelParts desc;
    desc.inputs = {{"x", {1, width}}};
    Names pieces;
    for (int i = 0; i < width; ++i) pieces.push_back(numbered("o", i));
    desc.nodes.push_back(make_node("Split", {"x"}, pieces, "s0"));
    for (int i = 0; i < width; ++i) {
      desc.nodes.push_back(make_node("Relu", {numbered("o", i)}, {numbered("y", i)}, numbered("r", i)));
      desc.outputs.push_back({numbered("y", i), {1, 1}});
    }
    desc.nodes.push_back(make_node("Neg", {"x"}, {"n"}, "d0"));
    desc.outputs.push_back({"n", {1, width}});
    auto g = build(desc);
    // d0 now writes one of s0's pieces too, though the records still name s0 alone.
    g->set_output(*at(*g, "d0"), 0, "o2");
    return g;
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + " " + ::testing::PrintToString(c.removed);
    auto one = graph(c.width);
    auto batch = graph(c.width);
    auto loose = graph(c.width);
    std::vector<NodeProto*> in_batch, in_loose;
    for (auto* g : {one.get(), batch.get(), loose.get()})
      if (c.bypass) g->set_output(*at(*g, "s0"), 0, "y0");
    for (const auto& n : c.removed) {
      in_batch.push_back(at(*batch, n));
      in_loose.push_back(at(*loose, n));
      one->remove_node(at(*one, n));
    }
    batch->remove_nodes(in_batch);
    remove_nodes_loose(*loose, in_loose);
    EXPECT_EQ(differences(links_of(*batch), links_of(*one)), "") << what;
    EXPECT_EQ(differences(links_of(*loose), links_of(*one)), "") << what;
    if (c.bypass) {
      EXPECT_EQ(batch->operands.at("y0").input, at(*batch, "s0")) << what;
    }
  }
}

class Editor {
 public:
  explicit Editor(uint32_t seed) : rng_(seed) {
    ModelParts desc;
    desc.inputs = {{"x0", {1}}, {"x1", {1}}};
    desc.initializers = {make_const("W", 1)};
    for (int i = 0; i < 8; ++i) desc.nodes.push_back(random_node(tensors_of(desc)));
    desc.outputs = {{desc.nodes.back().output(0), {1}}};
    g_ = build(desc);
  }

  IRGraph& graph() { return *g_; }

  void step() {
    const int kind = pick(10);
    if (kind < 4) {
      last_ = "insert_nodes";
      insert_group();
    } else if (kind < 6) {
      last_ = "remove_nodes";
      remove_some();
    } else if (kind < 8) {
      last_ = "set_input";
      rewire_input();
    } else if (kind < 9) {
      last_ = "set_output";
      rewire_output();
    } else {
      last_ = "set_input to a new producer";
      rewire_to_new_producer();
    }
  }

  const std::string& last_step() const { return last_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }

  static std::vector<std::string> tensors_of(const ModelParts& desc) {
    std::vector<std::string> out = {"x0", "x1", "W"};
    for (const auto& n : desc.nodes)
      for (const auto& o : n.output()) out.push_back(o);
    return out;
  }

  // Names a new node may read: inputs, the constant, what nodes produce or read.
  std::vector<std::string> readable() const {
    std::vector<std::string> out = {"x0", "x1", "W"};
    for (const auto& n : g_->model.graph().node()) {
      for (const auto& o : n.output()) out.push_back(o);
      for (const auto& i : n.input())
        if (!i.empty()) out.push_back(i);
    }
    return out;
  }

  bool produced(const std::string& name) const {
    for (const auto& n : g_->model.graph().node())
      if (lists(n.output(), name)) return true;
    return name == "x0" || name == "x1" || name == "W";
  }

  static bool lists(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  NodeProto random_node(const std::vector<std::string>& from) {
    NodeProto n;
    n.set_op_type("Op");
    n.set_name(numbered("n", counter_++));
    const int n_in = 1 + pick(3);
    for (int i = 0; i < n_in; ++i) n.add_input(pick(8) == 0 ? std::string() : any(from));
    if (pick(4) == 0) n.add_input(n.input(0));  // one tensor through two slots
    const int n_out = 1 + pick(2);
    for (int i = 0; i < n_out; ++i) n.add_output(numbered("t", counter_++));
    return n;
  }

  std::vector<NodeProto*> some_graph_nodes(int most) {
    std::vector<NodeProto*> out;
    auto* list = g_->model.mutable_graph()->mutable_node();
    if (list->empty()) return out;
    const int k = pick(most + 1);
    for (int i = 0; i < k; ++i) {
      NodeProto* n = list->Mutable(pick(list->size()));
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
  }

  void insert_group() {
    std::vector<std::string> from = readable();
    std::vector<NodeProto> group;
    const int k = 1 + pick(3);
    for (int i = 0; i < k; ++i) {
      group.push_back(random_node(from));
      for (const auto& o : group.back().output()) from.push_back(o);
    }
    // Now and then the last node takes over a tensor that lost its producer.
    std::vector<std::string> orphans;
    for (const auto& name : readable())
      if (!produced(name) && !name.empty()) orphans.push_back(name);
    if (!orphans.empty() && pick(2) == 0) *group.back().mutable_output(0) = any(orphans);

    std::vector<NodeProto*> ptrs;
    for (auto& n : group) ptrs.push_back(&n);
    std::vector<NodeProto*> near = some_graph_nodes(2);
    const int64_t top = g_->insert_nodes(ptrs, near);
    int64_t highest = -1;
    for (const auto& n : group) highest = std::max(highest, g_->index(n));
    EXPECT_EQ(top, highest);
  }

  void remove_some() {
    std::vector<NodeProto*> victims = some_graph_nodes(2);
    if (g_->model.graph().node_size() <= 2) return;
    int64_t last = -1;
    for (NodeProto* v : victims) last = std::max(last, g_->index(*v));
    const NodeProto* in_front = last > 0 ? &g_->model.graph().node(static_cast<int>(last) - 1) : nullptr;
    bool front_removed = std::find(victims.begin(), victims.end(), in_front) != victims.end();
    const int64_t got = g_->remove_nodes(victims);
    if (victims.size() == 1 && in_front && !front_removed) {
      EXPECT_EQ(got, g_->index(*in_front));
    }
  }

  // What a rule does after set_input: move the node from the old tensor's consumers to the
  // new one's.
  void rewire_input() {
    auto* list = g_->model.mutable_graph()->mutable_node();
    if (list->empty()) return;
    NodeProto* n = list->Mutable(pick(list->size()));
    const int slot = pick(n->input_size());
    const std::string old = n->input(slot);
    const std::string now = any(readable());
    g_->set_input(*n, slot, now);
    if (!old.empty() && !lists(n->input(), old))
      if (auto it = g_->operands.find(old); it != g_->operands.end()) it.value().outputs.remove(n);
    if (now.empty() || g_->consts.count(now)) return;
    if (auto it = g_->operands.find(now); it != g_->operands.end()) {
      auto& outs = it.value().outputs;
      if (std::find(outs.begin(), outs.end(), n) == outs.end()) outs.push_back(n);
    } else {
      std::vector<NodeProto*> found;
      g_->_add_operand(now, nullptr, found);
    }
  }

  void rewire_output() {
    auto* list = g_->model.mutable_graph()->mutable_node();
    if (list->empty()) return;
    NodeProto* n = list->Mutable(pick(list->size()));
    const int slot = pick(n->output_size());
    const std::string old = n->output(slot);
    const std::string now = numbered("t", counter_++);
    g_->set_output(*n, slot, now);
    if (auto it = g_->operands.find(old); it != g_->operands.end() && it->second.input == n)
      it.value().input = nullptr;
    std::vector<NodeProto*> found;
    g_->_add_operand(now, n, found);
  }

  // A rule points a node at a tensor that a new node will produce, then inserts that node
  // with the rewired one as a near node.
  void rewire_to_new_producer() {
    auto* list = g_->model.mutable_graph()->mutable_node();
    if (list->empty()) return;
    NodeProto* n = list->Mutable(pick(list->size()));
    const int slot = pick(n->input_size());
    const std::string old = n->input(slot);
    NodeProto p = random_node(readable());
    g_->set_input(*n, slot, p.output(0));
    if (!old.empty() && !lists(n->input(), old))
      if (auto it = g_->operands.find(old); it != g_->operands.end()) it.value().outputs.remove(n);
    NodeProto* group[] = {&p};
    NodeProto* near[] = {n};
    g_->insert_nodes(group, near);
  }

  std::mt19937 rng_;
  std::unique_ptr<IRGraph> g_;
  int counter_ = 0;
  std::string last_;
};

TEST(ModelNetEditRandom, IndexesMatchAFreshRebuildAfterEveryStep) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Editor ed(seed);
    for (int step = 0; step < 300; ++step) {
      ed.step();
      IRGraph& g = ed.graph();
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      expect_positions_exact(g);
      ASSERT_TRUE(records_point_into_graph(g));
      IRGraph fresh(g.model);
      using Positions = std::map<std::string, int64_t>;
      ASSERT_EQ(Positions(g.nodes.begin(), g.nodes.end()), Positions(fresh.nodes.begin(), fresh.nodes.end()));
      auto mine = links_of(g);
      auto theirs = links_of(fresh);
      ASSERT_TRUE(mine == theirs) << differences(mine, theirs) << "after " << ed.last_step();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Every table rebuild makes, in its order: name, position or producer, consumers.
std::vector<std::string> tables_of(const IRGraph& g) {
  std::vector<std::string> out;
  for (const auto& [k, v] : g.consts) out.push_back("const " + k + " " + std::to_string(v));
  for (const auto& k : g.inputs) out.push_back("input " + k);
  for (const auto& [k, v] : g.inputs_with_const) out.push_back("input+const " + k + " " + std::to_string(v));
  for (const auto& k : g.outputs) out.push_back("output " + k);
  for (const auto& [k, v] : g.nodes) out.push_back("node " + k + " " + std::to_string(v));
  for (const auto& [k, op] : g.operands) {
    std::string line = "operand " + k + " <- " + (op.input ? op.input->name() : "-") + " ->";
    for (const NodeProto* o : op.outputs) line += " " + o->name();
    line += " used " + std::to_string(op.used_cnt) + " rank " + std::to_string(op.shape.size());
    out.push_back(line + (op.dtype ? " typed" : "") + (op.swap_up ? " swap" : ""));
  }
  for (const auto& frees : g.can_frees) {
    std::string line = "frees";
    for (const auto& f : frees) line += " " + f;
    out.push_back(line);
  }
  return out;
}

// rebuild fills its tables in the storage of the last ones, keeping what still stands in its
// place: after edits that grow and shrink the list, and value infos that mostly keep their
// order from one rebuild to the next (one leaves, some come, now and then in front), the
// tables hold what a graph made afresh from the same model holds, in the same order.
TEST(ModelNetEditRandom, RebuiltTablesMatchAFreshGraph) {
  for (uint32_t seed : {4u, 5u, 6u}) {
    Editor ed(seed);
    std::mt19937 rng(seed);
    Names infos;
    for (int step = 0; step < 120; ++step) {
      ed.step();
      if (step % 6 != 5) continue;
      IRGraph& g = ed.graph();
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      Names made;
      for (const auto& n : g.model.graph().node())
        for (const auto& o : n.output()) made.push_back(o);
      std::erase_if(infos, [&](const std::string& k) { return std::find(made.begin(), made.end(), k) == made.end(); });
      if (!infos.empty() && rng() % 2) infos.erase(infos.begin() + static_cast<long>(rng() % infos.size()));
      for (uint32_t k = rng() % 3; k > 0 && !made.empty(); --k) {
        const std::string& name = made[rng() % made.size()];
        if (std::find(infos.begin(), infos.end(), name) != infos.end()) continue;
        infos.insert(rng() % 4 ? infos.end() : infos.begin() + static_cast<long>(rng() % (infos.size() + 1)), name);
      }
      auto* vis = g.model.mutable_graph()->mutable_value_info();
      vis->Clear();
      for (const auto& name : infos) *vis->Add() = testing::make_value_info(name, 1, {1, 2});
      g.rebuild();
      IRGraph fresh(g.model);
      ASSERT_EQ(tables_of(g), tables_of(fresh));
    }
  }
}

// rebuild makes two pairs of tables side by side when the process may use two CPUs, and
// update_swap_up finds its operands in two halves. Held to one, they work in turn: the node
// list, the tables, the dependency maps (which one piece makes alone) and the swap-up marks
// must be the same either way.
TEST(ModelNetEditRandom, RebuildGivesTheSameGraphOnOneCpuAsOnMany) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  auto everything = [](IRGraph& g) {
    std::vector<std::string> out = tables_of(g);
    for (const auto& n : g.model.graph().node()) out.push_back("list " + n.name());
    const DependencyMaps& m = g.dependency_maps;
    for (const auto& k : m.tensor_keys()) out.push_back("tensor " + std::string(k.name) + " " + std::to_string(k.entry));
    for (const auto& k : m.node_keys()) out.push_back("node " + std::string(k.name) + " " + std::to_string(k.entry));
    for (const auto& bits : m.entry_sets()) {
      std::string line = "deps";
      for (uint64_t w : bits) line += " " + std::to_string(w);
      out.push_back(line);
    }
    for (const auto& name : g.node_swap_up) out.push_back("swap " + name);
    for (const auto& [name, op] : g.operands) out.push_back("swap_up " + name + " " + std::to_string(op.swap_up));
    return out;
  };
  for (uint32_t seed : {7u, 8u}) {
    Editor ed(seed);
    for (int step = 0; step < 60; ++step) {
      ed.step();
      if (step % 5 != 4) continue;
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      // The list shuffled, so that the sort has work to do.
      onnx::ModelProto model = ed.graph().model;
      auto* list = model.mutable_graph()->mutable_node();
      std::mt19937 rng(seed + static_cast<uint32_t>(step));
      for (int i = list->size() - 1; i > 0; --i) list->SwapElements(i, static_cast<int>(rng() % (i + 1)));
      IRGraph many(model);
      many.rebuild(false, true);
      many.update_swap_up();
      std::unique_ptr<IRGraph> single;
      {
        // Back to every CPU even when the rebuild throws.
        struct Pin {
          const cpu_set_t& back;
          ~Pin() { sched_setaffinity(0, sizeof back, &back); }
        } pin{all};
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        single = std::make_unique<IRGraph>(model);
        single->rebuild(false, true);
        single->update_swap_up();
      }
      ASSERT_EQ(everything(many), everything(*single));
    }
  }
}

// Right after a rebuild, the swap-up marks and the liveness lists take the operands the
// rebuild linked instead of finding each name again: over randomly edited graphs (constants,
// repeated reads, names read before their writer) both must be those the look-ups give.
TEST(ModelNetEditRandom, LinkedOperandsGiveWhatLookUpsGive) {
  auto marks = [](const IRGraph& g) {
    std::vector<std::string> out;
    for (const auto& name : g.node_swap_up) out.push_back("swap " + name);
    for (const auto& [name, op] : g.operands) out.push_back("swap_up " + name + " " + std::to_string(op.swap_up));
    for (const auto& frees : g.can_frees) {
      std::string line = "frees";
      for (const auto& f : frees) line += " " + f;
      out.push_back(line);
    }
    return out;
  };
  for (uint32_t seed : {11u, 12u}) {
    Editor ed(seed);
    for (int step = 0; step < 60; ++step) {
      ed.step();
      if (step % 4 != 3) continue;
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      onnx::ModelProto model = ed.graph().model;
      IRGraph linked(model);
      linked.rebuild(false, true);
      linked.update_swap_up(true);
      IRGraph found(model);
      found.rebuild(false, true);
      found.update_swap_up();
      found.can_frees.clear();
      found._create_can_frees();
      ASSERT_EQ(marks(linked), marks(found));
    }
  }
}

// Relu nodes r0..r<n-1> in a chain from x, each writing t<i>.
std::unique_ptr<IRGraph> relu_chain(int n) {
  ModelParts desc;
  for (int i = 0; i < n; ++i)
    desc.nodes.push_back(make_node("Relu", {i ? numbered("t", i - 1) : "x"}, {numbered("t", i)}, numbered("r", i)));
  desc.inputs = {{"x", {1}}};
  desc.outputs = {{numbered("t", n - 1), {1}}};
  return build(desc);
}

// The topological sort against its plain rule, on shuffled random lists: from the graph inputs
// (by their first reader, then by name), a node is placed once all it reads is ready, and
// placing it readies its outputs one by one, each followed into its readers in list order,
// depth first. A list the rule cannot place whole stays as it is. Reads repeat, go to the
// constant or to nothing, and some names are never made.
TEST(ModelNetEditSort, PlacesAsThePlainRule) {
  std::mt19937 rng(11);
  int reordered = 0;  // rounds the rule places whole
  for (int round = 0; round < 60; ++round) {
    const int n_nodes = 3 + static_cast<int>(rng() % 40);
    // A list in producer order first (each node reads what came before it), then shuffled;
    // now and then one node reads a name nothing makes.
    std::vector<NodeProto> made;
    Names before = {"x", "y", "W", ""};
    int64_t next_name = 0;
    for (int i = 0; i < n_nodes; ++i) {
      Names ins;
      // Both inputs have a reader, and every node reads something made before it.
      if (i < 2) ins.push_back(i ? "y" : "x");
      for (uint32_t k = rng() % 3; k > 0; --k) ins.push_back(before[rng() % before.size()]);
      if (i >= 2) {
        const size_t k = rng() % (before.size() - 2);
        ins.push_back(before[k < 2 ? k : k + 2]);
      }
      Names outs;
      for (uint32_t k = 1 + rng() % 2; k > 0; --k) outs.push_back(numbered("t", next_name++));
      made.push_back(make_node("Add", ins, outs, numbered("n", i)));
      before.insert(before.end(), outs.begin(), outs.end());
    }
    if (round % 5 == 4) made[rng() % made.size()].add_input("ghost");
    std::shuffle(made.begin(), made.end(), rng);
    auto g = relu_chain(1);
    auto* list = g->model.mutable_graph()->mutable_node();
    list->Clear();
    for (const auto& n : made) *list->Add() = n;
    g->inputs = rng() % 2 ? Names{"x", "y"} : Names{"y", "x"};
    g->consts = {{"W", 0}};

    // The plain rule.
    auto reads_of = [&](const NodeProto& n) {
      Names out;
      for (const auto& in : n.input())
        if (!in.empty() && in != "W") out.push_back(in);
      return out;
    };
    std::set<std::string> ready;
    std::vector<bool> placed(made.size(), false);
    std::vector<int> order;
    std::function<void(int)> place = [&](int p) {
      if (placed[static_cast<size_t>(p)]) return;
      for (const auto& in : reads_of(made[static_cast<size_t>(p)]))
        if (!ready.count(in)) return;
      placed[static_cast<size_t>(p)] = true;
      order.push_back(p);
      for (const auto& out : made[static_cast<size_t>(p)].output()) {
        ready.insert(out);
        for (int q = 0; q < n_nodes; ++q)
          for (const auto& in : reads_of(made[static_cast<size_t>(q)]))
            if (in == out) place(q);
      }
    };
    std::vector<std::pair<int, std::string>> starts;
    for (const auto& name : g->inputs)
      for (int q = 0; q < n_nodes; ++q)
        if (std::find(made[static_cast<size_t>(q)].input().begin(), made[static_cast<size_t>(q)].input().end(),
                      name) != made[static_cast<size_t>(q)].input().end()) {
          starts.emplace_back(q, name);
          break;
        }
    std::sort(starts.begin(), starts.end());
    for (const auto& [first, name] : starts) {
      ready.insert(name);
      for (int q = 0; q < n_nodes; ++q)
        for (const auto& in : reads_of(made[static_cast<size_t>(q)]))
          if (in == name) place(q);
    }
    Names want;
    if (static_cast<int>(order.size()) == n_nodes)
      for (int p : order) want.push_back(made[static_cast<size_t>(p)].name());
    else
      for (const auto& n : made) want.push_back(n.name());

    reordered += static_cast<int>(order.size()) == n_nodes;
    g->_sort_nodes();
    ASSERT_EQ(list_names(*g), want) << "round " << round;
  }
  EXPECT_GT(reordered, 30);
  // An input no node reads is refused.
  auto g = relu_chain(2);
  g->inputs = {"x", "nobody"};
  EXPECT_THROW(g->_sort_nodes(), Error);
}

// The fusion pass's combined edit (one renumbering) against removal then insertion, on a
// chain long enough that an edit placing as many nodes as it removes renumbers only its
// stretch; removals near each other or far apart and in any order, placed nodes reading the
// chain or each other, some under a removed node's name as a moved node comes back.
TEST(ModelNetEditReplace, SameGraphAsRemovalThenInsertion) {
  auto long_chain = [] { return relu_chain(64); };
  std::mt19937 rng(7);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto a = long_chain();
    auto b = long_chain();
    const int base = below(60);
    const bool far = trial % 4 == 0;
    const int n_rm = below(4);
    const int n_add = trial % 2 ? n_rm : below(4);
    std::set<int> gone;
    while (static_cast<int>(gone.size()) < n_rm) gone.insert(far ? below(64) : std::min(63, base + below(4)));
    std::vector<NodeProto> placed;
    std::vector<std::string> gone_names;
    for (int i : gone) gone_names.push_back(numbered("r", i));
    // Removed in any order: the node in front of the last one may then stand past the holes.
    if (trial % 3 == 0) std::shuffle(gone_names.begin(), gone_names.end(), rng);
    for (int j = 0; j < n_add; ++j) {
      const int k = std::min(63, base + below(5));
      const std::string in = j && below(2) ? placed.back().output(0) : (k ? numbered("t", k - 1) : "x");
      const std::string name = j < static_cast<int>(gone_names.size()) && below(2) ? gone_names[j] : numbered("p", j);
      placed.push_back(make_node("Neg", {in}, {numbered("u", j)}, name));
    }
    const std::string near_name = numbered("r", std::min(63, base + 4));
    auto run = [&](IRGraph& g, bool combined) {
      std::vector<NodeProto*> rm, near;
      for (const auto& n : gone_names) rm.push_back(at(g, n));
      if (!gone.count(std::min(63, base + 4))) near.push_back(at(g, near_name));
      std::vector<NodeProto> mine = placed;
      std::vector<NodeProto*> add;
      for (auto& n : mine) add.push_back(&n);
      if (combined) return replace_nodes_loose(g, rm, add, near);
      Replacement r;
      r.removed_at = remove_nodes_loose(g, rm);
      if (r.removed_at > -1 && r.removed_at < g.model.graph().node_size())
        r.after_removal = g.model.mutable_graph()->mutable_node(static_cast<int>(r.removed_at));
      r.placed_at = g.insert_nodes(add, near);
      return r;
    };
    const Replacement ra = run(*a, false);
    const Replacement rb = run(*b, true);
    EXPECT_EQ(ra.removed_at, rb.removed_at);
    EXPECT_EQ(ra.after_removal ? ra.after_removal->name() : "", rb.after_removal ? rb.after_removal->name() : "");
    EXPECT_EQ(ra.placed_at, rb.placed_at);
    EXPECT_EQ(list_names(*a), list_names(*b));
    using Positions = std::map<std::string, int64_t>;
    EXPECT_EQ(Positions(a->nodes.begin(), a->nodes.end()), Positions(b->nodes.begin(), b->nodes.end()));
    expect_positions_exact(*b);
    EXPECT_TRUE(links_of(*a) == links_of(*b)) << differences(links_of(*a), links_of(*b));
    EXPECT_TRUE(records_point_into_graph(*b));
    if (::testing::Test::HasFailure()) return;
  }
}

// A fusion pass's run of edits with the index's moves kept pending (LoosePositions) against
// the same edits written through: after every edit each listed node's index() is its place,
// the results agree, and the entries are exact once the scope ends. Enough edits pile up
// moves past the point where they are written into the entries, so both the pending and the
// folded positions are read; edits add and remove different counts, near the front or the
// back, and bring back removed nodes under their names.
TEST(ModelNetEditReplace, PendingMovesGiveTheListsPlaces) {
  auto long_chain = [] { return relu_chain(200); };
  for (uint32_t seed : {3u, 11u}) {
    std::mt19937 rng(seed);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto a = long_chain();
    auto b = long_chain();
    {
      LoosePositions loose(*b);
      for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        const auto names = list_names(*a);
        const int size = static_cast<int>(names.size());
        // Near the front, near the back, or anywhere.
        const int base = step % 3 == 0 ? below(8) : step % 3 == 1 ? size - 4 - below(8) : below(size - 4);
        std::set<int> gone;
        const int n_rm = size > 40 ? below(4) : 0;
        while (static_cast<int>(gone.size()) < n_rm) gone.insert(base + below(4));
        std::vector<std::string> gone_names;
        for (int k : gone) gone_names.push_back(names[static_cast<size_t>(k)]);
        std::vector<NodeProto> placed;
        const int n_add = below(4);
        for (int j = 0; j < n_add; ++j) {
          const int k = base + below(4);
          std::string in = k ? at(*a, names[static_cast<size_t>(k - 1)])->output(0) : "x";
          if (j && below(2)) in = placed.back().output(0);
          const bool back = j < static_cast<int>(gone_names.size()) && below(2);
          const std::string tag = std::to_string(step) + "_" + std::to_string(j);
          placed.push_back(make_node("Neg", {in}, {"u" + tag}, back ? gone_names[static_cast<size_t>(j)] : "p" + tag));
        }
        auto run = [&](IRGraph& g) {
          std::vector<NodeProto*> rm;
          for (const auto& n : gone_names) rm.push_back(at(g, n));
          std::vector<NodeProto> mine = placed;
          std::vector<NodeProto*> add;
          for (auto& n : mine) add.push_back(&n);
          return replace_nodes_loose(g, rm, add);
        };
        const Replacement ra = run(*a);
        const Replacement rb = run(*b);
        ASSERT_EQ(ra.removed_at, rb.removed_at);
        ASSERT_EQ(ra.placed_at, rb.placed_at);
        ASSERT_EQ(list_names(*a), list_names(*b));
        const auto& list = b->model.graph().node();
        for (int k = 0; k < list.size(); ++k) ASSERT_EQ(b->index(list.Get(k).name()), k) << list.Get(k).name();
        ASSERT_EQ(b->index("no such node"), -1);
      }
    }
    expect_positions_exact(*b);
    EXPECT_TRUE(links_of(*a) == links_of(*b)) << differences(links_of(*a), links_of(*b));
    EXPECT_TRUE(records_point_into_graph(*b));
  }
}

// The index of the model's tensor lists inside a pass's scope against a scan of the lists,
// under the writes the lists see between its lookups: entries appended (some under a name already listed, so a
// name repeats and the first must be found), removed from anywhere or from the end, a list
// emptied, value infos added by set_shape, and the whole model replaced. After every write
// each probe name gets the scan's answer.
TEST(ModelNetEditReplace, TensorListIndexAnswersAsTheScan) {
  auto scan = [](const auto& list, const std::string& name) {
    for (int i = 0; i < list.size(); ++i)
      if (list.Get(i).name() == name) return i;
    return -1;
  };
  for (uint32_t seed : {5u, 23u}) {
    std::mt19937 rng(seed);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto g = relu_chain(40);
    for (int i = 0; i < 40; ++i) *g->model.mutable_graph()->add_value_info() = testing::make_value_info(numbered("t", i), 1, {1});
    const onnx::ModelProto other = g->model;
    LoosePositions loose(*g);
    auto* gr = g->model.mutable_graph();
    std::vector<std::string> probes = {"x", "never"};
    for (int i = 0; i < 60; ++i) probes.push_back(numbered("t", i));
    // One to three writes between two rounds of lookups: a removal then an append may
    // leave a list as long as the index last saw it.
    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const int what = below(9);
      // A name new to the lists, or one that may be listed already.
      const std::string name = below(3) ? numbered("t", below(60)) : numbered("n", step);
      if (below(4) == 0) probes.push_back(name);
      auto drop = [&](auto* list) {
        if (list->empty()) return;
        const int at = below(2) ? list->size() - 1 : below(list->size());
        list->DeleteSubrange(at, 1 + below(std::min(3, list->size() - at)));
      };
      switch (what) {
        case 0: *gr->add_value_info() = testing::make_value_info(name, 1, {2}); break;
        case 1: drop(gr->mutable_value_info()); break;
        case 2: *gr->add_initializer() = make_const(name, 1); break;
        case 3: drop(gr->mutable_initializer()); break;
        case 4: *(below(2) ? gr->add_input() : gr->add_output()) = testing::make_value_info(name, 1, {1}); break;
        case 5: drop(below(2) ? gr->mutable_input() : gr->mutable_output()); break;
        case 6:
          if (below(8) == 0) {
            gr->clear_value_info();
          } else if (!g->operands.count(name)) {
            g->set_shape(name, {int64_t{3}}, true, true, DType::FLOAT);
          } else if (const int first = scan(gr->value_info(), name);
                     first >= 0 && std::find(g->outputs.begin(), g->outputs.end(), name) == g->outputs.end()) {
            // The first of the value infos bearing the name takes the shape, as before.
            onnx::GraphProto want = *gr;
            want.mutable_value_info(first)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_value(
                step + 7);
            g->set_shape(name, {int64_t{step + 7}}, false, false);
            ASSERT_EQ(gr->SerializeAsString(), want.SerializeAsString());
          }
          break;
        case 7:
          if (below(10) == 0) {
            g->model = other;
            forget_tensor_lists(*g);
            gr = g->model.mutable_graph();
          }
          break;
        default: break;
      }
      if (below(3)) continue;
      for (const auto& p : probes) {
        ASSERT_EQ(first_value_info(*g, p), scan(gr->value_info(), p)) << p;
        ASSERT_EQ(first_graph_input(*g, p), scan(gr->input(), p)) << p;
        const bool listed = scan(gr->input(), p) >= 0 || scan(gr->output(), p) >= 0 ||
                            scan(gr->value_info(), p) >= 0 || scan(gr->initializer(), p) >= 0;
        ASSERT_EQ(tensor_listed(*g, p), listed) << p;
      }
    }
  }
}

// graph_owns inside a pass's scope (answered from the graph's node set when the name index
// does not place the node) against a scan of the list and `removed_nodes`, after each edit
// of a random run: replacements that remove and place the same or different counts (their
// holes filled or taken out), single inserts and removals written through, foreign nodes
// adopted as copies, nodes renamed in place (so the index no longer finds them and the set
// must: most often the ones placed last), the set dropped as a writer of the whole list
// drops it, and a rebuild now and then. The probes are every node the graph holds, and
// nodes of the caller's made after the edit, some under the names of held nodes: a freed
// hole or a node freed by the rebuild comes back as such a node when the set still lists it.
// Half the edits are not followed by probes, so the set is also read in the middle of a
// replacement, as in a pass, while the holes stand in the list.
TEST(ModelNetEditReplace, OwnedNodeSetAnswersAsTheScan) {
  auto scan = [](const IRGraph& g, const NodeProto* p) {
    for (const auto& n : g.model.graph().node())
      if (&n == p) return true;
    for (const auto& r : g.removed_nodes)
      if (r.get() == p) return true;
    return false;
  };
  for (uint32_t seed : {4u, 9u, 17u}) {
    std::mt19937 rng(seed);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto g = relu_chain(60);
    LoosePositions loose(*g);
    int made = 0;
    std::vector<std::string> placed_last;
    for (int step = 0; step < 1000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      auto* list = g->model.mutable_graph()->mutable_node();
      const int size = list->size();
      auto some = [&] { return list->Mutable(below(size)); };
      auto fresh_node = [&](const std::string& name) {
        const std::string in = list->Get(below(size)).output(0);
        return make_node("Neg", {in}, {numbered("u", made++)}, name);
      };
      const int what = below(20);
      if (what < 7) {
        // Removals near each other (of nodes the index still finds) and placements beside
        // them, as many as removed half the time.
        std::vector<NodeProto*> rm;
        const int base = below(size - 4);
        const int n_rm = size > 30 ? below(4) : 0;
        for (int k = 0; k < n_rm; ++k) {
          NodeProto* v = list->Mutable(base + k);
          if (g->index(v->name()) == base + k) rm.push_back(v);
        }
        std::vector<NodeProto> mine;
        const int n_add = below(2) ? static_cast<int>(rm.size()) : below(4);
        placed_last.clear();
        for (int k = 0; k < n_add; ++k) {
          placed_last.push_back(numbered("p", made));
          mine.push_back(fresh_node(placed_last.back()));
        }
        std::vector<NodeProto*> add;
        for (auto& n : mine) add.push_back(&n);
        replace_nodes_loose(*g, rm, add);
      } else if (what < 8) {
        g->insert_node(below(size + 1), fresh_node(numbered("i", made)));
      } else if (what < 9) {
        if (NodeProto* v = some(); size > 30 && g->index(v->name()) >= 0 && &list->Get(static_cast<int>(g->index(v->name()))) == v)
          g->remove_node(v);
      } else if (what < 10) {
        // A node of the caller's reading a held one: the records keep a copy of it.
        NodeProto mine = fresh_node(numbered("f", made));
        g->_add_new_operands(&mine);
      } else if (what < 16) {
        NodeProto* n = nullptr;
        if (!placed_last.empty() && below(3)) {
          const int64_t at = g->index(placed_last[static_cast<size_t>(below(static_cast<int>(placed_last.size())))]);
          if (at >= 0) n = list->Mutable(static_cast<int>(at));
        } else if (below(2) || g->removed_nodes.empty()) {
          n = some();
        } else {
          n = g->removed_nodes[static_cast<size_t>(below(static_cast<int>(g->removed_nodes.size())))].get();
        }
        if (n) n->set_name(numbered("renamed", made++));
      } else if (what < 18) {
        forget_tensor_lists(*g);
      } else if (what < 19) {
        g->rebuild();
        placed_last.clear();
      }
      if (below(2)) continue;
      std::vector<const NodeProto*> probes;
      for (const auto& n : g->model.graph().node()) probes.push_back(&n);
      for (const auto& r : g->removed_nodes) probes.push_back(r.get());
      std::vector<std::unique_ptr<NodeProto>> outside;
      for (int k = 0; k < 12; ++k) {
        outside.push_back(std::make_unique<NodeProto>());
        if (k % 2) outside.back()->set_name(g->model.graph().node(below(g->model.graph().node_size())).name());
        probes.push_back(outside.back().get());
      }
      for (const NodeProto* p : probes) ASSERT_EQ(graph_owns(*g, p), scan(*g, p)) << p->name();
    }
  }
}

}  // namespace
}  // namespace vexo
