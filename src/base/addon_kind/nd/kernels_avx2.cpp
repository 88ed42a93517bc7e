// Built with -mavx2 -mfma (src/CMakeLists.txt). Eigen is renamed here so that none of its
// instantiations, compiled for AVX2, can stand in for the baseline ones at link time.
#define Eigen EigenAvx2
#define VEXO_KERNEL_TABLE avx2_table
#include "base/addon_kind/nd/kernels_impl.h"
