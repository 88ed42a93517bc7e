// vexo.api.pass_driver: the helpers of the fusion pass. Nodes come in as onnx messages (one
// the graph indexes by name stands for the graph's node); the quantisation table is the
// caller's dict, read and edited in place by key.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <utility>

#include "api/model_net/binding.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/pass_driver/bind_optimizer.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/name_limit.h"
#include "api/pass_driver/outlier.h"
#include "api/pass_driver/pass_helpers.h"
#include "api/pass_driver/quant_broadcast.h"
#include "api/pass_driver/tp_perm.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/pytext.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::model_net_py::NodeArg;
using vexo::model_net_py::NodeArgs;

namespace {

using vexo::py::truthy;

// Only the name lists matter to the quantisation test; no graph is needed to read them.
vexo::onnx::NodeProto names_node(nb::handle node) {
  vexo::onnx::NodeProto out;
  for (nb::handle n : node.attr("input")) out.add_input(nb::cast<std::string>(n));
  for (nb::handle n : node.attr("output")) out.add_output(nb::cast<std::string>(n));
  return out;
}

void clean_quant_tab(IRGraph& ir, nb::handle quant_tab) {
  if (quant_tab.is_none()) return;  // no table given: nothing to clean
  std::vector<std::pair<std::string, bool>> entries;
  for (nb::handle item : quant_tab.attr("items")()) {
    nb::object key = item[0], par = item[1];
    const bool is_inter = truthy(par.attr("__contains__")("is_inter")) && truthy(par["is_inter"]);
    entries.emplace_back(vexo::py::key_arg(key, "quant_tab"), is_inter);
  }
  for (const auto& name : vexo::stale_quant_keys(ir, entries)) quant_tab.attr("__delitem__")(name);
}

// The table is the caller's dict, refilled after the call; `nodes_add` the caller's list,
// refilled with the nodes as the upkeep left them (converters included).
void broadcast_quant_tab(IRGraph& ir, nb::handle quant_tab, nb::handle matched_nodes, nb::handle nodes_rm,
                         nb::handle nodes_add, const std::string& ruler_name) {
  NodeArgs matched(ir, matched_nodes), rm(ir, nodes_rm);
  std::vector<std::unique_ptr<vexo::onnx::NodeProto>> add;
  for (nb::handle n : nodes_add)
    add.push_back(std::make_unique<vexo::onnx::NodeProto>(vexo::py::from_py_message<vexo::onnx::NodeProto>(n, "node")));
  vexo::py::edit_caller_tab(quant_tab, [&](vexo::QuantTab& tab) {
    vexo::_broadcast_quant_tab(ir, tab, matched.ptrs(), rm.ptrs(), add, ruler_name);
  });
  nodes_add.attr("clear")();
  for (const auto& n : add) nodes_add.attr("append")(vexo::py::to_py_message(*n, "NodeProto"));
}

void fill_missing_weight_q_par(IRGraph& ir, nb::handle nodes, nb::handle quant_tab) {
  NodeArgs args(ir, nodes);
  vexo::py::edit_caller_tab(quant_tab,
                            [&](vexo::QuantTab& tab) { vexo::_fill_missing_weight_q_par(ir, args.ptrs(), tab); });
}

bool matched_is_quant(nb::handle quant_tab, nb::handle matched_nodes) {
  if (!truthy(quant_tab)) return false;
  std::vector<vexo::onnx::NodeProto> own;
  for (nb::handle n : matched_nodes) own.push_back(names_node(n));
  std::vector<const vexo::onnx::NodeProto*> ptrs;
  for (const auto& n : own) ptrs.push_back(&n);
  vexo::QuantLookup look{
      [&](const std::string& name) { return truthy(quant_tab.attr("__contains__")(name)); },
      // A record without dtype fails here with the dict's own KeyError.
      [&](const std::string& name) {
        nb::object d = quant_tab[nb::str(name.data(), name.size())]["dtype"];
        return nb::isinstance<nb::str>(d) ? nb::cast<std::string>(d) : std::string();
      }};
  return vexo::_matched_is_quant(look, ptrs);
}

nb::list prepare_subgraph_log(IRGraph& ir, nb::handle matched_nodes, const std::string& ruler_name) {
  NodeArgs args(ir, matched_nodes);
  std::vector<const vexo::onnx::NodeProto*> ptrs(args.ptrs().begin(), args.ptrs().end());
  vexo::SubgraphLog log = vexo::prepare_subgraph_log(ir, ptrs, ruler_name);
  nb::list out;
  out.append(nb::str(log.rule.data(), log.rule.size()));
  const std::vector<vexo::onnx::NodeProto> nodes = log.nodes();
  for (const auto& n : nodes) out.append(vexo::model_net_py::node_to_py(&n));
  nb::dict shapes;
  const std::vector<std::string> names = vexo::SubgraphLog::tensor_names(nodes);
  for (size_t i = 0; i < names.size(); ++i)
    shapes[nb::str(names[i].data(), names[i].size())] = vexo::model_net_py::shape_to_py(log.shape(i));
  out.append(shapes);
  return out;
}

// The set-0 nodes stay referenced by the records until the next recording call, so their
// resolved copies and the caller's messages (for writing changes back) are kept with them.
struct TpHold {
  nb::object ir;
  nb::list py_nodes;
  std::unique_ptr<NodeArgs> args;
};
TpHold* tp_hold = nullptr;  // released on the next recording call, or at interpreter exit

void write_back(nb::handle py_nodes, const std::vector<vexo::onnx::NodeProto*>& ptrs) {
  size_t i = 0;
  for (nb::handle obj : py_nodes) {
    if (i >= ptrs.size()) break;
    obj.attr("CopyFrom")(vexo::model_net_py::node_to_py(ptrs[i++]));
  }
}

void make_perm_consistent_for_tp(nb::object ir_obj, int64_t idx, nb::handle nodes) {
  IRGraph& ir = vexo::pass_driver_py::graph_arg(ir_obj, "_make_perm_consistent_for_tp(ir)");
  nb::list py_nodes;
  for (nb::handle n : nodes) py_nodes.append(n);
  if (idx == 0) {
    auto hold = std::make_unique<TpHold>();
    hold->ir = ir_obj;
    hold->py_nodes = py_nodes;
    hold->args = std::make_unique<NodeArgs>(ir, py_nodes);
    // Installed first: the records of a call that fails half-way still point into it.
    delete tp_hold;
    tp_hold = hold.release();
    vexo::_make_perm_consistent_for_tp(ir, idx, tp_hold->args->ptrs());
    return;
  }
  NodeArgs args(ir, py_nodes);
  try {
    vexo::_make_perm_consistent_for_tp(ir, idx, args.ptrs());
  } catch (...) {
    write_back(py_nodes, args.ptrs());
    if (tp_hold) write_back(tp_hold->py_nodes, tp_hold->args->ptrs());
    throw;
  }
  write_back(py_nodes, args.ptrs());
  if (tp_hold) write_back(tp_hold->py_nodes, tp_hold->args->ptrs());
}

// A debugging aid: on a tensor without shape it prints the list, dumps the graph and fails.
void shape_missing_check(nb::object ir_obj, nb::handle loop_cnt, nb::handle rebuild) {
  const bool rebuilt = truthy(rebuild);
  vexo::pass_driver_py::graph_arg(ir_obj, "_shape_missing_check(ir)");
  nb::object work = ir_obj;
  if (rebuilt) {
    work = ir_obj.attr("deepcopy")();
    work.attr("rebuild")();
  }
  std::vector<std::string> missing = vexo::shape_missing(nb::cast<IRGraph&>(work));
  if (missing.empty()) return;
  nb::list names;
  for (const auto& n : missing) names.append(nb::str(n.data(), n.size()));
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object print = builtins.attr("print");
  print(nb::str("\nmissing shape: {}").format(names));
  if (!rebuilt)
    print(nb::str("Current loop_cnt={}, Please set 'debug_loop_idx={}' for detail check!").format(loop_cnt, loop_cnt));
  const char* dump = "check3_fuse_ops_missing_shape.onnx";
  const bool saved = nb::cast<IRGraph&>(work).check_dump_allowed(dump);
  if (saved) work.attr("save_onnx")(dump);
  // An error, not an exit: ending the process would take the user's interpreter with it.
  if (!saved) vexo::VEXOLog::e(vexo::pytext::format("Missing shape of {}!", {vexo::pytext::repr(missing)}));
  vexo::VEXOLog::e(
      vexo::pytext::format("Missing shape of {}, the graph is saved to '{}'!", {vexo::pytext::repr(missing), dump}));
}

// The caller's dict renamed in place; records need no fields beyond being dicts.
vexo::QuantRenamer dict_renamer(nb::handle quant_tab) {
  if (quant_tab.is_none()) return {};
  return vexo::QuantRenamer{
      [quant_tab](const std::string& n) { return truthy(quant_tab.attr("__contains__")(n)); },
      [quant_tab](const std::string& from, const std::string& to) {
        nb::str f(from.data(), from.size()), t(to.data(), to.size());
        nb::object rec = quant_tab[f];
        rec[nb::str("name")] = t;
        quant_tab[t] = rec;
        quant_tab.attr("__delitem__")(f);
      }};
}

std::string limit_name(IRGraph& ir, const std::string& name, nb::handle map_name, int64_t limit_len,
                       nb::handle quant_tab) {
  vexo::NameMap names;
  for (nb::handle item : map_name.attr("items")()) {
    auto& list = names[nb::cast<std::string>(item[0])];
    for (nb::handle n : item[1]) list.push_back(nb::cast<std::string>(n));
  }
  std::string out = vexo::_limit_name(ir, name, names, limit_len, dict_renamer(quant_tab));
  for (const auto& [base, list] : names) {
    nb::list py;
    for (const auto& n : list) py.append(nb::str(n.data(), n.size()));
    nb::str key(base.data(), base.size());
    // A list the caller holds is updated in place, as the walk's own map would be.
    if (truthy(map_name.attr("__contains__")(key)))
      map_name[key].attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()), py);
    else
      map_name[key] = py;
  }
  return out;
}

}  // namespace

NB_MODULE(pass_driver, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  vexo::py::require_module("vexo.api.model_net");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  vexo::py::require_module("vexo.api.fuse_rules");
  m.attr("is_release") = vexo::is_release;
  // The fusion pass's visiting order (see fuse_follow_moved); returns the one it replaces.
  m.def("_set_fuse_follow_moved", [](bool on) { return std::exchange(vexo::fuse_follow_moved, on); }, "on"_a);
  // Tests: each firing checks that it wrote only into the nodes it holds; returns the setting it replaces.
  m.def("_set_fuse_audit", &vexo::set_fuse_audit, "on"_a);
  vexo::pass_driver_py::bind_optimizer(m);

  m.def("_clean_quant_tab", &clean_quant_tab, "ir"_a, "quant_tab"_a.none() = nb::none());
  m.def("_is_quant_annotation", &vexo::_is_quant_annotation, "name"_a);
  m.def("_broadcast_quant_tab", &broadcast_quant_tab, "ir"_a, "quant_tab"_a, "matched_nodes"_a, "nodes_rm"_a,
        "nodes_add"_a, "ruler_name"_a);
  m.def("_fill_missing_weight_q_par", &fill_missing_weight_q_par, "ir"_a, "nodes"_a, "quant_tab"_a);
  m.def("_matched_is_quant", &matched_is_quant, "quant_tab"_a.none(), "matched_nodes"_a);
  m.def("prepare_subgraph_log", &prepare_subgraph_log, "ir"_a, "matched_nodes"_a, "ruler_name"_a);
  m.def(
      "_dynamic_check",
      [](IRGraph& ir, nb::handle node) {
        NodeArg arg(ir, node);
        vexo::_dynamic_check(ir, arg.get());
      },
      "ir"_a, "node"_a);
  // The held graph and messages must go while the interpreter can still release them.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
    delete tp_hold;
    tp_hold = nullptr;
  }));
  m.def("_shape_missing_check", &shape_missing_check, "ir"_a, "loop_cnt"_a.none(), "rebuild"_a.none() = false);
  m.def("_limit_name", &limit_name, "ir"_a, "name"_a, "map_name"_a, "limit_len"_a, "quant_tab"_a.none());
  m.def(
      "_limit_model_names",
      [](IRGraph& ir, nb::handle quant_tab) { vexo::_limit_model_names(ir, dict_renamer(quant_tab)); },
      "ir"_a, "quant_tab"_a.none() = nb::none());
  m.def(
      "_outlier_value_in_tensor",
      [](nb::handle tensor) {
        std::optional<vexo::Tensor> t;
        if (!tensor.is_none()) t = vexo::model_net_py::tensor_from_py(tensor);
        vexo::OutlierResult r = vexo::_outlier_value_in_tensor(t);
        if (!r.found) return nb::make_tuple(false, nb::none(), nb::none(), nb::none());
        return nb::make_tuple(true, vexo::model_net_py::tensor_to_py(*r.values), *r.abs_mean, *r.abs_std);
      },
      "tensor"_a.none());
  m.def("_check_outlier_value", &vexo::_check_outlier_value, "ir"_a);
  m.def("_make_perm_consistent_for_tp", &make_perm_consistent_for_tp, "ir"_a, "idx"_a, "nodes"_a);
}
