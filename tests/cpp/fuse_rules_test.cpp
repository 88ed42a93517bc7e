#include <gtest/gtest.h>

#include "common/error.h"
#include "outside/fuse_rules/fuse_rules.h"

namespace vexo {
namespace {

RuleResult nothing(IRGraph&, const std::vector<onnx::NodeProto*>&, QuantTab&) { return {}; }

RuleTable table(std::initializer_list<const char*> keys) {
  RuleTable t;
  for (const char* k : keys) t.emplace_back(k, RuleEntry{{"Relu"}, &nothing, {}, {}, {}, {}});
  return t;
}

TEST(FuseRules, SetsKeepTableOrderAndRefuseDuplicateKeys) {
  const RuleTable a = table({"b", "a"}), b = table({"c"}), dup = table({"a"});
  RuleSet set = compose_rule_set({{"fuse_x", &a}, {"fuse_y", nullptr}, {"fuse_z", &b}});
  std::vector<std::string> keys;
  for (const auto& [k, e] : set) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  // An entry's optional fields stay absent.
  EXPECT_FALSE(set.at("a").q_equal.has_value());
  EXPECT_THROW(compose_rule_set({{"fuse_x", &a}, {"cvt_y", &dup}}), Error);
}

}  // namespace
}  // namespace vexo
