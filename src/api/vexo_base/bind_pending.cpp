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

// Whether the configuration declares any input as YUV (entries "nv12"/"nv21"; None and
// False leave an input as it is).
bool declares_yuv(nb::handle args) {
  if (!nb::hasattr(args, "inputs_yuv_fmt")) return false;
  nb::object fmt = nb::getattr(args, "inputs_yuv_fmt");
  if (fmt.is_none()) return false;
  for (nb::handle f : fmt)
    if (PyUnicode_Check(f.ptr())) return true;
  return false;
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
nb::object call_chunk_cvt(nb::handle, nb::handle) { not_built("The stream conversion 'chunk_kind'"); }

// Wired by the weight sparsification: graph_opt.zero_mask(do_quantization). Until then the
// step leaves the weights as they are, which changes no result, only the sparsity the
// compiler could use.
void call_zero_mask(nb::handle, bool) {}

// Wired by the YUV pre-processing: insert_yuv_preprocess(ir, quant_tab, inputs_meta, args),
// which does nothing when no input is declared as YUV.
void call_insert_yuv_preprocess(nb::handle, nb::handle, nb::handle, nb::handle args) {
  if (declares_yuv(args)) not_built("insert_yuv_preprocess");
}

// The Quantize/Dequantize elimination of the QAT road: elimate_quant_node2(ir, qat_inf).
void call_elimate_quant_node2(nb::handle ir, nb::handle qat_inf) {
  nb::module_::import_("vexo.api.node_kit").attr("elimate_quant_node2")(ir, qat_inf);
}

}  // namespace vexo::vexo_base_py
