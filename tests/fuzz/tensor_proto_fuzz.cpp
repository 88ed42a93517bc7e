// TensorProto bytes to a Tensor and back, raw and typed; what comes back must read as the
// same tensor.
#include <cstring>

#include "fuzz_tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = vexo::fuzz::tensor_input(data, size);
  if (!input) return 0;
  const auto& [proto, t] = *input;
  for (bool raw : {true, false}) {
    vexo::Tensor back = vexo::tensor_from_proto(vexo::tensor_to_proto(t, proto.name(), raw));
    if (back.dtype() != t.dtype() || back.shape() != t.shape() || back.nbytes() != t.nbytes() ||
        std::memcmp(back.bytes(), t.bytes(), t.nbytes()) != 0)
      std::abort();
  }
  return 0;
}
