// The restricted unpickler's input side: the bytes as a pickle file read back through the
// loader the debug path uses, in an embedded interpreter. A Python exception is the clear
// error a bad file gets; running out of memory or recursion is a fault.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdlib>

#include "common/error.h"
#include "common/py/safe_pickle.h"
#include "fuzz_common.h"

namespace nb = nanobind;

// The interpreter keeps objects in arenas the leak checker does not scan, so what they
// point to looks lost; leaks that come through Python or NumPy are theirs to answer for.
// The loader's function object and nanobind's internals live for the whole process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\nleak:nb_func_new\nleak:nb_module_init\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Named after the interpreter the tree builds against, so its standard library and
  // site-packages (NumPy) are found from the fuzzer's own folder.
  PyConfig_SetBytesString(&config, &config.program_name, VEXO_PYTHON_EXE);
  config.install_signal_handlers = 0;
  if (PyStatus_Exception(Py_InitializeFromConfig(&config))) std::abort();
  PyConfig_Clear(&config);
  nb::handle m = PyModule_New("vexo_fuzz_pickle");
  if (!nb::register_module(m)) std::abort();
  nb::module_::import_("numpy");
  vexo::fuzz::quiet_log();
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
