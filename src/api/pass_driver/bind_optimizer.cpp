// The Python GraphOptimizer: the native optimiser over the caller's IRGraph, with the input
// metadata and the source framework's reference data kept as the caller's Python objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/pass_driver/bind_optimizer.h"
#include "api/pass_driver/graph_optimizer.h"
#include "common/fuse_log.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/py/failure_report.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vexo::pass_driver_py {

namespace {

std::string kind_of(nb::handle obj) {
  nb::object type = nb::borrow(obj.type());
  return nb::cast<std::string>(type.attr("__name__"));
}

}  // namespace

IRGraph& graph_arg(nb::handle obj, const char* what) {
  if (!nb::isinstance<IRGraph>(obj))
    throw nb::type_error((std::string(what) + " needs an IRGraph, not " + kind_of(obj) + "!").c_str());
  return nb::cast<IRGraph&>(obj);
}

namespace {

using vexo::py::truthy;

class PyGraphOptimizer;

// What folding reads and trims of the caller's objects: inputs_meta["attrs"], the feed and
// the reference outputs, and the check-data provider of the source checker.
class PyFoldHost : public FoldHost {
 public:
  explicit PyFoldHost(PyGraphOptimizer& opt) : opt_(opt) {}
  void load() override;
  std::vector<FoldAttr> attrs() override;
  Tensor random_data(const std::string& name, const std::optional<IntShape>& shape, int64_t it) override;
  void erase_attr(const std::string& name) override;
  void erase_feed(const std::string& name) override;
  void set_attr_shape(const std::string& name, const IntShape& shape) override;
  bool has_outputs_truth() override;
  void erase_output_truth(size_t idx) override;

 private:
  nb::object attrs_obj();
  PyGraphOptimizer& opt_;
  nb::object create_random_data_;
};

// The caller's qat_inf dict, changed in place.
class PyQatInf : public QatInf {
 public:
  explicit PyQatInf(nb::handle d) : d_(nb::borrow(d)) {}
  bool empty() override { return !truthy(d_); }
  bool has(const std::string& name) override { return vexo::py::contains(d_, nb::str(name.data(), name.size())); }
  std::vector<std::string> keys() override {
    std::vector<std::string> out;
    for (nb::handle k : vexo::py::as_list(d_.attr("keys")())) out.push_back(nb::cast<std::string>(k));
    return out;
  }
  void erase(const std::string& name) override { d_.attr("pop")(nb::str(name.data(), name.size()), nb::none()); }
  void move(const std::string& from, const std::string& to) override {
    nb::str f(from.data(), from.size());
    d_[nb::str(to.data(), to.size())] = d_[f];
    d_.attr("__delitem__")(f);
  }
  void set_dequant(const std::string& name, const std::string& dtype, const std::vector<double>& scale,
                   const std::vector<int64_t>& zero_point) override {
    nb::dict rec;
    rec["dtype"] = vexo::py::py_str(dtype);
    nb::list s, z;
    for (double v : scale) s.append(v);
    for (int64_t v : zero_point) z.append(v);
    rec["scale"] = s;
    rec["zero_point"] = z;
    d_[nb::str(name.data(), name.size())] = rec;
  }

 private:
  nb::object d_;
};

class PyGraphOptimizer : public GraphOptimizer {
 public:
  PyGraphOptimizer(nb::object ir_obj, nb::object inputs_meta, nb::object inputs_feed, nb::object outputs_truth)
      : GraphOptimizer(graph_arg(ir_obj, "GraphOptimizer(ir)")),
        ir_obj(std::move(ir_obj)),
        inputs_meta(std::move(inputs_meta)),
        inputs_feed(std::move(inputs_feed)),
        outputs_truth(std::move(outputs_truth)),
        quant_tab_obj(nb::dict()),
        fold_host_(*this) {}

  nb::object ir_obj;
  nb::object inputs_meta;
  nb::object inputs_feed;
  nb::object outputs_truth;
  // The table the last fuse_ops call was given, refilled after the pass.
  nb::object quant_tab_obj;

  bool has_inputs_meta() const override { return truthy(inputs_meta); }
  FoldHost* fold_host() override { return &fold_host_; }
  PyFoldHost fold_host_;

  // vexo.api.zero_mask.zero_mask(ir, inputs_meta), looked up at each call; its result must
  // hold exactly two values.
  std::pair<bool, bool> sparse_weights() override {
    nb::gil_scoped_acquire gil;
    nb::object res = nb::module_::import_("vexo.api.zero_mask").attr("zero_mask")(ir_obj, inputs_meta);
    nb::list items = vexo::py::as_list(res);
    if (nb::len(items) != 2)
      throw vexo::Error("zero_mask returned " + std::to_string(nb::len(items)) + " values, expected 2 (ret, fold_const)");
    return {truthy(items[0]), truthy(items[1])};
  }

  void _calc_cosine(const std::string& prefix) override {
    nb::gil_scoped_acquire gil;
    if (outputs_truth.is_none() || inputs_feed.is_none()) return;
    VEXOLog::d(prefix + " check ...");
    nb::object sess = nb::module_::import_("vexo.api.session").attr("Session")(ir_obj);
    nb::object outs = sess.attr("run")(inputs_feed);
    nb::object print_check_results = nb::module_::import_("vexo.api.vexo_utils").attr("print_check_results");
    nb::list names;
    const size_t n = nb::len(outputs_truth);
    // The descriptors are fetched anew per position, as the session hands out fresh ones.
    for (size_t j = 0; j < n; ++j) names.append(nb::object(sess.attr("get_outputs")())[j].attr("name"));
    print_check_results(prefix, names, outputs_truth, outs);
  }
};

void PyFoldHost::load() {
  nb::module_::import_("onnxruntime");
  create_random_data_ = nb::module_::import_("vexo.api.source_verify").attr("create_random_data");
}

nb::object PyFoldHost::attrs_obj() {
  if (opt_.inputs_meta.is_none() || !vexo::py::contains(opt_.inputs_meta, nb::str("attrs"))) return nb::none();
  return opt_.inputs_meta[nb::str("attrs")];
}

std::vector<FoldAttr> PyFoldHost::attrs() {
  std::vector<FoldAttr> out;
  nb::object attrs = attrs_obj();
  if (attrs.is_none()) return out;
  for (nb::handle key : vexo::py::as_list(attrs.attr("keys")())) {
    nb::object rec = attrs[key];
    FoldAttr a;
    a.name = nb::cast<std::string>(key);
    a.is_output = truthy(rec.attr("get")("is_output", false));
    a.origin_dynamic = !a.is_output && truthy(rec.attr("get")("origin_dynamic", false));
    a.has_values = vexo::py::contains(rec, nb::str("values"));
    nb::object shape = rec.attr("get")("shape");
    a.scalar = nb::isinstance<nb::list>(shape) && nb::len(shape) == 0;
    out.push_back(std::move(a));
  }
  return out;
}

Tensor PyFoldHost::random_data(const std::string& name, const std::optional<IntShape>& shape, int64_t it) {
  nb::object attrs = attrs_obj();
  if (attrs.is_none()) VEXOLog::e("No input metadata to make data for the model input '" + name + "'!");
  nb::object attr = attrs[nb::str(name.data(), name.size())];
  nb::object shape_new;
  if (shape) {
    nb::list l;
    for (int64_t d : *shape) l.append(d);
    shape_new = l;
  } else {
    shape_new = attr[nb::str("shape")];
  }
  nb::object pair = create_random_data_(attr, "shape_new"_a = shape_new, "it"_a = it, "name"_a = nb::str(name.data(), name.size()));
  return vexo::py::from_numpy(nb::module_::import_("numpy").attr("asarray")(pair[0]));
}

void PyFoldHost::erase_attr(const std::string& name) {
  nb::object attrs = attrs_obj();
  if (!attrs.is_none()) attrs.attr("pop")(nb::str(name.data(), name.size()), nb::none());
}

void PyFoldHost::erase_feed(const std::string& name) {
  if (!opt_.inputs_feed.is_none()) opt_.inputs_feed.attr("pop")(nb::str(name.data(), name.size()), nb::none());
}

void PyFoldHost::set_attr_shape(const std::string& name, const IntShape& shape) {
  nb::list l;
  for (int64_t d : shape) l.append(d);
  attrs_obj()[nb::str(name.data(), name.size())][nb::str("shape")] = l;
}

bool PyFoldHost::has_outputs_truth() { return truthy(opt_.outputs_truth); }

void PyFoldHost::erase_output_truth(size_t idx) { opt_.outputs_truth.attr("__delitem__")(idx); }

void fold_constant(PyGraphOptimizer& self, nb::handle qat_inf, bool check_disable, bool dynamic_enable) {
  if (qat_inf.is_none()) {
    self.fold_constant(nullptr, check_disable, dynamic_enable);
    return;
  }
  // Its keys are read after the fold: one that is no name is refused before the graph changes.
  if (truthy(qat_inf))
    for (nb::handle k : vexo::py::as_list(qat_inf.attr("keys")())) vexo::py::key_arg(k, "qat_inf");
  PyQatInf qat(qat_inf);
  self.fold_constant(&qat, check_disable, dynamic_enable);
}

// A list of rule keys. A single key is refused, not read as the list of its letters: the
// pass would then run, or disable, none of the rules meant.
std::vector<std::string> rule_names(nb::handle obj, const char* what) {
  if (nb::isinstance<nb::str>(obj) || nb::isinstance<nb::bytes>(obj))
    throw nb::type_error(
        (std::string("fuse_ops(") + what + ") needs a list of rule names, not " + kind_of(obj) + "!").c_str());
  std::vector<std::string> out;
  for (nb::handle item : vexo::py::as_list(obj)) {
    if (!nb::isinstance<nb::str>(item))
      throw nb::type_error((std::string("fuse_ops(") + what + ") holds rule names, not " + kind_of(item) + " (" +
                            nb::cast<std::string>(nb::repr(item)) + ")!")
                               .c_str());
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

std::optional<std::vector<std::string>> names_opt(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return rule_names(obj, "passes");
}

void fuse_ops(PyGraphOptimizer& self, nb::handle quant_tab, nb::handle passes, nb::handle passes_dis,
              bool passes_print, bool passes_ops_corrected, bool check_disable, bool sort_nodes) {
  // A table of its own for every call that gives none: rules write into it.
  nb::object tab_obj = quant_tab.is_none() ? nb::object(nb::dict()) : nb::borrow(quant_tab);
  self.quant_tab_obj = tab_obj;
  FuseOpsArgs args;
  args.passes = names_opt(passes);
  if (!passes_dis.is_none()) args.passes_dis = rule_names(passes_dis, "passes_dis");
  args.passes_print = passes_print;
  args.passes_ops_corrected = passes_ops_corrected;
  args.check_disable = check_disable;
  args.sort_nodes = sort_nodes;
  const nb::dict before = vexo::py::caller_entries(tab_obj);
  QuantTab tab = vexo::py::quant_tab_from_py(tab_obj);
  const QuantTab was = tab;
  // A rule declining the same way at every match and sweep says so once per pass.
  vexo::WarnOnceScope once;
  // The caller's table follows the graph, also as far as a failed pass got; the entries no
  // rule changed stay the caller's own.
  try {
    self.fuse_ops(std::move(tab), args);
  } catch (...) {
    vexo::py::assign_changed(tab_obj, self.quant_tab, was, before);
    throw;
  }
  vexo::py::assign_changed(tab_obj, self.quant_tab, was, before);
}

// The caller's qat_inf (or quantisation table) itself: the records copied for new
// constants land in the caller's map.
class PyQatInfo : public QatInfo {
 public:
  explicit PyQatInfo(nb::handle map) : map_(nb::borrow(map)), deepcopy_(nb::module_::import_("copy").attr("deepcopy")) {}
  bool contains(const std::string& name) const override {
    return nb::cast<bool>(map_.attr("__contains__")(nb::str(name.data(), name.size())));
  }
  void copy_entry(const std::string& from, const std::string& to) override {
    map_[nb::str(to.data(), to.size())] = deepcopy_(map_[nb::str(from.data(), from.size())]);
  }

 private:
  nb::object map_;
  nb::object deepcopy_;
};

bool correct_ops(PyGraphOptimizer& self, nb::handle qat_inf, bool result_print, bool check_disable) {
  if (qat_inf.is_none())
    throw nb::type_error("correct_ops() needs qat_inf: a mapping of tensor names to QAT records, not None");
  PyQatInfo qat(qat_inf);
  return self.correct_ops(qat, result_print, check_disable);
}

// The optimiser holds the caller's objects, which may lead back to it (input metadata
// that names the API object holding the optimiser): the collector must see them, or such
// a cycle outlives the interpreter.
int optimizer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const PyGraphOptimizer* o = nb::inst_ptr<PyGraphOptimizer>(self);
  for (const nb::object* f : {&o->ir_obj, &o->inputs_meta, &o->inputs_feed, &o->outputs_truth, &o->quant_tab_obj})
    Py_VISIT(f->ptr());
  return 0;
}

// The graph stays: the native optimiser points into it, and it leads to nothing of Python.
int optimizer_clear(PyObject* self) {
  PyGraphOptimizer* o = nb::inst_ptr<PyGraphOptimizer>(self);
  for (nb::object* f : {&o->inputs_meta, &o->inputs_feed, &o->outputs_truth, &o->quant_tab_obj}) *f = nb::none();
  return 0;
}

PyType_Slot g_optimizer_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(optimizer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(optimizer_clear)},
    {0, nullptr},
};

}  // namespace

void bind_optimizer(nb::module_& m) {
  nb::class_<PyGraphOptimizer>(m, "GraphOptimizer", nb::type_slots(g_optimizer_slots))
      .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), "ir"_a, "inputs_meta"_a.none(),
           "inputs_feed"_a.none(), "outputs_truth"_a.none())
      .def_prop_rw(
          "ir", [](PyGraphOptimizer& s) { return s.ir_obj; },
          [](PyGraphOptimizer& s, nb::object ir) {
            s.ir = &graph_arg(ir, "GraphOptimizer.ir");
            s.ir_obj = std::move(ir);
          })
      .def_rw("inputs_meta", &PyGraphOptimizer::inputs_meta, nb::arg("value").none())
      .def_rw("inputs_feed", &PyGraphOptimizer::inputs_feed, nb::arg("value").none())
      .def_rw("outputs_truth", &PyGraphOptimizer::outputs_truth, nb::arg("value").none())
      .def_prop_ro("passes", [](PyGraphOptimizer& s) { return vexo::model_net_py::names_to_py(s.passes); })
      .def_prop_ro("shapes_rt",
                   [](PyGraphOptimizer& s) {
                     nb::dict out;
                     for (const auto& [name, shape] : s.shapes_rt) {
                       nb::list l;
                       for (int64_t d : shape) l.append(d);
                       out[nb::str(name.data(), name.size())] = l;
                     }
                     return out;
                   })
      .def_prop_ro("quant_tab", [](PyGraphOptimizer& s) { return s.quant_tab_obj; })
      .def_prop_ro("chunk_kindt",
                   [](PyGraphOptimizer&) {
                     return nb::module_::import_("vexo.api.chunk_kind").attr("Chunk_kind_optimizer");
                   })
      .def("_calc_cosine", &PyGraphOptimizer::_calc_cosine, "prefix"_a)
      .def(
          "base_optimize", [](PyGraphOptimizer& s, int64_t ir_opset) { s.base_optimize(ir_opset); },
          "ir_opset"_a = 12)
      .def("fold_constant", &fold_constant, "qat_inf"_a.none() = nb::none(), "check_disable"_a = false,
           "dynamic_enable"_a = true)
      // "runs" (the default) or "per_node": how folding groups its evaluations.
      .def_prop_rw(
          "fold_eval", [](PyGraphOptimizer& s) { return s.fold_eval == FoldEval::runs ? "runs" : "per_node"; },
          [](PyGraphOptimizer& s, const std::string& v) {
            if (v != "runs" && v != "per_node")
              VEXOLog::e("The fold_eval = '" + v + "' is invalid! expect 'runs' or 'per_node'!");
            s.fold_eval = v == "runs" ? FoldEval::runs : FoldEval::per_node;
          })
      .def("correct_ops", &correct_ops, "qat_inf"_a.none(), "result_print"_a = false, "check_disable"_a = false)
      .def("fuse_ops", &fuse_ops, "quant_tab"_a.none() = nb::none(), "passes"_a.none() = nb::none(),
           "passes_dis"_a.none() = nb::none(), "passes_print"_a = false, "passes_ops_corrected"_a = false,
           "check_disable"_a = false, "sort_nodes"_a = true)
      .def(
          "zero_mask", [](PyGraphOptimizer& s, bool do_quantization) { return s.zero_mask(do_quantization); },
          "do_quantization"_a = true)
      .def("channel_trim", [](PyGraphOptimizer& s) { return s.channel_trim(); });

  // The fusion log record exists from the start of a pass to its normal end.
  m.def("__getattr__", [](const std::string& name) -> nb::object {
    if (name == "op_fuse_log_cache")
      if (std::optional<FuseLogCache> cache = FuseLog::cache()) {
        if (cache->rule.empty() && cache->nodes.empty()) return nb::list();
        return vexo::py::fuse_cache_to_py(*cache);
      }
    PyErr_SetString(PyExc_AttributeError, ("module 'vexo.api.pass_driver' has no attribute '" + name + "'").c_str());
    throw nb::python_error();
  });
}

}  // namespace vexo::pass_driver_py
