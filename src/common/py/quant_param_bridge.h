// The quantiser's configuration record (`param`) and its input records from their Python
// dicts, for every module that hands one to the core. The record's callbacks read the dict
// when the core asks (taking the interpreter lock, so worker threads may ask too).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/quantizer/quantizer.h"

namespace vexo::py {

namespace nb = nanobind;

// Every element of a sequence as a float, as Python's float() takes it.
std::vector<double> reals(nb::handle seq);

// `map[key]`; a missing key is a key error naming `where` it was looked for, the key and
// `what` belongs there.
nb::object keyed(nb::handle map, nb::handle key, const std::string& where, const std::string& what);
// `param["inputs_meta"][key]`, a missing level named as `keyed` names it.
nb::object meta_key(nb::handle param, const char* key);
// `param["inputs_meta"]["attrs"][inp]`, a missing level named as `keyed` names it.
nb::object input_record(nb::handle param, const std::string& inp);

// One `inputs_meta["attrs"]` record; `idx` is read only when asked for. A missing field is
// named with the input `inp` that lacks it, where one is given.
CalibInputAttrs calib_input_attrs(nb::handle attr, bool with_idx = true, const std::string& inp = "");
// Its shape (a symbolic dimension as -1), mean and std.
InputMeta input_meta(nb::handle attr, const std::string& inp = "");

// The keys present of `param`, and callbacks over its `inputs_meta["attrs"]`.
QuantParam quant_param(nb::handle param);

}  // namespace vexo::py
