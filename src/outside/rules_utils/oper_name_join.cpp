#include "outside/rules_utils/oper_name_join.h"

#include <algorithm>

#include "api/model_net/ir_graph.h"

namespace vexo {

namespace {

bool taken(const IRGraph& ir, const std::string& n, const std::vector<std::string>* avoid) {
  if (ir.operands.count(n) || ir.consts.count(n) || ir.nodes.count(n) || ir.inputs_with_const.count(n)) return true;
  if (std::find(ir.inputs.begin(), ir.inputs.end(), n) != ir.inputs.end()) return true;
  if (std::find(ir.outputs.begin(), ir.outputs.end(), n) != ir.outputs.end()) return true;
  return avoid && std::find(avoid->begin(), avoid->end(), n) != avoid->end();
}

}  // namespace

std::string oper_name_join(const IRGraph& ir, const std::string& name, const std::string& suffix,
                           const std::vector<std::string>* avoid) {
  const std::string base = name + suffix;
  if (!taken(ir, base, avoid)) return base;
  for (int64_t i = 1;; ++i) {
    std::string candidate = base + "_" + std::to_string(i);
    if (!taken(ir, candidate, avoid)) return candidate;
  }
}

}  // namespace vexo
