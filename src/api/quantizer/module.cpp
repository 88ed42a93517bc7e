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
  // The KL searches and their helpers read no field of the quantiser: as its methods they
  // are the module's functions, reached through an instance or the class alike.
  nb::object cls = m.attr("Quantizer");
  nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
  for (const char* name : {"_threshold_distribution_opt", "_threshold_distribution", "_smooth_distribution",
                           "compute_kl_divergence", "_cal_entropy"})
    nb::setattr(cls, name, staticmethod(m.attr(name)));
}
