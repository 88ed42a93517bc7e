// The three rule sets of the fusion pass, gathered from the rule modules' tables.
#pragma once

#include <functional>
#include <memory>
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

// Where each run of the fusion pass takes its sets from. The Python module installs a
// source that reads its three dicts, so edits made there count from the next run; without
// one (C++ callers with no interpreter) the pass takes fuse_rule_sets(). A source reports
// an entry it cannot use by throwing.
using RuleSetSource = std::function<std::shared_ptr<const RuleSets>()>;
void set_rule_set_source(RuleSetSource source);  // an empty function removes it

// The sets for one run: the tests' tables, else the source's, else fuse_rule_sets().
std::shared_ptr<const RuleSets> current_rule_sets();

// Tests put tables of their own in place of the modules' sets (null restores them).
void set_rule_sets_for_tests(const RuleSets* sets);

}  // namespace vexo
