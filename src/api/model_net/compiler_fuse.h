// The system's own model of the producer-consumer pairs the NPU compiler merges into one
// hardware layer, and the query over it. Rules, the layer list and the table finishing ask it;
// nothing of it is handed to the compiler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/onnx_proto.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

struct CompilerFuseEntry {
  std::string name;                 // lower-case pair name, never read by the query
  std::vector<std::string> ops;     // producer kind, consumer op type
  std::vector<std::string> target;  // the NPU target codes the compiler merges the pair on
};
const std::vector<CompilerFuseEntry>& compiler_fuse_tab();

// The producer kind: "Conv", "DwConv" or "GroupConv" for a Conv, the op type otherwise.
// Throws when a grouped Conv's shapes are unknown or too short to tell.
std::string conv_op_type(const IRGraph& ir, const onnx::NodeProto& node);

// What the query reads of a quantisation table: whether the entry of a tensor records a
// simulated conversion (`fake_convert`). It throws KeyError for a tensor without an entry.
// An empty function stands for an empty table, which is not consulted.
using FakeConvertProbe = std::function<bool(const std::string& tensor)>;
FakeConvertProbe fake_convert_probe(const QuantTab* quant_tab);

// Whether the compiler merges `node2` into its producer `node` on the graph's target.
bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu,
              const FakeConvertProbe& has_fake_convert);
bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu = false,
              const QuantTab* quant_tab = nullptr);

}  // namespace vexo
