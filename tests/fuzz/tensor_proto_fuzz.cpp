// TensorProto bytes to a Tensor and back, raw and typed; what comes back must read as the
// same tensor.
#include <cstring>

#include "common/error.h"
#include "common/tensor/tensor_proto.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  vexo::onnx::TensorProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  vexo::Tensor t;
  try {
    t = vexo::tensor_from_proto(proto);
  } catch (const vexo::Error&) {
    return 0;
  }
  for (bool raw : {true, false}) {
    vexo::Tensor back = vexo::tensor_from_proto(vexo::tensor_to_proto(t, proto.name(), raw));
    if (back.dtype() != t.dtype() || back.shape() != t.shape() || back.nbytes() != t.nbytes() ||
        std::memcmp(back.bytes(), t.bytes(), t.nbytes()) != 0)
      std::abort();
  }
  return 0;
}
