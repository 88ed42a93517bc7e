// What the graph core needs around the onnx services: models sent without the bytes of
// their large initializers, standard error silenced while native code runs, and the
// loading of initializers kept in external files.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo {

// Redirects descriptor 2 of the process to the null device for its lifetime. Not for two
// threads at once: the second would save the null device as the descriptor to restore.
class SuppressStderr {
 public:
  SuppressStderr();
  ~SuppressStderr();
  SuppressStderr(const SuppressStderr&) = delete;
  SuppressStderr& operator=(const SuppressStderr&) = delete;

 private:
  int null_fd_ = -1;
  int save_fd_ = -1;
};

// A failed inference; `model` is the model that was sent, given back whole.
struct InferenceFailed : std::runtime_error {
  InferenceFailed(const std::string& what, std::shared_ptr<onnx::ModelProto> m)
      : std::runtime_error(what), model(std::move(m)) {}
  std::shared_ptr<onnx::ModelProto> model;
};

// ONNX inference over `model`. Initializers whose values the inference does not need (large
// weights, values held in `dat`, external data) travel as graph-input declarations and are
// put back into the result, so their bytes never cross into the host.
onnx::ModelProto infer_light(onnx::ModelProto model, const InitializerDat* dat);
// The ONNX checker over `model`, sent the same way; `model` is unchanged afterwards.
void check_light(onnx::ModelProto& model, const InitializerDat* dat);

// Reads the bytes of an initializer kept in an external file into its raw_data. The file
// must lie below `base_dir`: absolute locations and ".." are refused.
void load_external_data(onnx::TensorProto& t, const std::string& base_dir);
// Fills raw_data with values uniform in [-1, 1), converted to the tensor's element type.
void fill_random(onnx::TensorProto& t);
// The initializer's value, taking over its raw bytes instead of copying them where it can.
Tensor take_array(onnx::TensorProto& t);

}  // namespace vexo
