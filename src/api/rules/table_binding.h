// What a rule module's extension shows of its tables: each table as a dict from rule key to
// the very entry dict of vexo.api.fuse_rules' set that holds it, so the two never differ.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>
#include <string>

#include "api/pass_driver/rule.h"
#include "common/py/bridge.h"
#include "outside/fuse_rules/rule_function.h"

namespace vexo::py {

inline void bind_rule_table(nanobind::module_& m, const char* name, const RuleTable& table, const char* set_name) {
  namespace nb = nanobind;
  nb::object set = require_module("vexo.api.fuse_rules").attr(set_name);
  nb::dict out;
  for (const auto& [key, entry] : table) {
    nb::str k(key.data(), key.size());
    out[k] = set[k];
  }
  m.attr(name) = out;
}

// A rule function under its own name, as a module attribute callable like a table's "proc".
// It reads its matched nodes by position: a call with fewer than `n_nodes` is refused.
inline void bind_rule_function(nanobind::module_& m, const char* name, RuleProc proc, size_t n_nodes) {
  m.attr(name) = nanobind::cast(fuse_rules_py::RuleFunction{name, proc, n_nodes});
}

// The same for a function that table entries use: it takes as many nodes as the shortest
// chain among them.
inline void bind_rule_function(nanobind::module_& m, const char* name, RuleProc proc, const RuleTable& table) {
  size_t n_nodes = 0;
  for (const auto& [key, entry] : table)
    if (entry.proc == proc && (n_nodes == 0 || entry.ops.size() < n_nodes)) n_nodes = entry.ops.size();
  if (n_nodes == 0) throw std::logic_error(std::string("no table entry runs the rule function ") + name);
  bind_rule_function(m, name, proc, n_nodes);
}

}  // namespace vexo::py
