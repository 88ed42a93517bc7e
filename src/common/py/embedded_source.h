// Python code the bridge carries as source text.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::py {

// The object that `source` (Python code run with the builtins as its only globals) binds to
// `name`, made on first use and then kept in `slot` for the process. What it defines must
// be plain Python holding nothing of ours, so that the interpreter's exit finds no object
// of ours still held; one made per call would leave a cycle with its globals each time.
nanobind::handle defined_once(PyObject*& slot, const char* source, const char* name);

}  // namespace vexo::py
