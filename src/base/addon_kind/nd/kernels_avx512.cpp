// Built with the AVX-512 switches (src/CMakeLists.txt); Eigen renamed as in kernels_avx2.cpp.
#define Eigen EigenAvx512
#define VEXO_KERNEL_TABLE avx512_table
#include "base/addon_kind/nd/kernels_impl.h"
