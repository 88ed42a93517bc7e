// What a rule module's extension shows of its tables: each table as a dict from rule key to
// the very entry dict of vexo.api.fuse_rules' set that holds it, so the two never differ.
#pragma once

#include <nanobind/nanobind.h>

#include "api/pass_driver/rule.h"
#include "common/py/bridge.h"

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

}  // namespace vexo::py
