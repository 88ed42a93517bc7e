// The KL threshold searches, their distribution helpers and the spread figure, bound at
// module level under the quantiser's method names (without `self`, which they never use).
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "api/quantizer/kl_search.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object numpy() { return nb::module_::import_("numpy"); }

// The interpreter's assertions are off under python -O, and the smoothing's checks with them.
bool assertions_on() { return nb::cast<int64_t>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0; }

// A numpy scalar of the float type the search computed in for this tensor.
nb::object float_scalar(const vexo::Tensor& t, double v) {
  return numpy().attr(t.dtype() == vexo::DType::FLOAT ? "float32" : "float64")(v);
}

}  // namespace

void bind_kl_search(nb::module_& m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.vexo_log");
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const vexo::AssertionFailure& e) {
      if (*e.what())
        PyErr_SetString(PyExc_AssertionError, e.what());
      else
        PyErr_SetNone(PyExc_AssertionError);
    }
  });
  // The binding module finds and loads libnmath; it is imported at the first search.
  vexo::set_calc_kl_kernel_source([]() -> vexo::CalcKlKernel {
    static std::atomic<vexo::CalcKlKernel> kernel{nullptr};
    if (!kernel.load()) {
      nb::gil_scoped_acquire gil;  // the driver may search with the interpreter released
      nb::module_ ctypes = nb::module_::import_("ctypes");
      nb::object lib = vexo::py::require_module("vexo.api.libnmath").attr("lib");
      nb::object addr = ctypes.attr("cast")(lib.attr("calc_kl"), ctypes.attr("c_void_p")).attr("value");
      kernel.store(reinterpret_cast<vexo::CalcKlKernel>(nb::cast<uintptr_t>(addr)));
    }
    return kernel.load();
  });

  m.def(
      "_threshold_distribution_opt",
      [](nb::handle tensor, nb::handle t_min, nb::handle t_max, int64_t nbins, int bit_width, bool tesor_can_write) {
        vexo::Tensor t = vexo::py::from_numpy(tensor);
        const double lo = nb::cast<double>(nb::float_(t_min)), hi = nb::cast<double>(nb::float_(t_max));
        vexo::ThresholdRange r;
        {
          nb::gil_scoped_release nogil;
          r = vexo::_threshold_distribution_opt(t, lo, hi, nbins, bit_width, tesor_can_write);
        }
        // A writeable array the tensor could not borrow (strided, misaligned ...) gets its
        // magnitudes back; after a degenerate range the copy holds its unchanged values.
        if (tesor_can_write) {
          nb::object np = numpy();
          if (nb::isinstance(tensor, np.attr("ndarray")) &&
              vexo::py::truthy(tensor.attr("flags").attr("writeable"))) {
            nb::object view = vexo::py::to_numpy(t);
            if (!vexo::py::truthy(np.attr("may_share_memory")(tensor, view))) np.attr("copyto")(tensor, view);
          }
        }
        if (!r.narrowed) return nb::make_tuple(t_min, t_max);
        return nb::make_tuple(float_scalar(t, r.min_val), float_scalar(t, r.max_val));
      },
      "tensor"_a, "t_min"_a, "t_max"_a, "nbins"_a = 2048, "bit_width"_a = 8, "tesor_can_write"_a = false);

  m.def(
      "_threshold_distribution",
      [](nb::handle tensor, int64_t nbins, int bit_width) {
        vexo::Tensor t = vexo::py::from_numpy(tensor);
        vexo::ThresholdRange r;
        {
          nb::gil_scoped_release nogil;
          r = vexo::_threshold_distribution(t, nbins, bit_width);
        }
        if (!r.narrowed) {
          // The tensor's own extremes, as scalars of its element type.
          nb::object type = numpy().attr("asarray")(tensor).attr("dtype").attr("type");
          return nb::make_tuple(type(r.min_val), type(r.max_val));
        }
        nb::object f64 = numpy().attr("float64");
        return nb::make_tuple(f64(r.min_val), f64(r.max_val));
      },
      "tensor"_a, "nbins"_a = 2048, "bit_width"_a = 8);

  m.def(
      "_compute_distribution",
      [](nb::handle data, int64_t n) { return vexo::py::to_numpy(vexo::_compute_distribution(vexo::py::from_numpy(data), n)); },
      "data"_a, "n"_a);

  m.def(
      "_smooth_distribution",
      [](nb::handle p, double eps) -> nb::object {
        vexo::Tensor t = vexo::py::from_numpy(p);
        vexo::Tensor r = vexo::_smooth_distribution(t, eps, assertions_on());
        // Nothing to smooth: the caller's own object comes back.
        if (r.shares_storage(t)) return nb::borrow(p);
        return vexo::py::to_numpy(r);
      },
      "p"_a, "eps"_a = 0.0001);

  m.def(
      "compute_kl_divergence",
      [](nb::handle tensor, int64_t nbins, int bit_width, double threshold) {
        vexo::KlDivergenceRange r = vexo::compute_kl_divergence(vexo::py::from_numpy(tensor), nbins, bit_width, threshold);
        nb::object np = numpy();
        nb::object f32 = np.attr("float32");
        return nb::make_tuple(np.attr("array")(nb::make_tuple(r.real_min), "dtype"_a = f32),
                              np.attr("array")(nb::make_tuple(r.real_max), "dtype"_a = f32), r.min_divergence);
      },
      "tensor"_a, "nbins"_a = 2048, "bit_width"_a = 8, "threshold"_a = 0.1);

  m.def(
      "_cal_entropy",
      [](nb::handle tensors) {
        if (nb::isinstance<nb::list>(tensors)) {
          std::vector<vexo::Tensor> parts;
          for (nb::handle item : tensors) parts.push_back(vexo::py::from_numpy(item));
          return vexo::_cal_entropy(parts);
        }
        return vexo::_cal_entropy(vexo::py::from_numpy(tensors));
      },
      "tensors"_a);
}
