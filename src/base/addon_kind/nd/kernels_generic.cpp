// Defines the baseline table, with Eigen under its own name.
#define VEXO_KERNEL_TABLE generic_table
#include "base/addon_kind/nd/kernels_impl.h"
