// vexo.api.fuse_rules: the three rule sets as dicts from rule key to entry dict. An entry
// holds the table's own fields (absent ones stay absent); its "proc" calls the native rule.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "outside/fuse_rules/fuse_rules.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vexo::IRGraph;

struct RuleFunction {
  std::string key;
  vexo::RuleProc proc;

  nb::tuple call(IRGraph& ir, nb::handle matched_nodes, nb::handle quant_tab) const {
    vexo::model_net_py::NodeArgs matched(ir, matched_nodes);
    // A fresh table when none is given: rules write into it.
    vexo::QuantTab tab = quant_tab.is_none() ? vexo::QuantTab{} : vexo::py::quant_tab_from_py(quant_tab);
    vexo::RuleResult res = proc(ir, matched.ptrs(), tab);
    if (!quant_tab.is_none()) vexo::py::quant_tab_assign_py(quant_tab, tab);
    nb::list rm, add;
    for (const auto* n : res.nodes_rm) rm.append(vexo::model_net_py::node_to_py(n));
    for (const auto& n : res.nodes_add) add.append(vexo::model_net_py::node_to_py(n.get()));
    return nb::make_tuple(rm, add);
  }
};

nb::dict set_to_py(const vexo::RuleSet& rules) {
  nb::dict out;
  for (const auto& [key, r] : rules) {
    nb::dict e;
    nb::list ops;
    for (const auto& op : r.ops) ops.append(nb::str(op.data(), op.size()));
    e["ops"] = ops;
    e["proc"] = nb::cast(RuleFunction{key, r.proc});
    if (r.excl_npu) {
      nb::list l;
      for (const auto& t : *r.excl_npu) l.append(nb::str(t.data(), t.size()));
      e["excl_npu"] = l;
    }
    if (r.n_pre_nodes) {
      nb::list l;
      for (int64_t v : *r.n_pre_nodes) l.append(v);
      e["n_pre_nodes"] = l;
    }
    if (r.q_equal) e["q_equal"] = *r.q_equal;
    if (r.limit) e["limit"] = *r.limit;
    out[nb::str(key.data(), key.size())] = e;
  }
  return out;
}

}  // namespace

NB_MODULE(fuse_rules, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  nb::class_<RuleFunction>(m, "RuleFunction")
      .def("__call__", &RuleFunction::call, "ir"_a, "matched_nodes"_a, "quant_tab"_a.none() = nb::none())
      .def_prop_ro("key", [](const RuleFunction& f) { return f.key; })
      .def("__repr__", [](const RuleFunction& f) { return "<rule " + f.key + ">"; });
  const vexo::RuleSets& sets = vexo::fuse_rule_sets();
  m.attr("fuse_rules") = set_to_py(*sets.fuse_rules);
  m.attr("convert_rules") = set_to_py(*sets.convert_rules);
  m.attr("hardware_rules") = set_to_py(*sets.hardware_rules);
}
