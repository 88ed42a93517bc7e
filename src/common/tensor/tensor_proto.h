// Tensors to and from ONNX TensorProto messages. Kept apart from tensor.h so that only
// the code that handles messages pulls in the generated classes.
#pragma once

#include <string>

#include "common/onnx_proto.h"
#include "common/tensor/tensor.h"

namespace vexo {

// Reads raw_data (little-endian) or the typed field ONNX keeps the type in. Throws
// vexo::Error naming the tensor when its data does not match its dims and type, or when
// it is stored where this cannot read it (external file, segment, strings).
Tensor tensor_from_proto(const onnx::TensorProto& proto);

// The element count of the tensor tensor_from_proto reads, after the same checks (it throws
// where that throws), without reading the data.
int64_t checked_proto_numel(const onnx::TensorProto& proto);

// The element count of `proto`'s dims. Throws vexo::Error naming the tensor when a
// dimension is negative or when the count, or its byte size, does not fit in 64 bits:
// every count taken from a file's dims goes through here before it sizes anything.
int64_t proto_numel(const onnx::TensorProto& proto);

// Writes the elements into raw_data, or with `raw` false into the type's typed field.
onnx::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name, bool raw = true);

}  // namespace vexo
