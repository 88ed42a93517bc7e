// Where get_attr finds a default in the attribute table, for the binding, which hands the
// table's own Python objects out rather than fresh conversions.
#pragma once

#include <optional>
#include <string>

#include "api/model_net/ir_graph.h"

namespace vexo {

struct DefaultSource {
  const AttrValue* value = nullptr;  // the table's value
  std::optional<int64_t> version;    // the version key of the set it came from (flat: none)
};

// The table default of `name` for `op_type` at `opset`, before the shape rules; nullopt when
// the entry has none. Throws vexo::KeyError for an op type without an entry.
std::optional<DefaultSource> find_def_attr(const std::string& op_type, const std::string& name, int64_t opset);

// Whether get_attr fits the default of `name` to the node's input shapes.
bool is_shape_fitted_attr(const std::string& name);

}  // namespace vexo
