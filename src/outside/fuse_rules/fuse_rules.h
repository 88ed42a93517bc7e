// The three rule sets of the fusion pass, gathered from the rule modules' tables.
#pragma once

#include <string>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo {

// One rule module's tables by set; a module without a table of a kind leaves it null.
struct RuleModule {
  std::string name;
  const RuleTable* fuse = nullptr;
  const RuleTable* cvt = nullptr;
  const RuleTable* hw = nullptr;
};

// The rule modules in the order their tables enter each set.
const std::vector<RuleModule>& rule_modules();

// Joins tables into one set, keeping each table's order; a key met twice is refused, since
// a silent overwrite would lose a rule.
RuleSet compose_rule_set(const std::vector<std::pair<std::string, const RuleTable*>>& tables);

// fuse_rules (the modules' fuse tables), convert_rules (cvt tables), hardware_rules (hw
// tables); built once, on first use.
const RuleSets& fuse_rule_sets();

// Tests put tables of their own in place of the modules' sets (null restores them).
void set_rule_sets_for_tests(const RuleSets* sets);

}  // namespace vexo
