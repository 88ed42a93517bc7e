// The parameter tensors per layer or node kind: the suffix of each tensor's name and its
// ONNX element type, position by position. The converter names a tensor node name + suffix.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexo::caffe_fe::layer_table {

struct Entry {
  std::string key;
  std::vector<std::string> pname;
  std::vector<int> ptype;  // onnx TensorProto element types
};

// In insertion order.
const std::vector<Entry>& entries();
// The entry of `key` (matched exactly), or null.
const Entry* find(const std::string& key);

}  // namespace vexo::caffe_fe::layer_table
