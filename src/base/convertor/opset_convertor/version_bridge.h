// Raises a model graph to a newer default-domain opset: one walk over the nodes, a
// converter per operator family, then the model re-made at the target version.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/node_kit/node_kit.h"

namespace vexo::opset_convertor {

// Selects the toolkit's own Softmax-family types over the standard ones; off as shipped.
inline constexpr bool USE_EX_SOFTMAX13 = false;

// True when a converter changed the graph (which is then rebuilt).
bool opset_convert(IRGraph& ir, int64_t opset = 12);

// The converters: each edits `node` (a node of ir's live list) in place and tells whether
// it changed the graph. ir.opset is the source version, `opset` the target.
bool _convert_bn(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_clip(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
// May replace the node in the list by a new one at the same position.
bool _convert_resize(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_pad(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_slice(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_dropout(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_topk(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
// The new nodes are for the caller to insert.
std::pair<bool, std::vector<onnx::NodeProto>> _convert_softmax(IRGraph& ir, onnx::NodeProto& node,
                                                               const std::string& node_name, int64_t opset);
bool _convert_reducesum(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_split(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_squeeze(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_remove_ex(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_scatter(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_roialign(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_if(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);

// Shared by the converters.
std::string node_name_of(const onnx::NodeProto& node);
Tensor float_scalar(float v);
Tensor int64_vector(const std::vector<int64_t>& v);
// The imports of the graph's model other than the default domain's, in their order.
std::vector<onnx::OperatorSetIdProto> other_imports(const IRGraph& ir);

}  // namespace vexo::opset_convertor
