// Builders for the lines of a rule table, shared by every module's tables.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules {

// An entry whose chain `ops` is matched through consumers, tried at every level.
inline RuleEntry entry(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e;
  e.ops = std::move(ops);
  e.proc = proc;
  return e;
}

// An entry the pass's loop guard watches: a rule that may undo and redo its own rewrite.
inline RuleEntry limited(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e = entry(std::move(ops), proc);
  e.limit = true;
  return e;
}

// A rewrite that may move results of a quantised graph: tried there only at level 3.
inline RuleEntry q_unequal(std::vector<std::string> ops, RuleProc proc) {
  RuleEntry e = entry(std::move(ops), proc);
  e.q_equal = false;
  return e;
}

// A chain taken from consecutive nodes by position, each but the last with that many
// producers (`n_pre_nodes`); such rewrites may move quantised results, so level 3 only.
inline RuleEntry consecutive(std::vector<std::string> ops, std::vector<int64_t> n_pre_nodes, RuleProc proc) {
  RuleEntry e = q_unequal(std::move(ops), proc);
  e.n_pre_nodes = std::move(n_pre_nodes);
  return e;
}

}  // namespace vexo::rules
