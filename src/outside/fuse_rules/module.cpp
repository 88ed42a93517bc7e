// vexo.api.fuse_rules: the three rule sets as dicts from rule key to entry dict. An entry
// holds the table's own fields (absent ones stay absent); its "proc" calls the native rule.
//
// These dicts are the sets the fusion pass reads at every run: an entry added, removed or
// replaced from Python counts from the next run. A native "proc" keeps its C++ function;
// any other callable is called through the bridge with the graph, the matched nodes and
// the quantisation table. An entry the pass cannot use fails that run with an error
// naming it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/model_net/binding.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "outside/fuse_rules/fuse_rules.h"
#include "outside/fuse_rules/rule_function.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vexo::fuse_rules_py {

nb::tuple RuleFunction::call(IRGraph& ir, nb::handle matched_nodes, nb::handle quant_tab) const {
  model_net_py::NodeArgs matched(ir, matched_nodes);
  if (matched.ptrs().size() < n_nodes)
    throw Error(pytext::format("The rule {} takes a chain of {} node{}, but was given {}",
                               {key, std::to_string(n_nodes), n_nodes == 1 ? "" : "s",
                                std::to_string(matched.ptrs().size())}));
  // A fresh table when none is given: rules write into it.
  const nb::dict before = py::caller_entries(quant_tab);
  QuantTab tab = quant_tab.is_none() ? QuantTab{} : py::quant_tab_from_py(quant_tab);
  const QuantTab was = tab;
  // Rules edit their matched nodes in place: the caller's messages show it, also as far as
  // a failed rule got, or a caller that hands them on (a Python rule returning to the pass)
  // would put their old state back.
  RuleResult res;
  try {
    res = proc(ir, matched.ptrs(), tab);
  } catch (...) {
    matched.write_back();
    throw;
  }
  matched.write_back();
  // The entries the rule changed; the others stay the caller's own.
  if (!quant_tab.is_none()) py::assign_changed(quant_tab, tab, was, before);
  nb::list rm, add;
  for (const auto* n : res.nodes_rm) rm.append(model_net_py::node_to_py(n));
  for (const auto& n : res.nodes_add) add.append(model_net_py::node_to_py(n.get()));
  return nb::make_tuple(rm, add);
}

namespace {

const char* const kSetNames[3] = {"fuse_rules", "convert_rules", "hardware_rules"};

std::string kind_of(nb::handle h) { return py::text(h.type().attr("__name__")); }

nb::dict set_to_py(const RuleSet& rules) {
  nb::dict out;
  for (const auto& [key, r] : rules) {
    nb::dict e;
    nb::list ops;
    for (const auto& op : r.ops) ops.append(nb::str(op.data(), op.size()));
    e["ops"] = ops;
    e["proc"] = nb::cast(RuleFunction{key, r.proc, r.ops.size()});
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

// A Python callable as a rule function. Its messages name the set and key it was read from.
class PyRuleCall : public RuleCall {
 public:
  PyRuleCall(std::string where, nb::handle fn) : where_(std::move(where)), fn_(nb::borrow(fn)) {}
  ~PyRuleCall() override {
    if (!Py_IsInitialized()) {
      fn_.release();  // nothing to give it back to
      return;
    }
    nb::gil_scoped_acquire gil;
    fn_.reset();
  }

  RuleResult operator()(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched,
                        QuantTab& quant_tab) const override {
    nb::gil_scoped_acquire gil;
    // The caller's own graph object: the rule edits the graph the pass works on.
    nb::object ir_obj = nb::cast(&ir, nb::rv_policy::reference);
    std::vector<nb::object> shown;
    nb::list matched_py;
    for (const onnx::NodeProto* n : matched) {
      shown.push_back(model_net_py::node_to_py(n));
      matched_py.append(shown.back());
    }
    nb::dict tab_py = py::quant_tab_to_py(quant_tab);
    nb::object out = fn_(ir_obj, matched_py, tab_py);

    // A rule may edit its matched nodes directly, as native rules do; the graph methods
    // already keep the messages they were given up to date.
    for (size_t i = 0; i < matched.size(); ++i) {
      onnx::NodeProto now;
      py::parse_message(shown[i], now, "a matched node");
      if (!node_equal(now, *matched[i])) matched[i]->CopyFrom(now);
    }
    quant_tab = py::quant_tab_from_py(tab_py);
    return result_from_py(ir, matched, shown, out);
  }

 private:
  RuleResult result_from_py(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched,
                            const std::vector<nb::object>& shown, nb::handle out) const {
    const bool pair = (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) && nb::len(out) == 2;
    if (!pair)
      throw TypeError(pytext::format(
          "The rule function of {} returned a value of type {}, not the pair (nodes to remove, nodes to add)",
          {where_, kind_of(out)}));
    RuleResult res;
    for (nb::handle n : out[0]) res.nodes_rm.push_back(graph_node(ir, matched, shown, n));
    for (nb::handle n : out[1]) {
      auto node = std::make_unique<onnx::NodeProto>();
      py::parse_message(n, *node, "a node to add");
      res.nodes_add.push_back(std::move(node));
    }
    return res;
  }

  // A node to remove: one of the matched nodes as they were shown, or a graph node by
  // message or name.
  onnx::NodeProto* graph_node(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched,
                              const std::vector<nb::object>& shown, nb::handle n) const {
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i].is(n)) return matched[i];
    const std::string name = nb::isinstance<nb::str>(n)
                                 ? nb::cast<std::string>(n)
                                 : py::from_py_message<onnx::NodeProto>(n, "a node to remove").name();
    for (onnx::NodeProto* m : matched)
      if (m->name() == name) return m;
    if (const int64_t at = ir.index(name); at >= 0 && at < ir.node->size()) {
      onnx::NodeProto* g = ir.node->Mutable(static_cast<int>(at));
      if (g->name() == name) return g;
    }
    throw Error(pytext::format("The rule function of {} returned the node {} to remove, which the graph does not hold",
                               {where_, pytext::repr(name)}));
  }

  std::string where_;
  nb::object fn_;
};

// ---- reading the sets

// The sets as read, with their anchor indexes: a run that finds the dicts unchanged
// takes both as they are.
struct Snapshot {
  RuleSet sets[3];
  AnchorIndex anchors[3];
  RuleSets view{&sets[0], &sets[1], &sets[2], {&anchors[0], &anchors[1], &anchors[2]}};
};

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw Error(pytext::format("The rule entry {} cannot be used: {}", {where, why}));
}

// A chain is ordered; target codes may also come as a set.
std::vector<std::string> texts_of(nb::handle seq, const std::string& where, const char* field, bool ordered) {
  const bool collection = PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr()) || (!ordered && PyAnySet_Check(seq.ptr()));
  if (!collection) refuse(where, pytext::format("its '{}' is of type {}, not a list of texts", {field, kind_of(seq)}));
  std::vector<std::string> out;
  for (nb::handle t : seq) {
    if (!nb::isinstance<nb::str>(t))
      refuse(where, pytext::format("its '{}' holds a value of type {}, not only texts", {field, kind_of(t)}));
    out.push_back(nb::cast<std::string>(t));
  }
  return out;
}

// A field of an entry, owned: reading another field may run Python code (an item's
// __index__ or __bool__) that takes this one out of the dict.
nb::object field(nb::handle e, const char* name) {
  PyObject* v = PyDict_GetItemString(e.ptr(), name);
  return v ? nb::borrow(v) : nb::object();
}

RuleEntry entry_from_py(nb::handle e, const std::string& where) {
  if (!PyDict_Check(e.ptr())) refuse(where, pytext::format("it is of type {}, not a dict", {kind_of(e)}));
  RuleEntry r;
  nb::object ops = field(e, "ops");
  if (!ops.is_valid()) refuse(where, "it has no 'ops'");
  r.ops = texts_of(ops, where, "ops", true);
  if (r.ops.empty()) refuse(where, "its 'ops' is empty");

  nb::object proc = field(e, "proc");
  if (!proc.is_valid()) refuse(where, "it has no 'proc'");
  if (nb::isinstance<RuleFunction>(proc)) {
    r.proc = nb::cast<const RuleFunction&>(proc).proc;
  } else if (PyCallable_Check(proc.ptr())) {
    r.call = std::make_shared<PyRuleCall>(where, proc);
  } else {
    refuse(where, pytext::format("its 'proc' is of type {}, which cannot be called", {kind_of(proc)}));
  }

  if (nb::object v = field(e, "excl_npu"); v.is_valid()) r.excl_npu = texts_of(v, where, "excl_npu", false);
  if (nb::object v = field(e, "n_pre_nodes"); v.is_valid()) {
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
      refuse(where, pytext::format("its 'n_pre_nodes' is of type {}, not a list of counts", {kind_of(v)}));
    r.n_pre_nodes.emplace();
    for (nb::handle c : v) {
      if (!PyIndex_Check(c.ptr()))
        refuse(where, pytext::format("its 'n_pre_nodes' holds a value of type {}, not only counts", {kind_of(c)}));
      r.n_pre_nodes->push_back(py::to_int64(c));
    }
  }
  if (nb::object v = field(e, "q_equal"); v.is_valid()) r.q_equal = py::truthy(v);
  if (nb::object v = field(e, "limit"); v.is_valid()) r.limit = py::truthy(v);
  return r;
}

std::shared_ptr<Snapshot> read_sets(nb::handle module) {
  auto snap = std::make_shared<Snapshot>();
  for (int i = 0; i < 3; ++i) {
    nb::object set = module.attr(kSetNames[i]);
    if (!PyDict_Check(set.ptr()))
      throw Error(pytext::format("vexo.api.fuse_rules.{} must be a dict of rule entries, not of type {}",
                                 {kSetNames[i], kind_of(set)}));
    Py_ssize_t pos = 0;
    PyObject *k, *e;
    while (PyDict_Next(set.ptr(), &pos, &k, &e)) {
      if (!PyUnicode_Check(k))
        throw Error(pytext::format("vexo.api.fuse_rules.{} holds the key {}, which is not a text",
                                   {kSetNames[i], py::text(nb::repr(k))}));
      std::string key = nb::cast<std::string>(nb::handle(k));
      std::string where = pytext::format("{}[{}]", {kSetNames[i], pytext::repr(key)});
      // Held while it is read: the reading may run Python code that edits the set.
      nb::object entry = nb::borrow(e);
      snap->sets[i].emplace(key, entry_from_py(entry, where));
    }
    snap->anchors[i] = index_by_anchor(snap->sets[i]);
  }
  return snap;
}

// What the sets were read from, object by object: the set dicts, their keys and entries,
// each entry's fields and the items of its lists, with the sizes in between. A run whose
// walk meets the same objects in the same order reads what the last one read, so the
// native path pays a pointer comparison per object, not a rebuild. The references keep
// those objects, so no address can be reused for another one.
struct Walk {
  std::vector<uintptr_t> tokens;
  std::vector<nb::object> held;
};

class Recorder {
 public:
  explicit Recorder(Walk& w) : w_(w) {}
  bool obj(PyObject* p) {
    w_.tokens.push_back(reinterpret_cast<uintptr_t>(p));
    w_.held.push_back(nb::borrow(p));
    return true;
  }
  bool size(Py_ssize_t n) {
    w_.tokens.push_back(static_cast<uintptr_t>(n));
    return true;
  }
  bool done() const { return true; }

 private:
  Walk& w_;
};

class Checker {
 public:
  explicit Checker(const Walk& w) : w_(w) {}
  bool obj(PyObject* p) { return next(reinterpret_cast<uintptr_t>(p)); }
  bool size(Py_ssize_t n) { return next(static_cast<uintptr_t>(n)); }
  bool done() const { return i_ == w_.tokens.size(); }

 private:
  bool next(uintptr_t t) { return i_ < w_.tokens.size() && w_.tokens[i_++] == t; }
  const Walk& w_;
  size_t i_ = 0;
};

template <class V>
bool walk_items(PyObject* seq, V& v) {
  if (PyList_Check(seq) || PyTuple_Check(seq)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (!v.size(n)) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t j = 0; j < n; ++j)
      if (!v.obj(items[j])) return false;
  } else if (PyAnySet_Check(seq)) {
    if (!v.size(PySet_GET_SIZE(seq))) return false;
    for (nb::handle item : nb::handle(seq))
      if (!v.obj(item.ptr())) return false;
  }
  return true;
}

template <class V>
bool walk(nb::handle module, V& v) {
  for (const char* name : kSetNames) {
    nb::object set = module.attr(name);
    if (!v.obj(set.ptr())) return false;
    if (!PyDict_Check(set.ptr())) continue;
    if (!v.size(PyDict_Size(set.ptr()))) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *e;
    while (PyDict_Next(set.ptr(), &pos, &k, &e)) {
      if (!v.obj(k) || !v.obj(e)) return false;
      if (!PyDict_Check(e)) continue;
      if (!v.size(PyDict_Size(e))) return false;
      Py_ssize_t fpos = 0;
      PyObject *f, *x;
      while (PyDict_Next(e, &fpos, &f, &x))
        if (!v.obj(f) || !v.obj(x) || !walk_items(x, v)) return false;
    }
  }
  return v.done();
}

struct Cache {
  nb::handle module;
  Walk walk;
  std::shared_ptr<Snapshot> sets;
};
Cache* g_cache = nullptr;

std::shared_ptr<const RuleSets> current_sets() {
  nb::gil_scoped_acquire gil;
  Cache& c = *g_cache;
  if (c.sets) {
    Checker check(c.walk);
    if (walk(c.module, check)) return std::shared_ptr<const RuleSets>(c.sets, &c.sets->view);
  }
  // A set that cannot be read leaves the cache as it was: the next run reads it again.
  std::shared_ptr<Snapshot> snap = read_sets(c.module);
  Walk w;
  Recorder rec(w);
  walk(c.module, rec);
  c.walk = std::move(w);
  c.sets = snap;
  return std::shared_ptr<const RuleSets>(snap, &snap->view);
}

}  // namespace
}  // namespace vexo::fuse_rules_py

NB_MODULE(fuse_rules, m) {
  namespace fr = vexo::fuse_rules_py;
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");
  nb::class_<fr::RuleFunction>(m, "RuleFunction")
      .def("__call__", &fr::RuleFunction::call, "ir"_a, "nodes"_a, "quant_tab"_a.none() = nb::none())
      .def_prop_ro("key", [](const fr::RuleFunction& f) { return f.key; })
      .def("__repr__", [](const fr::RuleFunction& f) { return "<rule " + f.key + ">"; });
  const vexo::RuleSets& sets = vexo::fuse_rule_sets();
  for (int i = 0; i < 3; ++i) {
    const vexo::RuleSet* set = i == 0 ? sets.fuse_rules : i == 1 ? sets.convert_rules : sets.hardware_rules;
    m.attr(fr::kSetNames[i]) = fr::set_to_py(*set);
  }

  fr::g_cache = new fr::Cache{m, {}, {}};
  vexo::set_rule_set_source(&fr::current_sets);
  // What the cache holds goes while the interpreter can still release it; a run after
  // this point takes the built-in sets.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
    vexo::set_rule_set_source({});
    delete fr::g_cache;
    fr::g_cache = nullptr;
  }));
}
