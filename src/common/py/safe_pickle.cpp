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
//
// The file's sizes must not size allocations either. The file is read whole first and
// unpickled from memory, so a length field reads at most what the file holds; the
// unpickler is the pure-Python one, whose memo is a dict (the C one grows an array to
// the largest memo index a file names). Of the admitted globals, those that allocate
// from their arguments get only the arguments genuine files give them: NumPy pickles
// every array as _reconstruct(ndarray, (0,), b'b') and sets shape and data from its
// state, which NumPy checks against each other; ndarray itself is never called there,
// and bytearray is given its bytes, never a size.
constexpr const char* kUnpicklerSource = R"(
import io
import pickle

class _NdarrayName:
    def __new__(cls, *args, **kwargs):
        raise pickle.UnpicklingError("numpy.ndarray is only admitted as the type of a pickled array")

def _guard_reconstruct(reconstruct, ndarray):
    def checked(subtype, shape, dtype):
        if subtype is not _NdarrayName or type(shape) is not tuple or shape != (0,):
            raise pickle.UnpicklingError("an array is pickled as an empty numpy.ndarray whose state holds its data")
        return reconstruct(ndarray, shape, dtype)
    return checked

def _checked_bytearray(*args):
    if args and not isinstance(args[0], (bytes, str)):
        raise pickle.UnpicklingError("bytearray is only admitted with its bytes")
    return bytearray(*args)

class SafeUnpickler(pickle._Unpickler):
    # BYTEARRAY8 is the one code whose loader allocates its length before reading.
    def _load_bytearray8(self):
        size, = pickle.unpack("<Q", self.read(8))
        data = self.read(size) if size <= pickle.maxsize else b""
        if len(data) != size:
            raise pickle.UnpicklingError("pickle data was truncated")
        self.append(bytearray(data))

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BYTEARRAY8[0]] = _load_bytearray8

    def __init__(self, file, path, allowed, refuse):
        super().__init__(io.BytesIO(file.read()))
        self._path, self._allowed, self._refuse = path, allowed, refuse

    def find_class(self, module, name):
        if (module, name) not in self._allowed:
            self._refuse(self._path, module, name)
        if (module, name) == ("numpy", "ndarray"):
            return _NdarrayName
        if name == "_reconstruct":
            import numpy
            return _guard_reconstruct(super().find_class(module, name), numpy.ndarray)
        if (module, name) == ("builtins", "bytearray"):
            return _checked_bytearray
        return super().find_class(module, name)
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

nb::object allowed_set(const std::vector<std::pair<std::string, std::string>>& extra) {
  nb::object s = nb::steal(PySet_New(nullptr));
  for (const auto& entry : kAllowed) s.attr("add")(nb::make_tuple(entry[0], entry[1]));
  for (const auto& [module, name] : extra) s.attr("add")(nb::make_tuple(module, name));
  return nb::steal(PyFrozenSet_New(s.ptr()));
}

}  // namespace

nb::object safe_pickle_load(const std::string& path) { return safe_pickle_load(path, {}); }

nb::object safe_pickle_load(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra) {
  nb::object fh = nb::module_::import_("builtins").attr("open")(path, "rb");
  nb::object value;
  try {
    value = unpickler_class()(fh, path, allowed_set(extra), nb::cpp_function(&refuse)).attr("load")();
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
  return value;
}

}  // namespace vexo::py
