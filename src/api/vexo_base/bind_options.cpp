#include <nanobind/stl/string.h>

#include <cmath>
#include <unordered_set>

#include "api/vexo_base/bind_base.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using Kind = OptValue::Kind;
using vexo::py::text;

std::string host_type_name(nb::handle obj) { return text(obj.type().attr("__name__")); }

// str() of a value that may never be printed: one that cannot print itself must not stop
// the checks that do not need its text.
std::string printed(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) {
    PyErr_Clear();
    return "<" + host_type_name(obj) + " object>";
  }
  nb::object str = nb::steal(s);
  try {
    return text(str);
  } catch (const nb::python_error&) {
    // A lone surrogate beyond the escapes of undecodable bytes: its repr spells it out, and
    // the check that reads the text names the option.
    return text(nb::repr(str));
  }
}

double long_value(nb::handle obj) {
  double v = PyLong_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    // Beyond a double's range: only the sign matters to the comparisons made with it.
    PyErr_Clear();
    v = PyObject_RichCompareBool(obj.ptr(), nb::int_(0).ptr(), Py_LT) == 1 ? -INFINITY : INFINITY;
  }
  return v;
}

// An option's text in UTF-8; a lone surrogate has no such form, and no option may hold it.
struct NotUtf8 {};

std::string option_text(nb::handle obj) {
  std::optional<std::string> utf8 = vexo::py::utf8_of(obj);
  if (!utf8) throw NotUtf8{};
  return *std::move(utf8);
}

class Converter {
 public:
  OptValue convert(nb::handle obj) {
    OptValue v;
    v.str = printed(obj);
    v.type_name = host_type_name(obj);
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) {
      // A value without a plain truth (an array of many elements) counts as given, so the
      // checks look at it and report what is wrong with it.
      PyErr_Clear();
      truth = 1;
    }
    v.truthy = truth != 0;
    PyObject* p = obj.ptr();
    if (obj.is_none()) {
      v.kind = Kind::none;
    } else if (PyBool_Check(p)) {
      v.kind = Kind::boolean;
      v.exact = true;
      v.number = p == Py_True ? 1 : 0;
    } else if (PyLong_Check(p)) {
      v.kind = Kind::integer;
      v.exact = PyLong_CheckExact(p);
      v.number = long_value(obj);
    } else if (PyFloat_Check(p)) {
      v.kind = Kind::floating;
      v.exact = PyFloat_CheckExact(p);
      v.number = PyFloat_AsDouble(p);
    } else if (PyUnicode_Check(p)) {
      v.kind = Kind::text;
      v.text = option_text(obj);
      v.lower = option_text(obj.attr("lower")());
      v.size = static_cast<size_t>(PyUnicode_GetLength(p));
    } else if (PyList_Check(p) || PyTuple_Check(p)) {
      v.kind = PyList_Check(p) ? Kind::list : Kind::tuple;
      nested(obj, [&] {
        for (nb::handle item : obj) v.items.push_back(convert(item));
      });
      v.size = v.items.size();
    } else if (PyDict_Check(p)) {
      v.kind = Kind::dict;
      nested(obj, [&] {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &key, &value)) {
          // Owned for the conversion: printing an entry runs its own code, which may drop it.
          nb::object k = nb::borrow(key), val = nb::borrow(value);
          v.keys.push_back(convert(k));
          v.items.push_back(convert(val));
        }
      });
      v.size = v.keys.size();
    } else if (is_array(obj)) {
      v.kind = Kind::array;
      for (nb::handle d : obj.attr("shape")) v.shape.push_back(nb::cast<int64_t>(d));
    } else if (PyNumber_Check(p)) {
      PyObject* f = PyNumber_Float(p);
      if (f) {
        v.kind = Kind::number;
        v.number = PyFloat_AsDouble(f);
        Py_DECREF(f);
      } else {
        PyErr_Clear();
        v.kind = Kind::other;
      }
    } else {
      v.kind = Kind::other;
    }
    return v;
  }

 private:
  // A container that holds itself is walked once; the host prints the inner one as "...".
  template <class Walk>
  void nested(nb::handle obj, Walk walk) {
    if (!on_path_.insert(obj.ptr()).second) return;
    walk();
    on_path_.erase(obj.ptr());
  }

  bool is_array(nb::handle obj) {
    if (!ndarray_.is_valid()) ndarray_ = nb::module_::import_("numpy").attr("ndarray");
    return PyObject_IsInstance(obj.ptr(), ndarray_.ptr()) == 1;
  }

  std::unordered_set<PyObject*> on_path_;
  nb::object ndarray_;
};

class PyOptionsRecord final : public OptionsRecord {
 public:
  explicit PyOptionsRecord(nb::handle record) : record_(nb::borrow(record)) {}

  OptValue get(std::string_view name) override {
    nb::object value = attr(name);
    try {
      return opt_value(value);
    } catch (const NotUtf8&) {
      // A text holding a lone surrogate has no UTF-8 form: no check could read it, and the
      // model it would be written into cannot hold it either.
      VEXOLog::e(pytext::format("The {} {} holds text that cannot be encoded as UTF-8!",
                                {std::string(name), text(nb::repr(value))}));
    }
  }
  void set_text(std::string_view name, std::string_view value) override {
    set(name, nb::str(value.data(), value.size()));
  }
  void set_int(std::string_view name, int64_t value) override { set(name, nb::int_(value)); }
  void set_bool(std::string_view name, bool value) override { set(name, nb::bool_(value)); }
  void set_none(std::string_view name) override { set(name, nb::none()); }
  void wrap_in_list(std::string_view name) override {
    nb::list wrapped;
    wrapped.append(attr(name));
    set(name, wrapped);
  }
  void set_item_empty_list(std::string_view name, size_t index) override {
    nb::object seq = attr(name);
    if (PySequence_SetItem(seq.ptr(), static_cast<Py_ssize_t>(index), nb::list().ptr()) != 0) throw nb::python_error();
  }
  void set_dict_text(std::string_view name, std::string_view key, std::string_view value) override {
    attr(name)[nb::str(key.data(), key.size())] = nb::str(value.data(), value.size());
  }
  void append_to_kwarg_list(std::string_view key, std::string_view item) override {
    nb::object kwargs = attr("kwargs");
    nb::str k(key.data(), key.size());
    nb::list extended;
    if (vexo::py::contains(kwargs, k))
      for (nb::handle x : kwargs[k]) extended.append(x);
    extended.append(nb::str(item.data(), item.size()));
    kwargs[k] = extended;
  }
  std::vector<std::string> api_option_names() override {
    nb::object code = nb::module_::import_("vexo.api").attr("VEXO").attr("config").attr("__code__");
    nb::object varnames = code.attr("co_varnames");
    Py_ssize_t argcount = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
    std::vector<std::string> names;
    for (Py_ssize_t i = 1; i < argcount; ++i) names.push_back(text(varnames[i]));
    return names;
  }

 private:
  nb::object attr(std::string_view name) { return nb::getattr(record_, nb::str(name.data(), name.size())); }
  void set(std::string_view name, nb::handle value) { nb::setattr(record_, nb::str(name.data(), name.size()), value); }

  nb::object record_;
};

}  // namespace

OptValue opt_value(nb::handle obj) { return Converter().convert(obj); }

std::unique_ptr<OptionsRecord> options_record(nb::handle record) { return std::make_unique<PyOptionsRecord>(record); }

}  // namespace vexo::vexo_base_py
