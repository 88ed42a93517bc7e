// The pieces of the build request that need no host objects: what the configured
// quantisation type means for the graph and the quantiser, the op-target expansion and the
// removal of the working files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo {

// The graph's activation type for a quantised build: "a8" gives "int8", else "a16i"
// "int16", else "a16" "fp16"; none when no piece matches (the field is then left alone).
std::optional<std::string> act_quant_dtype_of(std::string_view quantized_dtype);

// The quantiser's dtypes of a quantised build, from e.g. "w8a16" or "w16a16i_dfp".
struct QuantDtypes {
  std::string dtype_w, dtype_a, qtype;
};
QuantDtypes quant_dtypes_of(const std::string& quantized_dtype);

// The scheme of a float build's reduced record: the piece after the first "_", else "asym".
std::string qtype_of(const std::string& quantized_dtype);

// Op-target keys that name operator types, spread over the first outputs of their nodes.
struct OpTargetPlan {
  // (tensor, key whose target it takes), in the order the entries are made; a later entry
  // for the same tensor replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> assign;
  std::vector<std::string> expanded;  // the keys to delete afterwards, in expansion order
  bool applies() const { return !assign.empty() && !expanded.empty(); }
};
// `nodes` holds each node's operator type and first output ("" when it has none).
OpTargetPlan plan_op_target(const std::vector<std::string>& keys,
                            const std::vector<std::pair<std::string, std::string>>& nodes);

// Removes a working file or folder with everything in it; a missing path or a failed removal
// is not an error (the build's outcome does not hang on its clean-up).
void remove_working_path(const std::string& path);

}  // namespace vexo
