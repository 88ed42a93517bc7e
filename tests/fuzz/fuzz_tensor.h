// For targets whose input is a TensorProto: the message and the tensor it reads as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/tensor/tensor_proto.h"
#include "fuzz_common.h"

namespace vexo::fuzz {

// Nullopt where the bytes are no TensorProto or the reader refuses it (its clear error).
inline std::optional<std::pair<onnx::TensorProto, Tensor>> tensor_input(const uint8_t* data, size_t size) {
  quiet_log();
  onnx::TensorProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return std::nullopt;
  try {
    Tensor t = tensor_from_proto(proto);
    return std::make_pair(std::move(proto), std::move(t));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace vexo::fuzz
