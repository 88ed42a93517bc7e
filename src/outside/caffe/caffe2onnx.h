// The Caffe-to-ONNX converter: walks the cleaned network in order with the shape of every
// blob, has the layer converters (or, for the layers no converter covers, itself) build
// each node, and attaches the parameter tensors under node name + the naming table's
// suffix, from the weights or, without weights, filled with random values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/onnx_proto.h"
#include "outside/caffe/c2o_object.h"
#include "vexo_caffe/caffe.pb.h"

namespace vexo::caffe_fe {

class Caffe2Onnx {
 public:
  // `removed_tops`: the blobs the clean-up took out of the description with their layers
  // (the PriorBox outputs); the layers that read them are left out with a warning.
  Caffe2Onnx(vexo::caffe::NetParameter net, std::optional<vexo::caffe::NetParameter> model, std::string onnxname,
             std::optional<std::string> inputname = std::nullopt, std::vector<std::string> removed_tops = {});

  onnx::ModelProto createOnnxModel();

  // Whether the platform's Caffe build, respectively OpenCV's Caffe reader, runs every
  // layer type of the network; set by createOnnxModel.
  bool infer_by_qzcaffe = false;
  bool infer_by_opencv = false;
  // The largest random stand-in for a blob without weights, in bytes: the ONNX road's cap
  // unless a caller sets a smaller one.
  size_t stand_in_cap = 0;

 private:
  struct Blob {
    std::string tensor;
    Shape shape;
  };

  void add_inputs();
  void convert(size_t index);
  const Blob& bottom(const Layer& layer, int i);
  Names top_names(const Layer& layer);
  void emit(const C2oNode& node);
  void emit_tops(const Layer& layer, const Names& outname, const Shapes& shapes);
  // The values of blob `idx` of `layer` (checked against `shape`), or without weights
  // random ones in [lo, hi), written to `out`.
  void fill_blob(const Layer& layer, int idx, const Shape& shape, float lo, float hi, float* out);
  void check_stand_in(const Layer& layer, int idx, const Shape& shape);
  const vexo::caffe::BlobProto& weight_blob(const Layer& layer, int idx, const Shape& shape);
  // The blob's size against the weights, or without weights against the stand-in cap.
  void check_blob(const Layer& layer, int idx, const Shape& shape);
  std::vector<float> blob(const Layer& layer, int idx, const Shape& shape, float lo, float hi);
  onnx::TensorProto* new_param(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims);
  // A parameter tensor filled in place from the blob: made once, not copied.
  std::string param_blob(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims,
                         const Layer& layer, int idx, const Shape& blob_shape, float lo, float hi);
  std::string constant(const std::string& name, float value);
  // `wanted` when no Caffe layer or blob and nothing made before bears it, else the first
  // free "<wanted>_<k>".
  std::string fresh(const std::string& wanted);
  void mask_output(const std::string& t);
  void convert_proposal(const Layer& layer, Names inname, const Names& outname, const Shapes& input_shape);
  void convert_normalize(const Layer& layer, const Names& inname, const Names& outname, const Shape& x);
  std::string param(const std::string& nodename, const std::string& key, size_t pos, const Shape& dims,
                    const std::vector<float>& values);
  std::string param_i64(const std::string& nodename, const std::string& key, size_t pos,
                        const std::vector<int64_t>& values);
  void set_flags();

  vexo::caffe::NetParameter net_;
  std::optional<vexo::caffe::NetParameter> model_;
  std::string onnxname_;
  std::optional<std::string> inputname_;
  std::set<std::string> removed_tops_;

  std::vector<const Layer*> layers_;
  std::map<std::string, const Layer*> weights_;
  std::map<std::string, Blob> blobs_;
  std::map<std::string, int> renames_;
  std::set<std::string> names_;  // the description's names and every name made so far
  std::vector<std::string> produced_;  // tensors made by layers, in order
  std::map<std::string, bool> consumed_;
  std::map<std::string, int64_t> mask_planes_;  // a max pool's mask top: its input plane's size
  std::vector<bool> skip_;  // layers read as inputs
  size_t skip_bn_ = SIZE_MAX;  // the BatchNorm folded into the Scale after it
  std::mt19937 rng_{0};
  onnx::GraphProto* graph_ = nullptr;
  onnx::ModelProto model_proto_;
};

}  // namespace vexo::caffe_fe
