// vexo.api.mix_search: the automatic hybrid adjustment `Mix_Search`. The object holds the
// build's own graph, `param` and table dict; the stages run in the core, and the driver
// calls the other deliverables through this module's names so the build sees one table.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/mix_search/mix_search.h"
#include "api/model_net/const_restore.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace ms = vexo::mix_search;
using vexo::IRGraph;

namespace {

// The module is looked up at each call and not cached, so a name rebound on it, such as a replaced
// Quantizer, takes effect from the next call on.
nb::object self_module() { return nb::module_::import_("vexo.api.mix_search"); }
nb::object mod_attr(const char* name) { return self_module().attr(name); }

using vexo::py::reals;

// The attributes of the input `inp`; a missing key names the input and the level that lacks
// it. `idx` is read only where a dataset line is indexed by it (input preparation is given it).
vexo::CalibInputAttrs attrs_of(nb::handle param, const std::string& inp, bool with_idx) {
  return vexo::py::calib_input_attrs(vexo::py::input_record(param, inp), with_idx, inp);
}

ms::InputAttrsFn input_attrs_fn(nb::handle param) {
  // The returned function can outlive the caller's handle, so it owns a reference to `param`.
  // Copying or dropping the function changes a Python reference count and needs the interpreter
  // lock.
  nb::object keep = nb::borrow(param);
  return [keep](const std::string& inp) { return attrs_of(keep, inp, true); };
}

std::string dataset_of(nb::handle param) {
  return vexo::py::fspath(vexo::py::meta_key(param, "dataset"));
}

// A measure that could not be made crosses as its label, so one Python list may mix floats and
// strings; callers have to test the type before comparing with a threshold.
nb::object err_to_py(const ms::ErrValue& v) {
  if (std::holds_alternative<double>(v)) return nb::float_(std::get<double>(v));
  return vexo::py::py_str(std::get<std::string>(v));
}

vexo::Tensor entry(nb::handle map, nb::handle name) { return vexo::py::from_numpy(map[name]); }

// Returns ([cos0, cos1], [euc0, euc1]). Index 0 sets the float map against `fake_map`, index 1
// against `f_in_map`, so swapping the last two arguments swaps the indices.
nb::tuple calc_err_py(nb::handle name, nb::handle f_map, nb::handle fake_map, nb::handle f_in_map) {
  const ms::ErrPair e = ms::calc_err(entry(f_map, name), entry(fake_map, name), entry(f_in_map, name));
  nb::list cos, euc;
  for (size_t i = 0; i < 2; ++i) {
    cos.append(err_to_py(e.cos[i]));
    euc.append(err_to_py(e.euc[i]));
  }
  return nb::make_tuple(cos, euc);
}

// Gives two errors in the index order of calc_err_py: float against `fake_map`, then float against
// `f_in_map`.
nb::list cal_mse_py(nb::handle name, nb::handle f_map, nb::handle fake_map, nb::handle f_in_map) {
  nb::object np = nb::module_::import_("numpy");
  // Flattening runs in C order, so entries of different shape but equal element count are paired
  // by flat index, (1, 4) with (2, 2) for example.
  auto work = [&](nb::handle map) { return np.attr("ravel")(map[name]).attr("astype")(np.attr("float32")); };
  nb::object f_o = work(f_map);
  nb::list q_o;
  q_o.append(work(fake_map));
  q_o.append(work(f_in_map));
  nb::list mse;
  for (size_t i = 0; i < 2; ++i) {
    nb::object nmath = nb::module_::import_("vexo.api.libnmath").attr("nmath");
    // The kernel reads memory as laid out; a strided view would pair the wrong elements.
    if (!vexo::py::truthy(f_o.attr("flags")["C_CONTIGUOUS"])) f_o = np.attr("ascontiguousarray")(f_o);
    if (!vexo::py::truthy(q_o[i].attr("flags")["C_CONTIGUOUS"])) q_o[i] = np.attr("ascontiguousarray")(q_o[i]);
    mse.append(nmath.attr("mean_squared_error")(f_o, q_o[i]));
  }
  return mse;
}

// ---- the object ----

struct MixSearch {};

// Hands out the live dict inside `adjust_cgf`, not a copy: what merge_layers writes here is what
// `run` tests and apply_adjustment applies.
nb::dict layers_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("adjust_cgf")["custom_quantize_layers"]); }

// A name already present takes the new precision, and names missing from `layers` keep theirs.
void merge_layers(nb::handle self, const vexo::ordered_map<std::string, std::string>& layers) {
  nb::dict target = layers_of(self);
  for (const auto& [name, dtype] : layers) target[vexo::py::py_str(name)] = vexo::py::py_str(dtype);
}

// A Python record is {"max": [x], "min": [y]} and only element 0 of each list is read. This is the
// inverse of data_to_py, so the two must agree on the shape.
ms::LayerData data_from_py(nb::handle data) {
  ms::LayerData out;
  for (auto [k, v] : nb::borrow<nb::dict>(data)) {
    ms::Range r;
    r.max = nb::cast<double>(nb::float_(v["max"][0]));
    r.min = nb::cast<double>(nb::float_(v["min"][0]));
    out.emplace(vexo::py::text(k), r);
  }
  return out;
}

// Writes the records into the caller's dict: new keys appended, existing records updated.
void data_to_py(nb::handle data, const ms::LayerData& d) {
  for (const auto& [name, r] : d) {
    nb::str key = vexo::py::py_str(name);
    if (!vexo::py::contains(data, key)) data[key] = nb::dict();
    // The record dict is kept and only its two lists are replaced, so other keys in it survive. A
    // range of -1 to 3.5 is written as {"max": [3.5], "min": [-1.0]}.
    nb::object rec = data[key];
    nb::list mx, mn;
    mx.append(nb::float_(r.max));
    mn.append(nb::float_(r.min));
    rec["max"] = mx;
    rec["min"] = mn;
  }
}

void init(nb::handle self, nb::handle ir, nb::handle param, nb::handle do_quant, nb::handle quant_tab,
          nb::handle cos_thresh, nb::handle euc_thresh) {
  // A graph or a type error naming what came, before any field is set.
  if (!nb::isinstance<IRGraph>(ir))
    throw vexo::TypeError("Mix_Search: ir must be an IRGraph, not " + vexo::py::text(ir.type().attr("__name__")));
  // The fields hold references, not copies, so in-place changes to the graph or the table by later
  // stages show in the caller's objects.
  self.attr("ir") = ir;
  self.attr("param") = param;
  // A QAT graph follows `do_quant` like any other (its accuracy stage records nothing), so
  // the overflow path, which needs the dict, runs exactly when `do_quant` is false.
  self.attr("data") = vexo::py::truthy(do_quant) ? nb::none() : nb::object(nb::dict());
  self.attr("quant_tab") = quant_tab;
  self.attr("do_quant") = do_quant;
  // An empty inner dict means that nothing was chosen; `run` relies on that to skip the
  // application step.
  nb::dict cgf;
  cgf["custom_quantize_layers"] = nb::dict();
  self.attr("adjust_cgf") = cgf;
  self.attr("cos_thresh") = cos_thresh;
  self.attr("euc_thresh") = euc_thresh;
}

// Runs the optimizer over the table, gives entries without a precision float16, and checks field
// types when the graph's `check` is set. The field is rebound to what the optimizer returns, so a
// table fetched from the object before this call may no longer be the current one.
int optimize_param(nb::handle self) {
  nb::object opt = mod_attr("QuantOptimizer")(self.attr("ir"));
  self.attr("quant_tab") = opt.attr("run")(self.attr("quant_tab"));
  nb::object tab = self.attr("quant_tab");
  nb::object vlog = mod_attr("vexoLog");
  for (auto [name, par] : nb::borrow<nb::dict>(tab)) {
    if (par["qtype"].is_none()) vlog.attr("w")(nb::str("{} has not quantize param!").attr("format")(name));
    nb::object dtype = par["dtype"];
    // Writing into the nested entry while the outer dict is being iterated is allowed, because the
    // outer dict gains and loses no key.
    if (nb::len(dtype) == 0) par["dtype"] = "float16";
  }
  // The loops below only inspect and report; with `check` off, the table leaves as the loop above
  // made it.
  if (!nb::cast<IRGraph&>(self.attr("ir")).check) return 0;
  struct Field {
    const char *key, *list_msg, *elem_msg;
    PyTypeObject* elem;
  };
  const Field fields[] = {{"min", "{}: min != list", "{}: min_type != float", &PyFloat_Type},
                          {"max", "{}: max != list", "{}: max_type != float", &PyFloat_Type},
                          {"scale", "{}: scale != list", "{}: scale_type != float", &PyFloat_Type},
                          {"zero_point", "{}: zero_point != list", "{}: zp_type != int", &PyLong_Type}};
  for (auto [name, par] : nb::borrow<nb::dict>(tab)) {
    for (const Field& f : fields) {
      // The lookup gives a borrowed pointer that the entry keeps alive, and null for a missing
      // key. Missing, None and empty fields are skipped, since an entry need not carry parameters.
      PyObject* v = PyDict_GetItemString(par.ptr(), f.key);
      if (!v || !vexo::py::truthy(v)) continue;
      // Exact types: a subclass, a tuple, an array or a NumPy scalar fails.
      if (Py_TYPE(v) != &PyList_Type) vlog.attr("e")(nb::str(f.list_msg).attr("format")(name));
      if (Py_TYPE(PyList_GET_ITEM(v, 0)) != f.elem) vlog.attr("e")(nb::str(f.elem_msg).attr("format")(name));
    }
  }
  return 0;
}

void get_layer_data(nb::handle self) {
  nb::object param = self.attr("param");
  nb::object data = self.attr("data");
  nb::object ir_obj = self.attr("ir");  // held: the graph must outlive the calls below
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  // The native map starts from the records already in the dict, so a repeated call goes on from
  // the earlier ranges.
  ms::LayerData d = data_from_py(data);
  const std::string dataset = dataset_of(param);
  const ms::InputAttrsFn attrs = input_attrs_fn(param);
  try {
    ms::get_layer_data(ir, dataset, attrs, d);
  } catch (...) {
    // The dict gets whatever the stage had recorded by the time of the error, because `d` is a
    // separate native copy that would otherwise be lost.
    data_to_py(data, d);
    throw;
  }
  data_to_py(data, d);
}

// Converts the whole dict, widens one record and writes everything back. A list counts as several
// arrays and anything else as one. With a record of -1 to 2, an array spanning -3 to 1 leaves -3
// to 2.
void update_layer_data_py(nb::handle self, nb::handle name, nb::handle array) {
  nb::object data = self.attr("data");
  ms::LayerData d = data_from_py(data);
  std::vector<vexo::Tensor> arrays;
  if (nb::isinstance<nb::list>(array)) {
    for (nb::handle a : array) arrays.push_back(vexo::py::from_numpy(a));
  } else {
    arrays.push_back(vexo::py::from_numpy(array));
  }
  ms::update_layer_data(d, vexo::py::text(name), arrays);
  data_to_py(data, d);
}

// Works in two steps: the scan picks tensors for int16 and names the table entries to empty, then
// a fresh int16 quantisation supplies ranges for the empty entries, which are marked float16.
// Needs the ranges that _get_layer_data leaves in `data`.
void adjust_overflow(nb::handle self) {
  nb::object ir_obj = self.attr("ir");  // held: the graph must outlive the calls below
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  nb::object tab = self.attr("quant_tab");
  const ms::LayerData data = data_from_py(self.attr("data"));
  vexo::ordered_map<std::string, std::string> layers;
  // The scan starts from the choices already made, so it adds to them instead of working from an
  // empty map.
  for (auto [k, v] : layers_of(self)) layers.emplace(vexo::py::text(k), vexo::py::text(v));
  const ms::OverflowScan scan =
      ms::scan_overflow(ir, data, [&](const std::string& n) { return vexo::py::contains(tab, vexo::py::py_str(n)); },
                        layers);
  // Merged before the quantiser runs, so the int16 choices are kept in `adjust_cgf` even if that
  // step throws.
  merge_layers(self, layers);
  // The table changes only after the scan has finished, because the scan's lookup reads this same
  // dict. A repeated name just gets another empty dict.
  for (const auto& name : scan.emptied) tab[vexo::py::py_str(name)] = nb::dict();
  // Without table entries there is nothing to refill, so the quantiser is not run and the recorded
  // layer choices are the whole result.
  if (nb::len(tab) == 0) return;

  nb::object param = self.attr("param");
  // A separate dict keeps the int16 settings out of the build's `param`; `inputs_meta` is still
  // the same shared object.
  nb::dict cfg;
  cfg["qtype"] = param["qtype"];
  cfg["dtype_a"] = "int16";
  cfg["dtype_w"] = "int16";
  cfg["qmethod"] = param["qmethod"];
  // GDQ solves weight codes of 4 or 8 bits and collects no activation range of its own: the
  // int16 re-quantisation takes the plain ranges in its place.
  nb::object alg = param["qalgorithm"];
  cfg["qalgorithm"] = nb::isinstance<nb::str>(alg) && vexo::py::text(alg) == "gdq" ? nb::object(nb::str("normal")) : alg;
  cfg["qnbins"] = 1024;
  cfg["inputs_meta"] = param["inputs_meta"];
  cfg["sparse_infer"] = param["sparse_infer"];
  nb::object quantizer = mod_attr("Quantizer")(self.attr("ir"), cfg);
  self.attr("quantizer") = quantizer;
  quantizer.attr("run")(param["inputs_meta"], "disable_fp16_hybrid"_a = true);
  nb::object new_tab = quantizer.attr("quant_tab");
  // Iterates over a list of the keys, as entries are replaced on the way. Only entries that are
  // empty dicts are filled; the others keep their parameters even where the new table has a record
  // for them.
  for (nb::handle name : nb::list(tab.attr("keys")())) {
    if (!vexo::py::contains(new_tab, name)) continue;
    nb::object cur = tab[name];
    if (!(nb::isinstance<nb::dict>(cur) && nb::len(cur) == 0)) continue;
    nb::object rec = new_tab[name];
    tab[name] = rec;
    // The record is shared with the quantiser's table, so this write shows there too. An emptied
    // entry ends up with the ranges of the int16 run under the dtype "float16".
    rec["dtype"] = "float16";
  }
}

nb::object get_inputs(nb::handle self, nb::handle inputs, nb::handle pass_through, nb::handle s_layout, nb::handle i,
                      nb::handle inp_name, nb::handle inp_shape, nb::handle fake) {
  nb::object img;
  // A list is indexed by the input's position and a dict by its name, so for a dict `i` selects
  // only the pass-through flag and the layout.
  if (PyList_Check(inputs.ptr())) img = inputs[i];
  else if (PyDict_Check(inputs.ptr())) img = inputs[inp_name];
  else mod_attr("vexoLog").attr("e")("Not support inputs type!");
  // Any flag other than 0 returns the caller's data untouched: no loading, normalisation or
  // quantisation, even with `fake` set.
  if (!(pass_through[i].equal(nb::int_(0)))) return img;
  nb::object tab = self.attr("quant_tab");
  nb::object par = nb::none();
  if (vexo::py::truthy(fake) && vexo::py::contains(tab, inp_name)) par = tab[inp_name];
  nb::object param = self.attr("param");
  const vexo::CalibInputAttrs attr = attrs_of(param, vexo::py::text(inp_name), false);
  vexo::InputSource src;
  if (nb::isinstance<nb::str>(img)) src = vexo::py::text(img);
  else if (nb::hasattr(img, "__fspath__")) src = vexo::py::fspath(img);
  else if (nb::hasattr(img, "__array__")) src = vexo::py::from_numpy(nb::module_::import_("numpy").attr("asarray")(img));
  std::vector<int64_t> shape;
  // A dimension that is no integer, such as a symbolic name or None, becomes -1: ("N", 3, 224,
  // 224) gives {-1, 3, 224, 224}.
  for (nb::handle d : inp_shape) shape.push_back(PyIndex_Check(d.ptr()) ? vexo::py::to_int64(d) : -1);
  // An empty entry is no entry: normalised, and no quantisation follows.
  std::optional<vexo::QPar> qpar;
  if (vexo::py::truthy(par)) qpar = vexo::py::qpar_from_py(par, vexo::py::text(inp_name));
  nb::object ir_obj = self.attr("ir");  // held: the graph must outlive the calls below
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  const std::string layout = vexo::py::text(s_layout[i]);
  return vexo::py::to_numpy(ms::prepare_input(src, layout, shape, attr, qpar ? &*qpar : nullptr, ir));
}

// Returns the values the constants held before, by name, so that the caller can put them back.
nb::dict fake_weight_bias(nb::handle self, nb::handle model, nb::handle quant_tab) {
  nb::object ir_obj = self.attr("ir");  // held: the graph must outlive the calls below
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  auto m = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "model");
  const vexo::QuantTab tab = vexo::py::quant_tab_from_py(quant_tab);
  vexo::ordered_map<std::string, vexo::Tensor> bak = ms::fake_weight_bias(ir, m, tab);
  // The rewrite was made on `m`, a native message; this step carries it into the caller's `model`.
  vexo::py::assign_py_message(model, m);
  nb::dict out;
  for (const auto& [name, arr] : bak) out[vexo::py::py_str(name)] = vexo::py::to_numpy(arr);
  return out;
}

// The order matters: cal_scale_zp is given only the graph and this entry, so the new dtype must
// already be in it, and the bias comes last because it is worked out from the table with the
// updated entry.
void adjust_quant_param(nb::handle self, nb::handle name, nb::handle node, nb::handle dtype) {
  nb::object tab = self.attr("quant_tab");
  nb::object par = tab[name];
  par["dtype"] = dtype;
  // An entry without a recorded range keeps its scale. The test is for a non-empty list, so a
  // range of [0.0] to [0.0] still counts as recorded.
  if (vexo::py::truthy(par["min"]) && vexo::py::truthy(par["max"])) mod_attr("cal_scale_zp")(self.attr("ir"), par);
  mod_attr("cal_bias")(self.attr("ir"), node, tab);
}

ms::AccuracyCfg accuracy_cfg(nb::handle self) {
  nb::object param = self.attr("param");
  ms::AccuracyCfg cfg;
  cfg.dataset = dataset_of(param);
  cfg.input_attrs = input_attrs_fn(param);
  cfg.cos_thresh = nb::cast<double>(nb::float_(self.attr("cos_thresh")));
  nb::object euc = self.attr("euc_thresh");
  // None leaves the Euclidean threshold unset, which is different from a threshold of 0.
  if (!euc.is_none()) cfg.euc_thresh = nb::cast<double>(nb::float_(euc));
  return cfg;
}

void adjust_accuracy(nb::handle self) {
  nb::object ir_obj = self.attr("ir");  // held: the graph must outlive the calls below
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  const ms::AccuracyCfg cfg = accuracy_cfg(self);
  // The stage works on a native conversion of the table, and its decisions come back only through
  // `layers`; the Python table changes later, in apply_adjustment.
  const vexo::QuantTab tab = vexo::py::quant_tab_from_py(self.attr("quant_tab"));
  vexo::ordered_map<std::string, std::string> layers;
  try {
    ms::adjust_accuracy(ir, tab, cfg, layers);
  } catch (...) {
    // Choices made before the error are kept, as the caller can still read them from `adjust_cgf`.
    merge_layers(self, layers);
    throw;
  }
  merge_layers(self, layers);
}

// The two layer-run methods over the caller's own sessions, for callers that hold Session
// objects; the accuracy stage itself runs the same steps in the core.
void infer_by_sess(nb::handle self, nb::handle sess, nb::handle feature_map, bool fake, nb::handle can_dump) {
  nb::object ir = self.attr("ir");
  nb::object tab = self.attr("quant_tab");
  nb::dict feed;
  // Each input of the session must already be in `feature_map`, as a prepared model input or the
  // output of an earlier layer, so sessions have to be run in graph order.
  for (nb::handle inp : sess.attr("get_inputs")()) {
    nb::object name = inp.attr("name");
    if (fake && vexo::py::contains(tab, name))
      feed[name] = mod_attr("simu_symmetric")(feature_map[name], ir, tab[name], sess);
    else
      feed[name] = feature_map[name];
  }
  nb::object table = fake ? nb::object(tab) : nb::object(nb::dict());
  // Under batch expansion the maps carry a leading axis of `n` samples while the session takes one
  // sample, so it is run `n` times and the outputs are stacked.
  const int64_t n = nb::cast<IRGraph&>(ir).expand_batch_size;
  nb::list out;
  if (n > 1) {
    nb::object np = nb::module_::import_("numpy");
    for (int64_t i = 0; i < n; ++i) {
      nb::dict feed_i;
      // Indexing drops the sample axis: with n = 4, a (4, 3, 8, 8) entry is fed as (3, 8, 8).
      for (auto [k, v] : feed) feed_i[k] = v[nb::int_(i)];
      nb::object out_i = sess.attr("run")(feed_i, nb::none(), table);
      size_t k = 0;
      for (nb::handle o : out_i) {
        // The stacked array is allocated at the first sample, when shape and dtype become known:
        // an output of (1, 10) with n = 4 gets (4, 1, 10). Its memory starts uninitialised and
        // each pass fills one slot.
        if (i == 0) {
          nb::list shape;
          shape.append(n);
          for (nb::handle d : o.attr("shape")) shape.append(d);
          out.append(np.attr("empty")(nb::tuple(shape), o.attr("dtype")));
        }
        out[k].attr("__setitem__")(nb::int_(i), o);
        ++k;
      }
    }
  } else {
    out = nb::list(sess.attr("run")(feed, nb::none(), table));
  }
  for (size_t i = 0; i < nb::len(out); ++i) {
    // Results carry no names, so they are matched by position with the session's declared outputs.
    nb::object name = sess.attr("get_outputs")()[nb::int_(i)].attr("name");
    if (vexo::py::contains(feature_map, name)) continue;  // written once
    if (fake && vexo::py::contains(tab, name))
      feature_map[name] = mod_attr("fake_tensor")(out[i], tab[name], "ir"_a = ir, "can_dump"_a = can_dump);
    else
      feature_map[name] = mod_attr("fake_tensor")(out[i], nb::none(), "can_dump"_a = can_dump);
  }
}

void cal_feature_map(nb::handle self, nb::handle q_sess, nb::handle f_sess, nb::handle input_paths,
                     nb::handle f_map, nb::handle fake_map, nb::handle f_in_map) {
  // Runs one layer three ways: float, quantised on its own chain, and quantised on float inputs
  // that are quantised once. The last shows the layer's own error without what earlier layers
  // added. Read a layer's outputs in `f_in_map` before running a layer that consumes them, since
  // the loop below overwrites those entries.
  nb::object ir = self.attr("ir");
  const bool qat = nb::cast<IRGraph&>(ir).qat;
  nb::object tab = self.attr("quant_tab");
  nb::object model_inputs = ir.attr("inputs");
  const size_t n_input = nb::len(input_paths);
  // Flag 0 and layout "nchw" for each input send them all through the full preparation of
  // _get_inputs.
  nb::list pass_through, s_layout;
  for (size_t i = 0; i < n_input; ++i) {
    pass_through.append(0);
    s_layout.append("nchw");
  }
  for (nb::handle inp : q_sess.attr("get_inputs")()) {
    nb::object name = inp.attr("name");
    const bool model_input = vexo::py::contains(model_inputs, name);
    if (model_input) {
      // `idx` is the input's position in `input_paths`, which need not follow the order of the
      // session's inputs.
      nb::object idx = self.attr("param")["inputs_meta"]["attrs"][name]["idx"];
      fake_map[name] = self.attr("_get_inputs")(input_paths, pass_through, s_layout, idx, name, inp.attr("shape"), true);
      if (!qat)
        f_map[name] = self.attr("_get_inputs")(input_paths, pass_through, s_layout, idx, name, inp.attr("shape"), false);
    }
    if (qat) continue;
    // A model input reuses the quantised form just made; an inner tensor is quantised from its
    // float value, which an earlier layer's float run must have left in `f_map`. A tensor without
    // a table entry passes in float.
    if (vexo::py::contains(tab, name))
      f_in_map[name] = model_input ? nb::object(fake_map[name]) : mod_attr("fake_tensor")(f_map[name], tab[name]);
    else
      f_in_map[name] = f_map[name];
  }
  // For a QAT graph only `fake_map` is filled, and `f_sess` may be None because it is not touched.
  if (qat) {
    self.attr("_infer_by_sess")(q_sess, fake_map);
    return;
  }
  self.attr("_infer_by_sess")(f_sess, f_map, false);
  self.attr("_infer_by_sess")(q_sess, fake_map);
  self.attr("_infer_by_sess")(q_sess, f_in_map);
}

bool better_on_trial(nb::handle self);
void apply_adjustment(nb::handle self);

// Picks the stage by `do_quant`, then applies what it recorded. The calls go through the Python
// methods, so an override on the object is respected. On the other branch the ranges must be
// gathered before the overflow scan reads them.
int run(nb::handle self) {
  if (vexo::py::truthy(self.attr("do_quant"))) {
    self.attr("_adjust_accuracy")();
  } else {
    self.attr("_get_layer_data")();
    self.attr("_adjust_overflow")();
  }
  nb::object cgf = self.attr("adjust_cgf");
  if (nb::len(nb::object(cgf["custom_quantize_layers"])) == 0) return 0;
  // The trial guards only the accuracy path of a non-QAT graph; overflow choices are applied
  // without it. A rejected trial also returns 0 and leaves the choices listed in `adjust_cgf`, so
  // that dict alone does not show whether they were applied.
  if (vexo::py::truthy(self.attr("do_quant")) && !nb::cast<IRGraph&>(self.attr("ir")).qat && !better_on_trial(self))
    return 0;
  apply_adjustment(self);
  return 0;
}

// A score per sample: a number or a sequence of them.
std::vector<double> scores(nb::handle v) {
  std::vector<double> out;
  if (nb::isinstance<nb::float_>(v) || nb::isinstance<nb::int_>(v)) {
    out.push_back(nb::cast<double>(nb::float_(v)));
  } else {
    for (nb::handle x : v) out.push_back(nb::cast<double>(nb::float_(x)));
  }
  return out;
}

// Samples the guard measures on: one is too few to tell a change from chance on a model
// whose int8 figure is near zero.
constexpr size_t kGuardSamples = 4;

// The adjustment applied on copies of the graph and the table, and the whole model measured
// before and after on the first samples of the dataset: the adjuster never hands back a table
// that scores worse than the one it was given (a NaN scores below every number). The graph's
// copy has its own constant dictionary, so the constants the finishing replaces stay its own.
bool better_on_trial(nb::handle self) {
  nb::object real_ir = self.attr("ir"), real_tab = self.attr("quant_tab");
  // Measured before the swap below, while the object still holds the real graph and table.
  const std::vector<double> before = scores(self.attr("_output_similarity")());
  nb::object trial_ir = real_ir.attr("deepcopy")();
  nb::object trial_tab = nb::module_::import_("copy").attr("deepcopy")(real_tab);
  // apply_adjustment and _output_similarity take the graph and the table from the object, so the
  // copies have to be put in its fields for the trial.
  self.attr("ir") = trial_ir;
  self.attr("quant_tab") = trial_tab;
  std::vector<double> after;
  try {
    apply_adjustment(self);
    after = scores(self.attr("_output_similarity")());
  } catch (...) {
    self.attr("ir") = real_ir;
    self.attr("quant_tab") = real_tab;
    throw;
  }
  // The copies are dropped even after a good trial; `run` then applies the adjustment again to the
  // real graph and table.
  self.attr("ir") = real_ir;
  self.attr("quant_tab") = real_tab;
  // Anything other than "int16" counts as float16: {"a": "int16", "b": "float16", "c": "float16"}
  // gives n16 = 1 and nf16 = 2.
  size_t n16 = 0, nf16 = 0;
  for (auto [k, v] : nb::borrow<nb::dict>(self.attr("adjust_cgf")["custom_quantize_layers"])) {
    (void)k;
    (vexo::py::text(v) == "int16" ? n16 : nf16) += 1;
  }
  return ms::adjustment_helps(before, after, nf16, n16);
}

void apply_adjustment(nb::handle self) {
  // Applies the choices, re-optimises the table and computes the parameters, in that order. The
  // table is fetched from the object for each call because _optimize_param rebinds it; a cached
  // handle could point to the old one.
  nb::object cgf = self.attr("adjust_cgf");
  mod_attr("apply_hybrid_cfg")(self.attr("ir"), self.attr("quant_tab"), cgf, "repeat_tip"_a = false,
                               "ignore_target"_a = true);
  self.attr("_optimize_param")();
  mod_attr("compute_param")(self.attr("ir"), self.attr("quant_tab"), self.attr("param"));
  nb::object param = self.attr("param");
  // The dict lookup gives null for a missing key without raising, which makes `alg` invalid; the
  // item access below then raises the usual KeyError, and also serves a `param` that is no dict.
  nb::object alg = nb::borrow(PyDict_Check(param.ptr()) ? PyDict_GetItemString(param.ptr(), "qalgorithm") : nullptr);
  if (!alg.is_valid()) alg = param["qalgorithm"];
  if (nb::isinstance<nb::str>(alg) && vexo::py::text(alg) == "mmse") {
    // The search is handed the table after the first pass, so optimisation and parameter
    // computation are run once more on its result.
    nb::object mmse = mod_attr("MmseQaunt2")(self.attr("ir"), self.attr("param"), self.attr("quant_tab"));
    mmse.attr("run")();
    self.attr("_optimize_param")();
    mod_attr("compute_param")(self.attr("ir"), self.attr("quant_tab"), self.attr("param"));
  }
}

}  // namespace

NB_MODULE(mix_search, m) {
  vexo::py::init_bridge();
  // The names set on the module from here on are the ones mod_attr looks up at run time; removing
  // one breaks the method that uses it only when that method is called.
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");
  vexo::py::require_module("vexo.api.model_net");
  m.attr("Session") = nb::module_::import_("vexo.api.session").attr("Session");
  nb::module_ quantizer = vexo::py::require_module("vexo.api.quantizer");
  m.attr("skip_no_quant") = quantizer.attr("skip_no_quant");
  m.attr("Quantizer") = quantizer.attr("Quantizer");
  m.attr("QuantOptimizer") = vexo::py::require_module("vexo.api.range_align").attr("QuantOptimizer");
  nb::module_ ck = vexo::py::require_module("vexo.api.calib_kit");
  for (const char* name : {"apply_hybrid_cfg", "compute_param", "fake_tensor", "dequant_tensor", "simu_symmetric",
                           "cal_scale_zp", "cal_bias"})
    m.attr(name) = ck.attr(name);
  nb::module_ utils = vexo::py::require_module("vexo.api.vexo_utils");
  for (const char* name : {"preprocess_input", "get_input_img", "get_input_paths"}) m.attr(name) = utils.attr(name);
  m.attr("MmseQaunt2") = vexo::py::require_module("vexo.api.err_calib").attr("MmseQaunt2");

  nb::list level;
  // Python gets its own list, so changing LEVEL there does not alter the order the core uses.
  for (const auto& l : ms::LEVEL()) level.append(l.c_str());
  m.attr("LEVEL") = level;

  m.def("tensor_state", [](nb::handle t) { return ms::tensor_state(vexo::py::from_numpy(t)); }, "t"_a);
  m.def("_calc_err", &calc_err_py, "name"_a, "f_feature_map"_a, "fake_feature_map"_a, "fake_feature_map_f_in"_a);
  m.def("_cal_mse", &cal_mse_py, "name"_a, "f_feature_map"_a, "fake_feature_map"_a, "fake_feature_map_f_in"_a);

  // MixSearch has no C++ fields: all its state lives in the instance's Python attributes, which
  // nanobind permits only with dynamic_attr.
  nb::class_<MixSearch>(m, "Mix_Search", nb::dynamic_attr())
      .def(
          "__init__",
          [](MixSearch* self, nb::handle ir, nb::handle param, nb::handle do_quant, nb::handle quant_tab,
             nb::handle cos_thresh, nb::handle euc_thresh) {
            // The C++ object is constructed in place first; nb::find then turns its pointer back
            // into the Python instance, on which `init` sets the fields.
            new (self) MixSearch();
            init(nb::find(self), ir, param, do_quant, quant_tab, cos_thresh, euc_thresh);
          },
          "ir"_a, "param"_a, "do_quant"_a.none(), "quant_tab"_a, "cos_thresh"_a.none() = 0.98,
          "euc_thresh"_a.none() = nb::none())
      .def("_optimize_param", [](nb::handle self) { return optimize_param(self); })
      .def("_get_layer_data", [](nb::handle self) { get_layer_data(self); })
      .def("_update_layer_data", [](nb::handle self, nb::handle name, nb::handle array) {
        update_layer_data_py(self, name, array);
      }, "name"_a, "array"_a)
      .def("_adjust_overflow", [](nb::handle self) { adjust_overflow(self); })
      .def("_get_inputs", &get_inputs, "inputs"_a.none(), "inputs_pass_through"_a, "s_layout"_a, "i"_a,
           "inp_name"_a, "inp_shape"_a, "fake"_a.none())
      .def("_infer_by_sess",
           [](nb::handle self, nb::handle sess, nb::handle feature_map, nb::handle fake, nb::handle can_dump) {
             infer_by_sess(self, sess, feature_map, vexo::py::truthy(fake), can_dump);
           },
           "sess"_a, "feature_map"_a, "fake"_a.none() = true, "can_dump"_a.none() = false)
      .def("_fake_weight_bias", &fake_weight_bias, "model"_a, "quant_tab"_a)
      .def("_cal_feature_map", &cal_feature_map, "q_sess"_a, "f_sess"_a.none(), "input_paths"_a, "f_feature_map"_a,
           "fake_feature_map"_a, "fake_feature_map_f_in"_a)
      .def("_adjust_quant_param", &adjust_quant_param, "name"_a, "node"_a, "dtype"_a)
      .def("_adjust_accuracy", [](nb::handle self) { adjust_accuracy(self); })
      .def("_output_similarity", [](nb::handle self) {
        // Gives one cosine per sample for the first kGuardSamples samples. The graph and table are
        // read from the object at the call, so during a trial it scores the copies.
        nb::list out;
        for (double c : ms::output_similarity(nb::cast<IRGraph&>(self.attr("ir")),
                                              vexo::py::quant_tab_from_py(self.attr("quant_tab")), accuracy_cfg(self),
                                              kGuardSamples))
          out.append(c);
        return out;
      })
      .def("run", [](nb::handle self) { return run(self); });
}
