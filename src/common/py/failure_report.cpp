#include "common/py/failure_report.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <vector>

#include "common/log.h"
#include "common/py/variable_dump.h"

namespace vexo::py {
namespace {

using namespace nb::literals;

nb::object item(nb::handle seq, Py_ssize_t i) {
  PyObject* r = PySequence_GetItem(seq.ptr(), i);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Native code has no except block, so the report makes `e` the exception being handled
// for as long as it runs: traceback.format_exc then sees it, and whatever is raised
// meanwhile (an error of the report itself, the logger's ValueError) gets `e` as its
// context from the interpreter, as it would inside a Python handler.
class Handling {
 public:
  explicit Handling(nb::handle e) {
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr()))), Py_NewRef(e.ptr()),
                     PyException_GetTraceback(e.ptr()));
  }
  ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

[[noreturn]] void report_and_raise(nb::handle e) {
  Handling handling(e);
  catch_error_in_traceback(e);
  // The crossings are this failure's; a wrapper further out must not report them again
  // for the ValueError raised below, which never crossed the pass itself.
  FuseLog::reset_failures();
  std::string formatted = text(nb::module_::import_("traceback").attr("format_exc")());
  try {
    VEXOLog::e(formatted);
  } catch (const vexo::Error&) {
    // Raised here rather than by the bridge's translator, while `e` is still handled.
    PyErr_SetObject(PyExc_ValueError, message_str(formatted).ptr());
    throw nb::python_error();
  }
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<ErrorCatchWrapper>(self)->func.ptr());
  return 0;
}

int wrapper_clear(PyObject* self) {
  nb::inst_ptr<ErrorCatchWrapper>(self)->func.reset();
  return 0;
}

PyType_Slot g_wrapper_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {0, nullptr},
};

std::string attribute_text(nb::handle attr) {
  nb::object value = nb::module_::import_("onnx.helper").attr("get_attribute_value")(attr);
  nb::object string_type = nb::module_::import_("onnx").attr("AttributeProto").attr("STRING");
  // A string attribute need not be UTF-8 (ONNX stores bytes): its other bytes are shown
  // escaped, or the report would raise in place of the failure it reports.
  if (attr.attr("type").equal(string_type)) return text(value.attr("decode")("utf-8", "backslashreplace"));
  return text(value);
}

void add_tensors(std::vector<std::string>& lines, const char* heading, nb::handle names, nb::handle shapes) {
  if (nb::len(names) == 0) return;
  lines.push_back(std::string("  ") + heading);
  for (nb::handle name : names) lines.push_back("    " + text(name) + " : " + text(shapes[name]));
}

}  // namespace

nb::object ErrorCatchWrapper::operator()(nb::args args, nb::kwargs kwargs) const {
  FuseLog::reset_failures();
  PyObject* result = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
  if (result) return nb::steal(result);
  // A keyboard interrupt or an interpreter exit is not a failure of the method.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  nb::python_error failure;
  report_and_raise(failure.value());
}

PyType_Slot* error_catch_wrapper_slots() { return g_wrapper_slots; }

ErrorCatchWrapper error_catch_decorator(nb::object func) { return ErrorCatchWrapper{std::move(func)}; }

void catch_error_in_traceback(nb::handle e) {
  nb::module_ traceback = nb::module_::import_("traceback");
  nb::object tb = e.attr("__traceback__");
  // One summary per entry, whatever sys.tracebacklimit says: the walk below pairs them by
  // position, and a shorter list would fail the report in place of the failure it reports.
  Py_ssize_t entries = 0;
  for (nb::object entry = nb::borrow(tb); !entry.is_none(); entry = entry.attr("tb_next")) ++entries;
  nb::object summaries = traceback.attr("StackSummary").attr("extract")(
      traceback.attr("walk_tb")(tb), "limit"_a = entries, "capture_locals"_a = false);

  Py_ssize_t index = 0;
  for (nb::object entry = nb::borrow(tb); !entry.is_none(); entry = entry.attr("tb_next"), ++index) {
    nb::object summary = item(summaries, index);
    if (entry.attr("tb_lineno").equal(summary.attr("lineno")))
      nb::setattr(summary, "locals", entry.attr("tb_frame").attr("f_locals"));
  }

  // The fusion pass is native and leaves no frames in the traceback. It counts instead
  // each time this failure left it, and every crossing stands for one of its frames.
  std::string rule;
  if (std::optional<FuseLogCache> cache = FuseLog::cache(); cache && FuseLog::failures() > 0) {
    // A record with no rule yet (the pass failed before its first rule) still prints, as
    // a report with an empty rule name and no nodes; an empty name gives no hint.
    nb::object py_cache = fuse_cache_to_py(*cache);
    for (int i = 0; i < FuseLog::failures(); ++i) {
      VEXOLog::w(cache_to_message(py_cache));
      rule = cache->rule;
    }
  }

  // With the wrapper native, the traceback may hold no frame of the package at all; then
  // there is no failing line of ours to show.
  std::optional<nb::object> innermost;
  for (Py_ssize_t i = nb::len(summaries) - 1; i >= 0 && !innermost; --i) {
    nb::object summary = item(summaries, i);
    if (contains(summary.attr("filename"), nb::str("vexo"))) innermost = summary;
  }
  if (innermost && !truthy(nb::module_::import_("vexo.api.vexo_log").attr("release")))
    show_variable_in_error_line(*innermost);

  if (!rule.empty())
    VEXOLog::w("You can add disable_rules=['" + rule + "'] in vexo.config() to temporarily disable the error rule!\n",
               false);
}

std::string cache_to_message(nb::handle cache) {
  Py_ssize_t n = nb::len(cache);
  // An empty list is the record of a pass that has not reached its first rule: it reads
  // as a rule without a name and without nodes.
  std::vector<std::string> lines = {"Show op fuse match nodes:", "Rule: " + (n > 0 ? text(item(cache, 0)) : ""),
                                    "Subgraph:"};
  nb::object shapes = n > 1 ? item(cache, n - 1) : nb::none();
  for (Py_ssize_t k = 1; k < n - 1; ++k) {
    nb::object node = item(cache, k);
    lines.push_back("Op type: " + text(node.attr("op_type")));
    lines.push_back("Op name: " + text(node.attr("name")));
    add_tensors(lines, "Input:", node.attr("input"), shapes);
    add_tensors(lines, "Output:", node.attr("output"), shapes);
    nb::object attrs = node.attr("attribute");
    if (nb::len(attrs) > 0) {
      lines.push_back("  Attribute:");
      for (nb::handle attr : attrs) lines.push_back("    " + text(attr.attr("name")) + " : " + attribute_text(attr));
    }
    lines.push_back(" ");
  }
  std::string message;
  for (const std::string& line : lines) message += line + "\n";
  return message;
}

nb::object fuse_cache_to_py(const FuseLogCache& cache) {
  nb::list out;
  out.append(nb::str(cache.rule.data(), cache.rule.size()));
  for (const auto& node : cache.nodes) out.append(to_py_message(node, "NodeProto"));
  nb::dict shapes;
  for (const auto& [name, shape] : cache.shapes)
    shapes[nb::str(name.data(), name.size())] = nb::str(shape.data(), shape.size());
  out.append(shapes);
  return out;
}

}  // namespace vexo::py
