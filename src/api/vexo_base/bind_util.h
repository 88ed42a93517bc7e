// Small pieces the importer bindings share.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/py/bridge.h"

namespace vexo::vexo_base_py {

// The traceback of a caught Python exception, None when it has none (a core error that
// reached Python carries no traceback).
inline nanobind::object traceback_arg(nanobind::python_error& e) {
  return e.traceback().is_valid() ? nanobind::borrow(e.traceback()) : nanobind::none();
}

// The formatted traceback text of a caught Python exception.
inline std::string traceback_of(nanobind::python_error& e) {
  nanobind::object lines = nanobind::module_::import_("traceback")
                               .attr("format_exception")(e.type(), nanobind::borrow(e.value()), traceback_arg(e));
  return vexo::py::text(nanobind::str("").attr("join")(lines));
}

}  // namespace vexo::vexo_base_py
