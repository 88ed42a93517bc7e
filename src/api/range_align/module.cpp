// vexo.api.range_align: the range alignment optimiser. A quantisation table comes in as a
// dict and the edits are written back into it (also when a rule fails part-way); a
// forbidden list given as a Python list receives the names a rule appends.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/range_align/range_align.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::model_net_py::NodeArg;
using vexo::model_net_py::names_from_py;
using vexo::model_net_py::names_to_py;

namespace {

// Table edits from Python go through here: fn gets the table as a C++ QuantTab, and an exception
// it throws passes on to the caller.
template <class Fn>
void on_tab(nb::handle quant_tab, Fn&& fn) {
  vexo::py::edit_caller_tab(quant_tab, std::forward<Fn>(fn));
}

// None and an empty sequence both give an empty vector, which _update_tab takes as no proposal and
// answers with false.
std::vector<double> reals(nb::handle seq) {
  std::vector<double> v;
  if (seq.is_none()) return v;
  for (nb::handle x : seq) {
    double d = PyFloat_AsDouble(x.ptr());
    // -1.0 is also what PyFloat_AsDouble returns on failure, so only a pending Python error tells
    // a bad item from a real bound of -1.0.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    v.push_back(d);
  }
  return v;
}

// A flag as the API's other flags take it: a bool (NumPy's too) or the integer 0 or 1.
bool flag_arg(nb::handle flag, const char* what) {
  // NumPy's bool is not a Python int, so the integer branch below would refuse it.
  if (PyBool_Check(flag.ptr()) || nb::isinstance(flag, nb::module_::import_("numpy").attr("bool_")))
    return vexo::py::truthy(flag);
  // The range is tested before the conversion, so a huge integer ends in the TypeError below, as 2
  // does.
  if (PyLong_Check(flag.ptr()) && vexo::py::is_int64(flag)) {
    const int64_t v = vexo::py::to_int64(flag);
    if (v == 0 || v == 1) return v == 1;
  }
  throw vexo::TypeError(std::string(what) + " must be True or False (or 0 or 1), got " +
                        vexo::py::text(nb::repr(flag)));
}

// Any collection of names (list, set, dict keys ...).
vexo::ForbidList forbid_of(nb::handle forbid) {
  // A private copy without duplicates: what a rule adds to it reaches Python only through
  // call_rule.
  vexo::ForbidList out;
  if (forbid.is_none()) return out;
  for (nb::handle k : forbid) out.add(vexo::py::text(k));
  return out;
}

// Calls a rule with the caller's table and forbidden list, handing back what it added.
template <vexo::RangeRule Rule>
bool call_rule(IRGraph& ir, nb::handle node, nb::handle quant_tab, nb::handle forbid) {
  NodeArg arg(ir, node);
  vexo::ForbidList names = forbid_of(forbid);
  // Counted after duplicates are dropped, so it marks where the rule's own names begin. Given
  // ["a", "a"], before is 1; a rule adding "a" and "b" leaves a, b, and only "b" is appended to
  // the caller's list.
  const size_t before = names.names().size();
  bool result = false;
  auto hand_back = [&] {
    for (size_t i = before; i < names.names().size(); ++i) forbid.attr("append")(names.names()[i]);
  };
  try {
    on_tab(quant_tab, [&](vexo::QuantTab& tab) { result = Rule(ir, arg.get(), tab, names); });
  } catch (...) {
    // Table edits survive a failing rule, so the names it had forbidden by then must survive too,
    // or the two would disagree.
    hand_back();
    throw;
  }
  hand_back();
  return result;
}

struct PyRuleEntry {
  nb::object ops;
  nb::object proc;
};

// opt holds only a reference to the graph, so ir_obj keeps the Python object that owns it alive.
// Being declared first, it is also destroyed last.
struct PyQuantOptimizer {
  nb::object ir_obj;
  vexo::QuantOptimizer opt;
  PyQuantOptimizer(nb::handle ir) : ir_obj(nb::borrow(ir)), opt(nb::cast<IRGraph&>(ir)) {}
};

}  // namespace

NB_MODULE(range_align, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  vexo::py::require_module("vexo.api.model_net");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  // The module is always the compiled form.
  m.attr("file_suffix") = ".so";
  m.attr("release") = vexo::range_align_release;
  // Converted once at import. The C++ rules go on reading their own list, so editing this one from
  // Python does not change which operators they handle.
  m.attr("no_change_node") = names_to_py(vexo::no_change_node());

  // True means the min or max list was replaced. With mode "narrow", an entry of [-1, 6] and a
  // proposal of [0, 8] give [0, 6] and true; an unknown mode changes no range and gives false.
  m.def(
      "_update_tab",
      [](IRGraph& ir, nb::handle tab, const std::string& key, const std::string& dtype, nb::handle l_min,
         nb::handle l_max, nb::handle forbid, const std::string& mode) {
        bool r = false;
        const vexo::ForbidList names = forbid_of(forbid);
        // Converted before the table is opened, so a bad bound raises with no edit made.
        const std::vector<double> lo = reals(l_min), hi = reals(l_max);
        on_tab(tab, [&](vexo::QuantTab& t) { r = vexo::_update_tab(ir, t, key, dtype, lo, hi, names, mode); });
        return r;
      },
      "ir"_a, "tab"_a, "key"_a, "dtype"_a, "l_min"_a.none(), "l_max"_a.none(), "forbid"_a.none(),
      "mode"_a = "cover");

  m.def(
      "get_connected_operands",
      [](IRGraph& ir, nb::handle node, nb::handle /*tab*/, nb::handle op_type, nb::handle dir) {
        NodeArg arg(ir, node);
        std::optional<std::string> d;
        if (!dir.is_none()) {
          // A direction that is not a string gives an empty dict, just as an unknown string does;
          // None searches both ways.
          if (!nb::isinstance<nb::str>(dir)) return nb::dict();
          d = vexo::py::text(dir);
        }
        // The search never reads its table, so an empty one stands in for the caller's.
        const vexo::QuantTab none;
        nb::dict out;
        for (const auto& [k, label] : vexo::get_connected_operands(ir, arg.get(), none, names_from_py(op_type), d))
          out[vexo::py::py_str(k)] = vexo::py::py_str(label);
        return out;
      },
      "ir"_a, "node"_a, "tab"_a.none(), "op_type"_a = nb::list(), "dir"_a.none() = nb::none());

  // Each rule is bound as "_p_" plus its ruler key, which the ruler property relies on. Called
  // from here, a rule runs once on one node, with no check that the node's operator is among the
  // rule's ops.
  m.def("_p_adjust_concat_split", &call_rule<vexo::_p_adjust_concat_split>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_no_change_node", &call_rule<vexo::_p_adjust_no_change_node>, "ir"_a, "node"_a, "tab"_a,
        "forbid"_a);
  m.def("_p_adjust_relu", &call_rule<vexo::_p_adjust_relu>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_tanh_sigmoid", &call_rule<vexo::_p_adjust_tanh_sigmoid>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_avgpool", &call_rule<vexo::_p_adjust_avgpool>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_hardswish", &call_rule<vexo::_p_adjust_hardswish>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_lstm", &call_rule<vexo::_p_adjust_lstm>, "ir"_a, "node"_a, "tab"_a, "forbid"_a);
  m.def("_p_adjust_where_softmax", &call_rule<vexo::_p_adjust_where_softmax>, "ir"_a, "node"_a, "tab"_a,
        "forbid"_a);

  nb::class_<PyRuleEntry>(m, "RangeRuleEntry")
      .def_ro("ops", &PyRuleEntry::ops)
      .def_ro("proc", &PyRuleEntry::proc)
      .def("__repr__", [](const PyRuleEntry& e) {
        return "RangeRuleEntry(ops=" + vexo::py::text(nb::repr(e.ops)) + ", proc=" +
               vexo::py::text(e.proc.attr("__name__")) + ")";
      });

  nb::class_<PyQuantOptimizer>(m, "QuantOptimizer")
      .def(nb::init<nb::handle>(), "ir"_a)
      .def_prop_ro("ir", [](const PyQuantOptimizer& self) { return self.ir_obj; })
      .def_prop_ro("ruler",
                   [m](const PyQuantOptimizer& self) {
                     // Built afresh at each read, so changing the returned dict leaves the
                     // driver's rules as they were.
                     nb::dict out;
                     for (const auto& [key, entry] : self.opt.ruler) {
                       // The rule of the range-preserving operators holds the module's list
                       // itself, so both always name the same members.
                       nb::object ops = entry.ops == &vexo::no_change_node() ? m.attr("no_change_node")
                                                                              : names_to_py(*entry.ops);
                       // The key "adjust_relu" finds "_p_adjust_relu"; a rule added to the ruler
                       // without a matching binding would make this read raise.
                       out[vexo::py::py_str(key)] = PyRuleEntry{ops, m.attr(("_p_" + key).c_str())};
                     }
                     return out;
                   })
      .def(
          "run",
          [](PyQuantOptimizer& self, nb::handle quant_tab, nb::handle enable_log) {
            // Checked before the table is touched. None is let through the signature only to get
            // the TypeError raised here.
            const bool log = flag_arg(enable_log, "QuantOptimizer.run(enable_log)");
            on_tab(quant_tab, [&](vexo::QuantTab& tab) { self.opt.run(tab, log); });
            // The caller gets back the very object it passed in, already edited.
            return nb::borrow(quant_tab);
          },
          "quant_tab"_a, "enable_log"_a.none() = true);
}
