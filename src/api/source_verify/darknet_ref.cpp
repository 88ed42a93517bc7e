#include "api/source_verify/darknet_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <climits>

#include "common/error.h"
#include "common/tensor/cv_blob.h"

namespace vexo::darknet_ref {

using cv_blob::as_blob;
using cv_blob::from_blob;

std::vector<Tensor> run(const std::string& cfg_path, const std::string& weights_path,
                        const std::vector<Tensor>& inputs, std::vector<std::string>* layer_names) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromDarknet(cfg_path, weights_path);
    std::vector<cv::String> names;
    for (const cv::String& name : net.getUnconnectedOutLayersNames()) {
      int id = net.getLayerId(name);
      cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
      names.push_back(layer->type == "Region" ? net.getLayer(id - 2)->name : layer->name);
    }
    if (layer_names) layer_names->assign(names.begin(), names.end());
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
