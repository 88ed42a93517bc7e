// A tensor a firing of the running sweep made has no operand shape until the rebuild; the
// swap rules read the sizes that firing declared for it, and with the audit on each such
// read is held against the operand's shape after the rebuild.
#include <gtest/gtest.h>

#include <string>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "common/error.h"
#include "graph_fixture.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo {
namespace {

using onnx::NodeProto;

class AuditOn {
 public:
  explicit AuditOn(bool on) : before_(fuse_audit_enabled()) { set_fuse_audit(on); }
  ~AuditOn() { set_fuse_audit(before_); }

 private:
  bool before_;
};

// x[2,3] -> Relu r0 -> y, edited as a swap edits: the new middle tensor `m` declared [2,3]
// first, then r0 replaced by r0(x) -> m -> r1 -> y, which gives `m` an operand with no shape.
std::unique_ptr<IRGraph> swapped_edit() {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "r0")};
  parts.inputs = {{"x", {2, 3}}};
  parts.outputs = {{"y", {2, 3}}};
  auto ir = std::make_unique<IRGraph>(testing::make_model(parts));
  ir->verbose = true;
  ir->set_shape("m", Shape{int64_t{2}, int64_t{3}}, true, true, DType::FLOAT);
  NodeProto first = testing::make_node("Relu", {"x"}, {"m"}, "r0");
  NodeProto second = testing::make_node("Relu", {"m"}, {"y"}, "r1");
  NodeProto* removed[] = {ir->node->Mutable(0)};
  NodeProto* placed[] = {&first, &second};
  replace_nodes_loose(*ir, removed, placed);
  return ir;
}

TEST(DeclaredShapeAudit, ReadsTheDeclaredSizesOfATensorMadeInTheSweep) {
  AuditOn audit(true);
  rules::check_declared_reads(nullptr);
  auto ir = swapped_edit();
  ASSERT_TRUE(ir->operands.count("m"));
  EXPECT_FALSE(rules::known_ishape(*ir, "m"));
  EXPECT_EQ(rules::ishape_in_sweep(*ir, "m"), (IntShape{2, 3}));
  EXPECT_FALSE(rules::ishape_in_sweep(*ir, "nowhere"));
  ir->rebuild(false, true);
  EXPECT_NO_THROW(rules::check_declared_reads(ir.get()));
}

TEST(DeclaredShapeAudit, ASizeTheRebuildDoesNotGiveIsNamed) {
  AuditOn audit(true);
  rules::check_declared_reads(nullptr);
  auto ir = swapped_edit();
  ASSERT_EQ(rules::ishape_in_sweep(*ir, "m"), (IntShape{2, 3}));
  // The rebuild settles on another shape than the one read (here: the declaration rewritten).
  auto* dims = ir->model.mutable_graph()->mutable_value_info(first_value_info(*ir, "m"))
                   ->mutable_type()->mutable_tensor_type()->mutable_shape();
  dims->mutable_dim(0)->set_dim_value(3);
  dims->mutable_dim(1)->set_dim_value(2);
  ir->rebuild(false, true);
  try {
    rules::check_declared_reads(ir.get());
    FAIL() << "no audit error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("'m'"), std::string::npos) << e.what();
  }
  // The reads are forgotten once checked.
  EXPECT_NO_THROW(rules::check_declared_reads(ir.get()));
}

TEST(DeclaredShapeAudit, NothingIsKeptWithTheAuditOff) {
  AuditOn audit(false);
  rules::check_declared_reads(nullptr);
  auto ir = swapped_edit();
  ASSERT_EQ(rules::ishape_in_sweep(*ir, "m"), (IntShape{2, 3}));
  auto* dims = ir->model.mutable_graph()->mutable_value_info(first_value_info(*ir, "m"))
                   ->mutable_type()->mutable_tensor_type()->mutable_shape();
  dims->mutable_dim(0)->set_dim_value(6);
  ir->rebuild(false, true);
  EXPECT_NO_THROW(rules::check_declared_reads(ir.get()));
}

}  // namespace
}  // namespace vexo
