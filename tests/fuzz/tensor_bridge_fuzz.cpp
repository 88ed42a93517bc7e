// TensorProto bytes to a Tensor, then across the tensor bridge into a NumPy array and back,
// as IRGraph.get_const and set_const carry initializers. The bridge's refusals are the clear
// errors; what comes back must be the same tensor.
#include <cstring>

#include "common/error.h"
#include "common/py/tensor_bridge.h"
#include "common/tensor/tensor_proto.h"
#include "fuzz_python.h"

namespace nb = nanobind;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexo::fuzz::start_python("vexo_fuzz_tensor_bridge");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::onnx::TensorProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  vexo::Tensor t;
  try {
    t = vexo::tensor_from_proto(proto);
  } catch (const vexo::Error&) {
    return 0;
  }
  try {
    for (bool readonly : {false, true}) {
      nb::object array = vexo::py::to_numpy(t, readonly);
      vexo::Tensor back = vexo::py::from_numpy(array);
      if (back.dtype() != t.dtype() || back.shape() != t.shape() || back.nbytes() != t.nbytes() ||
          (t.nbytes() && std::memcmp(back.bytes(), t.bytes(), t.nbytes()) != 0))
        std::abort();
    }
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError)) std::abort();
  } catch (const vexo::Error&) {
  } catch (const vexo::TypeError&) {
  }
  return 0;
}
