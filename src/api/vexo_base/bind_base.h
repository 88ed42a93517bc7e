// What the binding files of vexo.api.vexo_base share.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "api/vexo_base/options_record.h"

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// The caller's Python options record (options as attributes, `kwargs` a dict), read and
// corrected in place by the checks.
std::unique_ptr<OptionsRecord> options_record(nb::handle record);

// A snapshot of a Python value as the checks see it.
OptValue opt_value(nb::handle obj);

void bind_base(nb::module_& m);

}  // namespace vexo::vexo_base_py
