// The smoke core's stand-ins for the AVX2 and AVX-512 copies of the product and softmax
// kernels, a third of the small core's compile. The targets link the kernels' tables only
// through the operator computes, which none of them runs (they parse, type and rewrite
// graphs; no target calls extend_infer): the baseline copy answers for all three, with the
// same products and no vector instructions, should a target come to reach it.
#include "base/addon_kind/nd/kernels.h"

namespace vexo::addon::nd::kernels {

const Table& avx2_table() { return generic_table(); }
const Table& avx512_table() { return generic_table(); }

}  // namespace vexo::addon::nd::kernels
