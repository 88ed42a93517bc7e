// Reading a Caffe model (prototxt description and caffemodel weights) and the clean-up
// passes run over the description before conversion. The passes edit the network in
// place through the layer-list helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexo_caffe/caffe.pb.h"

namespace vexo::caffe_fe {

using Net = vexo::caffe::NetParameter;
using LayerField = google::protobuf::RepeatedPtrField<vexo::caffe::LayerParameter>;

// Protobuf text merged into `net` (a singular field given twice keeps its last value);
// vexo::Error naming `what` and the place when the text does not parse.
void merge_prototxt(const std::string& text, Net& net, const std::string& what);
// Binary weights; false when the bytes do not parse.
bool parse_caffemodel(const std::string& bytes, Net& model);

struct LoadedModel {
  Net net;
  std::optional<Net> model;  // none when there are no readable weights
  std::optional<std::string> prototxt_path;
  // Blobs that the clean-up took out with their layers (the PriorBox outputs, in order).
  std::vector<std::string> removed_tops;
};

// The description at `net_path` (a missing or unparsable file throws) and the weights at
// `model_path` (none when absent; a file that exists but cannot be read or parsed gives
// none with a warning naming it), then the clean-up chain.
LoadedModel loadcaffemodel(const std::string& net_path, const std::optional<std::string>& model_path,
                           const std::optional<std::string>& tmp_path);

// The clean-up driver: (net edited in place, path of the rewritten "tmp.prototxt" or none).
std::optional<std::string> _prototxt_optimize(Net& net, const std::optional<std::string>& tmp_path);

// A description or weights file of the legacy format (`layers` of V1 layers, `layer` empty)
// rewritten in the current form, as the format's own tools upgrade it: each V1 layer becomes
// a layer message with its type's current name, its rules, blobs, parameter specs and
// parameter messages; `layers` is cleared. False when there was nothing to upgrade. A V1
// layer that still wraps a V0 layer is refused naming it.
bool upgrade_legacy_layers(Net& net);

// Whether a layer (or a legacy V1 layer) runs in the inference phase: a layer whose rules
// name only the training phase takes no part in the network as it runs for inference.
template <class Layer>
bool in_test_phase(const Layer& layer) {
  for (const auto& rule : layer.exclude())
    if (rule.has_phase() && rule.phase() == vexo::caffe::TEST) return false;
  if (layer.include().empty()) return true;
  for (const auto& rule : layer.include())
    if (!rule.has_phase() || rule.phase() == vexo::caffe::TEST) return true;
  return false;
}

// The layer list: `layer`; a network holding only legacy `layers` is upgraded first.
LayerField& _get_layers(Net& net);
// Removes, for each of `node_rm` in order, the first layer of equal content; vexo::Error
// (ValueError) when there is none, the removals before it staying done.
void _remove_layers(const std::vector<vexo::caffe::LayerParameter>& node_rm, LayerField& layers);

std::optional<std::string> _remove_invalid_top(Net& net, const std::optional<std::string>& tmp_path);
void _remove_invalid_split(Net& net);
void _remove_invalid_priorbox(Net& net);
void _remove_invalid_indicator(Net& net);
void _upsample2maxunpool(Net& net);
void _adjust_type_BN(Net& net);
void _lrn2exlocnorm(Net& net);

}  // namespace vexo::caffe_fe
