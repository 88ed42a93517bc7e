// What the graph core needs around the onnx services: models sent without the bytes of
// their large initializers, and the loading of initializers kept in external files.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo {

// A failed inference; the model stays with the caller (see infer_light).
struct InferenceFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The checker's refusal of an inferred model, which comes back with it: the caller that
// handed its model over keeps a graph to report on.
struct CheckRefused : CheckerError {
  CheckRefused(const std::string& what, std::shared_ptr<onnx::ModelProto> m) : CheckerError(what), model(std::move(m)) {}
  std::shared_ptr<onnx::ModelProto> model;
};

// The names the graph's own Split nodes read as their part sizes (input 1). Inference needs
// one size per part however many parts there are, so such a constant travels with its values
// past the size up to which other integer constants do; sub-graphs are not looked into, as
// inference does not read an outer constant's values there.
std::unordered_set<std::string_view> part_size_names(const onnx::GraphProto& g);
// Whether `node` reads `name` as its part sizes.
bool reads_part_sizes(const onnx::NodeProto& node, const std::string& name);

// ONNX inference over `model`. Initializers whose values the inference does not need (large
// weights, values held in `dat`, external data) travel as graph-input declarations and are
// put back into the result, so their bytes never cross into the host. With a memo of the
// graph's last inference, only what changed since is sent where that gives the same result.
// The model is inferred in place: whatever throws (InferenceFailed, or the check mode's
// difference), `model` still holds all its nodes and initializers, typed as far as the
// work got, so a caller whose graph points into it keeps its graph.
void infer_light(onnx::ModelProto& model, const InitializerDat* dat, InferMemo* memo = nullptr);
// ONNX inference over `model` sent the same way, with its data propagation on: the values of
// shape computations (Shape, Slice, Concat and the like) are carried, so a Reshape to a size
// computed from a tensor's shape is typed. `model` is unchanged; the result declares the
// large initializers as inputs.
onnx::ModelProto infer_with_values(onnx::ModelProto& model, const InitializerDat* dat);
// The ONNX checker over `model`, sent the same way; `model` is unchanged afterwards.
void check_light(onnx::ModelProto& model, const InitializerDat* dat);

// External data that may not be read: a location leading out of the model's folder (also
// through a symbolic link), a file that is not a regular one, an offset or length outside
// the file. Unlike a file that is missing, it is never stood in for by random values.
struct ExternalDataRefused : Error {
  using Error::Error;
};

// The file holding the external data of initializer `t`, resolved (every symbolic link
// followed), which must lie inside the folder `base_dir` (the current one when empty).
// Throws ExternalDataRefused naming the tensor and its location, FileError when it is missing.
std::string external_data_path(const onnx::TensorProto& t, const std::string& base_dir);
// Every check of load_external_data, nothing read: for callers whose own loader reads it.
void check_external_data(const onnx::TensorProto& t, const std::string& base_dir);
// Reads the bytes of an initializer kept in an external file into its raw_data: only a
// regular file found by external_data_path, looked at before it is opened, with its offset
// and length checked against the file's size.
void load_external_data(onnx::TensorProto& t, const std::string& base_dir);
// Fills raw_data with values uniform in [-1, 1), converted to the tensor's element type.
// Refuses (vexo::Error naming the initializer) tensors above kMaxRandomFillBytes.
inline constexpr size_t kMaxRandomFillBytes = size_t{256} << 20;
void fill_random(onnx::TensorProto& t);
// The initializer's value, taking over its raw bytes instead of copying them where it can.
Tensor take_array(onnx::TensorProto& t);

}  // namespace vexo
