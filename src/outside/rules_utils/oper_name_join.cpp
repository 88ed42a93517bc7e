/*
 * Joins name and suffix and lets free_name find a form of it that is still free.
 */
#include "outside/rules_utils/oper_name_join.h"

#include "api/model_net/graph_names.h"

namespace vexo {

std::string oper_name_join(const IRGraph& ir, const std::string& name, const std::string& suffix,
                           const std::vector<std::string>* avoid) {
  return free_name(ir, name + suffix, NameSuffix::kNumber, avoid);
}

}  // namespace vexo
