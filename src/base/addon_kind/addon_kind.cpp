#include "base/addon_kind/addon_kind.h"

#include <algorithm>

namespace vexo::addon {

namespace {
ValueInfoUpdate& value_info_update() {
  static ValueInfoUpdate fn;
  return fn;
}
}  // namespace

std::vector<std::string>& kind_names() {
  static std::vector<std::string> names;
  return names;
}

bool is_addon_kind(std::string_view op_type) {
  if (op_type == "Reshape_") return true;
  const auto& names = kind_names();
  return std::find(names.begin(), names.end(), op_type) != names.end();
}

bool model_has_addon_kind(const onnx::ModelProto& model) {
  for (const auto& n : model.graph().node())
    if (is_addon_kind(n.op_type())) return true;
  return false;
}

void set_value_info_update(ValueInfoUpdate fn) { value_info_update() = std::move(fn); }

std::pair<onnx::ModelProto, bool> update_model_value_info(IRGraph& ir, onnx::ModelProto model, bool dynamic) {
  if (!model_has_addon_kind(model)) return {std::move(model), false};
  for (auto& n : *model.mutable_graph()->mutable_node())
    if (!n.domain().empty()) n.clear_domain();
  if (auto& fn = value_info_update()) model = fn(ir, std::move(model), dynamic);
  return {std::move(model), true};
}

}  // namespace vexo::addon
