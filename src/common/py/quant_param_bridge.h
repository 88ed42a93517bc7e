// The quantiser's configuration record (`param`) and its input records from their Python
// dicts, for every module that hands one to the core. The record's callbacks read the dict
// when the core asks (taking the interpreter lock, so worker threads may ask too).
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/quantizer/quantizer.h"

namespace vexo::py {

namespace nb = nanobind;

// Every element of a sequence as a float, as Python's float() takes it.
std::vector<double> reals(nb::handle seq);

// One `inputs_meta["attrs"]` record; `idx` is read only when asked for.
CalibInputAttrs calib_input_attrs(nb::handle attr, bool with_idx = true);
// Its shape (a symbolic dimension as -1), mean and std.
InputMeta input_meta(nb::handle attr);

// The keys present of `param`, and callbacks over its `inputs_meta["attrs"]`.
QuantParam quant_param(nb::handle param);

}  // namespace vexo::py
