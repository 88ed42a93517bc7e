// Small pieces the importer bindings share.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <vector>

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

// A load refused half-way leaves its graph set (what a refusal reached stays set) without a
// record for each input, which every step after it reads by name: such an object is told to
// load again, not met with a bare KeyError of the first input.
inline bool load_unfinished(nanobind::handle self, const std::vector<std::string>& inputs) {
  namespace nb = nanobind;
  nb::object meta = nb::getattr(self, "inputs_meta", nb::none());
  if (!nb::isinstance<nb::dict>(meta)) return true;
  nb::dict d = nb::borrow<nb::dict>(meta);
  if (!d.contains("attrs") || !nb::isinstance<nb::dict>(d["attrs"])) return true;
  nb::dict attrs = nb::borrow<nb::dict>(d["attrs"]);
  for (const std::string& name : inputs)
    if (!attrs.contains(nb::str(name.data(), name.size()))) return true;
  return false;
}
inline constexpr const char* kLoadUnfinished =
    "The last load of the model was refused before it finished, please load it again!";
inline constexpr const char* kBuildUnfinished =
    "The last build stopped before it finished and left the model's graph changed, please load the model again!";

// A path the user names that is a FIFO, socket or device is refused as the importers refuse
// their arguments, through the logger: opening a FIFO would wait for a writer that never comes.
inline void refuse_special_file(nanobind::handle path) {
  try {
    refuse_non_regular_file(vexo::py::fspath(path));
  } catch (const Error& e) {
    VEXOLog::e(e.what());
  }
}

// What an entry of a state file must hold.
enum class EntryKind { any, mapping, mapping_or_none, text_or_none, integer, boolean, bytes_or_none, model };

struct StateEntry {
  const char* key;
  EntryKind kind = EntryKind::any;
};

// A state file (step 1's data, an intermediate file) is read as a mapping whose entries are
// then indexed and handed on: one without an entry the reader needs, or with an entry of
// another kind, is refused naming the file and the entry before anything is read from it (a
// bare KeyError, or a binding's list of signatures, named neither).
inline void refuse_malformed_entries(nanobind::handle state, const std::string& path, const char* what,
                                     std::initializer_list<StateEntry> entries) {
  namespace nb = nanobind;
  std::string missing;
  for (const StateEntry& e : entries)
    if (PyDict_Contains(state.ptr(), nb::str(e.key).ptr()) != 1)
      missing += (missing.empty() ? "'" : ", '") + std::string(e.key) + "'";
  if (!missing.empty())
    VEXOLog::e("The '" + path + "' is no complete " + what + ": it lacks the entries " + missing + "!");
  for (const StateEntry& e : entries) {
    nb::object v = nb::borrow(PyDict_GetItemString(state.ptr(), e.key));
    PyObject* o = v.ptr();
    const bool none = v.is_none();
    const char* want = nullptr;
    switch (e.kind) {
      case EntryKind::any: break;
      case EntryKind::mapping: want = PyDict_Check(o) ? nullptr : "a dict"; break;
      case EntryKind::mapping_or_none: want = none || PyDict_Check(o) ? nullptr : "a dict or None"; break;
      case EntryKind::text_or_none: want = none || PyUnicode_Check(o) ? nullptr : "a str or None"; break;
      case EntryKind::integer: want = PyLong_Check(o) && !PyBool_Check(o) ? nullptr : "an int"; break;
      case EntryKind::boolean: want = PyBool_Check(o) ? nullptr : "a bool"; break;
      case EntryKind::bytes_or_none: want = none || PyBytes_Check(o) ? nullptr : "bytes or None"; break;
      case EntryKind::model: {
        nb::object proto = nb::module_::import_("onnx").attr("ModelProto");
        want = PyBytes_Check(o) || nb::isinstance(v, proto) ? nullptr : "an ONNX model";
        break;
      }
    }
    if (want)
      VEXOLog::e("The '" + path + "' is no complete " + what + ": its entry '" + e.key + "' holds " +
                 vexo::py::text(nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))), "__name__")) +
                 ", not " + want + "!");
  }
}

}  // namespace vexo::vexo_base_py
