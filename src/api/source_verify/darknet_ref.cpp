/*
 * Runs a Darknet network through OpenCV and hands its output blobs back as tensors, as a reference
 * to compare against. The cfg text first goes through a pass that writes out defaults its sections
 * leave unset; the network is then loaded, given its inputs and run in one forward call. OpenCV
 * exceptions leave as the project's own Error.
 */
#include "api/source_verify/darknet_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <climits>
#include <map>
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

// Where a section leaves a setting out, OpenCV takes other defaults than Darknet: a
// convolution is logistic, a maxpool strides by 1 and is as large as its stride. Such
// sections get Darknet's settings written out. Empty when no section lacks one.
std::string pin_darknet_defaults(const std::string& cfg) {
  // Defaults can only be added once a section's keys are all known, so each section is completed
  // when the next header, or the end of the text, is reached. For "[maxpool]" with only "stride=2"
  // this appends "size=2"; with neither key it appends "stride=1" and "size=1".
  std::istringstream in(cfg);
  std::string line, out, type;
  std::map<std::string, std::string> keys;
  bool pinned = false;
  auto add = [&](const std::string& key, const std::string& value) {
    if (keys.count(key)) return;
    out += key + "=" + value + "\n";
    pinned = true;
  };
  auto close = [&] {
    if (type == "convolutional") add("activation", "logistic");
    if (type == "maxpool") {
      const std::string stride = keys.count("stride") ? keys["stride"] : "1";
      add("stride", "1");
      add("size", stride);
    }
  };
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (!t.empty() && t[0] == '[') {
      // Must run before the header is written and keys is cleared, so that added settings land at
      // the end of the section they belong to.
      close();
      type = t.back() == ']' ? trim(t.substr(1, t.size() - 2)) : "";
      keys.clear();
    } else if (size_t eq = t.find('='); eq != std::string::npos && t[0] != '#' && t[0] != ';') {
      keys[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
    }
    out += line + "\n";
  }
  close();
  return pinned ? out : std::string();
}

cv::dnn::Net read_net(const std::string& cfg_path, const std::string& weights_path) {
  std::string cfg, weights;
  try {
    cfg = pin_darknet_defaults(read_file(cfg_path));
    if (!cfg.empty()) weights = read_file(weights_path);
  } catch (const std::exception&) {
    cfg.clear();  // files it cannot read: OpenCV's reading says so in its own words
  }
  // An empty cfg means either that nothing needed pinning or that a file could not be read; both
  // take the path-based load.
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
      // A Region layer with id 30, for example, is replaced by layer 28.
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
