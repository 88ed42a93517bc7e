/*
 * Checks how rule tables are joined into a RuleSet and which sets a run gets. The tables hold
 * entries with a do-nothing rule, as only keys, order and identity matter here. The choice of sets
 * is process-wide state, so the test that changes it also restores it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/error.h"
#include "outside/fuse_rules/fuse_rules.h"

namespace vexo {
namespace {

RuleResult nothing(IRGraph&, const std::vector<onnx::NodeProto*>&, QuantTab&) { return {}; }

RuleTable table(std::initializer_list<const char*> keys) {
  RuleTable t;
  for (const char* k : keys) t.emplace_back(k, RuleEntry{{"Relu"}, &nothing, {}, {}, {}, {}, {}});
  return t;
}

TEST(FuseRules, SetsKeepTableOrderAndRefuseDuplicateKeys) {
  // "b" before "a" tells table order from sorted order.
  const RuleTable a = table({"b", "a"}), b = table({"c"}), dup = table({"a"});
  // A null table is skipped.
  RuleSet set = compose_rule_set({{"fuse_x", &a}, {"fuse_y", nullptr}, {"fuse_z", &b}});
  std::vector<std::string> keys;
  for (const auto& [k, e] : set) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  // An entry's optional fields stay absent.
  EXPECT_FALSE(set.at("a").q_equal.has_value());
  EXPECT_THROW(compose_rule_set({{"fuse_x", &a}, {"cvt_y", &dup}}), Error);
}

TEST(FuseRules, RunsTakeTestTablesThenTheInstalledSourceThenTheBuiltInSets) {
  EXPECT_EQ(current_rule_sets().get(), &fuse_rule_sets());
  const RuleTable t = table({"k"});
  auto from_source = std::make_shared<RuleSet>(compose_rule_set({{"fuse_t", &t}}));
  auto source_sets = std::make_shared<RuleSets>(RuleSets{from_source.get(), from_source.get(), from_source.get()});
  // The source refers to a local by reference, so it has to be removed before this test returns.
  set_rule_set_source([&] { return std::shared_ptr<const RuleSets>(source_sets); });
  EXPECT_EQ(current_rule_sets().get(), source_sets.get());
  const RuleSets for_tests{};
  set_rule_sets_for_tests(&for_tests);
  // Both are installed at this point, which shows that the test tables win.
  EXPECT_EQ(current_rule_sets().get(), &for_tests);
  set_rule_sets_for_tests(nullptr);
  set_rule_set_source({});
  EXPECT_EQ(current_rule_sets().get(), &fuse_rule_sets());
}

}  // namespace
}  // namespace vexo
