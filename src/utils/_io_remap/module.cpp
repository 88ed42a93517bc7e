// vexo.utils._io_remap: the input/output layout editor.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/py/bridge.h"
#include "utils/_io_remap/equation.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace ir = vexo::io_remap;

namespace {

nb::object g_params_type;  // Transfrom_op_params_tuple

std::string text_arg(nb::handle h, const char* what) {
  if (!nb::isinstance<nb::str>(h)) throw vexo::TypeError(std::string(what) + " must be a str, not " + std::string(nb::type_name(h.type()).c_str()));
  return nb::cast<std::string>(h);
}

std::vector<std::string> texts_arg(nb::handle h, const char* what) {
  std::vector<std::string> out;
  if (nb::isinstance<nb::str>(h)) throw vexo::TypeError(std::string(what) + " must be a list of str");
  for (nb::handle item : vexo::py::as_list(h)) out.push_back(text_arg(item, what));
  return out;
}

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

nb::dict dict_arg(nb::handle h, const char* what) {
  if (!nb::isinstance<nb::dict>(h)) throw vexo::TypeError(std::string(what) + " must be a dict");
  return nb::borrow<nb::dict>(h);
}

ir::SizeDict size_dict(nb::dict d) {
  ir::SizeDict out;
  for (auto [k, v] : d) out[text_arg(k, "char_assign_dict keys")] = size_arg(v, "char_assign_dict");
  return out;
}

nb::object py_size(const ir::Size& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return nb::int_(*i);
  return nb::str(std::get<std::string>(s).c_str());
}

nb::list py_sizes(const std::vector<ir::Size>& v) {
  nb::list out;
  for (const auto& s : v) out.append(py_size(s));
  return out;
}

nb::list py_texts(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(nb::str(s.c_str()));
  return out;
}

nb::dict py_map(const ir::AxisMap& m) {
  nb::dict out;
  for (const auto& [k, v] : m) out[nb::str(k.c_str())] = nb::str(v.c_str());
  return out;
}

// Keys already present keep their place, new ones are appended: the caller's dict grows
// exactly as the checks filled ours.
void write_back(const ir::SizeDict& from, nb::dict to) {
  for (const auto& [k, v] : from) to[nb::str(k.c_str())] = py_size(v);
}

nb::object parse_transform(nb::handle equation) {
  auto parsed = ir::parse_transform(text_arg(equation, "transform_equantion"));
  nb::dict assign;
  write_back(parsed.assign, assign);
  return nb::make_tuple(py_texts(parsed.src), py_texts(parsed.target), assign);
}

nb::object check_symbol_with_shape(nb::handle symbol, nb::handle shape, nb::handle char_assign_dict) {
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
  write_back(dict, target);
  return same_rank ? nb::object(nb::int_(0)) : nb::object(nb::bool_(false));
}

nb::object check_symbol_dyn_valid(nb::handle symbol, nb::handle char_assign_dict) {
  ir::check_symbol_dyn_valid(texts_arg(symbol, "symbol"), size_dict(dict_arg(char_assign_dict, "char_assign_dict")));
  return nb::int_(0);
}

nb::object get_transfrom_op_params(nb::handle base_symbol, nb::handle new_symbol, nb::handle char_assign_dict,
                                   nb::handle allow_multi_unsign) {
  auto p = ir::get_transfrom_op_params(texts_arg(base_symbol, "base_symbol"), texts_arg(new_symbol, "new_symbol"),
                                       size_dict(dict_arg(char_assign_dict, "char_assign_dict")),
                                       vexo::py::truthy(allow_multi_unsign));
  nb::list perm;
  for (int64_t v : p.perm) perm.append(nb::int_(v));
  return g_params_type(py_sizes(p.shape_1), py_map(p.shape_1_mapping), perm, py_sizes(p.shape_2), py_map(p.shape_2_mapping),
                       py_sizes(p.final_shape));
}

nb::object dynamic_reshape(nb::handle data, nb::handle shape, nb::handle shape_mapping) {
  auto target = sizes_arg(shape, "shape");
  bool fixed = std::all_of(target.begin(), target.end(), [](const ir::Size& s) { return std::holds_alternative<int64_t>(s); });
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
  g_params_type.attr("__module__") = "vexo.utils._io_remap";
  m.attr("Transform_info_tuple").attr("__module__") = "vexo.utils._io_remap";
  m.attr("Transfrom_op_params_tuple") = g_params_type;
  // The type lives as long as the module; drop our reference before interpreter teardown.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { g_params_type.reset(); }));

  m.def("parse_transform", &parse_transform, "transform_equantion"_a.none());
  m.def("check_symbol_with_shape", &check_symbol_with_shape, "symbol"_a.none(), "shape"_a.none(), "char_assign_dict"_a.none());
  m.def("check_symbol_dyn_valid", &check_symbol_dyn_valid, "symbol"_a.none(), "char_assign_dict"_a.none());
  m.def("get_transfrom_op_params", &get_transfrom_op_params, "base_symbol"_a.none(), "new_symbol"_a.none(),
        "char_assign_dict"_a.none(), "allow_multi_unsign"_a.none() = false);
  m.def("dynamic_reshape", &dynamic_reshape, "data"_a.none(), "shape"_a.none(), "shape_mapping"_a.none());
}
