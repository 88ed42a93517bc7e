#include "common/py/bridge.h"

#include <nanobind/stl/string.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace vexo::py {

void install_services();

namespace {

std::atomic<bool> g_inited{false};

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
      PyErr_SetString(cls.ptr(), e.what());
    } catch (nb::python_error& err) {
      err.restore();
    }
  } catch (const vexo::Error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const vexo::KeyError& e) {
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (const vexo::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const vexo::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const vexo::UnboundLocalError& e) {
    PyErr_SetString(PyExc_UnboundLocalError, e.what());
  } catch (const vexo::ModuleNotFoundError& e) {
    PyErr_SetString(PyExc_ModuleNotFoundError, e.what());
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

void parse_message(nb::handle obj, google::protobuf::MessageLite& out, const char* what) {
  nb::object data;
  if (PyBytes_Check(obj.ptr()))
    data = nb::borrow(obj);
  else if (nb::hasattr(obj, "SerializeToString"))
    data = obj.attr("SerializeToString")();
  else
    throw vexo::TypeError(std::string("expected ") + what + " as an onnx message or bytes, got " +
                          text(obj.type().attr("__name__")));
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

std::string text(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

bool contains(nb::handle container, nb::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

std::string fspath(nb::handle path) { return text(nb::module_::import_("os").attr("fspath")(path)); }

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

nb::list as_list(nb::handle h) {
  PyObject* items = PySequence_List(h.ptr());
  if (!items) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

}  // namespace vexo::py
