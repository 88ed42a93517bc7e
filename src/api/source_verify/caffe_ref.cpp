#include "api/source_verify/caffe_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.hpp>

#include <algorithm>
#include <climits>

#include "base/convertor/caffe/src/proto_io.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/tensor/cv_dtype.h"

namespace vexo::caffe_ref {

namespace {

cv::Mat as_blob(const Tensor& t) {
  std::optional<int> depth = cv_dtype::depth_of(t.dtype());
  if (!depth) throw Error("OpenCV's dnn module takes no input of element type " + dtype_name(t.dtype()));
  std::vector<int> sizes;
  for (int64_t d : t.shape()) {
    if (d > INT_MAX) throw Error("an input dimension of " + std::to_string(d) + " is too large for OpenCV");
    sizes.push_back(static_cast<int>(d));
  }
  if (sizes.empty()) sizes.push_back(1);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), *depth, const_cast<std::byte*>(t.bytes()));
}

Tensor from_blob(const cv::Mat& m) {
  if (m.empty()) return Tensor(cv_dtype::dtype_of(m.depth()), {0});
  cv::Mat c = m.isContinuous() ? m : m.clone();
  Tensor::Shape shape(c.size.p, c.size.p + c.dims);
  if (c.channels() != 1) shape.push_back(c.channels());
  return Tensor::from_bytes(cv_dtype::dtype_of(c.depth()), std::move(shape), c.data, c.total() * c.elemSize());
}

}  // namespace

bool supports_layer(const std::string& type) {
  if (type == "Input") return true;
  cv::dnn::LayerParams params;
  params.name = "probe";
  params.type = type;
  try {
    return !cv::dnn::LayerFactory::createLayerInstance(type, params).empty();
  } catch (const cv::Exception&) {
    // Registered, but refused the empty parameters of the probe.
    return true;
  }
}

std::vector<std::string> unsupported_types(const std::string& prototxt) {
  caffe_fe::Net net;
  caffe_fe::merge_prototxt(read_file(prototxt), net, prototxt);
  std::vector<std::string> out;
  for (const auto* list : {&net.layer(), &net.layers()})
    for (const auto& layer : *list)
      if (!supports_layer(layer.type()) && std::find(out.begin(), out.end(), layer.type()) == out.end())
        out.push_back(layer.type());
  return out;
}

std::vector<Tensor> run(const std::string& prototxt, const std::string& caffemodel,
                        const std::vector<std::pair<std::string, Tensor>>& inputs,
                        const std::vector<std::string>& output_layers) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
    for (const auto& [name, t] : inputs) net.setInput(as_blob(t), name);
    std::vector<cv::String> names(output_layers.begin(), output_layers.end());
    std::vector<cv::Mat> blobs;
    net.forward(blobs, names);
    std::vector<Tensor> out;
    for (const cv::Mat& b : blobs) out.push_back(from_blob(b));
    return out;
  } catch (const cv::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace vexo::caffe_ref
