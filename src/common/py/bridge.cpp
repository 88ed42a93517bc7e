#include "common/py/bridge.h"

#include <nanobind/stl/string.h>

#include <google/protobuf/message.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

namespace vexo::py {

void install_services();

namespace {

std::atomic<bool> g_inited{false};

// A message may carry names and paths read from files, which need not be UTF-8: their bytes
// show as escapes rather than turning the error into a decoding error of its own.
void set_error(PyObject* type, std::string_view what) {
  PyObject* msg = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace");
  if (!msg) return;  // the decoding's own error (out of memory) stands
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const vexo::DecodeError& e) {
    const std::string& obj = e.object();
    PyObject* exc = PyUnicodeDecodeError_Create(e.encoding().c_str(), obj.data(), static_cast<Py_ssize_t>(obj.size()),
                                                static_cast<Py_ssize_t>(e.start()), static_cast<Py_ssize_t>(e.end()),
                                                e.reason().c_str());
    if (exc) {
      PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
      Py_DECREF(exc);
    }
  } catch (const vexo::CheckerError& e) {
    try {
      nb::object cls = nb::module_::import_("onnx.checker").attr("ValidationError");
      set_error(cls.ptr(), e.message());
    } catch (nb::python_error& err) {
      err.restore();
    }
  } catch (const vexo::Error& e) {
    set_error(PyExc_ValueError, e.message());
  } catch (const vexo::KeyError& e) {
    set_error(PyExc_KeyError, e.what());
  } catch (const vexo::IndexError& e) {
    set_error(PyExc_IndexError, e.what());
  } catch (const vexo::TypeError& e) {
    set_error(PyExc_TypeError, e.what());
  } catch (const vexo::UnboundLocalError& e) {
    set_error(PyExc_UnboundLocalError, e.what());
  } catch (const vexo::ModuleNotFoundError& e) {
    set_error(PyExc_ModuleNotFoundError, e.what());
  } catch (const vexo::FileError& e) {
    errno = e.err();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
  } catch (const std::filesystem::filesystem_error& e) {
    // The file system library's failures are file errors like ours, by their errno.
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path1().c_str());
  }
}

}  // namespace

void init_bridge() {
  if (g_inited.exchange(true)) return;
  nb::register_exception_translator(translate);
  install_services();
}

nb::module_ require_module(const char* name) { return nb::module_::import_(name); }

nb::bytes to_bytes(const google::protobuf::MessageLite& msg) {
  std::string data = msg.SerializeAsString();
  return nb::bytes(data.data(), data.size());
}

namespace {

// The full name of a Python message class's descriptor ("onnx.GraphProto"), or empty for a
// class without one. Kept per class, since these calls are hot and a class's descriptor never
// changes; the classes are held for the life of the process and never released, as a
// global's destructor would run after the interpreter is gone. A deque keeps the names in
// place as it grows.
const std::string& py_message_name(nb::handle obj) {
  static std::deque<std::pair<PyObject*, std::string>> known;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  for (const auto& [cls, name] : known)
    if (cls == type) return name;
  std::string name;
  nb::object desc = nb::getattr(nb::handle(type), "DESCRIPTOR", nb::none());
  if (!desc.is_none()) {
    nb::object full = nb::getattr(desc, "full_name", nb::none());
    if (PyUnicode_Check(full.ptr())) name = text(full);
  }
  Py_INCREF(type);
  known.emplace_back(type, std::move(name));
  return known.back().second;
}

// Our ONNX classes live in the package vexo.onnx, the Python ones in onnx: the same message
// is ours with this prefix.
constexpr std::string_view kOurs = "vexo.";

std::string_view shown_name(std::string_view ours) {
  return ours.starts_with("vexo.onnx.") ? ours.substr(kOurs.size()) : ours;
}

bool same_message(std::string_view theirs, std::string_view ours) {
  return theirs == ours || (ours.starts_with(kOurs) && ours.substr(kOurs.size()) == theirs);
}

}  // namespace

void parse_message(nb::handle obj, google::protobuf::MessageLite& out, const char* what) {
  nb::object data;
  if (PyBytes_Check(obj.ptr())) {
    data = nb::borrow(obj);
  } else if (nb::hasattr(obj, "SerializeToString")) {
    // Bytes of one message parse as another without complaint, so a message of the wrong
    // type would come through as an empty or garbled one.
    const std::string& theirs = py_message_name(obj);
    if (!theirs.empty()) {
      std::string lite;
      std::string_view ours;
      if (const auto* full = dynamic_cast<const google::protobuf::Message*>(&out)) {
        ours = full->GetDescriptor()->full_name();
      } else {
        lite = out.GetTypeName();
        ours = lite;
      }
      if (!same_message(theirs, ours))
        throw vexo::TypeError(std::string("expected ") + what + " as " + std::string(shown_name(ours)) + ", got " +
                              theirs);
    }
    data = obj.attr("SerializeToString")();
  } else {
    throw vexo::TypeError(std::string("expected ") + what + " as an onnx message or bytes, got " +
                          text(obj.type().attr("__name__")));
  }
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw nb::python_error();
  // Protobuf messages cannot exceed 2 GiB; larger ones keep their weights as external data.
  if (len > std::numeric_limits<int>::max())
    throw vexo::Error(std::string("cannot parse ") + what + ": " + std::to_string(len) +
                      " bytes exceed the 2 GiB limit of one message");
  if (!out.ParseFromArray(buf, static_cast<int>(len)))
    throw vexo::Error(std::string("cannot parse ") + what + ": the bytes are not a valid message");
}

nb::object to_py_message(const google::protobuf::MessageLite& msg, const char* type_name) {
  nb::object cls = nb::module_::import_("onnx").attr(type_name);
  nb::object obj = cls();
  obj.attr("ParseFromString")(to_bytes(msg));
  return obj;
}

void assign_py_message(nb::handle target, const google::protobuf::MessageLite& msg) {
  target.attr("ParseFromString")(to_bytes(msg));
}

std::string text(nb::handle obj) {
  nb::str s(obj);
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return std::string(utf8, static_cast<size_t>(size));
  // Lone surrogates, as os.fsdecode leaves for a name that is not UTF-8: their bytes again.
  PyErr_Clear();
  PyObject* raw = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!raw) throw nb::python_error();
  nb::object bytes = nb::steal(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
}

std::optional<std::string> utf8_of(nb::handle str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<size_t>(size));
}

nb::dict dict_arg(nb::handle d, const char* what, const char* keys) {
  if (!nb::isinstance<nb::dict>(d))
    throw vexo::TypeError(std::string(what) + " must be a dict of " + keys + ", not " +
                          text(d.type().attr("__name__")));
  return nb::borrow<nb::dict>(d);
}

std::string key_arg(nb::handle k, const char* what, const char* keys) {
  if (!nb::isinstance<nb::str>(k))
    throw vexo::TypeError(std::string(what) + " keys must be " + keys + ", not " + text(k.type().attr("__name__")) +
                          " " + text(nb::repr(k)));
  return nb::cast<std::string>(k);
}

bool contains(nb::handle container, nb::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

std::string fspath(nb::handle path) {
  // The file system's bytes, as open() takes them: a name that is not UTF-8 comes as text
  // holding escapes, or as bytes, and neither is text to read as UTF-8.
  nb::object raw = nb::module_::import_("os").attr("fsencode")(path);
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &buf, &len) != 0) throw nb::python_error();
  std::string out(buf, static_cast<size_t>(len));
  // A C path ends at the first NUL, so such a path would name another file.
  if (out.find('\0') != std::string::npos)
    throw vexo::Error("embedded null byte in the path " + text(nb::repr(path)));
  return out;
}

nb::str message_str(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
  if (!o) throw nb::python_error();
  return nb::steal<nb::str>(o);
}

nb::str path_str(std::string_view s) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw nb::python_error();
  return nb::steal<nb::str>(o);
}

nb::object tf_open(nb::handle tf, nb::handle path, const char* mode) {
  nb::object name = nb::module_::import_("os").attr("fspath")(path);
  bool utf8 = nb::isinstance<nb::str>(name);
  if (utf8) {
    Py_ssize_t n = 0;
    // A name os.fsdecode gave for bytes that are not UTF-8 holds surrogates, which fail here.
    if (!PyUnicode_AsUTF8AndSize(name.ptr(), &n)) {
      PyErr_Clear();
      utf8 = false;
    }
  }
  if (utf8) return tf.attr("io").attr("gfile").attr("GFile")(name, mode);
  return nb::module_::import_("builtins").attr("open")(name, mode);
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

int64_t to_int64(nb::handle obj) {
  PyObject* idx = PyNumber_Index(obj.ptr());
  if (!idx) throw nb::python_error();
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

bool is_int64(nb::handle obj) {
  if (!PyLong_Check(obj.ptr())) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  return overflow == 0;
}

nb::list as_list(nb::handle h) {
  PyObject* items = PySequence_List(h.ptr());
  if (!items) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

std::optional<std::vector<nb::object>> iter_items(nb::handle h) {
  PyObject* it = PyObject_GetIter(h.ptr());
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  while (PyObject* item = PyIter_Next(iter.ptr())) items.push_back(nb::steal(item));
  if (PyErr_Occurred()) throw nb::python_error();
  return items;
}

}  // namespace vexo::py
