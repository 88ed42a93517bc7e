/*
 * Joins the modules' rule tables into three sets and picks the sets for a fusion run. The built-in
 * sets are composed once from the module list and then shared. A test override takes precedence
 * over an installed source, which in turn takes precedence over the built-in sets.
 */
#include "outside/fuse_rules/fuse_rules.h"

#include "api/rules/active/active_rules.h"
#include "api/rules/conv/conv_rules.h"
#include "api/rules/dims/dims_rules.h"
#include "api/rules/lstm/lstm_rules.h"
#include "api/rules/matmul/matmul_rules.h"
#include "api/rules/other/other_rules.h"
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/swap/swap_rules.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

const std::vector<RuleModule>& rule_modules() {
  // Subsystem order: reduce, conv, matmul, swap, dims, active, pointwise, other, lstm. A
  // module's tables are listed here when the module lands.
  static const std::vector<RuleModule> modules = {
      {"reduce", &rules_reduce::fuse_reduce(), &rules_reduce::cvt_reduce(), nullptr},
      {"conv", &rules_conv::fuse_conv(), &rules_conv::cvt_conv(), &rules_conv::hw_conv()},
      {"matmul", &rules_matmul::fuse_matmul(), &rules_matmul::cvt_matmul(), &rules_matmul::hw_matmul()},
      {"swap", &rules_swap::fuse_swap(), &rules_swap::cvt_swap(), nullptr},
      {"dims", &rules_dims::fuse_dims(), &rules_dims::cvt_dims(), &rules_dims::hw_dims()},
      {"active", &rules_active::fuse_active(), &rules_active::cvt_active(), nullptr},
      {"pointwise", &rules_pointwise::fuse_pointwise(), &rules_pointwise::cvt_pointwise(), nullptr},
      {"other", &rules_other::fuse_other(), &rules_other::cvt_other(), nullptr},
      {"lstm", &rules_lstm::fuse_lstm(), &rules_lstm::cvt_lstm(), nullptr},
  };
  return modules;
}

RuleSet compose_rule_set(const std::vector<std::pair<std::string, const RuleTable*>>& tables) {
  RuleSet out;
  // Remembers which table brought each key, so the error for a duplicate can name both tables.
  ordered_map<std::string, std::string> owner;
  for (const auto& [table_name, table] : tables) {
    // A module may lack a kind: "reduce" has no hw table, so its null is passed over.
    if (!table) continue;
    for (const auto& [key, entry] : *table) {
      if (auto it = owner.find(key); it != owner.end())
        throw Error(pytext::format("The rule key '{}' of '{}' is already in '{}'!", {key, table_name, it->second}));
      owner.emplace(key, table_name);
      out.emplace(key, entry);
    }
  }
  return out;
}

namespace {
// Borrowed, not owned: the tests' sets must outlive their use here.
const RuleSets* g_test_sets = nullptr;

RuleSetSource& source() {
  static RuleSetSource s;
  return s;
}
}  // namespace

void set_rule_sets_for_tests(const RuleSets* sets) { g_test_sets = sets; }

void set_rule_set_source(RuleSetSource s) { source() = std::move(s); }

// Aliasing an empty shared_ptr gives a non-null pointer that owns nothing, so releasing the last
// copy deletes no table.
std::shared_ptr<const RuleSets> current_rule_sets() {
  // Tables owned elsewhere are handed on without an owner.
  if (g_test_sets) return std::shared_ptr<const RuleSets>(std::shared_ptr<const RuleSets>(), g_test_sets);
  // Called anew each time, so two runs may get different sets.
  if (source()) return source()();
  return std::shared_ptr<const RuleSets>(std::shared_ptr<const RuleSets>(), &fuse_rule_sets());
}

const RuleSets& fuse_rule_sets() {
  // Tested ahead of the static, so an override is never stored in it and clearing the override
  // brings the built-in sets back.
  if (g_test_sets) return *g_test_sets;
  struct Built {
    RuleSet fuse, cvt, hw;
    RuleSets sets;
  };
  static const Built built = [] {
    std::vector<std::pair<std::string, const RuleTable*>> fuse, cvt, hw;
    for (const RuleModule& m : rule_modules()) {
      // For "conv" the labels are "fuse_conv", "cvt_conv" and "hw_conv"; they serve only the
      // duplicate-key message.
      fuse.emplace_back("fuse_" + m.name, m.fuse);
      cvt.emplace_back("cvt_" + m.name, m.cvt);
      hw.emplace_back("hw_" + m.name, m.hw);
    }
    // Keys are unique across all tables, not only within a set.
    std::vector<std::pair<std::string, const RuleTable*>> all = fuse;
    all.insert(all.end(), cvt.begin(), cvt.end());
    all.insert(all.end(), hw.begin(), hw.end());
    // Run only for its throw; the joined set is dropped. A key in both fuse_conv and cvt_conv
    // would pass the separate joins below but fails here.
    compose_rule_set(all);
    Built b{compose_rule_set(fuse), compose_rule_set(cvt), compose_rule_set(hw), {}};
    return b;
  }();
  // Points into the static above, not the lambda's local, so the addresses stay valid after the
  // build.
  static const RuleSets sets{&built.fuse, &built.cvt, &built.hw};
  return sets;
}

}  // namespace vexo
