#include "api/vexo_base/bind_pending.h"

#include <string>

#include "common/log.h"
#include "common/py/bridge.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;

[[noreturn]] void not_built(const std::string& name) { VEXOLog::e(name + " is not built yet!"); }

// A method that the object gains when its step is built.
nb::object method_or_not_built(nb::handle obj, const char* name) {
  if (!nb::hasattr(obj, name)) not_built(name);
  return nb::getattr(obj, name);
}

}  // namespace

// The compiler hand-off, looked up on the object, where a test may stand in for it.
nb::object call_build_vexo(nb::handle self, nb::handle ir, nb::handle quant_tab) {
  return method_or_not_built(self, "_build_vexo")(ir, quant_tab);
}

// Wired by the hybrid configuration (it binds both on the quantiser).
void call_save_hybrid_cfg(nb::handle quantizer, nb::handle path, nb::handle proposal,
                          nb::handle proposal_dataset_size, nb::handle custom_hybrid) {
  method_or_not_built(quantizer, "save_hybrid_cfg")(path, proposal, proposal_dataset_size,
                                                    "custom_hybrid"_a = custom_hybrid);
}

void call_load_hybrid_cfg(nb::handle quantizer, nb::handle cfg) { method_or_not_built(quantizer, "load_hybrid_cfg")(cfg); }

// The hybrid proposal: HybridProposal(ir, param, quant_tab, hybrid_cfg).proposal(n).
nb::object call_hybrid_proposal(nb::handle ir, nb::handle param, nb::handle quant_tab, nb::handle hybrid_cfg,
                                nb::handle dataset_size) {
  nb::object cls = nb::module_::import_("vexo.api.mix_plan").attr("HybridProposal");
  return cls(ir, param, quant_tab, hybrid_cfg).attr("proposal")(dataset_size);
}

// The automatic hybrid adjustment: Mix_Search(ir, param, do_quant, quant_tab[, cos_thresh,
// euc_thresh]).run(), then its `quant_tab`. Null thresholds keep the adjuster's defaults.
nb::object call_mix_search(nb::handle ir, nb::handle param, bool do_quantization, nb::handle quant_tab,
                           nb::handle cos_thresh, nb::handle euc_thresh) {
  nb::object cls = nb::module_::import_("vexo.api.mix_search").attr("Mix_Search");
  nb::object adjuster = cos_thresh.is_valid()
                            ? cls(ir, param, nb::bool_(do_quantization), quant_tab, cos_thresh, euc_thresh)
                            : cls(ir, param, nb::bool_(do_quantization), quant_tab);
  adjuster.attr("run")();
  return adjuster.attr("quant_tab");
}

// Wired by the stream conversion: graph_opt.chunk_kindt.cvt(graph_opt.ir, chunk_kind).
nb::object call_chunk_cvt(nb::handle graph_opt, nb::handle chunk_kind) {
  return graph_opt.attr("chunk_kindt").attr("cvt")(graph_opt.attr("ir"), chunk_kind);
}

// The weight sparsification step: graph_opt.zero_mask(do_quantization); its result is not used.
void call_zero_mask(nb::handle graph_opt, bool do_quantization) {
  graph_opt.attr("zero_mask")(nb::bool_(do_quantization));
}

// The YUV pre-processing over the quantiser's table: the quantiser hands out a copy of its
// table, so the edited copy goes back to it, also when the step fails half-way.
void call_insert_yuv_preprocess(nb::handle ir, nb::handle quantizer, nb::handle inputs_meta, nb::handle args) {
  nb::object tab = nb::getattr(quantizer, "quant_tab");
  nb::object fn = nb::module_::import_("vexo.api.node_kit").attr("insert_yuv_preprocess");
  try {
    fn(ir, tab, inputs_meta, args);
  } catch (...) {
    nb::setattr(quantizer, "quant_tab", tab);
    throw;
  }
  nb::setattr(quantizer, "quant_tab", tab);
}

// The Quantize/Dequantize elimination of the QAT road: elimate_quant_node2(ir, qat_inf).
void call_elimate_quant_node2(nb::handle ir, nb::handle qat_inf) {
  nb::module_::import_("vexo.api.node_kit").attr("elimate_quant_node2")(ir, qat_inf);
}

}  // namespace vexo::vexo_base_py
