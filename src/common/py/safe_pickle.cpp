#include "common/py/safe_pickle.h"

#include <nanobind/stl/string.h>

#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/embedded_source.h"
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
// state, which is checked here part by part first; ndarray itself is never called there,
// and bytearray is given its bytes, never a size.
constexpr const char* kUnpicklerSource = R"(
import io
import pickle

# The dtype names NumPy pickles for the kinds a file of ours holds: booleans, integers,
# floats and complex numbers of the standard widths, and fixed-width bytes and str.
_NUMBERS = frozenset(("b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"))
_MAX_DIMS = 32
_MAX_BYTES = 2**63 - 1

def _is_int(v):
    return type(v) is int or type(v) is bool

def _plain_name(name):
    if type(name) is not str:
        return False
    if name in _NUMBERS:
        return True
    width = name[1:]
    if name[:1] not in ("S", "U") or not (width.isascii() and width.isdigit()) or width[:1] == "0" != width or len(width) > 10:
        return False
    return int(width) * (4 if name[0] == "U" else 1) < 2**31

class _NdarrayName:
    def __new__(cls, *args, **kwargs):
        raise pickle.UnpicklingError("numpy.ndarray is only admitted as the type of a pickled array")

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

    # NumPy's own state setters trust what they are given (a datetime dtype without its
    # metadata, or a bytes dtype of negative width, crashes the process), so no state
    # from the file reaches them: a dtype is made from its name alone and given back
    # only the state NumPy itself writes for that name, and an array's state is taken
    # apart, each part checked, its data measured against its shape, and put together
    # anew before NumPy sees it.
    def _load_build(self):
        state = self.stack.pop()
        inst = self.stack[-1]
        np = self._np
        if isinstance(inst, np.dtype):
            return self._build_dtype(inst, state)
        if isinstance(inst, (np.ndarray, np.generic)):
            return self._build_array(inst, state)
        self.stack.append(state)
        return pickle._Unpickler.load_build(self)

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BYTEARRAY8[0]] = _load_bytearray8
    dispatch[pickle.BUILD[0]] = _load_build

    def __init__(self, file, path, allowed, refuse, bad):
        super().__init__(io.BytesIO(file.read()))
        self._path, self._allowed, self._refuse, self._bad_data = path, allowed, refuse, bad
        import numpy
        self._np = numpy
        # Objects made here that wait for their state, by id (the object kept alive beside it).
        self._pending = {}

    def load(self):
        try:
            return super().load()
        finally:
            # The memo and the stacks may hold this unpickler's own methods (the globals it
            # resolves to), and self.append holds the current stack: emptied, nothing makes
            # a cycle through the unpickler, which goes with the call.
            self.memo.clear()
            self._pending.clear()
            for held in self.metastack:
                held.clear()
            self.metastack.clear()
            self.stack.clear()
            self.__dict__.pop("append", None)

    def _bad(self, what):
        self._bad_data(self._path, what)
        raise pickle.UnpicklingError(what)  # not reached: the callback raises

    def _dtype_name(self, dtype):
        if not isinstance(dtype, self._np.dtype) or dtype.names is not None or dtype.subdtype is not None:
            return None
        name = dtype.str[1:]
        return name if _plain_name(name) and dtype.metadata is None else None

    def _plain_dtype(self, dtype, what):
        if self._dtype_name(dtype) is None:
            shown = repr(dtype) if isinstance(dtype, self._np.dtype) else "of type " + type(dtype).__name__
            self._bad(f"{what} has the dtype {shown}, which is no plain number, bool, bytes or str type")
        return dtype

    def _nbytes(self, shape, dtype, what):
        if type(shape) is not tuple or len(shape) > _MAX_DIMS or not all(type(d) is int and d >= 0 for d in shape):
            self._bad(f"{what} has the shape {shape!r}, which is no tuple of at most {_MAX_DIMS} sizes")
        # As NumPy counts: the sizes other than 0 must fit together, though a 0 empties the array.
        n, empty = dtype.itemsize, False
        for d in shape:
            if d == 0:
                empty = True
            else:
                n *= d
                if n > _MAX_BYTES:
                    self._bad(f"{what} of shape {shape!r} holds more bytes than memory can")
        return 0 if empty else n

    def _data(self, data, size, shape, dtype, what):
        if type(data) not in (bytes, bytearray):
            self._bad(f"{what} holds no bytes as its data")
        if len(data) != size:
            of = f"of shape {shape!r} and dtype {dtype.str!r}" if shape != () else f"of dtype {dtype.str!r}"
            self._bad(f"{what} {of} needs {size} bytes of data, but the file gives {len(data)}")

    def _make_dtype(self, name, align=False, copy=True):
        if not _plain_name(name):
            self._bad(f"it holds the NumPy dtype {name!r}, which is no plain number, bool, bytes or str type")
        if not (_is_int(align) and not align and _is_int(copy) and copy):
            self._bad(f"the NumPy dtype {name!r} is made with align={align!r}, copy={copy!r}")
        dtype = self._np.dtype(name, False, True)  # a copy of its own, so that its state may be set
        self._pending[id(dtype)] = dtype
        return dtype

    def _build_dtype(self, dtype, state):
        if self._pending.pop(id(dtype), None) is not dtype:
            self._bad(f"the NumPy dtype {dtype.str!r} is given a state twice")
        order = state[1] if type(state) is tuple and len(state) > 1 else None
        want = dtype.newbyteorder(order).__reduce__()[2] if order in ("<", ">", "|") else None
        if want is None or type(state) is not tuple or state != want:
            self._bad(f"the NumPy dtype {dtype.str[1:]!r} has the state {state!r}, which NumPy gives no such dtype")
        dtype.__setstate__(want)

    def _reconstruct(self, subtype, shape, dtype):
        if subtype is not _NdarrayName or type(shape) is not tuple or shape != (0,) or dtype not in (b"b", "b"):
            raise pickle.UnpicklingError("an array is pickled as an empty numpy.ndarray whose state holds its data")
        array = self._real_reconstruct(self._np.ndarray, (0,), b"b")
        self._pending[id(array)] = array
        return array

    def _build_array(self, array, state):
        if self._pending.pop(id(array), None) is not array:
            self._bad("a NumPy array or scalar is given a state it was not pickled with")
        if type(state) is tuple and len(state) == 5 and type(state[0]) is int and state[0] == 1:
            state = state[1:]
        if type(state) is not tuple or len(state) != 4:
            self._bad("an array has a state other than the shape, dtype, order and data NumPy writes")
        shape, dtype, fortran, data = state
        dtype = self._plain_dtype(dtype, "an array")
        size = self._nbytes(shape, dtype, "an array")
        if not _is_int(fortran) or fortran not in (0, 1):
            self._bad(f"an array has the order flag {fortran!r}")
        self._data(data, size, shape, dtype, "an array")
        array.__setstate__((1, shape, dtype, bool(fortran), data))

    def _frombuffer(self, data, dtype, shape, order):
        dtype = self._plain_dtype(dtype, "an array")
        size = self._nbytes(shape, dtype, "an array")
        if order not in ("C", "F") or type(order) is not str:
            self._bad(f"an array has the order {order!r}")
        self._data(data, size, shape, dtype, "an array")
        return self._real_frombuffer(data, dtype, shape, order)

    def _scalar(self, dtype, *data):
        dtype = self._plain_dtype(dtype, "a NumPy scalar")
        if len(data) != 1:
            self._bad("a NumPy scalar is made without its bytes")
        self._data(data[0], dtype.itemsize, (), dtype, "a NumPy scalar")
        return self._real_scalar(dtype, bytes(data[0]))

    def find_class(self, module, name):
        if (module, name) not in self._allowed:
            self._refuse(self._path, module, name)
        if (module, name) == ("numpy", "ndarray"):
            return _NdarrayName
        if (module, name) == ("numpy", "dtype"):
            return self._make_dtype
        if name in ("_reconstruct", "_frombuffer", "scalar"):
            setattr(self, "_real_" + name.lstrip("_"), super().find_class(module, name))
            return getattr(self, "_" + name.lstrip("_"))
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

// A global the file may not name.
// The path comes back as the unpickler holds it: text of the file system's encoding, whose
// bytes need not be UTF-8.
void refuse(nb::handle path, const std::string& module, const std::string& name) {
  VEXOLog::e(pytext::format("Refused to load the pickle file {}: it names {}, which is not a NumPy array or scalar, a "
                            "number, a string, bytes or a plain container!",
                            {pytext::repr(fspath(path)), pytext::repr(module + "." + name)}));
}

// An admitted object given parts that no file of ours holds (`what` says which).
void refuse_data(nb::handle path, const std::string& what) {
  VEXOLog::e(pytext::format("Refused to load the pickle file {}: {}!", {pytext::repr(fspath(path)), what}));
}

// Made once and kept: the callbacks and the file are given to each instance, which goes
// with its call.
nb::object unpickler_class() {
  static PyObject* cls = nullptr;
  return nb::borrow(defined_once(cls, kUnpicklerSource, "SafeUnpickler"));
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
  // As the file system names it: a path that is not UTF-8 still opens.
  nb::str name = path_str(path);
  nb::object fh = nb::module_::import_("builtins").attr("open")(name, "rb");
  nb::object value;
  try {
    value = unpickler_class()(fh, name, allowed_set(extra), nb::cpp_function(&refuse),
                                   nb::cpp_function(&refuse_data))
                .attr("load")();
  } catch (nb::python_error& e) {
    fh.attr("close")();
    // A refusal raised inside the unpickler would carry the unpickler's traceback: it is the
    // one sentence alone (logged when it was made).
    if (e.matches(PyExc_ValueError)) {
      const std::string why = text(nb::str(e.value()));
      if (why.rfind("Refused to load the pickle file", 0) == 0) throw Error(why);
    }
    throw;
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
  return value;
}

}  // namespace vexo::py
