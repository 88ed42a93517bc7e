// The failing-line variable dump: the statement that failed, rebuilt from the source,
// with the values its names and attribute paths have among the frame's locals.
#pragma once

#include "common/py/bridge.h"

namespace vexo::py {

// `frame` is a traceback.FrameSummary whose `locals` holds the frame's live locals.
// Logs one warning (or nothing when the statement cannot be rebuilt); returns 0.
int show_variable_in_error_line(nb::handle frame);

// True when the lines, joined, form source that parses.
bool is_same_expression(nb::handle code_lines);

// (variables, expressions, attrs) of source text that parses.
nb::tuple extract_variables_and_expression(nb::handle code);

// The value a dotted path names among the summary's locals, or None.
nb::object get_depth_attribute(nb::handle attr, nb::handle frame);

// The short text of a value for the dump.
nb::str value_to_strings(nb::handle value);

}  // namespace vexo::py
