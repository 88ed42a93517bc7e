/*
 * Converts between Python and C++ in both directions for a registry of extended operators kept in
 * C++. A Python callable is wrapped in a function object that takes the GIL, converts its
 * arguments and parses the result; a C++ function gets a Python face that does the reverse and is
 * cached by the function's address. The view functions read and add registry entries, and the
 * extend functions look up a node's op_type there and call the face. Held callables and faces sit
 * in two process-wide containers, which release_python_objects empties before the interpreter
 * ends.
 */
#include "base/addon_kind/binding.h"

#include <nanobind/stl/string.h>

#include <deque>
#include <unordered_map>

#include "api/model_net/binding.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/ew/ew_math.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::addon_py {

using namespace nb::literals;
using addon::AddonKindEntry;
using addon::InferFn;
using addon::Inters;
using addon::ShapeInferFn;
using addon::ShapeInferResult;

namespace {

// The error carries the key object itself, so Python sees the key it asked with. python_error
// takes over the pending error, so the error has to be set before the throw.
[[noreturn]] void raise_key_error(nb::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

// A Python object held by a C++ function object, which the registry keeps until the
// process ends. The teardown of the registry's module releases every such object first (so
// nothing of Python outlives the interpreter); one still held later is simply dropped.
struct PyRef {
  explicit PyRef(nb::handle h) : obj(nb::borrow(h)) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    // Without an interpreter no reference count may be touched, so the pointer is given up without
    // a decref.
    if (!Py_IsInitialized()) {
      obj.release();
      return;
    }
    nb::gil_scoped_acquire gil;
    obj.reset();
  }
  nb::object obj;
};

// The references are weak, so this list does not prolong the life of a callable. There is no lock,
// so it must be reached with the GIL held.
std::vector<std::weak_ptr<PyRef>>& py_refs() {
  static auto* refs = new std::vector<std::weak_ptr<PyRef>>();
  return *refs;
}

// Function objects capture this shared_ptr, not the Python object, so copying one changes only a
// C++ count and needs no GIL.
std::shared_ptr<PyRef> hold(nb::handle callable) {
  auto ref = std::make_shared<PyRef>(callable);
  py_refs().push_back(ref);
  return ref;
}

// Returns a new reference, so the callable survives its own call even if release_python_objects
// empties the PyRef meanwhile.
nb::object callable_of(const PyRef& ref) {
  if (!ref.obj.is_valid()) throw Error("A Python extended operator cannot run while the interpreter exits");
  return ref.obj;
}

// Keyed by the address of the function object. A face built by py_face captures the shared_ptr, so
// that address cannot be reused by another function while the entry exists.
std::unordered_map<const void*, nb::object>& py_faces() {
  // Never destroyed: its objects must not be released after the interpreter has finished.
  static auto* faces = new std::unordered_map<const void*, nb::object>();
  return *faces;
}

std::vector<DimList> shapes_from_py(nb::handle seq) {
  std::vector<DimList> out;
  for (nb::handle item : seq) out.push_back(dims_from_py(item));
  return out;
}

nb::list shapes_to_py(const std::vector<DimList>& shapes) {
  nb::list out;
  for (const auto& s : shapes) out.append(dims_to_py(s));
  return out;
}

std::vector<DType> dtypes_from_py(nb::handle seq) {
  std::vector<DType> out;
  for (nb::handle item : seq) {
    auto d = model_net_py::dtype_from_py(item);
    // Unlike a dimension, a dtype has no unknown form in this vector, so None is an error for
    // inputs and results alike.
    if (!d) throw TypeError("None is no dtype");
    out.push_back(*d);
  }
  return out;
}

nb::list dtypes_to_py(const std::vector<DType>& dtypes) {
  nb::list out;
  for (DType d : dtypes) out.append(model_net_py::dtype_to_py(d));
  return out;
}

nb::object shape_result_to_py(const ShapeInferResult& r) {
  return nb::make_tuple(shapes_to_py(r.shapes), dtypes_to_py(r.dtypes));
}

ShapeInferResult shape_result_from_py(nb::handle r, const onnx::NodeProto& node) {
  // The type is tested before nb::len, which would raise a less telling error on an object without
  // a length.
  bool pair = (nb::isinstance<nb::tuple>(r) || nb::isinstance<nb::list>(r)) && nb::len(r) == 2;
  if (!pair)
    throw Error(pytext::format("The shape function of {}('{}') must return a pair (shapes, dtypes), not {}",
                               {node.op_type(), node.name(), py::text(nb::repr(r))}));
  return {shapes_from_py(r[0]), dtypes_from_py(r[1])};
}

std::vector<Tensor> tensors_from_py(nb::handle seq) {
  std::vector<Tensor> out;
  // None becomes an empty Tensor and keeps its place, so later entries do not shift: [a, None, b]
  // gives three tensors.
  for (nb::handle item : seq) out.push_back(item.is_none() ? Tensor() : py::from_numpy(item));
  return out;
}

nb::list tensors_to_py(const std::vector<Tensor>& tensors) {
  nb::list out;
  for (const auto& t : tensors) out.append(py::to_numpy(t));
  return out;
}

nb::object opt_text(const std::optional<std::string>& s) { return s ? nb::object(vexo::py::py_str(*s)) : nb::none(); }

nb::dict record_to_py(const addon::InterRecord& r) {
  nb::dict d;
  d["tensor"] = py::to_numpy(r.tensor);
  d["dtype"] = opt_text(r.dtype);
  d["qtype"] = opt_text(r.qtype);
  return d;
}

std::optional<std::string> text_or_none(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return py::text(h);
}

// Merges the records a Python compute left in its dict. A name already in inters is replaced; a
// dtype or qtype that is missing or None is read as no value.
void records_from_py(nb::handle dict, Inters& inters) {
  for (auto [key, value] : nb::cast<nb::dict>(dict)) {
    addon::InterRecord rec;
    if (!PyMapping_Check(value.ptr()) || !py::contains(value, nb::str("tensor")))
      throw TypeError("The record '" + py::text(key) + "' of inters holds no 'tensor'");
    rec.tensor = py::from_numpy(value["tensor"]);
    if (py::contains(value, nb::str("dtype"))) rec.dtype = text_or_none(value["dtype"]);
    if (py::contains(value, nb::str("qtype"))) rec.qtype = text_or_none(value["qtype"]);
    inters.insert_or_assign(py::text(key), std::move(rec));
  }
}

template <class Fn>
nb::object py_face(const std::shared_ptr<Fn>& fn, const char* name) {
  // A callable stored by set_py_function is found here first, so it comes back as itself and not
  // inside a wrapper.
  auto& faces = py_faces();
  if (auto it = faces.find(fn.get()); it != faces.end()) return it->second;
  nb::object face;
  if constexpr (std::is_same_v<Fn, ShapeInferFn>) {
    // None is let through for ir, so that graph_from_py reports it with its own TypeError.
    face = nb::cpp_function(
        [fn](nb::handle ir, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes) {
          return call_shape_fn(*fn, ir, node, in_shapes, in_dtypes);
        },
        nb::name(name), "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  } else {
    face = nb::cpp_function(
        [fn](nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters, nb::handle quant_tab) {
          return call_infer_fn(*fn, ir, node, inputs, inters, quant_tab);
        },
        nb::name(name), "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(), "quant_tab"_a.none());
  }
  faces.emplace(fn.get(), face);
  return face;
}

// The registry's keys are UTF-8 text: a str that is not (lone surrogates) names no kind.
bool utf8_name(nb::handle op, std::string& out) {
  if (!nb::isinstance<nb::str>(op)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(op.ptr(), &size);
  if (!utf8) {
    // The failed conversion leaves a Python error pending, which must be cleared because the
    // caller gets a plain false.
    PyErr_Clear();
    return false;
  }
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

// A key that is no str, or has no UTF-8 form, ends in the same KeyError as an unregistered name,
// not in a TypeError.
std::string op_text(nb::handle op) {
  std::string name;
  if (!utf8_name(op, name)) raise_key_error(op);
  return name;
}

}  // namespace

// The result refers to the graph inside the Python object, not to a copy, so changes reach the
// caller's graph.
IRGraph& graph_from_py(nb::handle ir) {
  if (!nb::isinstance<IRGraph>(ir))
    throw TypeError("ir must be an IRGraph, not " + py::text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(ir.ptr()))).attr("__name__")));
  return nb::cast<IRGraph&>(ir);
}

// With the reference policy Python does not own the graph, so a callable must not keep the object
// beyond the life of the C++ graph.
nb::object graph_to_py(IRGraph& ir) { return nb::cast(&ir, nb::rv_policy::reference); }

// [1, 'N', None, 4] becomes {1, unknown, unknown, 4}, and dims_to_py gives that back as [1, None,
// None, 4]: the symbolic name is not restored.
DimList dims_from_py(nb::handle seq) {
  DimList out;
  for (nb::handle item : seq) {
    // A symbolic dimension (a name) is as unknown as None to everything here.
    if (item.is_none() || nb::isinstance<nb::str>(item)) {
      out.push_back(std::nullopt);
      continue;
    }
    out.push_back(py::to_int64(item));
  }
  return out;
}

nb::list dims_to_py(const DimList& dims) {
  nb::list out;
  for (const auto& d : dims) out.append(d ? nb::cast(*d) : nb::none());
  return out;
}

// The node is parsed into a C++ message of its own and, unlike in call_infer_fn, nothing is
// written back to it.
nb::object call_shape_fn(const ShapeInferFn& fn, nb::handle ir, nb::handle node, nb::handle in_shapes,
                         nb::handle in_dtypes) {
  IRGraph& g = graph_from_py(ir);
  auto n = py::from_py_message<onnx::NodeProto>(node, "a node");
  return shape_result_to_py(fn(g, n, shapes_from_py(in_shapes), dtypes_from_py(in_dtypes)));
}

namespace {

// The table a compute is handed: that of the host run the caller's object stands for, read
// once for the run, else the object read now.
const QuantTab& table_of(nb::handle quant_tab, QuantTab& own) {
  if (addon::RunTable* run = addon::RunTable::of(quant_tab.ptr())) {
    // The first compute of a run fills the table and later ones reuse it, so a change made to the
    // Python table during the run is not seen.
    if (!run->tab) run->tab = py::quant_tab_from_py(quant_tab);
    return *run->tab;
  }
  // The returned reference points to the caller's variable, which must outlive the use of the
  // table.
  own = py::quant_tab_from_py(quant_tab);
  return own;
}

}  // namespace

// Arguments are converted before the GIL is dropped, results and records after it is taken again.
// If fn throws, the copy into inters is never reached, so the caller's dict gets no partial
// records.
nb::object call_infer_fn(const InferFn& fn, nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters,
                         nb::handle quant_tab) {
  IRGraph& g = graph_from_py(ir);
  // A node the graph holds is worked on in place, so what a compute records on it stays.
  model_net_py::NodeArg arg(g, node);
  std::vector<Tensor> ins = tensors_from_py(inputs);
  // Anything but a dict, None included, means that no records are collected.
  const bool collect = PyDict_Check(inters.ptr());
  Inters records;
  QuantTab own;
  const QuantTab& tab = table_of(quant_tab, own);
  std::vector<Tensor> outs;
  {
    // The recurrences and the like take a while; whatever needs Python takes the lock back.
    nb::gil_scoped_release unlocked;
    outs = fn(g, arg.get(), ins, collect ? &records : nullptr, &tab);
  }
  arg.write_back();
  if (collect)
    for (const auto& [name, rec] : records) inters[vexo::py::py_str(name)] = record_to_py(rec);
  return tensors_to_py(outs);
}

ShapeInferFn shape_fn_from_py(nb::handle callable) {
  auto ref = hold(callable);
  return [ref](IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
               const std::vector<DType>& in_dtypes) {
    // The C++ caller may or may not hold the GIL; acquiring it again on the same thread is
    // allowed.
    nb::gil_scoped_acquire gil;
    nb::object r = callable_of(*ref)(graph_to_py(ir), py::to_py_message(node, "NodeProto"), shapes_to_py(in_shapes),
                            dtypes_to_py(in_dtypes));
    return shape_result_from_py(r, node);
  };
}

InferFn infer_fn_from_py(nb::handle callable) {
  auto ref = hold(callable);
  return [ref](IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters* inters,
               const QuantTab* quant_tab) {
    nb::gil_scoped_acquire gil;
    // The callable gets a fresh dict, without the records already in *inters, or None when none
    // are wanted. Its entries are merged after it returns, so an exception from it leaves *inters
    // untouched.
    nb::object py_inters = inters ? nb::object(nb::dict()) : nb::none();
    // Without a table the callable gets an empty dict, so looking up a name needs no test for
    // None.
    nb::object tab = quant_tab ? nb::object(py::quant_tab_to_py(*quant_tab)) : nb::object(nb::dict());
    nb::object r =
        callable_of(*ref)(graph_to_py(ir), py::to_py_message(node, "NodeProto"), tensors_to_py(inputs), py_inters, tab);
    if (inters) records_from_py(py_inters, *inters);
    return tensors_from_py(r);
  };
}

// Empties the PyRefs that function objects still hold; calling such a function afterwards ends in
// the Error of callable_of. Needs the GIL, as Python objects are released here.
void release_python_objects() {
  for (auto& weak : py_refs())
    if (auto ref = weak.lock()) ref->obj.reset();
  py_refs().clear();
  py_faces().clear();
}

nb::object py_function(const std::shared_ptr<ShapeInferFn>& fn) { return py_face(fn, "shape_infer"); }
nb::object py_function(const std::shared_ptr<InferFn>& fn) { return py_face(fn, "infer"); }

// Replaces an earlier face. Only the address is stored, so the function object must stay alive as
// long as the entry; view_setitem registers it first.
void set_py_function(const void* fn, nb::handle callable) { py_faces()[fn] = nb::borrow(callable); }

bool view_contains(nb::handle op) {
  std::string name;
  return utf8_name(op, name) && addon::has_kind(name);
}

// The dict is built anew for each call, so changing it leaves the registry alone, while the
// callables in it are the cached faces. A function the entry lacks is left out, not set to None.
nb::dict view_getitem(nb::handle op) {
  const std::string name = op_text(op);
  const auto& reg = addon::addon_kinds();
  auto it = reg.find(name);
  if (it == reg.end()) raise_key_error(op);
  // Copied first: building the Python faces may run code that registers kinds.
  AddonKindEntry e = it->second;
  nb::dict d;
  if (e.infer) d["infer"] = py_function(e.infer);
  if (e.shape_infer) d["shape_infer"] = py_function(e.shape_infer);
  return d;
}

// The checks here run before add_addon_kind, so an entry they refuse leaves the registry as it
// was. Either key may be absent, and an existing kind cannot be replaced.
void view_setitem(const std::string& op, nb::handle entry) {
  // A str passes PyMapping_Check because it supports subscripts, so it has to be excluded
  // separately.
  if (!PyMapping_Check(entry.ptr()) || nb::isinstance<nb::str>(entry))
    throw TypeError(pytext::format("The entry of the extended operator '{}' must be a mapping with 'infer' and "
                                   "'shape_infer'",
                                   {op}));
  if (addon::has_kind(op))
    throw Error(pytext::format("The extended operator '{}' is already registered!", {op}));
  AddonKindEntry e;
  nb::object infer, shape_infer;
  for (const char* key : {"infer", "shape_infer"}) {
    if (!py::contains(entry, nb::str(key))) continue;
    nb::object fn = entry[key];
    if (!PyCallable_Check(fn.ptr()))
      throw TypeError(pytext::format("The '{}' of the extended operator '{}' is not callable", {key, op}));
    (std::string(key) == "infer" ? infer : shape_infer) = fn;
  }
  if (infer.is_valid()) e.infer = std::make_shared<InferFn>(infer_fn_from_py(infer));
  if (shape_infer.is_valid()) e.shape_infer = std::make_shared<ShapeInferFn>(shape_fn_from_py(shape_infer));
  addon::add_addon_kind(op, e);
  // Without this, py_face would wrap the function object again and Python would not get back the
  // callable it stored.
  if (e.infer) set_py_function(e.infer.get(), infer);
  if (e.shape_infer) set_py_function(e.shape_infer.get(), shape_infer);
}

// The list is a snapshot, so kinds may be registered while Python iterates over it.
nb::list view_keys() {
  nb::list out;
  for (const auto& [name, entry] : addon::addon_kinds()) out.append(vexo::py::py_str(name));
  return out;
}

namespace {

// An unknown kind raises KeyError with the op type; a known kind without the wanted function
// raises it with 'infer' or 'shape_infer'.
nb::object dispatch(nb::handle node, const char* key) {
  nb::object op = node.attr("op_type");
  nb::dict entry = view_getitem(op);
  nb::str k(key);
  if (!entry.contains(k)) raise_key_error(k);
  return entry[k];
}

}  // namespace

// The face receives the caller's own objects: a Python callable runs on them without conversion,
// while a C++ function goes through call_shape_fn.
nb::object extend_shape_infer(nb::handle ir, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes) {
  return dispatch(node, "shape_infer")(ir, node, in_shapes, in_dtypes);
}

nb::object extend_infer(nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters, nb::handle quant_tab) {
  return dispatch(node, "infer")(ir, node, inputs, inters, quant_tab);
}

// Returns a pair. If the model has no extended operator, that is the caller's own object and
// False; otherwise the model is a new message built from the C++ result.
nb::object update_model_value_info(nb::handle ir, nb::handle model, nb::handle dynamic) {
  IRGraph& g = graph_from_py(ir);
  // Parsed before the domains are cleared below, so the C++ copy still carries them when it enters
  // the pass.
  auto m = py::from_py_message<onnx::ModelProto>(model, "a model");
  if (!addon::model_has_addon_kind(m)) return nb::make_tuple(model, false);
  // The caller's model has its node domains cleared too, as the pass does to it.
  if (nb::hasattr(model, "graph")) {
    // Named, so that the graph outlives the loop over its nodes.
    nb::object graph = model.attr("graph");
    nb::object nodes = graph.attr("node");
    for (nb::handle n : nodes)
      if (py::truthy(n.attr("domain"))) n.attr("ClearField")("domain");
  }
  const bool dyn = py::truthy(dynamic);
  std::pair<onnx::ModelProto, bool> result;
  {
    nb::gil_scoped_release unlocked;
    result = addon::update_model_value_info(g, std::move(m), dyn);
  }
  return nb::make_tuple(py::to_py_message(result.first, "ModelProto"), result.second);
}

nb::dict infer_shape_via_type_proto(nb::handle ir, nb::handle model, nb::handle node, nb::handle input_types,
                                    nb::handle in_datas) {
  IRGraph& g = graph_from_py(ir);
  auto m = py::from_py_message<onnx::ModelProto>(model, "a model");
  auto n = py::from_py_message<onnx::NodeProto>(node, "a node");
  // The maps below hold pointers to these messages. A deque leaves its elements in place when
  // push_back grows it, whereas a vector could move them and leave the pointers dangling.
  std::deque<onnx::TypeProto> type_store;
  std::deque<onnx::TensorProto> data_store;
  addon::TypeRefs types;
  addon::DataRefs datas;
  for (auto [key, value] : nb::cast<nb::dict>(input_types)) {
    type_store.push_back(py::from_py_message<onnx::TypeProto>(value, "a type"));
    types.insert_or_assign(py::text(key), &type_store.back());
  }
  for (auto [key, value] : nb::cast<nb::dict>(in_datas)) {
    data_store.push_back(py::from_py_message<onnx::TensorProto>(value, "a tensor"));
    datas.insert_or_assign(py::text(key), &data_store.back());
  }
  addon::TypeMap out = addon::_infer_shape_via_type_proto(g, m, n, types, datas);
  nb::dict d;
  for (const auto& [name, t] : out) d[vexo::py::py_str(name)] = py::to_py_message(t, "TypeProto");
  return d;
}

nb::list get_shape(nb::handle type_proto) {
  return dims_to_py(addon::_get_shape(py::from_py_message<onnx::TypeProto>(type_proto, "a type")));
}

nb::object sigmoid(nb::handle x) {
  const Tensor y = addon::ew::expit(py::from_numpy(x));
  nb::object out = py::to_numpy(y);
  // A number or a 0-d array gives a NumPy scalar, as a ufunc does.
  if (y.ndim() == 0) return out[nb::tuple()];
  return out;
}

// Works in up to two passes: the first call records and gets no table; the second, made only for a
// truthy quant_tab, gets the table but no record store, so nothing is recorded twice.
nb::object fake_quant(nb::handle tensor, const std::string& attr, nb::handle ir, nb::handle node, nb::handle inters,
                      nb::handle quant_tab, nb::handle dtype, nb::handle qtype) {
  IRGraph& g = graph_from_py(ir);
  Tensor t = py::from_numpy(tensor);
  model_net_py::NodeArg arg(g, node);
  const bool collect = PyDict_Check(inters.ptr());
  Inters records;
  const bool quantise = py::truthy(quant_tab);
  // Recorded first: the entry used is the one under the name the node holds then.
  Tensor r = addon::fake_quant(t, attr, g, arg.get(), collect ? &records : nullptr, nullptr, text_or_none(dtype),
                               text_or_none(qtype));
  if (quantise) {
    // Only that entry is read (outside a host run, which reads its table once): reading the
    // whole table would make each call cost the table's size.
    QuantTab one;
    const QuantTab* tab = nullptr;
    if (addon::RunTable::of(quant_tab.ptr())) {
      tab = &table_of(quant_tab, one);
    } else {
      if (!nb::isinstance<nb::dict>(quant_tab)) throw TypeError("quant_tab must be a dict");
      // If there is no key, or the dict lacks it, the table stays empty and the second call gets
      // an empty table, not a null one.
      if (const std::optional<std::string> name = addon::fake_quant_key(g, arg.get(), attr)) {
        nb::str key(name->c_str(), name->size());
        // The reference is borrowed. Null means either a missing key or a failed lookup, and
        // PyErr_Occurred tells the two apart.
        if (PyObject* v = PyDict_GetItemWithError(quant_tab.ptr(), key.ptr())) {
          one[*name] = py::qpar_from_py(v, *name);
        } else if (PyErr_Occurred()) {
          throw nb::python_error();
        }
      }
      tab = &one;
    }
    r = addon::fake_quant(r, attr, g, arg.get(), nullptr, tab, text_or_none(dtype), text_or_none(qtype));
  }
  arg.write_back();
  // The record keeps the caller's own objects.
  for (const auto& [name, rec] : records) {
    nb::dict d;
    d["tensor"] = tensor;
    d["dtype"] = dtype;
    d["qtype"] = qtype;
    inters[vexo::py::py_str(name)] = d;
  }
  // Shared storage with the same start, shape and dtype means the result is the input itself, so
  // the caller gets its own object back instead of a new array.
  bool same = r.shares_storage(t) && r.bytes() == t.bytes() && r.shape() == t.shape() && r.dtype() == t.dtype();
  return same ? nb::borrow(tensor) : py::to_numpy(r);
}

}  // namespace vexo::addon_py
