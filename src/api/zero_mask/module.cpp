// vexo.api.zero_mask: the weight sparsification entry zero_mask(ir, inputs_meta).
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/zero_mask/zero_mask.h"
#include "common/error.h"
#include "common/own_library.h"
#include "common/py/bridge.h"
#include "outside/libnmath/nmath.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace zm = vexo::zero_mask;

namespace {

using SumPNFn = int (*)(const ArrayC*, ArrayC*);

// The native kernel, from the library the libnmath binding loaded; no fallback.
SumPNFn native_sum_p_n() {
  // Runs once, at the first call. If it throws, the static stays uninitialised and the next call
  // tries again.
  static SumPNFn fn = [] {
    std::string path = vexo::py::fspath(nb::module_::import_("vexo.api.libnmath").attr("so_path"));
    void* handle = vexo::open_own_library(path.c_str());
    if (!handle) throw vexo::Error(std::string("libnmath cannot be loaded: ") + dlerror());
    auto f = reinterpret_cast<SumPNFn>(dlsym(handle, "sum_p_n"));
    if (!f) throw vexo::Error("libnmath has no sum_p_n");
    return f;
  }();
  return fn;
}

// Accepts whatever numpy can turn into float32, a scalar included, which becomes one value.
// Flattening and forcing contiguous memory let the values be copied as one block from a bare
// pointer.
std::vector<float> floats(nb::handle obj) {
  nb::object np = nb::module_::import_("numpy");
  nb::object arr = np.attr("ascontiguousarray")(np.attr("asarray")(obj, "dtype"_a = "float32").attr("ravel")());
  size_t n = nb::cast<size_t>(arr.attr("size"));
  std::vector<float> out(n);
  if (n) {
    nb::object iface = arr.attr("__array_interface__");
    // The first item of the interface's "data" entry is the address of the buffer. `arr` must stay
    // alive until the copy is done, since the pointer does not own the memory.
    const float* p = reinterpret_cast<const float*>(nb::cast<uintptr_t>(iface["data"][0]));
    std::copy_n(p, n, out.begin());
  }
  return out;
}

}  // namespace

NB_MODULE(zero_mask, m) {
  vexo::py::init_bridge();
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");
  vexo::py::require_module("vexo.api.model_net");
  m.def("zero_mask", [](vexo::IRGraph& ir, nb::object inputs_meta) {
    zm::InputsMeta meta;
    nb::object dataset = inputs_meta["dataset"];
    if (!dataset.is_none()) meta.dataset = vexo::py::fspath(dataset);
    nb::object attrs = inputs_meta["attrs"];
    // Collects the positions of the inputs: records without "idx" and those with a true
    // "is_output" are passed over. When "attrs" is no dict, the index stays empty.
    if (nb::isinstance<nb::dict>(attrs))
      for (auto [name, rec] : nb::borrow<nb::dict>(attrs))
        if (nb::isinstance<nb::dict>(rec) && vexo::py::contains(rec, nb::str("idx")) &&
            !(vexo::py::contains(rec, nb::str("is_output")) && nb::cast<bool>(nb::bool_(rec["is_output"]))))
          meta.input_index[nb::cast<std::string>(nb::str(name))] = nb::cast<int64_t>(nb::int_(rec["idx"]));
    // Looked up when called, not here, so a missing name or statistic fails at that moment. The
    // capture holds a reference to `inputs_meta`, and calling it runs Python code, so the GIL must
    // be held.
    meta.mean_std = [inputs_meta](const std::string& name) {
      nb::object attr = inputs_meta["attrs"][vexo::py::py_str(name)];
      return std::make_pair(floats(attr["mean"]), floats(attr["std"]));
    };
    // Resolved before the graph is handed on, so a library that cannot be loaded fails before
    // zm::zero_mask starts.
    SumPNFn fn = native_sum_p_n();
    // Wraps the row and a two-element result in array descriptors without copying the row. Sizes
    // are stored as int32, so `n` must fit that type, and the strides are in bytes.
    zm::SumPN sum_p_n = [fn](const float* data, int64_t n) {
      ArrayC t{};
      t.ndim = 1;
      t.shape[0] = static_cast<int32_t>(n);
      t.size = static_cast<int32_t>(n);
      t.dtype = NMATH_FLOAT32;
      t.strides[0] = sizeof(float);
      t.ptr = const_cast<float*>(data);
      float res[2] = {0.f, 0.f};
      ArrayC r{};
      r.ndim = 1;
      r.shape[0] = 2;
      r.size = 2;
      r.dtype = NMATH_FLOAT32;
      r.strides[0] = sizeof(float);
      r.ptr = res;
      // A non-zero return code is a failure, and `res` is not used then. Otherwise both values are
      // copied into the pair before the local buffer goes away.
      if (fn(&t, &r) != 0) throw vexo::Error("sum_p_n failed on a weight row of " + std::to_string(n) + " values");
      return std::make_pair(res[0], res[1]);
    };
    return zm::zero_mask(ir, meta, sum_p_n);
  }, "ir"_a, "inputs_meta"_a);
}
