// The layer list of the reference inference: the graph cut into one small model per node
// (or per node and the activation the compiler merges into it), run in list order by the
// quantisation stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/compiler_fuse.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"

namespace vexo {

class IRGraph;

struct IRLayers {
  std::vector<onnx::ModelProto> ir_layers;
  // Per layer, the tensors whose last use it is (copies of the graph's lists).
  std::vector<std::vector<std::string>> ir_can_frees;
  // Per non-constant tensor, the indices of the layers that read it.
  ordered_map<std::string, std::vector<int64_t>> ir_next_ids;
};

IRLayers create_ir_layers(IRGraph& ir, bool fuse_op = false, const FakeConvertProbe& quant_tab = {},
                          bool log = true, std::optional<int64_t> dynamic_idx = std::nullopt);

}  // namespace vexo
