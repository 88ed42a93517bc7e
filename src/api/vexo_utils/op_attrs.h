// Attributes the user sets on chosen nodes through the configuration, limited to a fixed
// table of operator types and attribute kinds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo {

// One attribute value as given: its boolean value when it is a boolean, and the name of
// its type for the messages.
struct GivenAttr {
  std::string name;
  std::optional<bool> flag;
  std::string type_name;
};

// The attributes given for one tensor: `attrs` when they came as a dictionary, otherwise
// the printed value and the name of its type.
struct GivenAttrs {
  std::string tensor;
  std::optional<std::vector<GivenAttr>> attrs;
  std::string value_text;
  std::string type_name;
};

// Sets the attributes, entry by entry, on the node producing each tensor. The first entry
// that fails is reported through vexoLog::e; what earlier entries set stays set.
IRGraph& setting_op_attr(IRGraph& ir, const std::vector<GivenAttrs>& attr_dict);

}  // namespace vexo
