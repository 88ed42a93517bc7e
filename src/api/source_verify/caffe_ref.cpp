#include "api/source_verify/caffe_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.hpp>

#include <algorithm>
#include <climits>

#include "base/convertor/caffe/src/proto_io.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/tensor/cv_blob.h"

namespace vexo::caffe_ref {

using cv_blob::as_blob;
using cv_blob::from_blob;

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
  caffe_fe::upgrade_legacy_layers(net);
  std::vector<std::string> out;
  for (const auto& layer : net.layer())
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
