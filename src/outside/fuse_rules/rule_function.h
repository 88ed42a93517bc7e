// A native rule function as Python sees it: the "proc" of an entry of vexo.api.fuse_rules'
// sets. The fusion pass calls such an entry's C++ function directly.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "api/pass_driver/rule.h"

namespace vexo::fuse_rules_py {

namespace nb = nanobind;

struct RuleFunction {
  std::string key;
  RuleProc proc = nullptr;
  // The rule reads this many matched nodes by position, so a shorter list is refused.
  size_t n_nodes = 0;

  // (graph, matched nodes, quantisation table) -> (nodes to remove, nodes to add).
  nb::tuple call(IRGraph& ir, nb::handle matched_nodes, nb::handle quant_tab) const;
};

}  // namespace vexo::fuse_rules_py
