// Between the fusion pass's sweeps the rebuild's clean-up judges only the names the record of
// the graph's edits heard of: after each reported edit it must leave what the whole clean-up
// leaves, and with the pass's audit on a write the record did not hear of is named.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/local_inference.h"
#include "api/pass_driver/name_limit.h"
#include "api/pass_driver/sweep_memo.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;

onnx::ModelProto fixture() {
  testing::ModelParts parts;
  parts.nodes = {make_node("Relu", {"x"}, {"t0"}, "r0"), make_node("Add", {"t0", "c"}, {"t1"}, "a1"),
                 make_node("Sigmoid", {"x"}, {"u"}, "s"), make_node("Mul", {"t1", "u"}, {"y"}, "m")};
  parts.inputs = {{"x", {4}}};
  parts.outputs = {{"y", {4}}};
  parts.initializers = {testing::float_tensor("c", {1.0f, 1.0f, 1.0f, 1.0f})};
  for (const char* name : {"t0", "t1", "u"}) {
    onnx::ValueInfoProto vi;
    vi.set_name(name);
    auto* tt = vi.mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    tt->mutable_shape()->add_dim()->set_dim_value(4);
    parts.value_infos.push_back(vi);
  }
  return testing::make_model(parts);
}

// A graph rebuilt as the fusion pass rebuilds it: its edits reported to a memo whose names the
// clean-up reads, its inference keeping what it took in.
struct Recorded {
  IRGraph ir;
  SweepMemo memo;
  std::optional<TouchReporting> reporting;
  Recorded() : ir(fixture()) {
    ir.rebuild(false, false);
    ir.infer_memo = std::make_shared<InferMemo>();
    ir.infer_memo->gens = &memo;
    ir.infer_memo->gens_of = &ir.model;
    reporting.emplace(ir, memo);
    // The first inference takes the whole model in (anything may have changed then): the
    // clean-ups after the second judge the heard names.
    for (int i = 0; i < 3; ++i) ir.rebuild(false, false);
  }
};

NodeProto& node_named(IRGraph& ir, const std::string& name) { return ir.node->at(static_cast<int>(ir.index(name))); }

TEST(RebuildHeard, TheCleanUpFromTheHeardNamesLeavesWhatTheWholeOneLeaves) {
  testing::install_identity_services();
  const std::vector<std::pair<const char*, std::function<void(IRGraph&)>>> edits = {
      // The Sigmoid's output loses its reader: its value info goes.
      {"a reader rewired", [](IRGraph& ir) { ir.set_input(node_named(ir, "m"), 1, "t1"); }},
      // The constant only the Add read goes with its declaration.
      {"a node removed", [](IRGraph& ir) { ir.remove_node(&node_named(ir, "a1")); }},
      {"nothing written", [](IRGraph&) {}},
      // New names for the index kept from the last inference to look up.
      {"a node inserted", [](IRGraph& ir) {
         ir.insert_node(3, make_node("Neg", {"u"}, {"v"}, "n"));
         ir.set_input(node_named(ir, "m"), 1, "v");
       }},
      {"an output renamed", [](IRGraph& ir) {
         ir.set_output(node_named(ir, "r0"), 0, "t0b");
         ir.set_input(node_named(ir, "a1"), 0, "t0b");
       }},
  };
  for (const auto& [what, edit] : edits)
    for (const bool audit : {false, true}) {
      // With the audit the whole clean-up decides, and the one from the heard names must agree.
      SCOPED_TRACE(std::string(what) + (audit ? ", audited" : ""));
      Recorded heard;
      IRGraph whole(fixture());
      for (int i = 0; i < 4; ++i) whole.rebuild(false, false);
      ASSERT_EQ(heard.ir.model.SerializeAsString(), whole.model.SerializeAsString());
      edit(heard.ir);
      const bool was = set_fuse_audit(audit);
      heard.ir.rebuild(false, false);
      set_fuse_audit(was);
      edit(whole);
      whole.rebuild(false, false);
      EXPECT_EQ(heard.ir.model.SerializeAsString(), whole.model.SerializeAsString());
    }
}

TEST(RebuildHeard, TheAuditNamesAnEntryWrittenUnheard) {
  testing::install_identity_services();
  Recorded heard;
  // Written past the record: the whole clean-up drops the entry no node mentions, the one from
  // the heard names would not see it.
  onnx::ValueInfoProto* ghost = heard.ir.model.mutable_graph()->add_value_info();
  *ghost = heard.ir.model.graph().value_info(0);
  ghost->set_name("ghost");
  const bool was = set_fuse_audit(true);
  try {
    heard.ir.rebuild(false, false);
    ADD_FAILURE() << "the audit let the unheard entry pass";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("value infos that go"), std::string::npos) << e.what();
  }
  set_fuse_audit(was);
}

TEST(RebuildHeard, TheShorteningOfLongNamesIsHeard) {
  testing::install_identity_services();
  // A name past the length limit, written once on every node that reads or writes it and on
  // its value info: the shortening renames all of them in place before the rebuild.
  const std::string long_name(200, 'q');
  for (const bool audit : {false, true}) {
    SCOPED_TRACE(audit ? "audited" : "not audited");
    Recorded heard;
    heard.ir.set_output(node_named(heard.ir, "r0"), 0, long_name);
    heard.ir.set_input(node_named(heard.ir, "a1"), 0, long_name);
    heard.ir.rebuild(false, false);
    heard.ir.rebuild(false, false);
    const bool was = set_fuse_audit(audit);
    // Unheard, the kept digests of the renamed nodes stood for their old names: the audit threw,
    // and without it the index kept from the last inference gave the new names no entry.
    EXPECT_NO_THROW(_limit_model_names(heard.ir, QuantRenamer{}));
    set_fuse_audit(was);
    const NodeProto& r0 = node_named(heard.ir, "r0");
    EXPECT_LT(r0.output(0).size(), long_name.size());
    EXPECT_EQ(node_named(heard.ir, "a1").input(0), r0.output(0));
  }
}

}  // namespace
}  // namespace vexo
