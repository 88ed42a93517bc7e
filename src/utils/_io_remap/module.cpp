// vexo.utils._io_remap: the input/output layout editor.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "utils/_io_remap/dataset.h"
#include "utils/_io_remap/edit.h"
#include "utils/_io_remap/equation.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace ir = vexo::io_remap;

namespace {

// Python type that params_record instantiates. It stays null until module initialisation assigns
// it and becomes null again in the atexit hook, so params_record may run only between those two
// points.
nb::object g_params_type;  // Transfrom_op_params_tuple

// Copies a Python str into UTF-8. Any other type raises TypeError naming the argument; the
// unencodable case reports the repr, because the text itself has no UTF-8 form to put in the
// message.
std::string text_arg(nb::handle h, const char* what) {
  if (!nb::isinstance<nb::str>(h)) throw vexo::TypeError(std::string(what) + " must be a str, not " + std::string(nb::type_name(h.type()).c_str()));
  std::optional<std::string> utf8 = vexo::py::utf8_of(h);
  // A lone surrogate, as os.fsdecode leaves for bytes that are not UTF-8.
  if (!utf8) throw vexo::Error(std::string(what) + " " + vexo::py::text(nb::repr(h)) + " is not UTF-8 text");
  return *std::move(utf8);
}

// A Python str is itself iterable, so without the explicit check "ab" could be read as the two
// entries "a" and "b". The same guard stands in sizes_arg.
std::vector<std::string> texts_arg(nb::handle h, const char* what) {
  std::vector<std::string> out;
  if (nb::isinstance<nb::str>(h)) throw vexo::TypeError(std::string(what) + " must be a list of str");
  for (nb::handle item : vexo::py::as_list(h)) out.push_back(text_arg(item, what));
  return out;
}

// The Python type picks the alternative of the variant: 12 becomes the known size 12, while "12"
// stays text and counts as a run-time size. Integer-like objects that do not derive from int, such
// as numpy integers, raise TypeError.
ir::Size size_arg(nb::handle h, const char* what) {
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  if (nb::isinstance<nb::int_>(h)) return vexo::py::to_int64(h);
  throw vexo::TypeError(std::string(what) + " entries must be int or str, not " + std::string(nb::type_name(h.type()).c_str()));
}

std::vector<ir::Size> sizes_arg(nb::handle h, const char* what) {
  std::vector<ir::Size> out;
  if (nb::isinstance<nb::str>(h)) throw vexo::TypeError(std::string(what) + " must be a list of int or str");
  for (nb::handle item : vexo::py::as_list(h)) out.push_back(size_arg(item, what));
  return out;
}

// Borrowing adds a reference to the caller's own dict instead of copying it, which is what lets
// check_symbol_with_shape store its results where the caller sees them.
nb::dict dict_arg(nb::handle h, const char* what) {
  if (!nb::isinstance<nb::dict>(h)) throw vexo::TypeError(std::string(what) + " must be a dict");
  return nb::borrow<nb::dict>(h);
}

// Makes a separate core copy, so changes to it reach Python only when write_back is called. Both
// sides of an entry are checked: keys must be text, values int or text.
ir::SizeDict size_dict(nb::dict d) {
  ir::SizeDict out;
  for (auto [k, v] : d) out[text_arg(k, "char_assign_dict keys")] = size_arg(v, "char_assign_dict");
  return out;
}

// The reverse of size_arg: a known size goes back as int and a run-time one as str, so a shape
// keeps its mix of both across the boundary.
nb::object py_size(const ir::Size& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return nb::int_(*i);
  return vexo::py::py_str(std::get<std::string>(s));
}

nb::list py_sizes(const std::vector<ir::Size>& v) {
  nb::list out;
  for (const auto& s : v) out.append(py_size(s));
  return out;
}

nb::list py_texts(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(vexo::py::py_str(s));
  return out;
}

nb::dict py_map(const ir::AxisMap& m) {
  nb::dict out;
  for (const auto& [k, v] : m) out[vexo::py::py_str(k)] = vexo::py::py_str(v);
  return out;
}

// Keys already present keep their place, new ones are appended: the caller's dict grows
// exactly as the checks filled ours. The store goes through the mapping's own item
// assignment: a raw dict store bypasses a subclass such as OrderedDict, whose key order
// would then miss the new keys.
void write_back(const ir::SizeDict& from, nb::handle to) {
  // PyObject_SetItem reports failure by a nonzero result with the Python error already set, and
  // nb::python_error carries that error on. The temporary key and value live until the end of the
  // full expression, so their raw pointers stay valid during the call.
  for (const auto& [k, v] : from)
    if (PyObject_SetItem(to.ptr(), vexo::py::py_str(k).ptr(), py_size(v).ptr()) != 0) throw nb::python_error();
}

// Arguments are passed by position, so their order has to match the field names given to
// namedtuple in the module initialisation. Swapping two fields there or here would mislabel values
// without an error.
nb::object params_record(const ir::OpParams& p) {
  nb::list perm;
  for (int64_t v : p.perm) perm.append(nb::int_(v));
  return g_params_type(py_sizes(p.shape_1), py_map(p.shape_1_mapping), perm, py_sizes(p.shape_2), py_map(p.shape_2_mapping),
                       py_sizes(p.final_shape));
}

// Returns the tuple (source groups, target groups, assignments). The dict is new for each call, so
// the caller may pass it on to check_symbol_with_shape and let it be filled further.
nb::object parse_transform(nb::handle equation) {
  auto parsed = ir::parse_transform(text_arg(equation, "transform_equantion"));
  nb::dict assign;
  write_back(parsed.assign, assign);
  return nb::make_tuple(py_texts(parsed.src), py_texts(parsed.target), assign);
}

// Answers 0 when the ranks agree and False when they do not. These compare equal in Python, so a
// caller has to tell them apart by identity or type, not by == or truth value.
nb::object check_symbol_with_shape(nb::handle symbol, nb::handle shape, nb::handle char_assign_dict) {
  // The arguments are converted before the core check starts, so one of the wrong type raises
  // while the caller's dict is still untouched.
  nb::dict target = dict_arg(char_assign_dict, "char_assign_dict");
  auto groups = texts_arg(symbol, "symbol");
  auto dims = sizes_arg(shape, "shape");
  auto dict = size_dict(target);
  bool same_rank;
  try {
    same_rank = ir::check_symbol_with_shape(groups, dims, dict);
  } catch (...) {
    write_back(dict, target);  // entries stored before the failing group stay
    throw;
  }
  // Runs for both results: whatever the check stored before it reported a rank mismatch reaches
  // the caller too.
  write_back(dict, target);
  return same_rank ? nb::object(nb::int_(0)) : nb::object(nb::bool_(false));
}

// Failure is reported by an exception, so the 0 carries no further information. The check works on
// a temporary copy and the caller's dict is not changed.
nb::object check_symbol_dyn_valid(nb::handle symbol, nb::handle char_assign_dict) {
  ir::check_symbol_dyn_valid(texts_arg(symbol, "symbol"), size_dict(dict_arg(char_assign_dict, "char_assign_dict")));
  return nb::int_(0);
}

// Unlike the other arguments, allow_multi_unsign is not held to one type; its Python truth value
// decides.
nb::object get_transfrom_op_params(nb::handle base_symbol, nb::handle new_symbol, nb::handle char_assign_dict,
                                   nb::handle allow_multi_unsign) {
  auto p = ir::get_transfrom_op_params(texts_arg(base_symbol, "base_symbol"), texts_arg(new_symbol, "new_symbol"),
                                       size_dict(dict_arg(char_assign_dict, "char_assign_dict")),
                                       vexo::py::truthy(allow_multi_unsign));
  return params_record(p);
}

// Reshapes through the array's own reshape method, so the result is whatever kind of object that
// method returns. With run-time sizes the target is first resolved against data.shape, and None
// comes back when resolve_reshape finds no whole size.
nb::object dynamic_reshape(nb::handle data, nb::handle shape, nb::handle shape_mapping) {
  auto target = sizes_arg(shape, "shape");
  // [2, 12] is fixed, ['a', 12] is not. An empty shape also counts as fixed, since all_of holds on
  // an empty range, and leads to reshape(()).
  bool fixed = std::all_of(target.begin(), target.end(), [](const ir::Size& s) { return std::holds_alternative<int64_t>(s); });
  // Returns before shape_mapping is looked at, so a fixed shape works with None there; a shape
  // with a run-time size needs a real dict.
  if (fixed) return data.attr("reshape")(nb::tuple(vexo::py::as_list(shape)));
  ir::AxisMap mapping;
  for (auto [k, v] : dict_arg(shape_mapping, "shape_mapping"))
    mapping[text_arg(k, "shape_mapping keys")] = text_arg(v, "shape_mapping values");
  std::vector<int64_t> src_shape;
  for (nb::handle d : vexo::py::as_list(data.attr("shape"))) src_shape.push_back(vexo::py::to_int64(d));
  auto fix = ir::resolve_reshape(src_shape, target, mapping);
  if (!fix) return nb::none();
  nb::list dims;
  for (int64_t v : *fix) dims.append(nb::int_(v));
  return data.attr("reshape")(nb::tuple(dims));
}

// None stands for an empty mapping here, whereas dict_arg alone would raise TypeError.
ir::AxisMap axis_map(nb::handle h, const char* what) {
  ir::AxisMap out;
  if (h.is_none()) return out;
  for (auto [k, v] : dict_arg(h, what)) out[text_arg(k, what)] = text_arg(v, what);
  return out;
}

// None and an empty list both become an empty vector, so the core cannot tell an absent step from
// an empty shape.
std::vector<ir::Size> opt_sizes(nb::handle h, const char* what) { return h.is_none() ? std::vector<ir::Size>{} : sizes_arg(h, what); }

// Fields are read by attribute name, so any object with these six attributes will do, not just the
// namedtuple built by params_record. An absent perm becomes an empty one.
ir::OpParams params_arg(nb::handle h) {
  ir::OpParams p;
  p.shape_1 = opt_sizes(h.attr("shape_1"), "shape_1");
  p.shape_1_mapping = axis_map(h.attr("shape_1_mapping"), "shape_1_mapping");
  nb::object perm = h.attr("perm");
  if (!perm.is_none())
    for (nb::handle v : vexo::py::as_list(perm)) p.perm.push_back(vexo::py::to_int64(v));
  p.shape_2 = opt_sizes(h.attr("shape_2"), "shape_2");
  p.shape_2_mapping = axis_map(h.attr("shape_2_mapping"), "shape_2_mapping");
  p.final_shape = opt_sizes(h.attr("final_shape"), "final_shape");
  return p;
}

// Takes four of the seven fields of Transform_info_tuple; src, target and char_assign are not
// read, so changing them has no effect on the edit or the log.
ir::TransformInfo info_arg(nb::handle h) {
  ir::TransformInfo info;
  info.tensor = text_arg(h.attr("tensor"), "transform_info.tensor");
  info.equation = vexo::py::text(h.attr("equation"));
  info.backward_params = params_arg(h.attr("backward_params"));
  info.forward_params = params_arg(h.attr("forward_params"));
  return info;
}

// Runs `edit` on the core copy of the host's model message and writes the result back into
// that same message, so the caller's object is the edited model.
template <class F>
auto on_model(nb::handle model, F&& edit) {
  // Stands outside the try block: if the conversion fails there is no edited copy, and the
  // caller's model is not written to.
  auto msg = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "model");
  try {
    // The result is held in a variable until the message is written back, so `edit` must return a
    // value; a void callable would not compile.
    auto result = edit(msg);
    vexo::py::assign_py_message(model, msg);
    return result;
  } catch (...) {
    vexo::py::assign_py_message(model, msg);  // edits made before the failure stay, as they would in place
    throw;
  }
}

// The arguments are converted before on_model, so a bad one raises before the model is copied or
// changed.
nb::object insert_tp(nb::handle model, nb::handle tp_in, nb::handle tp_out, nb::handle perm, nb::handle order_index) {
  std::vector<int64_t> p;
  for (nb::handle v : vexo::py::as_list(perm)) p.push_back(vexo::py::to_int64(v));
  std::string in = text_arg(tp_in, "tp_in"), out = text_arg(tp_out, "tp_out");
  int64_t pos = vexo::py::to_int64(order_index);
  return nb::int_(on_model(model, [&](auto& m) { return ir::insert_tp(m, in, out, p, pos); }));
}

nb::object insert_reshape(nb::handle model, nb::handle reshape_in, nb::handle reshape_out, nb::handle shape,
                          nb::handle shape_mapping, nb::handle order_index) {
  std::string in = text_arg(reshape_in, "reshape_in"), out = text_arg(reshape_out, "reshape_out");
  auto target = sizes_arg(shape, "shape");
  bool fixed = std::all_of(target.begin(), target.end(), [](const ir::Size& s) { return std::holds_alternative<int64_t>(s); });
  // With a fixed shape the mapping is dropped unread, whatever its type. Otherwise None gives an
  // empty mapping and any other non-dict raises TypeError.
  auto mapping = fixed ? ir::AxisMap{} : axis_map(shape_mapping, "shape_mapping");
  int64_t pos = vexo::py::to_int64(order_index);
  return nb::int_(on_model(model, [&](auto& m) { return ir::insert_reshape(m, in, out, target, mapping, pos); }));
}

nb::object insert_ops_for_input_output(nb::handle model, nb::handle transform_info) {
  auto info = info_arg(transform_info);
  on_model(model, [&](auto& m) {
    ir::insert_ops_for_input_output(m, info);
    // A placeholder result, there because on_model stores what the callable returns.
    return 0;
  });
  // Hands back the same Python object that was passed in, with a new reference, not a copy.
  return nb::borrow(model);
}

// Works on a converted copy and bypasses on_model, so nothing is written back to the caller's
// model.
void show_transform_log(nb::handle transform_info, nb::handle model) {
  auto info = info_arg(transform_info);
  ir::show_transform_log(info, vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "model"));
}

const char* const kOnnxEditDoc = R"(
    Args:
        model: The path to the onnx file.
        export_path: The path to the exported onnx file.
        inputs_transform: The dictionary of inputs transform equation.
        outputs_transform: The dictionary of outputs transform equation.
        dataset: The path to the dataset file. dataset file should meet vexo.build requirements.

    Example of transform equation:
        1. Reshape 3D to 4D:                'a,b,c->a,b,1,c' or 'a,b,c->a,1,b,c'
        2. Reshape 5D to 4D:                'a,b,c,d,e->ab,c,d,e'
        3. Transpose(0,3,1,2):              'a,b,c,d->a,d,b,c'
        4. Transpose, merge dim:            'a,b,c,d->ad,c,b' or 'a,b,c,d->d,acb,1'
        5. Split dim, transpose, merge dim: 'a,bc,de,f[b=2,d=4]->ab,fe,dc,1',  #  'c','e' will be auto infered
        6. Split dim, transpose, merge dim: 'a,bc,de,f[b=2,c=24,d=4]->ab,fe,dc,1'
)";

// Holds no state, so the one instance published as onnx_edit can serve repeated calls.
struct OnnxEdit {
  // Returns -1 when there is nothing to transform and 0 after the edit has run; errors surface as
  // exceptions.
  nb::object call(nb::handle model, nb::handle export_path, nb::handle inputs_transform, nb::handle outputs_transform,
                  nb::handle dataset) const {
    // Comes before the argument checks, so the logging setup is changed even by a call that then
    // fails or exits early.
    nb::module_::import_("vexo.api.vexo_log").attr("set_log_level_and_file_path")(true, nb::none());
    nb::dict mr_transfrom;
    if (inputs_transform.is_none() || outputs_transform.is_none())
      throw vexo::TypeError("inputs_transform and outputs_transform must be mappings, not None");
    mr_transfrom.attr("update")(inputs_transform);
    // Outputs are merged after inputs, so a tensor name present in both keeps its place from the
    // inputs but takes the equation from the outputs: {'x': p} then {'x': q} leaves {'x': q}.
    mr_transfrom.attr("update")(outputs_transform);
    if (nb::len(mr_transfrom) == 0) {
      vexo::VEXOLog::w("No inputs_transform and outputs_transform was assign. Exit without any operation.");
      return nb::int_(-1);
    }
    vexo::ordered_map<std::string, std::string> transforms;
    for (auto [k, v] : mr_transfrom) transforms[text_arg(k, "tensor names")] = text_arg(v, "transform equations");
    std::optional<std::string> dataset_file;
    if (!dataset.is_none()) dataset_file = vexo::py::fspath(dataset);
    ir::onnx_edit(vexo::py::fspath(model), vexo::py::fspath(export_path), transforms, dataset_file);
    return nb::int_(0);
  }
};

}  // namespace

NB_MODULE(_io_remap, m) {
  vexo::py::init_bridge();
  nb::module_ log = vexo::py::require_module("vexo.api.vexo_log");
  m.attr("vexoLog") = log.attr("VEXOLog");
  m.attr("set_log_level_and_file_path") = log.attr("set_log_level_and_file_path");

  nb::object namedtuple = nb::module_::import_("collections").attr("namedtuple");
  m.attr("Transform_info_tuple") =
      namedtuple("transform_info", nb::make_tuple("tensor", "equation", "src", "target", "char_assign", "backward_params",
                                                  "forward_params"));
  g_params_type = namedtuple("transfrom_op_params",
                             nb::make_tuple("shape_1", "shape_1_mapping", "perm", "shape_2", "shape_2_mapping", "final_shape"));
  // namedtuple derives __module__ from the Python frame that calls it, which here is whatever code
  // triggered the import, so both types get the module name set explicitly.
  g_params_type.attr("__module__") = "vexo.utils._io_remap";
  m.attr("Transform_info_tuple").attr("__module__") = "vexo.utils._io_remap";
  m.attr("Transfrom_op_params_tuple") = g_params_type;
  // The type lives as long as the module; drop our reference before interpreter teardown.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { g_params_type.reset(); }));

  // The none() marks let None pass nanobind's own argument check, so the converters above decide:
  // None raises their named error where a value is required and means "absent" where it is
  // allowed.
  m.def("parse_transform", &parse_transform, "transform_equantion"_a.none());
  m.def("check_symbol_with_shape", &check_symbol_with_shape, "symbol"_a.none(), "shape"_a.none(), "char_assign_dict"_a.none());
  m.def("check_symbol_dyn_valid", &check_symbol_dyn_valid, "symbol"_a.none(), "char_assign_dict"_a.none());
  m.def("get_transfrom_op_params", &get_transfrom_op_params, "base_symbol"_a.none(), "new_symbol"_a.none(),
        "char_assign_dict"_a.none(), "allow_multi_unsign"_a.none() = false);
  m.def("insert_tp", &insert_tp, "model"_a.none(), "tp_in"_a.none(), "tp_out"_a.none(), "perm"_a.none(), "order_index"_a.none() = 0);
  m.def("insert_reshape", &insert_reshape, "model"_a.none(), "reshape_in"_a.none(), "reshape_out"_a.none(), "shape"_a.none(),
        "shape_mapping"_a.none(), "order_index"_a.none() = 0);
  m.def("insert_ops_for_input_output", &insert_ops_for_input_output, "model"_a.none(), "transform_info"_a.none());
  m.def("show_transform_log", &show_transform_log, "transform_info"_a.none(), "model"_a.none());
  m.def("dynamic_reshape", &dynamic_reshape, "data"_a.none(), "shape"_a.none(), "shape_mapping"_a.none());
  // A callable object rather than a plain function: its help text is the doc string alone,
  // without a generated signature line.
  nb::class_<OnnxEdit>(m, "_OnnxEdit", kOnnxEditDoc)
      .def("__call__", &OnnxEdit::call, "model"_a.none(), "export_path"_a.none(), "inputs_transform"_a.none() = nb::dict(),
           "outputs_transform"_a.none() = nb::dict(), "dataset"_a.none() = nb::none());
  // Must follow the class registration above, because nb::cast can only wrap a type nanobind
  // already knows.
  m.attr("onnx_edit") = nb::cast(OnnxEdit{});
}
