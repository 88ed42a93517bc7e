// vexo.api.calib_kit: the quantisation arithmetic. Table entries come in as the caller's
// dicts and the fields an operation changes are written back into those dicts (a weight's
// raised scales element by element, into its own list), so callers see the edits in place.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstring>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/binding.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"
#include "api/pass_driver/quant_broadcast.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::QPar;

namespace {

nb::object py_int(vexo::CodeInt v) {
  PyObject* o = v < 0 ? PyLong_FromLongLong(static_cast<long long>(v))
                      : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

double real(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// A dtype argument: a name, or anything numpy.dtype takes (np.int8, a dtype object).
std::string dtype_name(nb::handle dtype) {
  if (nb::isinstance<nb::str>(dtype)) return nb::cast<std::string>(dtype);
  return nb::cast<std::string>(nb::module_::import_("numpy").attr("dtype")(dtype).attr("name"));
}

std::optional<std::string> opt_str(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return nb::cast<std::string>(v);
}

template <class T>
nb::list list_of(const std::vector<T>& v) {
  nb::list l;
  for (const T& x : v) l.append(x);
  return l;
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
template <class T>
bool same(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool is_empty_dict(nb::handle d) { return nb::isinstance<nb::dict>(d) && nb::len(d) == 0; }

QPar par_from_py(nb::handle d, const std::string& key) {
  return is_empty_dict(d) ? QPar{} : vexo::py::qpar_from_py(d, key);
}

std::string key_of(nb::handle par) {
  if (nb::isinstance<nb::dict>(par)) {
    PyObject* name = PyDict_GetItemString(par.ptr(), "name");
    if (name && PyUnicode_Check(name)) return nb::cast<std::string>(nb::handle(name));
  }
  return "par";
}

// Writes into `d` what changed from `before` to `after`. A scale list of unchanged length is
// updated element by element in the caller's own list; `fresh` fields become new lists.
void write_back(nb::handle d, const QPar& before, const QPar& after, bool fresh_lists, bool fresh_bias) {
  if (fresh_lists || fresh_bias || !same(before.scale, after.scale)) {
    nb::object cur = nb::borrow(PyDict_GetItemString(d.ptr(), "scale"));
    if (!fresh_lists && !fresh_bias && cur.is_valid() && PyList_Check(cur.ptr()) &&
        nb::len(cur) == after.scale.size()) {
      for (size_t i = 0; i < after.scale.size(); ++i)
        if (std::memcmp(&before.scale[i], &after.scale[i], sizeof(double)) != 0) cur[i] = after.scale[i];
    } else {
      d["scale"] = list_of(after.scale);
    }
  }
  if (fresh_lists || fresh_bias || !same(before.zero_point, after.zero_point)) d["zero_point"] = list_of(after.zero_point);
  if (fresh_lists || !same(before.min, after.min)) d["min"] = list_of(after.min);
  if (fresh_lists || !same(before.max, after.max)) d["max"] = list_of(after.max);
  if (after.ori_scale && !same(before.ori_scale, after.ori_scale)) d["ori_scale"] = list_of(*after.ori_scale);
  if (after.fake_convert && before.fake_convert) {
    nb::object fc = nb::borrow(PyDict_GetItemString(d.ptr(), "fake_convert"));
    for (const auto& [k, sub] : *after.fake_convert) {
      auto old = before.fake_convert->find(k);
      if (old == before.fake_convert->end()) continue;
      nb::object target = fc[nb::str(k.c_str())];
      if (!same(old->second.scale, sub.scale) && sub.scale) target["scale"] = list_of(*sub.scale);
      if (!same(old->second.zero_point, sub.zero_point) && sub.zero_point)
        target["zero_point"] = list_of(*sub.zero_point);
    }
  }
}

nb::object cal_scale_zp_py(const IRGraph& ir, nb::handle par) {
  const QPar before = par_from_py(par, key_of(par));
  QPar after = before;
  bool stored = false;
  try {
    stored = vexo::cal_scale_zp(ir, after);
  } catch (...) {
    write_back(par, before, after, false, false);
    throw;
  }
  write_back(par, before, after, stored, false);
  return nb::none();
}

nb::object cal_bias_py(IRGraph& ir, nb::handle node, nb::handle quant_tab) {
  vexo::model_net_py::NodeArg arg(ir, node);
  const vexo::onnx::NodeProto& n = arg.get();
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  // Only the entries the bias quantisation may read cross into the core.
  vexo::QuantTab tab;
  for (int k : vexo::cal_bias_reads(n)) {
    if (k >= n.input_size()) continue;
    const std::string& name = n.input(k);
    nb::str key(name.c_str());
    if (tab.count(name) || !PyDict_Contains(quant_tab.ptr(), key.ptr())) continue;
    tab[name] = par_from_py(quant_tab[key], name);
  }
  const vexo::QuantTab before = tab;
  std::optional<std::string> bias;
  auto put_back = [&] {
    for (const auto& [name, par] : tab)
      write_back(quant_tab[nb::str(name.c_str())], before.at(name), par, false, bias && *bias == name);
  };
  try {
    if (vexo::cal_bias(ir, n, tab)) bias = vexo::cal_bias_target(n);
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
  return nb::none();
}

nb::object get_fake_cvt_py(nb::handle par, nb::handle name) {
  if (par.is_none() || !vexo::py::truthy(par)) return nb::none();
  nb::str key("fake_convert");
  if (!vexo::py::contains(par, key)) return nb::none();
  nb::object fc = par[key];
  if (!vexo::py::contains(fc, name)) return nb::none();
  return fc[name];
}

nb::object simu_symmetric_py(nb::handle q_tensor, const IRGraph& ir, nb::handle par, nb::handle sess) {
  if (par.is_none() || is_empty_dict(par)) return nb::borrow(q_tensor);
  const QPar entry = vexo::py::qpar_from_py(par, key_of(par));
  vexo::SimuResult r = vexo::simu_symmetric(vexo::py::from_numpy(q_tensor), ir, &entry, [&] {
    return nb::cast<std::string>(sess.attr("get_node0_name")());
  });
  if (r.unchanged) return nb::borrow(q_tensor);
  if (!r.tensor) return nb::none();
  return vexo::py::to_numpy(*r.tensor);
}

nb::tuple min_max_from_scale_zp_py(nb::handle scale, nb::handle zp, nb::handle dtype, nb::handle qtype) {
  std::vector<double> s;
  for (nb::handle x : scale) s.push_back(real(x));
  std::vector<vexo::ZeroPoint> z;
  for (nb::handle x : zp) {
    if (PyIndex_Check(x.ptr()))
      z.emplace_back(vexo::py::to_int64(x));
    else
      z.emplace_back(real(x));
  }
  auto [mins, maxs] = vexo::get_min_max_from_scale_zp(s, z, dtype_name(dtype), opt_str(qtype));
  return nb::make_tuple(list_of(mins), list_of(maxs));
}


// ---- Finishing the table, the hybrid configuration, the QAT range broadcast ----
namespace finish {

// The fields the table type knows; keys of the caller's entries outside it are left alone.
constexpr const char* kFields[] = {
    "name", "dtype", "qtype", "qmethod", "min", "max", "scale", "zero_point", "ori_min", "ori_max", "ori_scale",
    "shape", "sparse", "narrow_range", "qcoeff", "is_inter", "fake_convert", "custom", "s", "qmode", "qmode_dtype",
    "qmode_scale", "qmode_zero_point", "qmode_mean", "qmode_std", "qmode_multipliers", "qmode_shifts",
    "qmode_offsets", "qmode_op_name", "dtype_fix"};

// Makes the caller's entry dict hold `par`, changing only the fields that differ, so the
// entry keeps its identity and unchanged lists stay the caller's own objects.
// A field the caller's entry lacks is added only when it holds more than an entry without
// parameters ({}) would, so such entries stay empty.
void assign_entry(nb::handle d, const QPar& par) {
  nb::dict fresh = vexo::py::qpar_to_py(par);
  const nb::dict blank = vexo::py::qpar_to_py(QPar{});
  for (const char* f : kFields) {
    PyObject* now = PyDict_GetItemString(d.ptr(), f);
    PyObject* want = PyDict_GetItemString(fresh.ptr(), f);
    if (!want) {
      if (now && PyDict_DelItemString(d.ptr(), f) != 0) throw nb::python_error();
      continue;
    }
    if (!now) {
      PyObject* none = PyDict_GetItemString(blank.ptr(), f);
      int eq = none ? PyObject_RichCompareBool(want, none, Py_EQ) : 0;
      if (eq < 0) throw nb::python_error();
      if (eq) continue;
    }
    if (now) {
      int eq = PyObject_RichCompareBool(now, want, Py_EQ);
      if (eq < 0) throw nb::python_error();
      // An int and a float of equal value read the same; keep the caller's object.
      if (eq && Py_TYPE(now) == Py_TYPE(want)) continue;
    }
    if (PyDict_SetItemString(d.ptr(), f, want) != 0) throw nb::python_error();
  }
}

// Puts the table back into the caller's dict: entries edited in place, new ones appended,
// dropped ones removed.
void assign_tab(nb::handle target, const vexo::QuantTab& tab) {
  nb::list keys = nb::steal<nb::list>(PyDict_Keys(target.ptr()));
  for (nb::handle k : keys)
    if (!tab.count(nb::cast<std::string>(k)) && PyDict_DelItem(target.ptr(), k.ptr()) != 0) throw nb::python_error();
  for (const auto& [k, par] : tab) {
    nb::str key(k.c_str());
    PyObject* cur = PyDict_GetItem(target.ptr(), key.ptr());
    if (cur && PyDict_Check(cur))
      assign_entry(cur, par);
    else
      target[key] = vexo::py::qpar_to_py(par);
  }
}

vexo::QuantTab tab_from(nb::handle quant_tab) {
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  vexo::QuantTab tab;
  for (auto [k, v] : nb::borrow<nb::dict>(quant_tab)) {
    std::string key = nb::cast<std::string>(k);
    tab[key] = par_from_py(v, key);
  }
  return tab;
}

// Runs `fn` on the table as the core holds it and writes what it changed back, also when
// it fails (nothing is rolled back).
template <class Fn>
void on_tab(nb::handle quant_tab, Fn&& fn) {
  vexo::QuantTab tab = tab_from(quant_tab);
  try {
    fn(tab);
  } catch (...) {
    assign_tab(quant_tab, tab);
    throw;
  }
  assign_tab(quant_tab, tab);
}

std::vector<double> reals(nb::handle seq) {
  std::vector<double> v;
  for (nb::handle x : seq) v.push_back(real(x));
  return v;
}

vexo::InputMetaFn input_meta_of(nb::handle param) {
  return [param](const std::string& inp) {
    nb::object attr = param["inputs_meta"]["attrs"][nb::str(inp.c_str())];
    vexo::InputMeta m;
    for (nb::handle d : attr["shape"]) m.shape.push_back(PyIndex_Check(d.ptr()) ? vexo::py::to_int64(d) : -1);
    m.mean = [attr] { return reals(attr["mean"]); };
    m.std = [attr] { return reals(attr["std"]); };
    return m;
  };
}

vexo::HybridCfg hybrid_cfg_of(nb::handle cfg, nb::handle quant_tab, bool update_range) {
  vexo::HybridCfg out;
  nb::object layers = cfg["custom_quantize_layers"];
  if (!layers.is_none())
    for (auto [k, v] : nb::borrow<nb::dict>(layers))
      out.custom_quantize_layers[nb::cast<std::string>(k)] = vexo::py::text(v);
  nb::str qp_key("quantize_parameters");
  if (!vexo::py::contains(cfg, qp_key) && !update_range) return out;
  nb::object qp = cfg[qp_key];
  out.quantize_parameters.emplace();
  for (nb::handle k : qp) out.quantize_parameters->push_back(nb::cast<std::string>(k));
  if (!update_range) return out;
  for (auto [k, v] : nb::borrow<nb::dict>(qp)) {
    vexo::HybridParam p;
    p.name = nb::cast<std::string>(k);
    // A shallow copy: the configuration is never changed.
    nb::dict entry = nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(v));
    PyObject* par = PyDict_GetItem(quant_tab.ptr(), k.ptr());
    for (auto [f, fv] : entry) {
      vexo::HybridField field{nb::cast<std::string>(f)};
      PyObject* cur = par && PyDict_Check(par) ? PyDict_GetItem(par, f.ptr()) : nullptr;
      field.in_table = cur != nullptr;
      if (cur) {
        int eq = PyObject_RichCompareBool(fv.ptr(), cur, Py_EQ);
        if (eq < 0) throw nb::python_error();
        field.equal = eq == 1;
      }
      p.fields.push_back(std::move(field));
    }
    if (vexo::py::contains(entry, nb::str("min"))) p.min = reals(entry["min"]);
    if (vexo::py::contains(entry, nb::str("max"))) p.max = reals(entry["max"]);
    out.params.push_back(std::move(p));
  }
  return out;
}

// The quantiser's own test when its module is there, else the core's stand-in.
vexo::SkipNoQuant skip_no_quant_of(IRGraph& ir, nb::handle ir_obj) {
  nb::object fn;
  try {
    fn = nb::module_::import_("vexo.api.quantizer").attr("skip_no_quant");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  if (!fn.is_valid())
    return [&ir](const vexo::onnx::NodeProto& n, int64_t i) { return vexo::skip_no_quant(ir, n, static_cast<size_t>(i)); };
  return [fn, ir_obj](const vexo::onnx::NodeProto& n, int64_t i) {
    return vexo::py::truthy(fn(ir_obj, vexo::model_net_py::node_to_py(&n), i));
  };
}

std::optional<std::string> dir_of(nb::handle dir) { return dir.is_none() ? std::nullopt : std::optional(vexo::py::text(dir)); }

nb::list nodes_list(const std::vector<const vexo::onnx::NodeProto*>& nodes) {
  nb::list l;
  for (const auto* n : nodes) l.append(vexo::model_net_py::node_to_py(n));
  return l;
}

void bind(nb::module_& m) {
  m.def(
      "compute_param",
      [](IRGraph& ir, nb::handle quant_tab, nb::handle param) {
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { vexo::compute_param(ir, tab, input_meta_of(param)); });
        return nb::borrow(quant_tab);
      },
      "ir"_a, "quant_tab"_a, "param"_a.none());
  m.def(
      "_adjust_npu_dtype",
      [](IRGraph& ir, nb::handle quant_tab, bool only_adjust_feature) {
        int r = 0;
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { r = vexo::_adjust_npu_dtype(ir, tab, only_adjust_feature); });
        return r;
      },
      "ir"_a, "quant_tab"_a, "only_adjust_feature"_a = false);
  m.def(
      "_add_qmode",
      [](IRGraph& ir, nb::handle quant_tab, nb::handle param) {
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { vexo::_add_qmode(ir, tab, input_meta_of(param)); });
      },
      "ir"_a, "quant_tab"_a, "param"_a.none());
  m.def(
      "_custom_tips", [](nb::handle quant_tab) { vexo::_custom_tips(tab_from(quant_tab)); }, "quant_tab"_a);
  m.def(
      "apply_hybrid_cfg",
      [](nb::handle ir_obj, nb::handle quant_tab, nb::handle hybrid_cfg, nb::handle update_range,
         const std::string& quant_alg, nb::handle repeat_tip, nb::handle ignore_target) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        const bool update = vexo::py::truthy(update_range);
        on_tab(quant_tab, [&](vexo::QuantTab& tab) {
          const vexo::HybridCfg cfg = hybrid_cfg_of(hybrid_cfg, quant_tab, update);
          vexo::HybridHooks hooks;
          hooks.soc_of = [](const std::string& target) {
            nb::object f = nb::module_::import_("vexo.api.vexo_platform").attr("get_soc_from_npu_target");
            return vexo::py::text(f(target, "ret_str"_a = true));
          };
          hooks.cleanup = [&](vexo::QuantTab& t) {
            assign_tab(quant_tab, t);
            nb::object opt = nb::module_::import_("vexo.api.pass_driver").attr("GraphOptimizer")(
                ir_obj, nb::none(), nb::none(), nb::none());
            nb::list passes;
            for (const char* k : {"fuse_two_dataconvert", "remove_parallel_exdataconvert", "remove_invalid_dataconvert"})
              passes.append(k);
            opt.attr("fuse_ops")("quant_tab"_a = quant_tab, "passes"_a = passes, "check_disable"_a = true,
                                 "sort_nodes"_a = false);
            t = tab_from(quant_tab);
          };
          vexo::apply_hybrid_cfg(ir, tab, cfg, update, quant_alg, vexo::py::truthy(repeat_tip),
                                 vexo::py::truthy(ignore_target), hooks);
        });
        return nb::borrow(quant_tab);
      },
      "ir"_a, "quant_tab"_a, "hybrid_cfg"_a, "update_range"_a.none() = false, "quant_alg"_a = "normal",
      "repeat_tip"_a.none() = true, "ignore_target"_a.none() = false);
  m.def(
      "get_qat_broadcast_operands",
      [](nb::handle ir_obj, nb::handle node, nb::handle quant_tab, nb::handle op_type, nb::handle dir) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        vexo::model_net_py::NodeArg arg(ir, node);
        std::vector<std::string> ops = op_type.is_none() ? std::vector<std::string>{}
                                                         : vexo::model_net_py::names_from_py(op_type);
        return vexo::model_net_py::names_to_py(vexo::get_qat_broadcast_operands(
            ir, arg.get(), tab_from(quant_tab), ops, dir_of(dir), skip_no_quant_of(ir, ir_obj)));
      },
      "ir"_a, "node"_a, "quant_tab"_a, "op_type"_a.none() = nb::none(), "dir"_a.none() = nb::none());
  m.def(
      "_get_qat_broadcast",
      [](nb::handle ir_obj, nb::handle node, nb::handle quant_tab, nb::handle op_type, nb::handle dir) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        vexo::model_net_py::NodeArg arg(ir, node);
        auto [opers, nodes] = vexo::_get_qat_broadcast(ir, arg.get(), tab_from(quant_tab),
                                                       vexo::model_net_py::names_from_py(op_type), dir_of(dir),
                                                       skip_no_quant_of(ir, ir_obj));
        return nb::make_tuple(vexo::model_net_py::names_to_py(opers), nodes_list(nodes));
      },
      "ir"_a, "node"_a, "quant_tab"_a, "op_type"_a, "dir"_a.none() = nb::none());
  m.def(
      "no_broadcast_node",
      [](IRGraph& ir, nb::handle src_nod, nb::handle tab, nb::handle dir) {
        vexo::model_net_py::NodeArg arg(ir, src_nod);
        return vexo::no_broadcast_node(ir, arg.get(), tab_from(tab), dir_of(dir));
      },
      "ir"_a, "src_nod"_a, "tab"_a, "dir"_a.none());
}

}  // namespace finish

}  // namespace

NB_MODULE(calib_kit, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ vexo_utils = vexo::py::require_module("vexo.api.vexo_utils");
  vexo::py::require_module("vexo.api.model_net");
  m.attr("os") = nb::module_::import_("os");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("onnx") = nb::module_::import_("onnx");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("file_name") = vexo_utils.attr("file_name");

  m.def(
      "get_dtype",
      [](nb::handle dtype) -> nb::object {
        if (!nb::isinstance<nb::str>(dtype)) return nb::borrow(dtype);
        const std::string in = nb::cast<std::string>(dtype);
        const std::string out = vexo::get_dtype(in);
        return out == in ? nb::borrow(dtype) : nb::object(nb::str(out.c_str()));
      },
      "dtype"_a);
  m.def(
      "get_dtype_bytes",
      [](nb::handle dtype) {
        return vexo::get_dtype_bytes(vexo::py::text(dtype));
      },
      "dtype"_a);
  m.def(
      "get_dtype_min_max",
      [](nb::handle dtype) {
        vexo::CodeRange r = vexo::get_dtype_min_max(dtype_name(dtype));
        return nb::make_tuple(py_int(r.min), py_int(r.max));
      },
      "dtype"_a);
  m.def("_get_bit_width", [](const std::string& dtype) { return vexo::_get_bit_width(dtype); }, "dtype"_a);
  m.def(
      "_cal_scale_zp_min_max",
      [](nb::handle min_val, nb::handle max_val, nb::handle dtype, nb::handle qtype, nb::handle narrow_range) {
        vexo::ScaleZp r = vexo::_cal_scale_zp_min_max(real(min_val), real(max_val), dtype_name(dtype), opt_str(qtype),
                                                      vexo::py::truthy(narrow_range));
        return nb::make_tuple(r.scale, py_int(r.zero_point), r.min, r.max);
      },
      "min_val"_a, "max_val"_a, "dtype"_a, "qtype"_a.none(), "narrow_range"_a.none() = false);
  m.def(
      "_quant_multiplier",
      [](nb::handle value, nb::handle bits) {
        vexo::QuantMultiplier q = vexo::_quant_multiplier(real(value), vexo::py::to_int64(bits));
        nb::object mult = q.integral ? py_int(static_cast<vexo::CodeInt>(q.multiplier)) : nb::float_(q.multiplier);
        return nb::make_tuple(mult, q.shift);
      },
      "value"_a, "bits"_a);
  m.def("cal_scale_zp", &cal_scale_zp_py, "ir"_a, "par"_a);
  m.def("_get_fake_cvt", &get_fake_cvt_py, "par"_a.none(), "name"_a.none());
  m.def("cal_bias", &cal_bias_py, "ir"_a, "node"_a, "quant_tab"_a);
  m.def("get_min_max_from_scale_zp", &min_max_from_scale_zp_py, "scale"_a, "zp"_a, "dtype"_a,
        "qtype"_a.none() = nb::none());
  m.def("simu_symmetric", &simu_symmetric_py, "q_tensor"_a, "ir"_a, "par"_a.none(), "sess"_a.none());
  finish::bind(m);
}
