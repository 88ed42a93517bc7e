// The messages and values across the boundary; the node builder, proto_io, the naming
// table and the converter class.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/convertor/caffe/bind_caffe.h"
#include "base/convertor/caffe/src/layer_table.h"
#include "base/convertor/caffe/src/proto_io.h"
#include "common/py/bridge.h"
#include "common/pytext.h"
#include "outside/caffe/caffe2onnx.h"

namespace vexo::caffe_py {

using namespace nb::literals;
using caffe_fe::Attrs;
using caffe_fe::AttrValue;
using caffe_fe::C2oNode;
using caffe_fe::Names;
using caffe_fe::Net;
using caffe_fe::Shapes;

namespace {

// new_net imports this module at run time to build a message, so returning a new net needs it to
// be importable, whereas message_from reads a caller's message without it.
const char* kPb2 = "vexo.base.convertor.caffe.proto.caffe_pb2";

// Turns a Python protobuf message, or its serialized bytes, into a separate C++ message of type M.
// The result shares no storage with the Python object: edits on either side stay there until
// assign_back copies them over. `what` serves only the error texts.
template <class M>
M message_from(nb::handle obj, const char* what) {
  M msg;
  // Holds a reference to the bytes object until the function returns. buf below points into that
  // object, so the reference has to outlive ParseFromArray.
  nb::object data;
  if (PyBytes_Check(obj.ptr()))
    data = nb::borrow(obj);
  else if (nb::hasattr(obj, "SerializeToString"))
    data = obj.attr("SerializeToString")();
  else
    throw TypeError(std::string("expected a Caffe ") + what + " message, got " +
                    py::text(obj.type().attr("__name__")));
  char* buf = nullptr;
  Py_ssize_t len = 0;
  // Fails with Python's own error when SerializeToString gave something other than bytes.
  if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw nb::python_error();
  // Bytes that do not parse become an Error that names the expected message kind, so a half-read
  // message is never returned.
  if (!msg.ParseFromArray(buf, static_cast<int>(len))) throw Error(std::string("not a Caffe ") + what + " message");
  return msg;
}

// Starts from an empty Python NetParameter and fills it through assign_back, the same route by
// which edited messages return to their caller.
nb::object new_net(const Net& net) {
  nb::object obj = nb::module_::import_(kPb2).attr("NetParameter")();
  assign_back(obj, net);
  return obj;
}

// The core's edits reach the caller's message also when a pass fails half-way, as the
// passes edit it in place.
template <class F>
void edit_net(nb::handle net_py, F&& pass) {
  // Parsed outside the try: when the argument is no NetParameter, the error leaves before anything
  // is written and the caller's message stays as it was.
  Net net = message_from<Net>(net_py, "NetParameter");
  try {
    pass(net);
  } catch (...) {
    assign_back(net_py, net);
    // Rethrows the pass's own exception, so the caller sees the original failure along with the
    // edits made up to it.
    throw;
  }
  assign_back(net_py, net);
}

// A path the core made from the caller's: its bytes need not be UTF-8 (os.fsdecode's form).
nb::object opt_path_str(const std::optional<std::string>& s) { return s ? nb::object(py::path_str(*s)) : nb::none(); }

// None stands for "no path given" and becomes an empty optional; anything else has to be path-like
// for fspath.
std::optional<std::string> opt_path(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return py::fspath(h);
}

// Picks the Python type from the alternative the variant holds, so an attribute keeps its kind:
// the integer 1 comes back as an int, 1.0 as a float and true as a bool. The last branch takes
// what the others leave, so a new alternative in AttrValue needs its own branch here unless it is
// an integer.
nb::object attr_value_to(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> nb::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          nb::list l;
          for (int64_t i : x) l.append(nb::int_(i));
          return l;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return vexo::py::py_str(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return nb::bool_(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return nb::float_(x);
        } else {
          return nb::int_(x);
        }
      },
      v);
}

}  // namespace

caffe_fe::Layer layer_from(nb::handle obj) { return message_from<caffe_fe::Layer>(obj, "LayerParameter"); }

void assign_back(nb::handle target, const google::protobuf::Message& msg) { py::assign_py_message(target, msg); }

// Reads a list of integer lists: [[1, 3, 224, 224]] gives one shape of four dimensions, and an
// empty list gives no shapes. A flat [1, 3] is refused, because its first element 1 cannot be
// walked as a shape.
Shapes shapes_from(nb::handle obj, const std::string& what) {
  // Only throws. The Shapes return type is there so that the refusing branches can be written as
  // return statements.
  auto refuse = [&](const std::string& got) -> Shapes {
    throw TypeError(what + " must be a list of shapes (lists of integers), got " + got);
  };
  // A text would be walked as characters, each then no integer.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return refuse(py::text(nb::repr(obj)));
  Shapes out;
  try {
    for (nb::handle s : obj) {
      if (PyUnicode_Check(s.ptr()) || PyBytes_Check(s.ptr())) return refuse(py::text(nb::repr(obj)));
      caffe_fe::Shape shape;
      for (nb::handle d : s) shape.push_back(py::to_int64(d));
      out.push_back(std::move(shape));
    }
  } catch (nb::python_error& e) {
    // Walking a non-iterable raises Python's TypeError, which is replaced by the message naming
    // `what`. Any other Python error, such as one raised inside a caller's own iterator, passes
    // through unchanged.
    if (!e.matches(PyExc_TypeError)) throw;
    return refuse(py::text(nb::repr(obj)));
  }
  return out;
}

nb::list shapes_to(const Shapes& shapes) {
  nb::list out;
  for (const auto& s : shapes) {
    nb::list l;
    for (int64_t d : s) l.append(nb::int_(d));
    out.append(l);
  }
  return out;
}

std::string node_field(const caffe_fe::Layer& l, const char* field) {
  return "The node of layer " + pytext::repr(l.name()) + ": " + field;
}

// Requires a sequence, so None, a set or a dict is refused along with texts. The order of the
// names is kept, and an empty list gives an empty result.
Names names_from(nb::handle obj, const std::string& layer, const char* field) {
  const std::string where = "The node of layer " + pytext::repr(layer) + ": " + field;
  // A text is no list of names: walked, "conv1" would give five tensors "c", "o", ...
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
    throw TypeError(where + " must be a list of tensor names, got " + py::text(nb::repr(obj)) + " of type " +
                    py::text(obj.type().attr("__name__")));
  Names out;
  nb::object seq = nb::borrow(obj);
  // Counts along only for the error text, so a bad third name is reported as inname[2].
  size_t i = 0;
  for (nb::handle n : seq) {
    // An integer or bytes would become the text of its printed form, a tensor no layer makes.
    if (!PyUnicode_Check(n.ptr()))
      throw TypeError(where + "[" + std::to_string(i) + "] must be a tensor name (a text), got " +
                      py::text(nb::repr(n)) + " of type " + py::text(n.type().attr("__name__")));
    out.push_back(py::text(n));
    ++i;
  }
  return out;
}

// Builds the core's attributes from a Python dict, with None meaning no attributes. The result is
// a copy: what the core later changes in it does not show in the caller's dict.
Attrs attrs_from(nb::handle dict) {
  Attrs out;
  if (dict.is_none()) return out;
  // Walking anything but a dict as one would read past the object.
  if (!nb::isinstance<nb::dict>(dict))
    throw TypeError("the attributes must be a dict of names to values, got " +
                    py::text(dict.type().attr("__name__")));
  for (auto [k, v] : nb::borrow<nb::dict>(dict)) {
    const std::string key = py::text(k);
    // Must come before the integer test, since Python's bool is a subclass of int and True would
    // otherwise be stored as the integer 1.
    if (nb::isinstance<nb::bool_>(v))
      out.set(key, nb::cast<bool>(v));
    else if (nb::isinstance<nb::int_>(v))
      out.set(key, py::to_int64(v));
    else if (nb::isinstance<nb::float_>(v))
      out.set(key, nb::cast<double>(v));
    else if (nb::isinstance<nb::str>(v))
      out.set(key, py::text(v));
    else if (PySequence_Check(v.ptr()) && !PyBytes_Check(v.ptr())) {
      std::vector<int64_t> ints;
      try {
        // A list is taken as integers only. The first element that to_int64 rejects fails the
        // whole attribute, and the error shows the full value rather than that element.
        for (nb::handle i : v) ints.push_back(py::to_int64(i));
      } catch (const std::exception&) {
        throw TypeError("attribute '" + key + "' must be a list of integers, got " + py::text(nb::repr(v)));
      }
      out.set(key, ints);
    } else {
      throw TypeError("attribute '" + key + "' must be an integer, float, boolean, text or list of integers, got " +
                      py::text(nb::repr(v)) + " of type " + py::text(v.type().attr("__name__")));
    }
  }
  return out;
}

// Makes a new dict on each call, so changing it from Python leaves the node or layer it came from
// untouched.
nb::dict attrs_to(const Attrs& attrs) {
  nb::dict d;
  for (const auto& [k, v] : attrs.items()) d[k.c_str()] = attr_value_to(v);
  return d;
}

// Moves the node into a Python object. The cast looks up the registered class, so bind_c2oObject
// must have run before the first call.
nb::object node_to(C2oNode node) { return nb::cast(std::move(node)); }

// Registers the node class that the create functions of the OPs modules return; without this
// registration nanobind cannot convert their results. The attributes are read-only, and the shape
// and dict properties are rebuilt on every read.
void bind_c2oObject(nb::module_& m) {
  nb::class_<C2oNode>(m, "C2oNode")
      .def_ro("name", &C2oNode::name)
      .def_ro("op_type", &C2oNode::op_type)
      .def_ro("layer_name", &C2oNode::layer_name)
      .def_ro("layer_type", &C2oNode::layer_type)
      .def_ro("inputs", &C2oNode::inputs)
      .def_ro("outputs", &C2oNode::outputs)
      .def_prop_ro("input_shape", [](const C2oNode& n) { return shapes_to(n.input_shape); })
      .def_prop_ro("output_shape", [](const C2oNode& n) { return shapes_to(n.output_shape); })
      .def_prop_ro("dict", [](const C2oNode& n) { return attrs_to(n.attrs); })
      .def("__repr__", [](const C2oNode& n) { return "<c2oNode " + n.op_type + " '" + n.name + "'>"; });
  m.def(
      "c2oNode",
      [](nb::handle layer, const std::string& nodename, const std::string& op_type, nb::handle inname,
         nb::handle outname, nb::handle input_shape, nb::handle output_shape, nb::handle dict) {
        // Converted first because the checks on names and shapes put the layer's name in their
        // messages.
        const caffe_fe::Layer l = layer_from(layer);
        return caffe_fe::c2oNode(l, nodename, op_type, names_from(inname, l.name(), "inname"),
                                 names_from(outname, l.name(), "outname"),
                                 shapes_from(input_shape, node_field(l, "input_shape")),
                                 shapes_from(output_shape, node_field(l, "output_shape")), attrs_from(dict));
      },
      "layer"_a, "nodename"_a, "op_type"_a, "inname"_a, "outname"_a, "input_shape"_a, "output_shape"_a,
      "dict"_a.none() = nb::none());
}

void bind_proto_io(nb::module_& m) {
  m.attr("vexoLog") = nb::module_::import_("vexo.api.vexo_log").attr("VEXOLog");
  m.def(
      "loadcaffemodel",
      [](nb::handle net_path, nb::handle model_path, nb::handle tmp_path) {
        std::optional<std::string> model;
        if (!model_path.is_none()) model = py::fspath(model_path);
        // model stays empty when model_path is None, and the second item of the returned tuple is
        // then None if the loader gives no weights.
        caffe_fe::LoadedModel r = caffe_fe::loadcaffemodel(py::fspath(net_path), model, opt_path(tmp_path));
        return nb::make_tuple(new_net(r.net), r.model ? new_net(*r.model) : nb::none(),
                              opt_path_str(r.prototxt_path));
      },
      "net_path"_a, "model_path"_a.none(), "tmp_path"_a.none() = nb::none());
  m.def(
      "saveonnxmodel",
      [](nb::handle onnxmodel, nb::handle onnx_save_path, nb::handle has_addon_kind) {
        nb::module_ onnx = nb::module_::import_("onnx");
        // The full check comes before the save, so a model that fails it raises and no file is
        // written by this call. A true has_addon_kind skips the check.
        if (!py::truthy(has_addon_kind)) onnx.attr("checker").attr("check_model")(onnxmodel, "full_check"_a = true);
        onnx.attr("save_model")(onnxmodel, onnx_save_path);
      },
      "onnxmodel"_a, "onnx_save_path"_a, "has_addon_kind"_a.none() = false);
  m.def(
      "loadonnxmodel", [](nb::handle onnx_path) { return nb::module_::import_("onnx").attr("load")(onnx_path); },
      "onnx_path"_a);
  m.def(
      "_prototxt_optimize",
      [](nb::handle net, nb::handle tmp_path) {
        std::optional<std::string> path;
        // The lambda carries the pass's path out through `path`, while edit_net takes care of the
        // message. The tuple then returns the caller's own net object, already edited.
        edit_net(net, [&](Net& n) { path = caffe_fe::_prototxt_optimize(n, opt_path(tmp_path)); });
        return nb::make_tuple(net, opt_path_str(path));
      },
      "net"_a, "tmp_path"_a.none() = nb::none());
  m.def(
      "_get_layers",
      [](nb::handle net) -> nb::object {
        nb::object layer = net.attr("layer");
        // Falls back to the older `layers` field when `layer` is empty. What is returned is the
        // net's own container, not a copy, so removing layers from it changes the net.
        return nb::len(layer) > 0 ? layer : nb::object(net.attr("layers"));
      },
      "net"_a);
  m.def(
      "_remove_layers",
      [](nb::handle node_rm, nb::handle layers) {
        // remove compares by equality and drops the first match; Python raises if a layer is not
        // found, with the earlier ones already removed.
        for (nb::handle layer : node_rm) layers.attr("remove")(layer);
        return nb::borrow(layers);
      },
      "node_rm"_a, "layers"_a);
  m.def(
      "_remove_invalid_top",
      [](nb::handle net, nb::handle tmp_path) {
        std::optional<std::string> path;
        edit_net(net, [&](Net& n) { path = caffe_fe::_remove_invalid_top(n, opt_path(tmp_path)); });
        return nb::make_tuple(net, opt_path_str(path));
      },
      "net"_a, "tmp_path"_a.none());
  // The outer lambda may capture by reference because it runs only during binding. The inner one
  // outlives this function and therefore copies the function pointer f.
  auto pass = [&](const char* name, void (*f)(Net&)) {
    m.def(
        name,
        [f](nb::handle net) {
          edit_net(net, f);
          return nb::borrow(net);
        },
        "net"_a);
  };
  pass("_remove_invalid_split", &caffe_fe::_remove_invalid_split);
  pass("_remove_invalid_priorbox", &caffe_fe::_remove_invalid_priorbox);
  pass("_remove_invalid_indicator", &caffe_fe::_remove_invalid_indicator);
  pass("_upsample2maxunpool", &caffe_fe::_upsample2maxunpool);
  pass("_adjust_type_BN", &caffe_fe::_adjust_type_BN);
  pass("_lrn2exlocnorm", &caffe_fe::_lrn2exlocnorm);
}

// Publishes the table as two dicts with the same keys, built once when the module is set up. They
// are copies, so changing them from Python does not alter the C++ table.
void bind_layer_table(nb::module_& m) {
  nb::dict pname, ptype;
  for (const auto& e : caffe_fe::layer_table::entries()) {
    nb::list names, types;
    for (const auto& n : e.pname) names.append(vexo::py::py_str(n));
    for (int t : e.ptype) types.append(nb::int_(t));
    pname[e.key.c_str()] = names;
    ptype[e.key.c_str()] = types;
  }
  m.attr("op_pname") = pname;
  m.attr("op_ptype") = ptype;
}

void bind_caffe2onnx(nb::module_& m) {
  using caffe_fe::Caffe2Onnx;
  nb::class_<Caffe2Onnx>(m, "Caffe2Onnx")
      .def(
          "__init__",
          [](Caffe2Onnx* self, nb::handle net, nb::handle model, const std::string& onnxname, nb::handle inputname) {
            std::optional<Net> weights;
            if (!model.is_none()) weights = message_from<Net>(model, "NetParameter");
            std::optional<std::string> in;
            if (!inputname.is_none()) in = py::text(inputname);
            // nanobind supplies raw storage and __init__ has to construct the object in it. Both
            // messages are converted to C++ copies before construction, so later edits to the
            // Python net or model do not reach the converter.
            new (self) Caffe2Onnx(message_from<Net>(net, "NetParameter"), std::move(weights), onnxname, in);
          },
          "net"_a, "model"_a.none(), "onnxname"_a, "inputname"_a.none() = nb::none())
      .def("createOnnxModel",
           [](Caffe2Onnx& c) { return py::to_py_message(c.createOnnxModel(), "ModelProto"); })
      .def_rw("infer_by_qzcaffe", &Caffe2Onnx::infer_by_qzcaffe)
      .def_rw("infer_by_opencv", &Caffe2Onnx::infer_by_opencv);
}

}  // namespace vexo::caffe_py
