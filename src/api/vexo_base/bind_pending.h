// The build's calls into steps that other work brings. Each is the one place its step is
// reached from the build, the hybrid steps and the simulator's callers; until the step is
// there, asking for it is the error "<name> is not built yet!", and a step that only runs
// when an option asks for it does nothing while the option is off.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// The compiler hand-off `_build_vexo(ir, quant_tab)` of the API object: the compiler's
// result code. Reached through the object, so the method answers once it is bound there.
nb::object call_build_vexo(nb::handle self, nb::handle ir, nb::handle quant_tab);

// The quantiser's hybrid configuration writer and reader, reached through the quantiser.
void call_save_hybrid_cfg(nb::handle quantizer, nb::handle path, nb::handle proposal,
                          nb::handle proposal_dataset_size, nb::handle custom_hybrid);
void call_load_hybrid_cfg(nb::handle quantizer, nb::handle cfg);

// The hybrid proposal over the quantiser's graph, record and table and `hybrid_cfg`: the
// mapping of layers it proposes for higher precision.
nb::object call_hybrid_proposal(nb::handle ir, nb::handle param, nb::handle quant_tab, nb::handle hybrid_cfg,
                                nb::handle dataset_size);

// The automatic hybrid adjustment: its adjusted table. `cos_thresh`/`euc_thresh` invalid
// handles leave the adjuster's defaults.
nb::object call_mix_search(nb::handle ir, nb::handle param, bool do_quant, nb::handle quant_tab,
                           nb::handle cos_thresh, nb::handle euc_thresh);

// Steps of the float road and the closing steps that run only when asked for.
nb::object call_chunk_cvt(nb::handle graph_opt, nb::handle chunk_kind);
void call_zero_mask(nb::handle graph_opt, bool do_quantization);
// The YUV input pre-processing over the quantiser's table.
void call_insert_yuv_preprocess(nb::handle ir, nb::handle quantizer, nb::handle inputs_meta, nb::handle args);

// The QAT road's Quantize/Dequantize removal.
void call_elimate_quant_node2(nb::handle ir, nb::handle qat_inf);

}  // namespace vexo::vexo_base_py
