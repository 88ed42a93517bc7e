// The hybrid configuration document: the custom layers a user keeps at another data type
// and the calibrated parameter records shown for editing. It is the file the user edits
// between the two hybrid steps and the in-memory document the build, the float16 islands,
// the proposal and the automatic adjustment hand to `apply_hybrid_cfg`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ordered_map.h"

namespace vexo {

// One value of a parameter record. A user's edit can put any scalar or list there, so the
// record keeps what the file held; the rules compare it with the table as Python's == does.
struct DocValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<DocValue>> v;
};
using ParamRecord = ordered_map<std::string, DocValue>;

// `custom_quantize_layers`: tensor name to data type name, with an optional end-of-line
// comment per key and one for the map itself (comments carry no meaning for readers).
struct LayerMap {
  ordered_map<std::string, std::string> layers;
  ordered_map<std::string, std::string> comments;
  std::optional<std::string> comment;
};

struct HybridDoc {
  // nullopt: the section is missing or null.
  std::optional<LayerMap> custom_quantize_layers;
  std::optional<ordered_map<std::string, ParamRecord>> quantize_parameters;
};

}  // namespace vexo
