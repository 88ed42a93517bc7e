// For targets that reach the Python bridge: an embedded interpreter, started once, that
// finds its standard library and site-packages (NumPy) as the tree's own interpreter does.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdlib>

#include "common/error.h"
#include "fuzz_common.h"

// The interpreter keeps objects in arenas the leak checker does not scan, so what they
// point to looks lost; leaks that come through Python or NumPy are theirs to answer for.
// The bridge's function objects and nanobind's internals live for the whole process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\nleak:nb_func_new\nleak:nb_module_init\n";
}

namespace vexo::fuzz {

// Starts the interpreter with NumPy imported and a nanobind module named `module_name`.
inline void start_python(const char* module_name) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Named after the interpreter the tree builds against (VEXO_PYTHON_EXE, set by the build).
  PyConfig_SetBytesString(&config, &config.program_name, VEXO_PYTHON_EXE);
  config.install_signal_handlers = 0;
  if (PyStatus_Exception(Py_InitializeFromConfig(&config))) std::abort();
  PyConfig_Clear(&config);
  nanobind::handle m = PyModule_New(module_name);
  if (!nanobind::register_module(m)) std::abort();
  nanobind::module_::import_("numpy");
  quiet_log();
}

// Runs `step`; Python's own exceptions and the core's refusals are the clear errors a bad
// input gets, running out of memory is a fault.
template <class Step>
void run_checked(Step&& step) {
  try {
    step();
  } catch (nanobind::python_error& e) {
    if (e.matches(PyExc_MemoryError)) std::abort();
  } catch (const vexo::Error&) {
  } catch (const vexo::TypeError&) {
  }
}

}  // namespace vexo::fuzz
