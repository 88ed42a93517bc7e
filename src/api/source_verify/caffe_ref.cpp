#include "api/source_verify/caffe_ref.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.hpp>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <climits>
#include <optional>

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
    if (caffe_fe::in_test_phase(layer) && !supports_layer(layer.type()) &&
        std::find(out.begin(), out.end(), layer.type()) == out.end())
      out.push_back(layer.type());
  // OpenCV gives a layer's outputs by the layer's name, its first top alone: a pooling mask
  // that the network gives out has no blob there to compare with.
  const std::string mask = "Pooling (its mask top)";
  for (int i = 0; i < net.layer_size(); ++i) {
    const auto& layer = net.layer(i);
    if (layer.type() != "Pooling" || layer.top_size() < 2 || !caffe_fe::in_test_phase(layer)) continue;
    bool read = false;
    for (int j = i + 1; j < net.layer_size() && !read; ++j)
      for (const std::string& b : net.layer(j).bottom()) read = read || b == layer.top(1);
    if (!read && std::find(out.begin(), out.end(), mask) == out.end()) out.push_back(mask);
  }
  return out;
}

namespace {

// OpenCV's LRN takes an alpha of 1e-4 where the description leaves it out, Caffe's is 1:
// such layers get Caffe's value written out. True when a layer was given one.
bool pin_caffe_defaults(caffe_fe::Net& net) {
  bool pinned = false;
  auto pin = [&](vexo::caffe::LRNParameter* p) {
    if (p->has_alpha()) return;
    p->set_alpha(p->alpha());
    pinned = true;
  };
  for (auto& layer : *net.mutable_layer()) {
    if (layer.type() == "LRN") pin(layer.mutable_lrn_param());
    // It reads a Concat's axis alone, not the legacy concat_dim that Caffe takes in its place.
    auto* cat = layer.mutable_concat_param();
    if (layer.type() == "Concat" && cat->has_concat_dim() && !cat->has_axis()) {
      cat->set_axis(static_cast<int32_t>(cat->concat_dim()));
      cat->clear_concat_dim();
      pinned = true;
    }
  }
  for (auto& layer : *net.mutable_layers())
    if (layer.type() == vexo::caffe::V1LayerParameter::LRN) pin(layer.mutable_lrn_param());
  return pinned;
}

// OpenCV runs every layer whatever its phase rules: training-only layers go, as in Caffe's
// inference network and the converted graph. True when a layer went.
bool drop_training_layers(caffe_fe::Net& net) {
  auto drop = [](auto& layers) {
    const int before = layers.size();
    int kept = 0;
    for (int i = 0; i < layers.size(); ++i)
      if (caffe_fe::in_test_phase(layers.Get(i))) layers.SwapElements(i, kept++);
    layers.DeleteSubrange(kept, before - kept);
    return kept != before;
  };
  const bool a = drop(*net.mutable_layer());
  const bool b = drop(*net.mutable_layers());
  return a || b;
}

// OpenCV mislays the output a Split passes on when another of its tops is read by no layer:
// the Splits go the converter's way, every reader of a top reading the Split's input; one
// that must stay (a later layer rewrites its input in place) keeps only the tops read after
// it. True when the description changed.
bool drop_splits(caffe_fe::Net& net) {
  const auto is_split = [](const auto& l) { return l.type() == "Split"; };
  const auto is_v1_split = [](const auto& l) { return l.type() == vexo::caffe::V1LayerParameter::SPLIT; };
  if (std::none_of(net.layer().begin(), net.layer().end(), is_split) &&
      std::none_of(net.layers().begin(), net.layers().end(), is_v1_split))
    return false;
  caffe_fe::_remove_invalid_split(net);
  auto& layers = *net.mutable_layer();
  for (int i = 0; i < layers.size(); ++i) {
    auto& split = *layers.Mutable(i);
    if (!is_split(split)) continue;
    std::vector<std::string> read;
    for (const std::string& top : split.top()) {
      bool is_read = false;
      for (int j = i + 1; j < layers.size() && !is_read; ++j)
        for (const std::string& b : layers.Get(j).bottom()) is_read = is_read || b == top;
      if (is_read) read.push_back(top);
    }
    if (read.empty() || static_cast<int>(read.size()) == split.top_size()) continue;
    split.clear_top();
    for (const std::string& top : read) split.add_top(top);
  }
  return true;
}

cv::dnn::Net read_net(const std::string& prototxt, const std::string& caffemodel) {
  caffe_fe::Net desc;
  caffe_fe::merge_prototxt(read_file(prototxt), desc, prototxt);
  const bool pinned = pin_caffe_defaults(desc);
  const bool dropped = drop_training_layers(desc);
  if (!drop_splits(desc) && !dropped && !pinned) return cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(desc, &text))
    throw Error("cannot write the description " + prototxt + " for OpenCV");
  const std::string weights = caffemodel.empty() ? std::string() : read_file(caffemodel);
  return cv::dnn::readNetFromCaffe(text.data(), text.size(), weights.empty() ? nullptr : weights.data(),
                                   weights.size());
}

// The declared inputs that `given` holds no data for, as zeros of their declared shapes: the
// converted graph leaves out an input that a layer reads for its shape alone (the reference
// of a Crop), but OpenCV still allocates every input of the description.
std::vector<std::pair<std::string, cv::Mat>> shape_only_inputs(const std::string& prototxt,
                                                               const std::vector<std::pair<std::string, Tensor>>& given) {
  caffe_fe::Net desc;
  caffe_fe::merge_prototxt(read_file(prototxt), desc, prototxt);
  std::vector<std::pair<std::string, cv::Mat>> out;
  auto add = [&](const std::string& name, const auto& dims) {
    if (std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; })) return;
    std::vector<int> sizes;
    for (auto d : dims) {
      if (d < 0 || d > INT_MAX) return;  // OpenCV fails on it with its own message
      sizes.push_back(static_cast<int>(d));
    }
    if (sizes.empty()) return;
    out.emplace_back(name, cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, cv::Scalar(0)));
  };
  for (int i = 0; i < desc.input_size(); ++i) {
    if (i < desc.input_shape_size()) {
      add(desc.input(i), desc.input_shape(i).dim());
    } else if (desc.input_dim_size() >= 4 * (i + 1)) {
      add(desc.input(i), std::vector<int64_t>(desc.input_dim().begin() + 4 * i, desc.input_dim().begin() + 4 * i + 4));
    }
  }
  for (const auto& layer : desc.layer()) {
    if (layer.type() != "Input" || !caffe_fe::in_test_phase(layer)) continue;
    const auto& shapes = layer.input_param().shape();
    for (int t = 0; t < layer.top_size() && !shapes.empty(); ++t)
      add(layer.top(t), shapes.Get(std::min(t, shapes.size() - 1)).dim());
  }
  return out;
}

// OpenCV names a Convolution layer by its first top, not by its own name: a layer it does
// not know by name is asked for under that top.
std::vector<cv::String> opencv_layer_names(cv::dnn::Net& net, const std::string& prototxt,
                                           const std::vector<std::string>& layers) {
  std::vector<cv::String> names(layers.begin(), layers.end());
  std::optional<caffe_fe::Net> desc;
  for (cv::String& name : names) {
    if (net.getLayerId(name) >= 0) continue;
    if (!desc) {
      desc.emplace();
      caffe_fe::merge_prototxt(read_file(prototxt), *desc, prototxt);
    }
    auto top_of = [&](const auto& list) -> const std::string* {
      for (const auto& l : list)
        if (l.name() == name && l.top_size() > 0 && caffe_fe::in_test_phase(l)) return &l.top(0);
      return nullptr;
    };
    const std::string* top = top_of(desc->layer());
    if (!top) top = top_of(desc->layers());
    if (top && net.getLayerId(*top) >= 0) name = *top;
  }
  return names;
}

}  // namespace

std::vector<Tensor> run(const std::string& prototxt, const std::string& caffemodel,
                        const std::vector<std::pair<std::string, Tensor>>& inputs,
                        const std::vector<std::string>& output_layers) {
  try {
    cv::dnn::Net net = read_net(prototxt, caffemodel);
    for (const auto& [name, t] : inputs) net.setInput(as_blob(t), name);
    for (const auto& [name, blob] : shape_only_inputs(prototxt, inputs)) net.setInput(blob, name);
    std::vector<cv::String> names = opencv_layer_names(net, prototxt, output_layers);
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
