// What the reference computes of the outside operators share: finding an input array by
// its slot, whichever of the two forms the engine hands over.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo::addon {

// The input arrays by input slot, null for an omitted (empty-named) input. `inputs` holds
// either one array per slot (anything at an empty name is ignored) or one per non-empty
// name, in order.
inline std::vector<const Tensor*> inputs_by_slot(const onnx::NodeProto& node, const std::vector<Tensor>& inputs) {
  const size_t n = static_cast<size_t>(node.input_size());
  std::vector<const Tensor*> slots(n, nullptr);
  if (inputs.size() == n) {
    for (size_t i = 0; i < n; ++i)
      if (!node.input(static_cast<int>(i)).empty()) slots[i] = &inputs[i];
    return slots;
  }
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (node.input(static_cast<int>(i)).empty()) continue;
    if (k >= inputs.size())
      throw Error(node.op_type() + " '" + node.name() + "': " + std::to_string(inputs.size()) +
                  " input arrays for its " + std::to_string(n) + " inputs");
    slots[i] = &inputs[k++];
  }
  return slots;
}

inline const Tensor& required_input(const std::vector<const Tensor*>& slots, size_t i, const onnx::NodeProto& node,
                                    const char* what) {
  if (i >= slots.size() || !slots[i])
    throw Error(node.op_type() + " '" + node.name() + "' has no " + what + " input");
  return *slots[i];
}

}  // namespace vexo::addon
