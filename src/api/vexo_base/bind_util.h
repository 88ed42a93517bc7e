// Small pieces the importer bindings share.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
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

// Whether the caller gave an option: not None, and not an empty list (nor any other empty
// container). A NumPy array counts as given whatever it holds, so that the list checks
// refuse it by name: its truth value is ambiguous, or for one element that element's,
// which would drop a one-element zero array unseen.
inline bool option_given(nanobind::handle h) {
  if (h.is_none()) return false;
  // Held for the life of the process: no reference to drop after the interpreter ends.
  static const nanobind::handle ndarray = nanobind::object(nanobind::module_::import_("numpy").attr("ndarray")).release();
  if (nanobind::isinstance(h, ndarray)) return true;
  const Py_ssize_t n = PyObject_Length(h.ptr());
  if (n >= 0) return n > 0;
  PyErr_Clear();
  const int truth = PyObject_IsTrue(h.ptr());
  if (truth < 0) {
    PyErr_Clear();  // no truth value of its own: something was given
    return true;
  }
  return truth == 1;
}

// A path the user names that is a FIFO, socket or device is refused as the importers refuse
// their arguments, through the logger: opening a FIFO would wait for a writer that never comes.
inline void refuse_special_file(nanobind::handle path) {
  try {
    refuse_non_regular_file(vexo::py::fspath(path));
  } catch (const Error& e) {
    VEXOLog::e(e.what());
  }
}

// A state file (step 1's data, an intermediate file) is read as a mapping whose entries are
// then indexed: one without an entry the reader needs is refused naming the file and the
// entries, before anything is read from it (a bare KeyError named a key and nothing else).
inline void refuse_missing_entries(nanobind::handle state, const std::string& path, const char* what,
                                   std::initializer_list<const char*> keys) {
  std::string missing;
  for (const char* k : keys) {
    if (PyDict_Contains(state.ptr(), nanobind::str(k).ptr()) == 1) continue;
    missing += (missing.empty() ? "'" : ", '") + std::string(k) + "'";
  }
  if (!missing.empty())
    VEXOLog::e("The '" + path + "' is no complete " + what + ": it lacks the entries " + missing + "!");
}

}  // namespace vexo::vexo_base_py
