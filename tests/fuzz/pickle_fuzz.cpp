// The restricted unpickler's input side: the bytes as a pickle file read back through the
// loader the debug path uses, in an embedded interpreter. A Python exception is the clear
// error a bad file gets; running out of memory or recursion is a fault.
#include "common/error.h"
#include "common/py/safe_pickle.h"
#include "fuzz_python.h"

namespace nb = nanobind;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexo::fuzz::start_python("vexo_fuzz_pickle");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vexo::fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  try {
    vexo::py::safe_pickle_load(path);
  } catch (nb::python_error& e) {
    // NumPy answers some malformed states with SystemError; that is still a clear refusal.
    if (e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError)) std::abort();
  } catch (const vexo::Error&) {
  }
  return 0;
}
