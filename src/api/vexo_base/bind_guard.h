// What the API object's calls must not write over: the files its model was read from.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/fs.h"

namespace vexo::vexo_base_py {

// A guard that knows the source model (`ori_model_path`), the files its external data was
// read from, and the calibration dataset list (`inputs_meta["dataset"]`) where there is one.
WriteGuard source_guard(nanobind::handle self);

// Whether a check dump of that name may be written in the working folder: not over one of
// those files, which a user may keep under the dump's name (a warning says it is left out).
bool check_dump_allowed(nanobind::handle self, const std::string& name);

// Where a dynamic build writes its per-set models, as the folder argument of the export:
// the object's private folder, so that fixed names in the working folder replace no file of
// the user's; none (the working folder) in a check run, which leaves them for the user, and
// where the private folder's path holds a "#", the compiler's separator of those paths.
nanobind::object per_set_folder(nanobind::handle self);

// The check dump of the API object's graph `ir` under `name`, unless check_dump_allowed
// says no.
void save_check_dump(nanobind::handle self, nanobind::handle ir, const std::string& name);

}  // namespace vexo::vexo_base_py
