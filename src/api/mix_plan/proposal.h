// The hybrid proposal as the quantiser's configuration writer calls it: the layers to keep
// at higher precision, measured on the first `dataset_size` samples of the dataset.
#pragma once

#include <cstdint>

#include "api/calib_kit/hybrid_doc.h"
#include "api/quantizer/quantizer.h"
#include "common/quant_tab.h"

namespace vexo {
class IRGraph;
}

namespace vexo::mix_plan {

// The new `custom_quantize_layers` section; the proposal works on a copy of `ir` and of
// the table, and leaves in `doc`'s section the last map its search tried.
LayerMap propose(IRGraph& ir, const QuantParam& param, const QuantTab& tab, HybridDoc& doc, int64_t dataset_size);

}  // namespace vexo::mix_plan
