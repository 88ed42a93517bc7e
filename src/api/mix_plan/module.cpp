// vexo.api.mix_plan: the hybrid proposal `HybridProposal` over the caller's graph, `param`
// dict, table dict and hybrid configuration mapping, and the table's fake conversion.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <vector>

#include "api/mix_plan/mix_plan.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/hybrid_doc_bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vexo::mix_plan::HybridProposal;

nb::object item(nb::handle map, const char* key) {
  nb::str k(key);
  if (map.is_none() || !vexo::py::contains(map, k)) return nb::object();
  return map[k];
}


using vexo::py::reals;

// What the proposal reads of the quantiser's configuration record.
vexo::QuantParam param_of(nb::handle param) { return vexo::py::quant_param(param); }

// The caller's mapping (dict or CommentedMap) as the core's document, read as every other
// reader of the hybrid configuration reads it; comments are dropped.
vexo::HybridDoc doc_of(nb::handle cfg) { return vexo::py::hybrid_doc_from_py(cfg); }

// A ruamel.yaml CommentedMap with the map's comments at column 100.
nb::object commented(const vexo::LayerMap& m) {
  nb::object out = nb::module_::import_("ruamel.yaml.comments").attr("CommentedMap")();
  for (const auto& [k, v] : m.layers) out[vexo::py::py_str(k)] = vexo::py::py_str(v);
  if (m.comment) out.attr("yaml_add_eol_comment")(vexo::py::py_str(*m.comment), "column"_a = 100);
  for (const auto& [k, c] : m.comments)
    out.attr("yaml_add_eol_comment")(vexo::py::py_str(c), vexo::py::py_str(k), "column"_a = 100);
  return out;
}

struct PyHybridProposal {
  PyHybridProposal(vexo::IRGraph& ir, nb::object param_obj, nb::object tab_obj, nb::object cfg_obj)
      : param_py(std::move(param_obj)),
        quant_tab_py(std::move(tab_obj)),
        hybrid_cfg_py(std::move(cfg_obj)),
        param(param_of(param_py)),
        tab(vexo::py::quant_tab_from_py(quant_tab_py)),
        doc(doc_of(hybrid_cfg_py)),
        core(std::make_unique<HybridProposal>(ir, param, tab, doc)) {}

  nb::object param_py, quant_tab_py, hybrid_cfg_py;
  vexo::QuantParam param;
  vexo::QuantTab tab;
  vexo::HybridDoc doc;
  std::unique_ptr<HybridProposal> core;
};

nb::object proposal(PyHybridProposal& self, int64_t dataset_size) {
  if (dataset_size < 1) throw vexo::Error("dataset_size must be a positive integer, not " + std::to_string(dataset_size));
  vexo::LayerMap result;
  struct WriteBack {
    PyHybridProposal& self;
    // Whatever the search left in the section reaches the caller's mapping, as it would
    // had the search worked on that mapping itself.
    ~WriteBack() {
      if (!self.doc.custom_quantize_layers) return;
      try {
        self.hybrid_cfg_py["custom_quantize_layers"] = commented(*self.doc.custom_quantize_layers);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("writing back custom_quantize_layers");  // a destructor must not throw
      } catch (...) {
      }
    }
  } write_back{self};
  // The GIL stays held: the record readers of `param` call into the caller's dicts.
  result = self.core->proposal(dataset_size);
  return commented(result);
}

nb::object get_fake_par(nb::handle par, const std::string& name) {
  if (par.is_none() || nb::len(par) == 0) return nb::none();
  nb::object key = item(par, "name");
  const vexo::QPar entry = vexo::py::qpar_from_py(par, key.is_valid() ? vexo::py::text(key) : std::string());
  std::optional<vexo::QPar> out = vexo::mix_plan::_get_fake_par(&entry, name);
  if (!out) return nb::none();
  return vexo::py::qpar_to_py(*out);
}

nb::object add_fake_convert(vexo::IRGraph& ir, nb::object quant_tab, nb::handle hybrid_cfg) {
  if (!vexo::py::contains(hybrid_cfg, nb::str("custom_quantize_layers")))
    vexo::missing_hybrid_section("custom_quantize_layers");
  const vexo::HybridDoc doc = doc_of(hybrid_cfg);
  // No rollback: what earlier pairs changed stays, as in the caller's own table.
  vexo::py::edit_caller_tab(quant_tab, [&](vexo::QuantTab& tab) { vexo::mix_plan::_add_fake_convert(ir, tab, doc); });
  return quant_tab;
}

}  // namespace

NB_MODULE(mix_plan, m) {
  vexo::py::init_bridge();
  // Neighbours the proposal needs are loaded with the module, so a broken install fails here.
  nb::module_::import_("vexo.api.calib_kit");
  nb::module_::import_("vexo.api.vexo_utils");
  nb::module_::import_("vexo.api.range_align");
  nb::module_::import_("vexo.api.vexo_log");

  nb::class_<PyHybridProposal>(m, "HybridProposal")
      .def(nb::init<vexo::IRGraph&, nb::object, nb::object, nb::object>(), "ir"_a, "param"_a, "quant_tab"_a,
           "hybrid_cfg"_a)
      .def_prop_ro("ir", [](PyHybridProposal& s) { return s.core->ir.get(); }, nb::rv_policy::reference_internal)
      .def_prop_ro("param", [](PyHybridProposal& s) { return s.param_py; })
      .def_prop_ro("quant_tab", [](PyHybridProposal& s) { return s.quant_tab_py; })
      .def_prop_ro("hybrid_cfg", [](PyHybridProposal& s) { return s.hybrid_cfg_py; })
      .def("proposal", &proposal, "dataset_size"_a = 1);
  m.def("_get_fake_par", &get_fake_par, "par"_a.none(), "name"_a);
  m.def("_add_fake_convert", &add_fake_convert, "ir"_a, "quant_tab"_a, "hybrid_cfg"_a);
}
