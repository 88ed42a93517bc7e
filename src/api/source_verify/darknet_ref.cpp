#include "api/source_verify/darknet_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <climits>

#include "common/error.h"
#include "common/tensor/cv_dtype.h"

namespace vexo::darknet_ref {

namespace {

int cv_depth(DType t) {
  if (std::optional<int> d = cv_dtype::depth_of(t)) return *d;
  throw Error("OpenCV's dnn module takes no input of element type " + dtype_name(t));
}

// An n-dimensional blob header over the tensor's memory (no copy); the tensor must
// outlive it. The network copies its inputs when it runs.
cv::Mat as_blob(const Tensor& t) {
  std::vector<int> sizes;
  for (int64_t d : t.shape()) {
    if (d > INT_MAX) throw Error("an input dimension of " + std::to_string(d) + " is too large for OpenCV");
    sizes.push_back(static_cast<int>(d));
  }
  // OpenCV has no 0-d blob; a scalar goes in as one element.
  if (sizes.empty()) sizes.push_back(1);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), cv_depth(t.dtype()),
                 const_cast<std::byte*>(t.bytes()));
}

// A tensor with its own copy of the blob, so that no returned array aliases another or
// the network's buffers. A channel count above one becomes a last axis, as NumPy shows
// such a matrix.
Tensor from_blob(const cv::Mat& m) {
  if (m.empty()) return Tensor(cv_dtype::dtype_of(m.depth()), {0});
  cv::Mat c = m.isContinuous() ? m : m.clone();
  Tensor::Shape shape(c.size.p, c.size.p + c.dims);
  if (c.channels() != 1) shape.push_back(c.channels());
  return Tensor::from_bytes(cv_dtype::dtype_of(c.depth()), std::move(shape), c.data, c.total() * c.elemSize());
}

}  // namespace

std::vector<Tensor> run(const std::string& cfg_path, const std::string& weights_path,
                        const std::vector<Tensor>& inputs) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromDarknet(cfg_path, weights_path);
    std::vector<cv::String> names;
    for (const cv::String& name : net.getUnconnectedOutLayersNames()) {
      int id = net.getLayerId(name);
      cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
      names.push_back(layer->type == "Region" ? net.getLayer(id - 2)->name : layer->name);
    }
    for (const Tensor& input : inputs) net.setInput(as_blob(input));
    std::vector<cv::Mat> blobs;
    net.forward(blobs, names);
    std::vector<Tensor> out;
    out.reserve(blobs.size());
    for (const cv::Mat& blob : blobs) out.push_back(from_blob(blob));
    return out;
  } catch (const cv::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace vexo::darknet_ref
