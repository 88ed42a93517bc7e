// Darknet networks (a layer-configuration text and a weights binary) turned into ONNX models.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo::darknet {

// One bracketed section of the configuration text with its options in file order.
struct Section {
  std::string type;
  std::vector<std::pair<std::string, std::string>> options;
};

std::vector<Section> parse_cfg_text(const std::string& content);
std::vector<Section> parse_cfg_file(const std::string& path);

struct Converted {
  onnx::ModelProto model;
  bool has_custom_node = false;  // every supported layer maps onto standard operators
};

// The first section describes the network input; the others are layers, in order.
// `weights` is the whole content of the weights file.
Converted build_onnx(const std::vector<Section>& sections, const std::string& weights);
Converted build_onnx_from_file(const std::vector<Section>& sections, const std::string& weights_path);

}  // namespace vexo::darknet
