// Reading the text of a Python literal (a model file's description) without running it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vexo::py {

// The value of the literal `text`: constants, lists, tuples, dicts and signed numbers only.
// Any other expression raises ValueError ("the description is not a literal"); text that
// does not parse raises the host's SyntaxError.
nanobind::object read_literal(const std::string& text);

}  // namespace vexo::py
