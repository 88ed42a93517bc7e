#include "api/source_verify/darknet_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <climits>
#include <sstream>

#include "common/error.h"
#include "common/fs.h"
#include "common/tensor/cv_blob.h"

namespace vexo::darknet_ref {

using cv_blob::as_blob;
using cv_blob::from_blob;

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// OpenCV takes a convolution without an activation line as linear, Darknet as logistic:
// such sections get Darknet's written out. Empty when no section lacks one.
std::string pin_conv_activation(const std::string& cfg) {
  std::istringstream in(cfg);
  std::string line, out;
  bool conv = false, has_act = false, pinned = false;
  auto close = [&] {
    if (conv && !has_act) {
      out += "activation=logistic\n";
      pinned = true;
    }
  };
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (!t.empty() && t[0] == '[') {
      close();
      conv = t.back() == ']' && trim(t.substr(1, t.size() - 2)) == "convolutional";
      has_act = false;
    } else if (size_t eq = t.find('='); eq != std::string::npos && t[0] != '#' && t[0] != ';') {
      has_act = has_act || trim(t.substr(0, eq)) == "activation";
    }
    out += line + "\n";
  }
  close();
  return pinned ? out : std::string();
}

cv::dnn::Net read_net(const std::string& cfg_path, const std::string& weights_path) {
  std::string cfg, weights;
  try {
    cfg = pin_conv_activation(read_file(cfg_path));
    if (!cfg.empty()) weights = read_file(weights_path);
  } catch (const std::exception&) {
    cfg.clear();  // files it cannot read: OpenCV's reading says so in its own words
  }
  if (cfg.empty()) return cv::dnn::readNetFromDarknet(cfg_path, weights_path);
  return cv::dnn::readNetFromDarknet(cfg.data(), cfg.size(), weights.data(), weights.size());
}

}  // namespace

std::vector<Tensor> run(const std::string& cfg_path, const std::string& weights_path,
                        const std::vector<Tensor>& inputs, std::vector<std::string>* layer_names) {
  try {
    cv::dnn::Net net = read_net(cfg_path, weights_path);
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
