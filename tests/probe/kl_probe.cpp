// The KL searches' NumPy-equal histogram, reached from Python tests.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "api/quantizer/kl_search.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

// The values become a core Tensor before counting. The bin count and the range ends are passed on
// as given, and a call that leaves out take_abs gets false.
void bind_kl_probe(nb::module_& m) {
  m.def("kl_histogram", [](nb::handle values, int64_t nbins, double first, double last, bool take_abs) {
    return vexo::histogram_counts(vexo::py::from_numpy(values), nbins, first, last, take_abs);
  }, "values"_a, "nbins"_a, "first"_a, "last"_a, "take_abs"_a = false);
}
