// Writing one ONNX model file whole.
#pragma once

#include <string>

#include "common/onnx_proto.h"

namespace vexo {

// Serializes `model` into a temporary file beside `path` and renames it over `path`, so a
// reader sees the old file or the new one, never a part of it. The temporary file is
// removed on any failure.
void write_model_atomically(const onnx::ModelProto& model, const std::string& path);

}  // namespace vexo
