// The registry of the toolkit's own (extended) operator types, as far as the model graph
// needs it: which op types count as extended, and the value-info update for models that
// hold them. The registry's entries and their shape functions fill it in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

class IRGraph;

namespace addon {

// Registered op types, in registry order; kinds added at run time are seen at once.
std::vector<std::string>& kind_names();
// A registered type, or "Reshape_" (the op type the dynamic-shape passes give Reshape).
bool is_addon_kind(std::string_view op_type);
bool model_has_addon_kind(const onnx::ModelProto& model);

// Re-derives the value infos of a model that holds extended operators.
using ValueInfoUpdate = std::function<onnx::ModelProto(IRGraph&, onnx::ModelProto, bool dynamic)>;
void set_value_info_update(ValueInfoUpdate fn);

// (model, flag): the flag says whether the model holds an extended operator; without one
// the model comes back unchanged.
std::pair<onnx::ModelProto, bool> update_model_value_info(IRGraph& ir, onnx::ModelProto model, bool dynamic = false);

}  // namespace addon
}  // namespace vexo
