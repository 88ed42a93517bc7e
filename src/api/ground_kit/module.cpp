#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>

#include "api/ground_kit/ground_kit.h"
#include "common/fs.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::list dims_to_list(const std::vector<vexo::ShapeDim>& dims) {
  nb::list out;
  for (const auto& d : dims) {
    if (auto v = std::get_if<int64_t>(&d))
      out.append(*v);
    else
      out.append(std::get<std::string>(d));
  }
  return out;
}

nb::list dims_to_list(const std::vector<std::optional<int64_t>>& dims) {
  nb::list out;
  for (const auto& d : dims) out.append(d ? nb::cast(*d) : nb::none());
  return out;
}

template <class Read, class ReadNone>
nb::list read_shape(nb::handle inf, nb::handle none, Read read, ReadNone read_none) {
  auto msg = vexo::py::from_py_message<vexo::onnx::ValueInfoProto>(inf, "a value info");
  return vexo::py::truthy(none) ? dims_to_list(read_none(msg)) : dims_to_list(read(msg));
}

// Writes the shape into the Python message in place. Like the message itself, it takes
// integers only: at the first other element the dimensions written so far stay, followed
// by one unset dimension, and the type error reaches the caller.
template <class Write>
void write_shape(nb::handle inf, nb::handle shape, Write write) {
  auto msg = vexo::py::from_py_message<vexo::onnx::ValueInfoProto>(inf, "a value info");
  std::vector<int64_t> dims;
  std::optional<nb::python_error> error;
  for (nb::handle item : shape) {
    PyObject* idx = PyNumber_Index(item.ptr());
    if (!idx) {
      error.emplace();  // takes the pending error
      break;
    }
    const long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) {  // too wide for a dimension: rejected like a non-integer
      error.emplace();
      break;
    }
    dims.push_back(v);
  }
  auto* tensor_shape = write(msg, dims);
  if (error) tensor_shape->add_dim();
  vexo::py::assign_py_message(inf, msg);
  if (error) throw *error;
}

[[noreturn]] void raise_key_error(nb::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

// Any object equal to one of the names counts, so a dtype object matches its name.
bool in_names(nb::handle dtype, std::span<const std::string_view> names) {
  for (std::string_view name : names)
    if (dtype.equal(nb::str(name.data(), name.size()))) return true;
  return false;
}

}  // namespace

NB_MODULE(ground_kit, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.vexo_log");

  m.def("inf_shape", [](nb::handle inf, nb::handle none) {
    return read_shape(inf, none, [](const auto& v) { return vexo::inf_shape(v); },
                      [](const auto& v) { return vexo::inf_shape_none(v); });
  }, "inf"_a, "none"_a.none() = false);
  m.def("inf_seq_shape", [](nb::handle inf, nb::handle none) {
    return read_shape(inf, none, [](const auto& v) { return vexo::inf_seq_shape(v); },
                      [](const auto& v) { return vexo::inf_seq_shape_none(v); });
  }, "inf"_a, "none"_a.none() = false);
  m.def("inf_shape_set", [](nb::handle inf, nb::handle shape) {
    write_shape(inf, shape, [](vexo::onnx::ValueInfoProto& v, const std::vector<int64_t>& dims) {
      vexo::inf_shape_set(v, dims);
      return v.mutable_type()->mutable_tensor_type()->mutable_shape();
    });
  }, "inf"_a, "shape"_a);
  m.def("inf_seq_shape_set", [](nb::handle inf, nb::handle shape) {
    write_shape(inf, shape, [](vexo::onnx::ValueInfoProto& v, const std::vector<int64_t>& dims) {
      vexo::inf_seq_shape_set(v, dims);
      return v.mutable_type()->mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()->mutable_shape();
    });
  }, "inf"_a, "shape"_a);

  m.def("to_np_type", [](nb::handle type) -> nb::object {
    // Integers of any kind (numpy ones too) look up like the int they equal.
    if (!PyIndex_Check(type.ptr())) raise_key_error(type);
    nb::object index = nb::steal(PyNumber_Index(type.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    try {
      return nb::module_::import_("numpy").attr("dtype")(vexo::to_np_type(nb::cast<int>(index)));
    } catch (const vexo::KeyError&) {
      raise_key_error(type);
    }
  }, "type"_a.none());
  m.def("to_tensor_type", [](nb::handle type) -> int {
    nb::object np = nb::module_::import_("numpy");
    nb::object dtype;
    if (nb::isinstance(type, np.attr("dtype")))
      dtype = nb::borrow(type);
    else if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), np.attr("generic").ptr()) == 1)
      dtype = np.attr("dtype")(type);
    else
      raise_key_error(type);
    if (!vexo::py::truthy(dtype.attr("isnative"))) raise_key_error(type);
    try {
      return vexo::to_tensor_type(nb::cast<std::string>(dtype.attr("name")));
    } catch (const vexo::KeyError&) {
      raise_key_error(type);
    }
  }, "type"_a.none());

  m.def("batch_size", [](nb::handle base) -> nb::object {
    nb::object ir = base.attr("ir");
    return vexo::py::truthy(ir) ? ir.attr("expand_batch_size") : base.attr("expand_batch_size");
  }, "base"_a.none());
  m.def("dym_shapes", [](nb::handle base) -> nb::object {
    nb::object ir = base.attr("ir");
    return vexo::py::truthy(ir) ? ir.attr("dynamic_shapes") : base.attr("dynamic_shapes");
  }, "base"_a.none());
  // The build carries a scalar graph input as one element ([1]), in the graph and in every
  // shape set; the model file's metadata still declares it a scalar, and it is fed and
  // reported as one. `dims` (a recorded shape of the input `name`) as the model declares it.
  m.def("declared_dims", [](nb::handle inputs_meta, nb::handle name, nb::handle dims) -> nb::list {
    nb::list out;
    bool one = true;  // one element: every dimension 1 (an unknown one, None or a name, is not)
    for (nb::handle d : dims) {
      out.append(d);
      one = one && PyIndex_Check(d.ptr()) && !PyBool_Check(d.ptr()) && vexo::py::to_int64(d) == 1;
    }
    if (!one || !PyDict_Check(inputs_meta.ptr())) return out;
    PyObject* attrs = PyDict_GetItemString(inputs_meta.ptr(), "attrs");
    PyObject* rec = attrs && PyDict_Check(attrs) ? PyDict_GetItemWithError(attrs, name.ptr()) : nullptr;
    if (!rec && PyErr_Occurred()) throw nb::python_error();
    PyObject* shape = rec && PyDict_Check(rec) ? PyDict_GetItemString(rec, "shape") : nullptr;
    if (shape && PyList_Check(shape) && PyList_GET_SIZE(shape) == 0) return nb::list();
    return out;
  }, "inputs_meta"_a.none(), "name"_a, "dims"_a);

  m.def("is_int", [](nb::handle dtype) { return in_names(dtype, vexo::int_dtype_names()); }, "dtype"_a.none());
  m.def("is_float", [](nb::handle dtype) { return in_names(dtype, vexo::float_dtype_names()); }, "dtype"_a.none());

  auto is_vexo_model_set = [](nb::handle base) {
    try {
      return !base.attr("vexo_model").is_none();
    } catch (nb::python_error&) {
      return false;  // missing or unreadable: not set
    }
  };
  m.def("is_vexo_model_set", is_vexo_model_set, "base"_a.none());
  m.def("set_vexo_model", [is_vexo_model_set](nb::handle base, nb::handle path) {
    if (is_vexo_model_set(base)) return;
    std::string data = vexo::read_file(vexo::py::fspath(path));
    nb::setattr(base, "vexo_model", nb::bytes(data.data(), data.size()));
  }, "base"_a, "path"_a);
}
