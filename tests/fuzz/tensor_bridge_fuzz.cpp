// TensorProto bytes to a Tensor, then across the tensor bridge into a NumPy array and back,
// as IRGraph.get_const and set_const carry initializers. The bridge's refusals are the clear
// errors; what comes back must be the same tensor.
#include <cstring>

#include "common/py/tensor_bridge.h"
#include "fuzz_python.h"
#include "fuzz_tensor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexo::fuzz::start_python("vexo_fuzz_tensor_bridge");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = vexo::fuzz::tensor_input(data, size);
  if (!input) return 0;
  const vexo::Tensor& t = input->second;
  vexo::fuzz::run_checked([&] {
    for (bool readonly : {false, true}) {
      vexo::Tensor back = vexo::py::from_numpy(vexo::py::to_numpy(t, readonly));
      if (back.dtype() != t.dtype() || back.shape() != t.shape() || back.nbytes() != t.nbytes() ||
          (t.nbytes() && std::memcmp(back.bytes(), t.bytes(), t.nbytes()) != 0))
        std::abort();
    }
  });
  return 0;
}
