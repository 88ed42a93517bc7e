#include "common/py/safe_pickle.h"

#include <nanobind/eval.h>
#include <nanobind/stl/string.h>

#include "common/log.h"
#include "common/pytext.h"

namespace vexo::py {
namespace {

namespace nb = nanobind;

// find_class is the unpickler's only way to reach a callable or a class (GLOBAL,
// STACK_GLOBAL, INST, OBJ and the extension-registry codes all go through it), so
// overriding it closes every path to arbitrary code.
constexpr const char* kUnpicklerSource = R"(
import pickle

class SafeUnpickler(pickle.Unpickler):
    def __init__(self, file, path, allowed, refuse):
        super().__init__(file)
        self._path, self._allowed, self._refuse = path, allowed, refuse

    def find_class(self, module, name):
        if (module, name) in self._allowed:
            return super().find_class(module, name)
        self._refuse(self._path, module, name)
)";

// Arrays pickle as _reconstruct + ndarray + dtype (protocol 5 with buffers as _frombuffer),
// scalars as scalar + dtype; NumPy 2 moved numpy.core to numpy._core, files may hold either.
constexpr const char* kAllowed[][2] = {
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy._core.numeric", "_frombuffer"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "complex"},
    {"builtins", "bytearray"},
};

void refuse(const std::string& path, const std::string& module, const std::string& name) {
  VEXOLog::e(pytext::format("Refused to load the pickle file {}: it names {}, which is not a NumPy array or scalar, a "
                            "number, a string, bytes or a plain container!",
                            {pytext::repr(path), pytext::repr(module + "." + name)}));
}

// Made afresh for each file: loading is rare, and nothing outlives the call, so the
// interpreter's exit finds no object of ours still held.
nb::object unpickler_class() {
  nb::dict scope;
  scope["__builtins__"] = nb::module_::import_("builtins");
  nb::exec(nb::str(kUnpicklerSource), scope);
  return scope["SafeUnpickler"];
}

nb::object allowed_set() {
  nb::object s = nb::steal(PySet_New(nullptr));
  for (const auto& entry : kAllowed) s.attr("add")(nb::make_tuple(entry[0], entry[1]));
  return nb::steal(PyFrozenSet_New(s.ptr()));
}

}  // namespace

nb::object safe_pickle_load(const std::string& path) {
  nb::object fh = nb::module_::import_("builtins").attr("open")(path, "rb");
  nb::object value;
  try {
    value = unpickler_class()(fh, path, allowed_set(), nb::cpp_function(&refuse)).attr("load")();
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
  return value;
}

}  // namespace vexo::py
