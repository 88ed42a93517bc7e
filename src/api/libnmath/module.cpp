// vexo.api.libnmath: the door to the numeric-kernel library. The library is opened once,
// at import, from the package's native library directory and never closed; `nmath`
// describes NumPy arrays as ArrayC records, allocates the result and makes one call.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/py/bridge.h"
#include "common/own_library.h"
#include "outside/libnmath/nmath.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Kernels {
  decltype(&::cosine) cosine;
  decltype(&::mean_squared_error) mean_squared_error;
  decltype(&::mean_squared_error_channel) mean_squared_error_channel;
  decltype(&::fake) fake;
  decltype(&::fake_fp16) fake_fp16;
  decltype(&::fake_bfp16) fake_bfp16;
  decltype(&::fake_tfp32) fake_tfp32;
  decltype(&::exLocNorm) exLocNorm;
  decltype(&::savetxt) savetxt;
  decltype(&::calc_kl) calc_kl;
  decltype(&::sum_p_n) sum_p_n;
  decltype(&::nmath_simd_target) nmath_simd_target;
};
Kernels k;
// numpy, for the result arrays. Held for the life of the process and never released: a
// global's destructor runs after the interpreter is gone, and dropping the last reference
// to the module there crashes the process's exit.
nb::handle np;

[[noreturn]] void raise_os_error(const std::string& msg) {
  PyErr_SetString(PyExc_OSError, msg.c_str());
  throw nb::python_error();
}

template <class F>
void resolve(void* handle, const char* name, F& slot) {
  dlerror();
  void* sym = dlsym(handle, name);
  if (const char* err = dlerror()) raise_os_error(err);
  slot = reinterpret_cast<F>(sym);
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Fills an ArrayC from anything with the array attributes; a missing one raises the
// host's AttributeError. The record's fields are 32-bit, so an array whose extents,
// strides, element count or byte size do not fit is refused instead of being truncated.
// The kernels read elements in the machine's byte order, so an array in the other one is
// refused: its values would be misread. `op` and `arg` name the call and the argument.
ArrayC describe(nb::handle arr, const char* op, const char* arg) {
  ArrayC c{};
  // A NumPy scalar's data lives in a temporary array that is gone once its interface is read:
  // the kernel would read freed memory.
  if (nb::isinstance(arr, np.attr("generic")))
    throw nb::type_error((std::string("nmath.") + op + " failed: " + arg + " is a NumPy scalar (" +
                          vexo::py::text(nb::repr(arr)) + "), not an array (wrap it with np.asarray)")
                             .c_str());
  if (nb::object dtype = arr.attr("dtype"); !vexo::py::truthy(dtype.attr("isnative")))
    throw nb::value_error((std::string("nmath.") + op + " failed: " + arg + " is " + vexo::py::text(nb::repr(dtype)) +
                           ", not in the machine's byte order (convert it with astype(" +
                           vexo::py::text(nb::repr(dtype.attr("newbyteorder")("=").attr("str"))) + "))")
                              .c_str());
  int64_t ndim = nb::cast<int64_t>(arr.attr("ndim"));
  nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
  nb::tuple strides = nb::borrow<nb::tuple>(arr.attr("strides"));
  if (ndim > NMATH_MAX_DIMS)
    throw nb::index_error(("an array of " + std::to_string(ndim) + " dimensions cannot be described: at most " +
                           std::to_string(NMATH_MAX_DIMS))
                              .c_str());
  c.ndim = static_cast<int32_t>(ndim);
  auto too_large = [&](const std::string& what) {
    throw nb::value_error(("array too large for the native kernels: " + what + " does not fit a 32-bit integer").c_str());
  };
  for (int64_t i = 0; i < ndim; ++i) {
    int64_t e = nb::cast<int64_t>(shape[i]), s = nb::cast<int64_t>(strides[i]);
    if (e > kInt32Max) too_large("extent " + std::to_string(e));
    if (s > kInt32Max || s < -kInt32Max - 1) too_large("byte stride " + std::to_string(s));
    c.shape[i] = static_cast<int32_t>(e);
    c.strides[i] = static_cast<int32_t>(s);
  }
  int64_t size = nb::cast<int64_t>(arr.attr("size"));
  if (size > kInt32Max) too_large("element count " + std::to_string(size));
  int64_t nbytes = nb::cast<int64_t>(arr.attr("nbytes"));
  if (nbytes > kInt32Max) too_large("byte size " + std::to_string(nbytes));
  c.size = static_cast<int32_t>(size);
  c.dtype = nb::cast<int32_t>(arr.attr("dtype").attr("num"));
  nb::object iface = arr.attr("__array_interface__");
  c.ptr = reinterpret_cast<void*>(nb::cast<uintptr_t>(iface["data"][0]));
  return c;
}

std::string py_repr(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

// "tensor float16 (2, 3), ret float16 (2, 3)": what the caller handed over, for messages.
std::string arrays_text(std::initializer_list<std::pair<const char*, nb::handle>> arrays) {
  std::string out;
  for (const auto& [name, a] : arrays) {
    if (!out.empty()) out += ", ";
    out += std::string(name) + " " + vexo::py::text(a.attr("dtype")) + " " + py_repr(a.attr("shape"));
  }
  return out;
}

// A kernel's status: anything but success leaves the result unwritten, so it is an error.
void check_status(const char* op, int status, std::initializer_list<std::pair<const char*, nb::handle>> arrays) {
  if (status == NMATH_OK) return;
  std::string why;
  switch (status) {
    case NMATH_EDTYPE: why = "element types the kernel does not take"; break;
    case NMATH_ESHAPE: why = "array shapes or sizes that do not fit together"; break;
    case NMATH_EARG: why = "an argument out of range"; break;
    case NMATH_EIO: why = "the file could not be written"; break;
    default: why = "status " + std::to_string(status); break;
  }
  throw nb::value_error(
      (std::string("nmath.") + op + " failed: " + why + " (" + arrays_text(arrays) + ")").c_str());
}

// The scalar measures have no status: their inputs are checked here instead.
void check_pair(const char* op, nb::handle u, const ArrayC& cu, nb::handle v, const ArrayC& cv) {
  auto ok = [](int t) { return t == NMATH_FLOAT32 || t == NMATH_FLOAT64; };
  if (!ok(cu.dtype) || !ok(cv.dtype))
    throw nb::value_error((std::string("nmath.") + op + " failed: element types the kernel does not take (" +
                           arrays_text({{"u", u}, {"v", v}}) + ")")
                              .c_str());
  if (cu.size != cv.size)
    throw nb::value_error((std::string("nmath.") + op + " failed: u has " + std::to_string(cu.size) +
                           " elements, v has " + std::to_string(cv.size))
                              .c_str());
}

nb::object empty_like(nb::handle t) { return np.attr("empty_like")(t); }

nb::object rounding(const char* op, decltype(&::fake_fp16) fn, nb::handle tensor) {
  ArrayC ct = describe(tensor, op, "tensor");
  nb::object ret = empty_like(tensor);
  ArrayC cr = describe(ret, op, "the result");
  int st;
  {
    nb::gil_scoped_release nogil;
    st = fn(&ct, &cr);
  }
  check_status(op, st, {{"tensor", tensor}});
  return ret;
}

struct NMath {};

}  // namespace

NB_MODULE(libnmath, m) {
  vexo::py::init_bridge();
  np = nb::module_::import_("numpy").release();
  // The library takes the road it is told only when the name is one it knows; a misspelt
  // one would silently benchmark the default road.
  if (const char* road = std::getenv("VEXO_NMATH_ROAD"); road && *road && std::strcmp(road, "baseline") != 0 &&
                                                          std::strcmp(road, "avx2") != 0 && std::strcmp(road, "avx512") != 0)
    throw nb::value_error(("VEXO_NMATH_ROAD must be \"baseline\", \"avx2\" or \"avx512\", not \"" + std::string(road) + "\"").c_str());
  nb::module_ platform = vexo::py::require_module("vexo.api.vexo_platform");
  std::string so_path = nb::cast<std::string>(platform.attr("get_vexo_lib_path")("libnmath"));
  m.attr("so_path") = so_path;
  void* handle = vexo::open_own_library(so_path.c_str());
  if (!handle) raise_os_error(dlerror());
  resolve(handle, "cosine", k.cosine);
  resolve(handle, "mean_squared_error", k.mean_squared_error);
  resolve(handle, "mean_squared_error_channel", k.mean_squared_error_channel);
  resolve(handle, "fake", k.fake);
  resolve(handle, "fake_fp16", k.fake_fp16);
  resolve(handle, "fake_bfp16", k.fake_bfp16);
  resolve(handle, "fake_tfp32", k.fake_tfp32);
  resolve(handle, "exLocNorm", k.exLocNorm);
  resolve(handle, "savetxt", k.savetxt);
  resolve(handle, "calc_kl", k.calc_kl);
  resolve(handle, "sum_p_n", k.sum_p_n);
  resolve(handle, "nmath_simd_target", k.nmath_simd_target);
  m.attr("simd_target") = k.nmath_simd_target();
  // The same handle as a foreign-function library object, for callers that want one.
  m.attr("lib") = nb::module_::import_("ctypes").attr("CDLL")(so_path, "handle"_a = reinterpret_cast<uintptr_t>(handle));

  nb::class_<ArrayC>(m, "ArrayC")
      .def(nb::init<>())
      .def_rw("ndim", &ArrayC::ndim)
      .def_rw("size", &ArrayC::size)
      .def_rw("dtype", &ArrayC::dtype)
      .def_prop_ro("shape",
                   [](const ArrayC& c) {
                     nb::list l;
                     for (int32_t v : c.shape) l.append(v);
                     return l;
                   })
      .def_prop_ro("strides",
                   [](const ArrayC& c) {
                     nb::list l;
                     for (int32_t v : c.strides) l.append(v);
                     return l;
                   })
      .def_prop_ro("ptr", [](const ArrayC& c) { return reinterpret_cast<uintptr_t>(c.ptr); })
      .def_prop_ro("address", [](const ArrayC& c) { return reinterpret_cast<uintptr_t>(&c); },
                   "Address of the record itself, to hand it to a native function by pointer.");
  m.attr("ArrayC").attr("nbytes") = sizeof(ArrayC);

  m.def("_c_arr", [](nb::handle arr) { return describe(arr, "_c_arr", "arr"); }, "arr"_a.none());

  auto cls = nb::class_<NMath>(m, "nmath");
  cls.def_static(
      "cosine",
      [](nb::handle u, nb::handle v) {
        ArrayC cu = describe(u, "cosine", "u"), cv = describe(v, "cosine", "v");
        check_pair("cosine", u, cu, v, cv);
        nb::gil_scoped_release nogil;
        return k.cosine(&cu, &cv);
      },
      "u"_a.none(), "v"_a.none());
  cls.def_static(
      "mean_squared_error",
      [](nb::handle u, nb::handle v) {
        ArrayC cu = describe(u, "mean_squared_error", "u"), cv = describe(v, "mean_squared_error", "v");
        check_pair("mean_squared_error", u, cu, v, cv);
        nb::gil_scoped_release nogil;
        return k.mean_squared_error(&cu, &cv);
      },
      "u"_a.none(), "v"_a.none());
  cls.def_static(
      "mean_squared_error_channel",
      [](nb::handle u, nb::handle v) {
        ArrayC cu = describe(u, "mean_squared_error_channel", "u"), cv = describe(v, "mean_squared_error_channel", "v");
        nb::tuple shape = nb::borrow<nb::tuple>(u.attr("shape"));
        nb::object n = cu.ndim == 4 ? shape[1] : (cu.ndim >= 1 ? shape[0] : nb::object(nb::int_(0)));
        nb::object ret = np.attr("zeros")(n, "dtype"_a = np.attr("float64"));
        ArrayC cr = describe(ret, "mean_squared_error_channel", "the result");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.mean_squared_error_channel(&cu, &cv, &cr);
        }
        check_status("mean_squared_error_channel", st, {{"u", u}, {"v", v}});
        return ret;
      },
      "u"_a.none(), "v"_a.none());
  cls.def_static(
      "fake",
      [](nb::handle tensor, nb::handle scale, nb::handle zp, int d_min, int d_max) {
        ArrayC ct = describe(tensor, "fake", "tensor"), cs = describe(scale, "fake", "scale"),
               cz = describe(zp, "fake", "zp");
        nb::object ret = empty_like(tensor);
        ArrayC cr = describe(ret, "fake", "the result");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.fake(&ct, &cs, &cz, d_min, d_max, &cr);
        }
        check_status("fake", st, {{"tensor", tensor}, {"scale", scale}, {"zp", zp}});
        return ret;
      },
      "tensor"_a.none(), "scale"_a.none(), "zp"_a.none(), "d_min"_a, "d_max"_a);
  cls.def_static("fake_fp16", [](nb::handle t) { return rounding("fake_fp16", k.fake_fp16, t); }, "tensor"_a.none());
  cls.def_static("fake_bfp16", [](nb::handle t) { return rounding("fake_bfp16", k.fake_bfp16, t); }, "tensor"_a.none());
  cls.def_static("fake_tfp32", [](nb::handle t) { return rounding("fake_tfp32", k.fake_tfp32, t); }, "tensor"_a.none());
  cls.def_static(
      "exLocNorm",
      [](nb::handle tensor, int inWidth, int inHeight, int channels, int batch_size, float alpha, float beta,
         float bias, int local_size) {
        ArrayC ct = describe(tensor, "exLocNorm", "tensor");
        nb::object ret = empty_like(tensor);
        ArrayC cr = describe(ret, "exLocNorm", "the result");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.exLocNorm(&ct, inWidth, inHeight, channels, batch_size, alpha, beta, bias, local_size, &cr);
        }
        check_status("exLocNorm", st, {{"tensor", tensor}});
        return ret;
      },
      "tensor"_a.none(), "inWidth"_a, "inHeight"_a, "channels"_a, "batch_size"_a, "alpha"_a, "beta"_a, "bias"_a,
      "local_size"_a);
  cls.def_static(
      "savetxt",
      [](nb::str path_text, nb::handle tensor) {
        // The file system's bytes, as open() takes them: a name that is not UTF-8 comes as
        // text holding escapes.
        nb::object raw = nb::module_::import_("os").attr("fsencode")(path_text);
        const std::string path(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
        // The kernel takes a C path, which ends at the first NUL: another file's name.
        if (path.find('\0') != std::string::npos)
          throw nb::value_error(("nmath.savetxt failed: the path " + py_repr(path_text) +
                                 " holds an embedded null character")
                                    .c_str());
        ArrayC ct = describe(tensor, "savetxt", "tensor");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.savetxt(path.c_str(), &ct);
        }
        if (st == NMATH_EIO)
          throw nb::value_error(("nmath.savetxt failed: cannot write " + py_repr(path_text)).c_str());
        check_status("savetxt", st, {{"tensor", tensor}});
      },
      "path"_a, "tensor"_a.none());
  cls.def_static(
      "calc_kl",
      [](nb::handle distrib, int target_bin) {
        ArrayC cd = describe(distrib, "calc_kl", "distrib");
        nb::object ret = np.attr("zeros")(2, "dtype"_a = np.attr("float32"));
        ArrayC cr = describe(ret, "calc_kl", "the result");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.calc_kl(&cd, target_bin, &cr);
        }
        check_status("calc_kl", st, {{"distrib", distrib}});
        float* r = static_cast<float*>(cr.ptr);
        nb::dict out;
        out["min_kl"] = static_cast<double>(r[0]);
        out["min_id"] = static_cast<int64_t>(r[1]);
        return out;
      },
      "distrib"_a.none(), "target_bin"_a);
  // A fresh result per call: a shared buffer would change under a caller that kept it.
  cls.def_static(
      "sum_p_n",
      [](nb::handle tensor) {
        ArrayC ct = describe(tensor, "sum_p_n", "tensor");
        nb::object ret = np.attr("zeros")(2, "dtype"_a = np.attr("float32"));
        ArrayC cr = describe(ret, "sum_p_n", "the result");
        int st;
        {
          nb::gil_scoped_release nogil;
          st = k.sum_p_n(&ct, &cr);
        }
        check_status("sum_p_n", st, {{"tensor", tensor}});
        return ret;
      },
      "tensor"_a.none());
}
