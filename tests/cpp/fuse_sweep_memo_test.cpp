// The fusion pass passes by a node whose rules all declined at its last visit while nothing
// those tries read has changed: a firing that rewires or removes what a declined try read
// sends the sweep back to it, and the audit runs the tries it spares.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/pass_driver/graph_optimizer.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;

// The tries that reached a rule function, by anchor name.
std::vector<std::string> g_tried;
// Read by `watch` behind the graph's back: no record of a try can hold it.
bool g_flag = false;

// Drops a pass-through node; its readers take its input.
RuleResult drop(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  NodeProto* x = m.front();
  const std::string out = x->output(0), in = x->input(0);
  if (std::find(ir.outputs.begin(), ir.outputs.end(), out) != ir.outputs.end()) return {};
  for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(out)))
    for (int i = 0; i < c->input_size(); ++i)
      if (c->input(i) == out) ir.set_input(*c, i, in);
  RuleResult r;
  r.nodes_rm = {x};
  return r;
}

// Two Relus in a row become one.
RuleResult pair(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  RuleResult r;
  auto n = std::make_unique<NodeProto>(*m.back());
  n->set_name(m.back()->name() + "_f");
  n->set_input(0, m.front()->input(0));
  r.nodes_rm = m;
  r.nodes_add.push_back(std::move(n));
  return r;
}

RuleResult count(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  g_tried.push_back(m.front()->name());
  return {};
}

RuleResult trigger(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  g_flag = true;
  return drop(ir, m, tab);
}

RuleResult watch(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  g_tried.push_back(m.front()->name());
  return g_flag ? drop(ir, m, tab) : RuleResult{};
}

RuleEntry entry(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e;
  e.ops = std::move(ops);
  e.proc = proc;
  return e;
}

// x -> ops[0] -> ops[1] ... -> y, nodes n0, n1, ...
std::unique_ptr<IRGraph> chain(const std::vector<std::string>& ops) {
  testing::install_identity_services();
  testing::ModelParts parts;
  for (size_t i = 0; i < ops.size(); ++i)
    parts.nodes.push_back(testing::make_node(ops[i], {i ? "t" + std::to_string(i - 1) : "x"},
                                             {i + 1 < ops.size() ? "t" + std::to_string(i) : "y"},
                                             "n" + std::to_string(i)));
  parts.inputs = {{"x", {4}}};
  parts.outputs = {{"y", {4}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;  // no progress bar
  return ir;
}

void fuse(IRGraph& ir, const RuleSet& set, bool sort_nodes = true) {
  RuleSets sets;
  sets.fuse_rules = &set;
  GraphOptimizer opt(ir);
  FuseOpsArgs args;
  args.check_disable = true;
  args.sort_nodes = sort_nodes;
  opt.fuse_ops(sets, {}, args);
}

std::vector<std::string> ops_of(const IRGraph& ir) {
  std::vector<std::string> out;
  for (const NodeProto& n : ir.model.graph().node()) out.push_back(n.op_type());
  return out;
}

class FuseSweepMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tried.clear();
    g_flag = false;
  }
  void TearDown() override { set_fuse_audit(was_); }
  bool was_ = set_fuse_audit(false);
};

// The Relu pair fails at n0 (its reader is the Sigmoid), then the Sigmoid goes later in the
// same sweep: n0's next sweep must try again and find the pair.
TEST_F(FuseSweepMemo, AFiringAfterADeclinedNodeSendsTheNextSweepBackToIt) {
  for (bool audit : {false, true}) {
    SCOPED_TRACE(audit ? "audit" : "no audit");
    set_fuse_audit(audit);
    auto ir = chain({"Relu", "Sigmoid", "Relu"});
    RuleSet set;
    set.insert({"pair", entry({"Relu", "Relu"}, pair)});
    set.insert({"drop", entry({"Sigmoid"}, drop)});
    fuse(*ir, set);
    EXPECT_EQ(ops_of(*ir), std::vector<std::string>{"Relu"});
  }
}

// Ten Relus, a Tanh that goes, one Relu after it: the sweep after the firing tries only the
// Relu whose reader went and the one rewired; the rest are passed by.
TEST_F(FuseSweepMemo, TheSweepAfterAFiringTriesOnlyWhatItTouched) {
  std::vector<std::string> ops(10, "Relu");
  ops.push_back("Tanh");
  ops.push_back("Relu");
  auto ir = chain(ops);
  RuleSet set;
  set.insert({"count", entry({"Relu"}, count)});
  set.insert({"drop", entry({"Tanh"}, drop)});
  fuse(*ir, set);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("n" + std::to_string(i));
  want.insert(want.end(), {"n11", "n9", "n11"});
  EXPECT_EQ(g_tried, want);
}

// Two chains that share nothing: x0 -> Relu n0 -> Neg n3 -> y0 and x1 -> Tanh n1 -> Sigmoid n2 -> y1.
std::unique_ptr<IRGraph> two_chains() {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x0"}, {"t0"}, "n0"), testing::make_node("Neg", {"t0"}, {"y0"}, "n3"),
                 testing::make_node("Tanh", {"x1"}, {"t1"}, "n1"), testing::make_node("Sigmoid", {"t1"}, {"y1"}, "n2")};
  parts.inputs = {{"x0", {4}}, {"x1", {4}}};
  parts.outputs = {{"y0", {4}}, {"y1", {4}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;
  return ir;
}

// A rule that decides on what it reads behind the graph's back is passed by wrongly; the
// audit runs the spared try, which fires, and names the rule and the node.
TEST_F(FuseSweepMemo, TheAuditRunsThePassedTriesAndRefusesOneThatFires) {
  RuleSet set;
  set.insert({"watch", entry({"Relu"}, watch)});
  set.insert({"trigger", entry({"Tanh"}, trigger)});
  auto plain = two_chains();
  fuse(*plain, set);
  EXPECT_EQ(ops_of(*plain), (std::vector<std::string>{"Relu", "Neg", "Sigmoid"}));  // n0 passed by
  EXPECT_EQ(g_tried, std::vector<std::string>{"n0"});

  g_flag = false;
  set_fuse_audit(true);
  auto ir = two_chains();
  try {
    fuse(*ir, set);
    FAIL() << "the audit let a wrong pass-by through";
  } catch (const Error& e) {
    const std::string m = e.message();
    EXPECT_NE(m.find("'watch'"), std::string::npos) << m;
    EXPECT_NE(m.find("'n0'"), std::string::npos) << m;
    EXPECT_NE(m.find("fires"), std::string::npos) << m;
  }
}

// Rules that decline after writing the graph behind its back: an attribute of a node they
// did not match, a value info. With the audit on, the pass compares the graph with a copy
// taken as the sweep began and names what changed unreported; without it, nothing is said.
RuleResult write_neighbour(IRGraph& ir, const std::vector<NodeProto*>&, QuantTab&) {
  for (NodeProto& n : *ir.graph->mutable_node())
    if (n.name() == "n3" && n.attribute_size() == 0) n.add_attribute()->set_name("unreported");
  return {};
}

RuleResult write_value_info(IRGraph& ir, const std::vector<NodeProto*>&, QuantTab&) {
  if (ir.graph->value_info_size() == 0) {
    onnx::ValueInfoProto* vi = ir.graph->add_value_info();
    vi->set_name("t0");
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  return {};
}

TEST_F(FuseSweepMemo, TheAuditNamesAWriteNoEditReported) {
  const struct {
    RuleProc proc;
    const char* named;
  } cases[] = {{write_neighbour, "the node 'n3' (Neg) changed"}, {write_value_info, "the value info of 't0' came"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    RuleSet set;
    set.insert({"writer", entry({"Relu"}, c.proc)});
    set_fuse_audit(false);
    auto plain = two_chains();
    EXPECT_NO_THROW(fuse(*plain, set));
    set_fuse_audit(true);
    auto ir = two_chains();
    try {
      fuse(*ir, set);
      FAIL() << "the audit let an unreported write through";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.named), std::string::npos) << e.message();
    }
  }
}

// The pair of Relus fires in the second sweep (after the Sigmoid between them went in the
// first) and writes the value info of a tensor of another chain behind the graph's back. The
// rebuild after it would keep that entry's digest from the last one; with the audit on, the
// inference makes the kept digests again and names the entry.
RuleResult pair_and_write(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  for (onnx::ValueInfoProto& vi : *ir.graph->mutable_value_info())
    if (vi.name() == "u0") vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_value(7);
  return pair(ir, m, tab);
}

TEST_F(FuseSweepMemo, TheAuditNamesAnEntryWhoseKeptDigestNoLongerHolds) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"t0"}, "n0"), testing::make_node("Sigmoid", {"t0"}, {"t1"}, "n1"),
                 testing::make_node("Relu", {"t1"}, {"y"}, "n2"), testing::make_node("Abs", {"x1"}, {"u0"}, "a0"),
                 testing::make_node("Abs", {"u0"}, {"y1"}, "a1")};
  parts.inputs = {{"x", {4}}, {"x1", {4}}};
  parts.outputs = {{"y", {4}}, {"y1", {4}}};
  for (const char* t : {"t0", "t1", "u0"}) parts.value_infos.push_back(testing::make_value_info(t, 1, {4}));
  IRGraph ir(testing::make_model(parts));
  ir.verbose = true;
  RuleSet set;
  set.insert({"pair", entry({"Relu", "Relu"}, pair_and_write)});
  set.insert({"drop", entry({"Sigmoid"}, drop)});
  set_fuse_audit(true);
  try {
    fuse(ir, set);
    FAIL() << "the audit let a stale digest through";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("kept the digest of the value info 'u0'"), std::string::npos) << e.message();
  }
}

// Two chains, listed p n z s t u: x0 -> p -> s (Sigmoid) -> t (Neg) -> y0 and
// x1 -> n (Relu) -> z (Relu) -> u (Neg) -> y1. Fused without the sort, which would order the
// chains one after the other and so drop every record.
std::unique_ptr<IRGraph> paused_chains(const std::string& p_op) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node(p_op, {"x0"}, {"tp"}, "p"),  testing::make_node("Relu", {"x1"}, {"tn"}, "n"),
                 testing::make_node("Relu", {"tn"}, {"tz"}, "z"), testing::make_node("Sigmoid", {"tp"}, {"ts"}, "s"),
                 testing::make_node("Neg", {"ts"}, {"y0"}, "t"),  testing::make_node("Neg", {"tz"}, {"y1"}, "u")};
  parts.inputs = {{"x0", {4}}, {"x1", {4}}};
  parts.outputs = {{"y0", {4}}, {"y1", {4}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;
  return ir;
}

bool reads_sigmoid(IRGraph& ir, const NodeProto& n) {
  const auto readers = ir.next_nodes(n.output(0));
  return !readers.empty() && readers.front()->op_type() == "Sigmoid";
}

// The "pausing" tries decline and hold back those at the node they name: n names z, and p
// names n once the Sigmoid after it went. z goes when its try runs.
RuleResult pausing(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  const NodeProto& x = *m.front();
  std::vector<std::string>& list = ir.op_ruler_pause["pausing"];
  if (x.name() == "z") return drop(ir, m, tab);
  if (x.name() == "n") list.push_back("z");
  if (x.name() == "p" && !reads_sigmoid(ir, x)) list.push_back("n");
  return {};
}

RuleResult drop_z(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  return m.front()->name() == "z" ? drop(ir, m, tab) : RuleResult{};
}

RuleResult n_pauses_z(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  if (m.front()->name() == "n") ir.op_ruler_pause["pausing"].push_back("z");
  return {};
}

RuleResult drop_unless_sigmoid_reads(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab& tab) {
  return reads_sigmoid(ir, *m.front()) ? RuleResult{} : drop(ir, m, tab);
}

// The first sweep drops s after n's try paused z's; the second passes n by. Its additions
// are made again only where its tries would make them: not by a try that a list holds back
// since (p, visited again, now pauses n's), nor by a rule tried only before a sweep's first
// firing (taken by its key) in a sweep past it (p, a Tanh now, fires first). Made wrongly,
// they hold back z's try, which must run in the second sweep and drop z.
TEST_F(FuseSweepMemo, APassedNodeAddsToThePauseListsOnlyWhatItsTriesWould) {
  const struct {
    const char* name;
    const char* p_op;
    std::vector<std::pair<const char*, RuleEntry>> rules;
    std::vector<std::string> left;
  } cases[] = {
      {"a try held back since", "Relu", {{"pausing", entry({"Relu"}, pausing)}}, {"n", "p", "t", "u"}},
      {"a rule of clean sweeps only",
       "Tanh",
       {{"pausing", entry({"Relu"}, drop_z)},
        {"merge_parallel_op_before_concat", entry({"Relu"}, n_pauses_z)},
        {"drop_tanh", entry({"Tanh"}, drop_unless_sigmoid_reads)}},
       {"n", "t", "u"}},
  };
  for (const auto& c : cases)
    for (bool audit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (audit ? ", audit" : ""));
      set_fuse_audit(audit);
      RuleSet set;
      for (const auto& [key, e] : c.rules) set.insert({key, e});
      set.insert({"drop_sigmoid", entry({"Sigmoid"}, drop)});
      auto ir = paused_chains(c.p_op);
      try {
        fuse(*ir, set, false);
      } catch (const Error& e) {
        ADD_FAILURE() << e.message();
        continue;
      }
      std::vector<std::string> names;
      for (const NodeProto& n : ir->model.graph().node()) names.push_back(n.name());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.left);
    }
}

}  // namespace
}  // namespace vexo
