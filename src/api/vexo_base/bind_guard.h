// What the API object's calls must not write over: the files its model was read from.
#pragma once

#include <nanobind/nanobind.h>

#include "common/fs.h"

namespace vexo::vexo_base_py {

// A guard that knows the source model (`ori_model_path`), the files its external data was
// read from, and the calibration dataset list (`inputs_meta["dataset"]`) where there is one.
WriteGuard source_guard(nanobind::handle self);

}  // namespace vexo::vexo_base_py
