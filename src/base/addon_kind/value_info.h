// The value-info completion for a model that has just come out of ONNX's inference.
#pragma once

#include <utility>

#include "common/onnx_proto.h"

namespace vexo {
class IRGraph;
}

namespace vexo::addon {

// update_model_value_info for a model that is ONNX's inference's own output: the same
// (model, flag), without running that inference over it a second time when no node domain
// had to be cleared.
std::pair<onnx::ModelProto, bool> complete_inferred_value_info(IRGraph& ir, onnx::ModelProto inferred,
                                                               bool dynamic = false);

}  // namespace vexo::addon
