#include "api/vexo_utils/op_attrs.h"

#include <algorithm>

#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Op type -> the attributes that may be set; each takes a boolean, stored as 0 or 1.
const std::vector<std::pair<std::string, std::vector<std::string>>>& settable_attrs() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"exLaneNorm", {"pre_norm"}},
      {"exZScoreNormalization", {"pre_norm"}},
      {"exStandardize", {"pre_norm"}},
  };
  return table;
}

}  // namespace

IRGraph& setting_op_attr(IRGraph& ir, const std::vector<GivenAttrs>& attr_dict) {
  using pytext::format;
  for (const GivenAttrs& entry : attr_dict) {
    std::vector<onnx::NodeProto*> producers = ir.pre_nodes(entry.tensor);
    if (producers.empty()) vexoLog::e(format("Can not find node with output name [{}] in graph", {entry.tensor}));
    onnx::NodeProto& node = *producers.front();
    const auto& table = settable_attrs();
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == node.op_type(); });
    if (row == table.end()) vexoLog::e(format("Op [{}] not support set attr", {node.op_type()}));
    if (!entry.attrs)
      vexoLog::e(format("Type error, value [{}] should be {}, but got {}", {entry.value_text, "dict", entry.type_name}));
    for (const GivenAttr& attr : *entry.attrs) {
      if (std::find(row->second.begin(), row->second.end(), attr.name) == row->second.end())
        vexoLog::e(format("Op [{}] not support set attr [{}]", {node.op_type(), attr.name}));
      if (!attr.flag) vexoLog::e(format("Attr [{}] type error, expect [{}], but got [{}]", {attr.name, "bool", attr.type_name}));
      ir.set_attr(node, attr.name, AttrValue(static_cast<int64_t>(*attr.flag ? 1 : 0)));
    }
  }
  return ir;
}

}  // namespace vexo
