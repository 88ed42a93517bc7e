// The smoke core's stand-ins for the three copies of the product and softmax kernels (the
// baseline one alone was a tenth of the small core's compile). The targets name the kernels'
// tables only through the operator computes, which the registry of operator kinds holds but
// none of them runs (they parse, type and rewrite graphs; no target calls extend_infer). Should
// one come to compute, it stops here, loudly, instead of on a wrong product.
#include <cstdio>
#include <cstdlib>

#include "base/addon_kind/nd/kernels.h"

namespace vexo::addon::nd::kernels {

namespace {

[[noreturn]] void no_kernels() {
  std::fputs("fuzz smoke: a target ran an operator's compute, which the smoke's small core has no "
             "kernels for: list base/addon_kind/nd/kernels_generic.cpp in tests/fuzz/smoke_core.cmake "
             "and answer for the vector tables with it\n",
             stderr);
  std::abort();
}

template <typename T>
void product_rows(const T*, bool, const T*, bool, T*, int64_t, int64_t, int64_t, int64_t, int64_t) {
  no_kernels();
}

template <typename T>
void softmax(T*, int64_t, int64_t, int64_t) {
  no_kernels();
}

const Table kStandIn{{product_rows<float>, softmax<float>}, {product_rows<double>, softmax<double>}};

}  // namespace

const Table& generic_table() { return kStandIn; }
const Table& avx2_table() { return kStandIn; }
const Table& avx512_table() { return kStandIn; }

}  // namespace vexo::addon::nd::kernels
