// vexo.api.quantizer: calibration of a model's quantisation table. Each part binds its own
// functions from its bind_<part>.cpp; this file only calls them in turn.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

void bind_kl_search(nb::module_& m);
void bind_calibration(nb::module_& m);

NB_MODULE(quantizer, m) {
  m.doc() = "Calibration of a model's quantisation table.";
  bind_kl_search(m);
  bind_calibration(m);
}
