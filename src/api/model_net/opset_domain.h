// The standard domain's entry among a model's operator-set imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/onnx_proto.h"

namespace vexo {

// The standard operator set's domain, by either of its names.
inline bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// The version the model imports of the standard domain, wherever it lists it; nullopt
// when it imports none.
inline std::optional<int64_t> default_opset(const onnx::ModelProto& model) {
  for (const auto& imp : model.opset_import())
    if (is_default_domain(imp.domain())) return imp.version();
  return std::nullopt;
}

}  // namespace vexo
