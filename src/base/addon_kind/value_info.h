// The value-info completion for a model that has just come out of ONNX's inference.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"

namespace vexo {
class IRGraph;
}

namespace vexo::addon {

// onnx's per-node answers over a fusion pass's life (held by the pass's InferMemo): the same
// nodes come out of every rebuild's inference untyped, with the same inputs. Keyed by every
// byte the node-inference service is given, so a hit is what it would answer.
struct NodeAnswers {
  std::unordered_map<std::string, ordered_map<std::string, onnx::TypeProto>> by_input;
};

// update_model_value_info over `model` in place, giving the flag. Whatever throws, `model`
// keeps all its nodes, typed as far as the completion got: a graph handing its own over
// keeps it.
bool update_value_info_in_place(IRGraph& ir, onnx::ModelProto& model, bool dynamic = false);

// The same for a model that is ONNX's inference's own output, without running that inference
// over it a second time when no node domain had to be cleared.
bool complete_inferred_value_info(IRGraph& ir, onnx::ModelProto& inferred, bool dynamic = false);

}  // namespace vexo::addon
