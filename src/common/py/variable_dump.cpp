#include "common/py/variable_dump.h"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace vexo::py {
namespace {

// A statement may span the failing line and this many more.
constexpr int max_extra_lines = 9;
// Longer value texts would drown the dump; they are left out whole.
constexpr Py_ssize_t max_value_text = 200;
// Arrays up to this many elements are small enough to print their values.
constexpr long long max_shown_elements = 10;

bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

nb::str join(nb::handle parts) { return nb::borrow<nb::str>(nb::str("").attr("join")(parts)); }

// getattr(obj, name, None): only a missing attribute gives None; other errors propagate.
nb::object attribute_or_none(nb::handle obj, nb::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r) return nb::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// The dotted path that ends in `attr`, widened across identifiers only: the first
// "name." in front of it in the statement is taken, again and again.
nb::object widen(nb::handle attr, nb::handle code, nb::handle search, nb::handle escape) {
  nb::object current = nb::borrow(attr);
  for (;;) {
    nb::object match = search(nb::str("\\w+\\.") + escape(current), code);
    if (match.is_none()) return current;
    current = match.attr("group")(0);
  }
}

}  // namespace

int show_variable_in_error_line(nb::handle frame) {
  nb::object getline = nb::module_::import_("linecache").attr("getline");
  nb::object filename = frame.attr("filename");
  long long lineno = nb::cast<long long>(frame.attr("lineno"));
  nb::list code_lines;
  code_lines.append(frame.attr("line"));
  bool accepted = false;
  for (int i = 0; i <= max_extra_lines; ++i) {
    if ((accepted = is_same_expression(code_lines))) break;
    nb::object next = getline(filename, lineno + 1 + i);
    code_lines.append(next.attr("rstrip")("\n").attr("strip")(" "));
  }
  if (!accepted) return 0;

  nb::str code = join(code_lines);
  nb::tuple names = extract_variables_and_expression(code);
  nb::object variables = names[0], attrs = names[2];
  nb::object locals = frame.attr("locals");

  nb::list found_variables, undefined_variables;
  for (nb::handle name : variables) (contains(locals, name) ? found_variables : undefined_variables).append(name);

  // Attribute paths are looked up only in methods: without `self` every path counts as
  // not defined, even one that starts at a local.
  std::vector<std::pair<nb::object, nb::object>> found_attrs;
  nb::list found_attr_paths, undefined_attrs;
  if (contains(locals, nb::str("self"))) {
    for (nb::handle path : attrs) {
      nb::object value = get_depth_attribute(path, frame);
      if (value.is_none()) continue;
      found_attrs.emplace_back(nb::borrow(path), value);
      found_attr_paths.append(path);
    }
  }
  for (nb::handle path : attrs)
    if (!contains(found_attr_paths, path)) undefined_attrs.append(path);

  std::string message = "\nError line: " + text(code) + "\n";
  if (nb::len(undefined_variables) > 0)
    message += "variables not define in locals: " + text(undefined_variables) + "\n";
  if (nb::len(undefined_attrs) > 0) message += "attrs not define in locals: " + text(undefined_attrs) + "\n";
  if (nb::len(found_variables) > 0) {
    message += "variables found in locals:\n";
    nb::list shown;
    for (nb::handle name : found_variables) {
      if (contains(shown, name)) continue;
      shown.append(name);
      message += "  " + text(name) + " : " + text(value_to_strings(locals[name])) + "\n";
    }
  }
  if (!found_attrs.empty()) {
    message += "attrs found in locals:\n";
    for (const auto& [path, value] : found_attrs) message += "  " + text(path) + " : " + text(value_to_strings(value)) + "\n";
  }
  VEXOLog::w(message);
  return 0;
}

bool is_same_expression(nb::handle code_lines) {
  nb::list stripped;
  for (nb::handle line : code_lines) stripped.append(line.attr("strip")(" "));
  try {
    nb::module_::import_("ast").attr("parse")(join(stripped));
    return true;
  } catch (nb::python_error& err) {
    if (err.matches(PyExc_SyntaxError)) return false;
    throw;
  }
}

nb::tuple extract_variables_and_expression(nb::handle code) {
  nb::module_ ast = nb::module_::import_("ast");
  nb::object name_type = ast.attr("Name"), expr_type = ast.attr("Expr"), attribute_type = ast.attr("Attribute");
  nb::list variables, expressions, attrs;
  for (nb::handle node : ast.attr("walk")(ast.attr("parse")(code))) {
    if (is_instance(node, name_type))
      variables.append(node.attr("id"));
    else if (is_instance(node, expr_type))
      expressions.append(node.attr("value"));
    else if (is_instance(node, attribute_type))
      attrs.append(node.attr("attr"));
  }

  nb::module_ re = nb::module_::import_("re");
  nb::object search = re.attr("search"), escape = re.attr("escape");
  for (size_t i = 0; i < nb::len(attrs); ++i) attrs[i] = widen(attrs[i], code, search, escape);
  return nb::make_tuple(variables, expressions, attrs);
}

nb::object get_depth_attribute(nb::handle attr, nb::handle frame) {
  nb::list parts = nb::borrow<nb::list>(attr.attr("split")("."));
  if (nb::len(parts) == 1) return nb::none();
  nb::object current = frame.attr("locals").attr("get")(parts[0]);
  for (size_t i = 1; i < nb::len(parts); ++i) {
    if (current.is_none()) return nb::none();
    current = attribute_or_none(current, parts[i]);
  }
  return current;
}

nb::str value_to_strings(nb::handle value) {
  if (PyCallable_Check(value.ptr())) return nb::str("[callable object]");
  nb::object shown = nb::borrow(value);
  // No array can exist unless numpy is loaded, so there is nothing to import here.
  nb::object numpy = nb::module_::import_("sys").attr("modules").attr("get")("numpy");
  if (!numpy.is_none() && is_instance(value, numpy.attr("ndarray"))) {
    nb::object shape = value.attr("shape");
    if (nb::cast<long long>(value.attr("size")) > max_shown_elements)
      shown = nb::str("shape - ") + nb::str(shape);
    else
      shown = nb::str("shape - ") + nb::str(shape) + nb::str(" value - ") + nb::str(value.attr("reshape")(-1));
  }
  nb::str result = nb::str(shown);
  if (nb::len(result) > max_value_text) return nb::str("...");
  return result;
}

}  // namespace vexo::py
