// What the graph core needs around the onnx services: models sent without the bytes of
// their large initializers, and the loading of initializers kept in external files.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo {

// A failed inference; `model` is the model that was sent, given back whole.
struct InferenceFailed : std::runtime_error {
  InferenceFailed(const std::string& what, std::shared_ptr<onnx::ModelProto> m)
      : std::runtime_error(what), model(std::move(m)) {}
  std::shared_ptr<onnx::ModelProto> model;
};

// ONNX inference over `model`. Initializers whose values the inference does not need (large
// weights, values held in `dat`, external data) travel as graph-input declarations and are
// put back into the result, so their bytes never cross into the host. With a memo of the
// graph's last inference, only what changed since is sent where that gives the same result.
onnx::ModelProto infer_light(onnx::ModelProto model, const InitializerDat* dat, InferMemo* memo = nullptr);
// The ONNX checker over `model`, sent the same way; `model` is unchanged afterwards.
void check_light(onnx::ModelProto& model, const InitializerDat* dat);

// Reads the bytes of an initializer kept in an external file into its raw_data. The file
// must lie below `base_dir`: absolute locations and ".." are refused.
void load_external_data(onnx::TensorProto& t, const std::string& base_dir);
// Fills raw_data with values uniform in [-1, 1), converted to the tensor's element type.
// Refuses (vexo::Error naming the initializer) tensors above kMaxRandomFillBytes.
inline constexpr size_t kMaxRandomFillBytes = size_t{256} << 20;
void fill_random(onnx::TensorProto& t);
// The initializer's value, taking over its raw bytes instead of copying them where it can.
Tensor take_array(onnx::TensorProto& t);

}  // namespace vexo
