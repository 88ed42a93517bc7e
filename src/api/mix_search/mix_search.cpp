#include "api/mix_search/mix_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/calib_kit/fake_tensor.h"
#include "api/model_net/const_restore.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/ir_layers.h"
#include "api/quantizer/no_quant.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/preprocess.h"
#include "base/addon_kind/addon_kind.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {
// The .npy writer of the constant folding (its header clashes with the quantiser's types).
void save_npy(const std::string& path, const Tensor& arr);
}  // namespace vexo

namespace vexo::mix_search {

const std::vector<std::string>& LEVEL() {
  static const std::vector<std::string> level{"int8", "float16"};
  return level;
}

Tensor flat_f32(const Tensor& t) {
  // A float32 entry is only viewed: the maps' arrays are shared and never written.
  if (t.dtype() == DType::FLOAT) return t.reshape({t.numel()});
  return utils_num::astype(t, DType::FLOAT).reshape({t.numel()});
}

std::string tensor_state(const Tensor& t) {
  const Tensor f = flat_f32(t);
  const float* p = f.data<float>();
  const int64_t n = f.numel();
  bool all_zero = true, nan = false, inf = false;
  for (int64_t i = 0; i < n; ++i) {
    const float x = p[i];
    if (x != 0.0f) all_zero = false;
    if (std::isnan(x)) nan = true;
    else if (std::isinf(x)) inf = true;
  }
  if (all_zero) return "zero";
  if (nan) return "nan";
  if (inf) return "inf";
  return "unknow";
}

namespace {

void same_length(const Tensor& u, const Tensor& v, const char* what) {
  if (u.numel() != v.numel())
    throw Error(std::string(what) + " of vectors of different lengths (" + std::to_string(u.numel()) + " and " +
                std::to_string(v.numel()) + ")");
}

}  // namespace

double cosine_similarity(const Tensor& u_in, const Tensor& v_in) {
  const Tensor u = flat_f32(u_in), v = flat_f32(v_in);
  same_length(u, v, "cosine");
  const float* a = u.data<float>();
  const float* b = v.data<float>();
  double uv = 0.0, uu = 0.0, vv = 0.0;
  for (int64_t i = 0; i < u.numel(); ++i) {
    const double x = a[i], y = b[i];
    uv += x * y;
    uu += x * x;
    vv += y * y;
  }
  // A zero norm gives NaN, which the caller turns into a state label.
  return uv / (std::sqrt(uu) * std::sqrt(vv));
}

double euclidean(const Tensor& u_in, const Tensor& v_in) {
  const Tensor u = flat_f32(u_in), v = flat_f32(v_in);
  same_length(u, v, "euclidean distance");
  const float* a = u.data<float>();
  const float* b = v.data<float>();
  double s = 0.0;
  for (int64_t i = 0; i < u.numel(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s += d * d;
  }
  return std::sqrt(s);
}

ErrPair calc_err(const Tensor& f, const Tensor& q, const Tensor& q_f_in, const Measure& euc) {
  const Tensor f_o = flat_f32(f);
  const std::array<Tensor, 2> q_o{flat_f32(q), flat_f32(q_f_in)};
  std::array<std::optional<double>, 2> cos, dist;
  for (size_t i = 0; i < 2; ++i) {
    const double c = cosine_similarity(f_o, q_o[i]);  // a failure here is the caller's
    if (std::isnan(c)) continue;
    try {
      dist[i] = euc(f_o, q_o[i]);
      cos[i] = c;
    } catch (...) {  // a failed distance only makes this index a state label
    }
  }
  ErrPair out;
  const bool all = cos[0] && cos[1] && dist[0] && dist[1];
  if (all) {
    for (size_t i = 0; i < 2; ++i) {
      out.cos[i] = *cos[i];
      out.euc[i] = *dist[i];
    }
    return out;
  }
  const std::string f_state = tensor_state(f_o);
  if (f_state != "unknow") {
    for (size_t i = 0; i < 2; ++i) out.cos[i] = out.euc[i] = "f_" + f_state;
    return out;
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string state = tensor_state(q_o[i]);
    if (state != "unknow" || !cos[i]) {
      out.cos[i] = out.euc[i] = "q_" + state;
    } else {
      out.cos[i] = *cos[i];
      out.euc[i] = *dist[i];
    }
  }
  return out;
}

void update_layer_data(LayerData& data, const std::string& name, const std::vector<Tensor>& arrays) {
  std::optional<double> min_val, max_val;
  for (const Tensor& a : arrays) {
    if (a.numel() == 0) continue;  // no extremes to take
    const Tensor t = a.dtype() == DType::BOOL ? utils_num::astype(a, DType::UINT8) : a;
    const auto [lo, hi] = tensor_min_max(t);
    if (!min_val) {
      min_val = lo;
      max_val = hi;
      continue;
    }
    // Strict, the new value on the left: a NaN never replaces the running value.
    if (lo < *min_val) min_val = lo;
    if (hi > *max_val) max_val = hi;
  }
  if (!min_val) return;
  auto it = data.find(name);
  if (it == data.end()) {
    data.emplace(name, Range{*max_val, *min_val});
    return;
  }
  Range& r = it.value();
  if (r.max > *max_val) max_val = r.max;
  if (r.min < *min_val) min_val = r.min;
  r.max = *max_val;
  r.min = *min_val;
}

LayerBatchPlan layer_batch_plan(int64_t n_lines, int64_t max_feature_size) {
  if (n_lines <= 0) vexoLog::e("The dataset list has no sample to collect the value ranges from!");
  if (max_feature_size <= 0) vexoLog::e("No tensor of the graph has a known non-zero size to size the batches by!");
  const double q = 536870912.0 / (static_cast<double>(max_feature_size) * 4.0);
  const int64_t max_run = std::max<int64_t>(1, static_cast<int64_t>(q));
  LayerBatchPlan plan;
  plan.run_batch_size = std::min(n_lines, max_run);
  plan.n_batchs = (n_lines + plan.run_batch_size - 1) / plan.run_batch_size;
  return plan;
}

namespace {

struct LayerIO {
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  std::vector<std::string> outputs;
};

LayerIO layer_io(const onnx::ModelProto& m) {
  LayerIO io;
  std::unordered_set<std::string> inits;
  for (const auto& t : m.graph().initializer()) inits.insert(t.name());
  for (const auto& in : m.graph().input()) {
    if (inits.count(in.name())) continue;
    std::vector<int64_t> shape;
    for (const auto& d : in.type().tensor_type().shape().dim()) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
    io.inputs.push_back({in.name(), std::move(shape)});
  }
  for (const auto& out : m.graph().output()) io.outputs.push_back(out.name());
  return io;
}

Tensor load_input(const InputSource& src, const std::string& s_layout, const std::vector<int64_t>& shape,
                  const CalibInputAttrs& a, int64_t expand_batch, const std::optional<std::string>& qmode) {
  Tensor raw = get_input_img(src, s_layout, shape, a.layout, a.rgb2bgr, expand_batch);
  Tensor mean(DType::DOUBLE, {static_cast<int64_t>(a.mean.size())}, a.mean);
  Tensor stdv(DType::DOUBLE, {static_cast<int64_t>(a.std.size())}, a.std);
  return preprocess_input(raw, a.layout, mean, stdv, dtype_from_name(a.dtype), qmode);
}

ShapedParam shaped(const std::vector<double>& v) {
  ShapedParam p;
  for (double x : v) p.values.push_back(static_cast<float>(x));
  p.shape = {static_cast<int64_t>(p.values.size())};
  return p;
}
ShapedParam shaped(const std::vector<int64_t>& v) {
  ShapedParam p;
  for (int64_t x : v) p.values.push_back(static_cast<float>(x));
  p.shape = {static_cast<int64_t>(p.values.size())};
  return p;
}

// Slice i of the first axis, as a tensor of its own.
Tensor slice0(const Tensor& t, int64_t i) {
  if (t.ndim() == 0 || i >= t.shape()[0]) throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0");
  std::vector<int64_t> shape(t.shape().begin() + 1, t.shape().end());
  const size_t n = t.shape()[0] ? t.nbytes() / static_cast<size_t>(t.shape()[0]) : 0;
  return Tensor::from_bytes(t.dtype(), shape, t.bytes() + n * static_cast<size_t>(i), n);
}

}  // namespace

void get_layer_data(IRGraph& ir, const std::string& dataset, const InputAttrsFn& input_attrs, LayerData& data) {
  std::vector<size_t> line_nos;
  const std::vector<std::vector<std::string>> input_paths = get_input_paths(dataset, &line_nos);
  const int64_t n_lines = static_cast<int64_t>(input_paths.size());
  // Every line is loaded: a short one is refused before any layer runs.
  for (size_t k = 0; k < input_paths.size(); ++k)
    check_line_length(dataset, input_paths[k], line_nos[k], ir.inputs.size());
  int64_t max_feature_size = 0;
  for (const auto& frees : ir.can_frees)
    for (const auto& name : frees) max_feature_size = std::max(max_feature_size, ir.get_size(name).value_or(0));
  const LayerBatchPlan plan = layer_batch_plan(n_lines, max_feature_size);
  IRLayers made = create_ir_layers(ir);
  if (made.ir_layers.size() > ir.can_frees.size()) throw IndexError("list index out of range");
  const std::unordered_set<std::string> model_inputs(ir.inputs.begin(), ir.inputs.end());

  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    ordered_map<std::string, std::vector<std::optional<Tensor>>> inputs_data;
    const std::string tips =
        plan.n_batchs > 1 ? std::to_string(b + 1) + "/" + std::to_string(plan.n_batchs) : std::string();
    auto bar = Services::progress_bar(static_cast<int64_t>(made.ir_layers.size()),
                                      pytext::format("I Get Overflow {}", {tips}), 100);
    const int64_t first = b * plan.run_batch_size;
    const int64_t count = std::min(plan.run_batch_size, n_lines - first);
    for (size_t i = 0; i < made.ir_layers.size(); ++i) {
      const LayerIO io = layer_io(made.ir_layers[i]);
      const std::vector<std::string>& frees = ir.can_frees[i];
      std::vector<InferenceFeed> feeds(static_cast<size_t>(count));
      for (int64_t s = 0; s < count; ++s) {
        for (const auto& [name, shape] : io.inputs) {
          auto& values = inputs_data[name];
          if (model_inputs.count(name) && static_cast<int64_t>(values.size()) < s + 1) {
            // Loaded once per sample and batch, by the first layer that reads it.
            const CalibInputAttrs a = input_attrs(name);
            const auto& line = input_paths.at(static_cast<size_t>(first + s));
            if (a.idx < 0 || a.idx >= static_cast<int64_t>(line.size())) throw IndexError("list index out of range");
            Tensor ready = load_input(line[static_cast<size_t>(a.idx)], "nchw", shape, a, 1, std::nullopt);
            values.push_back(ready);
            if (ready.dtype() == DType::FLOAT) update_layer_data(data, name, {ready});
          }
          if (static_cast<int64_t>(values.size()) <= s || !values[static_cast<size_t>(s)])
            throw KeyError("'" + name + "'");
          feeds[static_cast<size_t>(s)].push_back({name, *values[static_cast<size_t>(s)]});
        }
      }
      InferenceInters internals;
      auto outs = Services::inference().run_with(ir, made.ir_layers[i].SerializeAsString(), feeds, &internals, nullptr);
      feeds.clear();
      for (const auto& name : frees) {
        auto it = inputs_data.find(name);
        if (it == inputs_data.end()) continue;
        for (auto& v : it.value()) v.reset();
      }
      for (size_t k = 0; k < io.outputs.size(); ++k) {
        auto& values = inputs_data[io.outputs[k]];
        std::vector<Tensor> batch;
        for (auto& per_sample : outs) {
          std::optional<Tensor> o = k < per_sample.size() ? std::move(per_sample[k]) : std::nullopt;
          if (o) batch.push_back(*o);
          values.push_back(std::move(o));
        }
        update_layer_data(data, io.outputs[k], batch);
      }
      for (const auto& [name, rec] : internals) update_layer_data(data, name, rec.tensors);
      internals.clear();
      for (const auto& name : frees) inputs_data.erase(name);
      // The layer model is not needed again in this batch once run; the list keeps it for
      // the next batch.
      bar->update(1);
    }
  }
  vexoLog::d("");
}

OverflowScan scan_overflow(IRGraph& ir, const LayerData& data, const std::function<bool(const std::string&)>& in_tab,
                           ordered_map<std::string, std::string>& layers) {
  // The float16 limits, compared in double: 65504 is exact in both types.
  const double fp16_max = 65504.0, fp16_min = -65504.0;
  OverflowScan scan;
  auto empty = [&](const std::string& name) {
    if (in_tab(name)) scan.emptied.push_back(name);
  };
  auto inputs_side = [&](const onnx::NodeProto& node) {
    for (int i = 0; i < node.input_size(); ++i) {
      if (skip_no_quant(ir, node, static_cast<size_t>(i))) continue;
      empty(node.input(i));
    }
  };
  for (const auto& [name, r] : data) {
    const bool over_max = r.max > fp16_max;
    if (!over_max && !(r.min < fp16_min)) continue;
    vexoLog::w("Tensor name:'" + name + "' value range exceeds Fp16 " + (over_max ? "Max" : "Min") +
               ", convert it to Int16");
    // A graph input has no producer to run at int16 (its consumers take it there), and the
    // hybrid configuration refuses its name, which would end the build.
    if (!ir.inputs_with_const.count(name)) layers[name] = "int16";
    empty(name);
    for (const onnx::NodeProto* node : ir.pre_nodes(name)) inputs_side(*node);
    const std::vector<onnx::NodeProto*> next = ir.next_nodes(name);  // a copy: the graph's own list
    for (const onnx::NodeProto* node : next) {
      inputs_side(*node);
      for (const auto& out : node->output()) {
        empty(out);
        layers[out] = "int16";
      }
    }
  }
  return scan;
}

Tensor prepare_input(const InputSource& img, const std::string& s_layout, const std::vector<int64_t>& inp_shape,
                     const CalibInputAttrs& attr, const QPar* par, const IRGraph& ir) {
  Tensor out = load_input(img, s_layout, inp_shape, attr, ir.expand_batch_size, par ? par->qmode : std::nullopt);
  if (ir.expand_batch_size > 1) {
    std::vector<int64_t> shape = out.shape();
    shape.insert(shape.begin() + 1, 1);
    out = out.reshape(shape);
  }
  if (!par) return out;
  if (attr.dtype == "int8" || attr.dtype == "uint8") {
    if (par->dtype != "int8" && par->dtype != "int16")
      vexoLog::e(pytext::format("Not support s_par['dtype'] = {}!", {par->dtype}));
    return dequant_tensor(out, shaped(par->scale), shaped(par->zero_point), par->dtype, "float32", attr.dtype);
  }
  // The quantised run's model inputs are what DUMP_Q saves of this stage.
  FakeHooks hooks;
  hooks.dump_path = dump_q_path_for(par->name, true);
  hooks.dump = [](const std::string& path, const Tensor& t) { save_npy(path, t); };
  std::optional<Tensor> fake = fake_tensor(out, par, nullptr, &ir, 1.0, hooks);
  return fake ? *fake : out;
}

ordered_map<std::string, Tensor> fake_weight_bias(IRGraph& ir, onnx::ModelProto& model, const QuantTab& quant_tab,
                                                  ConstRestore* guard) {
  ordered_map<std::string, Tensor> arr_bak;
  try {
    onnx::GraphProto* g = model.mutable_graph();
    for (const onnx::NodeProto& node : g->node()) {
      for (onnx::TensorProto& cst : *g->mutable_initializer()) {
        const std::string& name = cst.name();
        auto entry = quant_tab.find(name);
        if (entry == quant_tab.end()) continue;
        std::optional<Tensor> arr = ir.get_array(&cst);
        if (!arr) continue;
        if (arr->numel() == 0) {
          vexoLog::w(pytext::format("The size of constant '{}' of the '{}'({}) node is zero!",
                                    {name, node.name(), node.op_type()}));
          continue;
        }
        // Our own copy: the stored value may be written over in place below.
        if (!arr_bak.count(name)) arr_bak.emplace(name, arr->clone());
        std::optional<Tensor> arr_fake = fake_tensor(*arr, &entry->second, &node, &ir);
        if (arr_fake) ir.set_array(cst, *arr_fake);
      }
    }
  } catch (...) {
    if (guard) guard->adopt(arr_bak);
    throw;
  }
  return arr_bak;
}

void hold_as_integer(Tensor& t, const QPar& par) {
  if (par.dtype != "int4" && par.dtype != "int8" && par.dtype != "int16") return;
  if (t.dtype() != DType::FLOAT || par.min.empty() || par.max.empty()) return;
  if (std::all_of(t.data<float>(), t.data<float>() + t.numel(), [](float v) { return std::isfinite(v); })) return;
  const double lo = *std::min_element(par.min.begin(), par.min.end());
  const double hi = *std::max_element(par.max.begin(), par.max.end());
  t = t.clone();  // the storage may be shared
  float* x = t.data<float>();
  for (int64_t i = 0; i < t.numel(); ++i) {
    if (std::isnan(x[i]))
      x[i] = static_cast<float>(std::clamp(0.0, lo, hi));
    else if (std::isinf(x[i]))
      x[i] = static_cast<float>(x[i] > 0 ? hi : lo);
  }
}

bool needs_float16(const ErrPair& err, const std::string& dtype, double cos_thresh, std::optional<double> euc_thresh) {
  if (!std::holds_alternative<double>(err.cos[0])) return false;
  const double c = std::get<double>(err.cos[0]);
  const double e = std::get<double>(err.euc[0]);
  const bool fails = c < cos_thresh || (euc_thresh && e > *euc_thresh);
  if (!fails) return false;  // the acceptance test, strict on both sides
  const auto& level = LEVEL();
  auto pos = std::find(level.begin(), level.end(), dtype);
  if (pos == level.end() || *pos == "float16") return false;
  // One rung up from int8 is float16: the climb ends there.
  return true;
}

namespace {

// The layer's inputs from `map` (symmetrically re-quantised where the entry asks it), one
// feed per sample slice under batch expansion.
std::vector<InferenceFeed> feeds_of(const IRGraph& ir, const LayerIO& io, const ordered_map<std::string, Tensor>& map,
                                    const QuantTab* tab, const std::string& node0) {
  InferenceFeed feed;
  for (const auto& [name, shape] : io.inputs) {
    auto it = map.find(name);
    if (it == map.end()) throw KeyError("'" + name + "'");
    Tensor v = it->second;
    if (tab) {
      auto e = tab->find(name);
      if (e != tab->end()) {
        SimuResult r = simu_symmetric(v, ir, &e->second, [&] { return node0; });
        if (!r.unchanged && r.tensor) v = *r.tensor;
      }
    }
    feed.push_back({name, v});
  }
  const int64_t n = ir.expand_batch_size;
  if (n <= 1) return {feed};
  std::vector<InferenceFeed> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    for (const auto& [name, v] : feed) out[static_cast<size_t>(i)].push_back({name, slice0(v, i)});
  return out;
}

// Gathers the per-slice outputs of one map's run back into arrays with the leading axis.
std::vector<Tensor> gather(const std::vector<std::vector<std::optional<Tensor>>>& outs, size_t first, size_t count,
                           const IRGraph& ir, size_t n_out) {
  std::vector<Tensor> result;
  for (size_t k = 0; k < n_out; ++k) {
    auto get = [&](size_t s) -> const Tensor& {
      const auto& o = outs.at(first + s).at(k);
      if (!o) throw Error("a layer output is no tensor");
      return *o;
    };
    if (ir.expand_batch_size <= 1) {
      result.push_back(get(0));
      continue;
    }
    const Tensor& o0 = get(0);
    std::vector<int64_t> shape = o0.shape();
    shape.insert(shape.begin(), static_cast<int64_t>(count));
    Tensor all(o0.dtype(), shape);
    for (size_t s = 0; s < count; ++s) {
      const Tensor& o = get(s);
      if (o.nbytes() != o0.nbytes()) throw Error("layer outputs of different sizes across the batch");
      std::memcpy(all.bytes() + s * o0.nbytes(), o.bytes(), o0.nbytes());
    }
    result.push_back(all);
  }
  return result;
}

void store(ordered_map<std::string, Tensor>& map, const LayerIO& io, const std::vector<Tensor>& outs,
           const QuantTab* tab, const IRGraph& ir) {
  for (size_t i = 0; i < outs.size() && i < io.outputs.size(); ++i) {
    const std::string& name = io.outputs[i];
    if (map.count(name)) continue;  // written once: a later producer of the name is dropped
    const Tensor& o = outs[i];
    if (tab) {
      auto e = tab->find(name);
      if (e != tab->end()) {
        std::optional<Tensor> f = fake_tensor(o, &e->second, nullptr, &ir);
        Tensor held = f ? *f : o;
        hold_as_integer(held, e->second);
        map.emplace(name, std::move(held));
        continue;
      }
    }
    map.emplace(name, o);
  }
}

// Operators whose engine kernels compute the same whether a constant is held in the model or
// fed as an input (none of them pre-packs its weights): for them one session can take the
// quantised constants as inputs and serve the float and the quantised runs alike. Kernels
// that pre-pack (MatMul, Gemm, the recurrent ones) round differently when fed.
bool fed_constants_compute_alike(const std::string& op_type) {
  static const std::unordered_set<std::string> ops{"Conv", "ConvTranspose", "Add", "Sub", "Mul",
                                                   "Div", "PRelu", "BatchNormalization", "InstanceNormalization"};
  return ops.count(op_type) > 0;
}

// The session reads a constant that the graph also holds (same name, type and shape) from
// the graph, not from the layer model: the fake values go into the graph as well while it is
// built, or the quantised run would compute with the float weights kept in the model.
void show_fake_in_graph(IRGraph& ir, const onnx::ModelProto& layer, ConstRestore& guard) {
  for (const onnx::TensorProto& cst : layer.graph().initializer()) {
    if (!guard.saved().count(cst.name()) || !ir.get_const_proto(cst.name())) continue;
    if (std::optional<Tensor> fake = ir.get_array(&cst, /*ref=*/false)) ir.set_const(cst.name(), *fake);
  }
}

// Whether the layer's float and quantised runs may share one session: a layer without
// extended operators (those take the table, which only a one-off run hands them) whose
// constants either have no table entry, so both runs compute with the same values, or are
// fed alike to its operator.
bool shares_session(const onnx::ModelProto& layer, const QuantTab& quant_tab) {
  const auto& g = layer.graph();
  if (addon::model_has_addon_kind(layer)) return false;
  bool quantised = false;
  for (const auto& cst : g.initializer())
    if (quant_tab.count(cst.name())) quantised = true;
  if (!quantised) return true;
  return g.node_size() == 1 && fed_constants_compute_alike(g.node(0).op_type());
}

// The layer's runs on one session: its quantised constants become inputs of the layer
// model, fed their float values in the float run and their fake-quantised values in the
// quantised run, so that one engine serves both, in one call. The fake values are
// taken while the graph holds them and put back before any run.
void run_shared(IRGraph& ir, onnx::ModelProto& layer, const LayerIO& io, const std::string& node0,
                const QuantTab& quant_tab, ordered_map<std::string, Tensor>& f_map,
                ordered_map<std::string, Tensor>& fake_map) {
  InferenceFeed f_consts, q_consts;
  {
    ConstRestore guard(ir);
    const ordered_map<std::string, Tensor> bak = fake_weight_bias(ir, layer, quant_tab, &guard);
    guard.adopt(bak);
    for (const onnx::TensorProto& cst : layer.graph().initializer()) {
      auto it = bak.find(cst.name());
      if (it == bak.end()) continue;
      std::optional<Tensor> fake = ir.get_array(&cst, /*ref=*/false);
      if (!fake) throw Error("constant '" + cst.name() + "' lost its value while fake-quantised");
      f_consts.push_back({cst.name(), it->second});
      q_consts.push_back({cst.name(), std::move(*fake)});
    }
    guard.restore();
  }
  // The fed constants leave the initializers; they stay (or become) declared inputs.
  onnx::GraphProto* g = layer.mutable_graph();
  std::unordered_set<std::string> declared;
  for (const auto& in : g->input()) declared.insert(in.name());
  std::unordered_set<std::string> fed;
  for (const auto& [name, arr] : f_consts) fed.insert(name);
  auto* inits = g->mutable_initializer();
  for (int k = inits->size() - 1; k >= 0; --k) {
    const onnx::TensorProto& t = inits->Get(k);
    if (!fed.count(t.name())) continue;
    if (!declared.count(t.name())) {
      onnx::ValueInfoProto* in = g->add_input();
      in->set_name(t.name());
      auto* tt = in->mutable_type()->mutable_tensor_type();
      tt->set_elem_type(t.data_type());
      auto* shape = tt->mutable_shape();
      for (int64_t d : t.dims()) shape->add_dim()->set_dim_value(d);
    }
    inits->DeleteSubrange(k, 1);
  }

  std::vector<InferenceFeed> feeds;
  auto add = [&](std::vector<InferenceFeed> more, const InferenceFeed& consts) {
    for (InferenceFeed& feed : more) {
      feed.insert(feed.end(), consts.begin(), consts.end());
      feeds.push_back(std::move(feed));
    }
    return more.size();
  };
  const size_t n_f = ir.qat ? 0 : add(feeds_of(ir, io, f_map, nullptr, node0), f_consts);
  const size_t n_q = add(feeds_of(ir, io, fake_map, &quant_tab, node0), q_consts);
  auto outs = Services::inference().run_with(ir, layer.SerializeAsString(), feeds, nullptr, nullptr);
  if (n_f) store(f_map, io, gather(outs, 0, n_f, ir, io.outputs.size()), nullptr, ir);
  store(fake_map, io, gather(outs, n_f, n_q, ir, io.outputs.size()), &quant_tab, ir);
}

// Index 0 of calc_err (the float map against the fully quantised chain), or nullopt where
// calc_err gives it state labels. A cosine that is a number rules out every state case of
// either map, so index 0 never depends on index 1. Only index 0 is filled.
std::optional<ErrPair> chain_err(const Tensor& f, const Tensor& q) {
  const double c = cosine_similarity(f, q);
  if (std::isnan(c)) return std::nullopt;
  ErrPair out;
  try {
    out.euc[0] = euclidean(f, q);
  } catch (...) {  // a failed distance leaves the measure a state label
    return std::nullopt;
  }
  out.cos[0] = c;
  return out;
}

}  // namespace

namespace {

// The cosine of the model outputs, joined in the graph's output order, of the fake-quantised
// run to the float one; NaN where either holds a non-finite value or a zero norm.
double joined_cosine(const IRGraph& ir, const ordered_map<std::string, Tensor>& f_out,
                     const ordered_map<std::string, Tensor>& q_out) {
  double uv = 0, uu = 0, vv = 0;
  for (const std::string& name : ir.outputs) {
    auto f = f_out.find(name);
    auto q = q_out.find(name);
    if (f == f_out.end() || q == q_out.end()) return std::numeric_limits<double>::quiet_NaN();
    const Tensor a = flat_f32(f->second), b = flat_f32(q->second);
    same_length(a, b, "cosine");
    const float* x = a.data<float>();
    const float* y = b.data<float>();
    for (int64_t i = 0; i < a.numel(); ++i) {
      uv += static_cast<double>(x[i]) * y[i];
      uu += static_cast<double>(x[i]) * x[i];
      vv += static_cast<double>(y[i]) * y[i];
    }
  }
  const double c = uv / (std::sqrt(uu) * std::sqrt(vv));
  return std::isfinite(c) ? c : std::numeric_limits<double>::quiet_NaN();
}

// An int8 tensor whose measure is no number while its float map holds ordinary numbers (a
// "q_" label: the quantised map is all zero, or holds a NaN or an infinity): quantisation
// destroyed it, which counts as failing, not as passing. A float map that is all zero, NaN
// or infinite leaves nothing to compare and is passed over.
bool broken_by_quantisation(const Tensor& f, const std::string& dtype) {
  return dtype == LEVEL().front() && tensor_state(flat_f32(f)) == "unknow";
}

// float16's largest finite value: a tensor past it cannot move to float16.
constexpr double kFloat16Max = 65504.0;

double max_abs(const Tensor& t) {
  const Tensor f = flat_f32(t);
  const float* x = f.data<float>();
  double m = 0;
  for (int64_t i = 0; i < f.numel(); ++i) {
    const double v = std::fabs(static_cast<double>(x[i]));
    if (!(v <= m)) m = v;  // a NaN counts as past every bound
  }
  return m;
}

}  // namespace

bool adjustment_helps(const std::vector<double>& before, const std::vector<double>& after, size_t n_float16,
                      size_t n_int16) {
  // The mean over the samples, or no number where one of them is none.
  auto text = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) {
      if (std::isnan(x)) return std::string("no number");
      sum += x;
    }
    return v.empty() ? std::string("no number") : pytext::repr(sum / static_cast<double>(v.size()));
  };
  // No sample may score worse (a NaN scores below every number), and one at least must be a
  // number afterwards: a table none of whose measures is a number shows nothing.
  bool better = before.size() == after.size();
  bool any_number = false;
  for (size_t i = 0; better && i < after.size(); ++i) {
    any_number = any_number || !std::isnan(after[i]);
    better = std::isnan(after[i]) ? std::isnan(before[i]) : (std::isnan(before[i]) || after[i] >= before[i]);
  }
  better = better && any_number;
  const std::string on = before.size() == 1 ? std::string() : pytext::format(" (mean of {} samples)", {std::to_string(before.size())});
  if (!better) {
    vexoLog::w(pytext::format(
        "Mix_Search keeps the table it was given: with {} tensors moved to float16 and {} to int16 the outputs' "
        "cosine to the float model would be {}, against {} without{}.",
        {std::to_string(n_float16), std::to_string(n_int16), text(after), text(before), on}));
    return false;
  }
  vexoLog::i(pytext::format(
      "Mix_Search moves {} tensors to float16 and {} to int16: the outputs' cosine to the float model goes from {} to {}{}.",
      {std::to_string(n_float16), std::to_string(n_int16), text(before), text(after), on}));
  return true;
}

void adjust_accuracy(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg,
                     ordered_map<std::string, std::string>& layers) {
  accuracy_walk(ir, quant_tab, cfg, &layers);
}

std::vector<double> output_similarity(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg, size_t n_samples) {
  const size_t n = std::min(n_samples, get_input_paths(cfg.dataset).size());
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    AccuracyCfg one = cfg;
    one.sample = i;
    out.push_back(accuracy_walk(ir, quant_tab, one, nullptr));
  }
  return out;
}

double accuracy_walk(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg,
                     ordered_map<std::string, std::string>* layers) {
  // The float reference and the fully quantised chain. The run from float inputs quantised
  // once (index 1 of calc_err) is not made here: the decision reads index 0 alone, and
  // index 0 never depends on it.
  ordered_map<std::string, Tensor> f_map, fake_map;
  ordered_map<std::string, Tensor> f_out, fake_out;  // the model outputs, as they are made
  std::unordered_set<std::string> examined;  // live tensors measured already
  IRLayers made = create_ir_layers(ir);
  std::vector<size_t> line_nos;
  const std::vector<std::vector<std::string>> samples = get_input_paths(cfg.dataset, &line_nos);
  if (samples.empty()) vexoLog::e("The dataset list '" + cfg.dataset + "' has no sample!");
  if (cfg.sample >= samples.size()) throw IndexError("list index out of range");
  const std::vector<std::string>& input_paths = samples[cfg.sample];
  check_line_length(cfg.dataset, input_paths, line_nos[cfg.sample], ir.inputs.size());
  const std::unordered_set<std::string> model_inputs(ir.inputs.begin(), ir.inputs.end());
  const std::unordered_set<std::string> model_outputs(ir.outputs.begin(), ir.outputs.end());
  if (made.ir_layers.size() > ir.can_frees.size()) throw IndexError("list index out of range");
  const bool qat = ir.qat;
  auto bar = Services::progress_bar(static_cast<int64_t>(made.ir_layers.size()), "I Adjust Accuracy ", 100);

  for (size_t i = 0; i < made.ir_layers.size(); ++i) {
    onnx::ModelProto layer = std::move(made.ir_layers[i]);
    made.ir_layers[i].Clear();
    const LayerIO io = layer_io(layer);
    const std::string node0 = layer.graph().node_size() ? layer.graph().node(0).name() : std::string();
    const std::string op_type = ir.model.graph().node(static_cast<int>(i)).op_type();

    // Model inputs, loaded and prepared for each layer that reads them.
    for (const auto& [name, shape] : io.inputs) {
      if (!model_inputs.count(name)) {
        if (!qat && !f_map.count(name)) throw KeyError("'" + name + "'");
        continue;
      }
      auto e = quant_tab.find(name);
      const QPar* par = e == quant_tab.end() ? nullptr : &e->second;
      const CalibInputAttrs a = cfg.input_attrs(name);
      if (a.idx < 0 || a.idx >= static_cast<int64_t>(input_paths.size())) throw IndexError("list index out of range");
      const std::string& path = input_paths[static_cast<size_t>(a.idx)];
      fake_map[name] = prepare_input(path, "nchw", shape, a, par, ir);
      if (!qat) f_map[name] = prepare_input(path, "nchw", shape, a, nullptr, ir);
    }

    if (shares_session(layer, quant_tab)) {
      run_shared(ir, layer, io, node0, quant_tab, f_map, fake_map);
    } else {
      // The float run, over the layer's own constants.
      if (!qat) {
        const std::vector<InferenceFeed> feeds = feeds_of(ir, io, f_map, nullptr, node0);
        auto outs = Services::inference().run(ir, layer.SerializeAsString(), feeds);
        store(f_map, io, gather(outs, 0, feeds.size(), ir, io.outputs.size()), nullptr, ir);
      }
      // The quantised run, over the fake-quantised constants; whatever fails on the way, the
      // graph's constants get their own values back.
      const std::vector<InferenceFeed> feeds = feeds_of(ir, io, fake_map, &quant_tab, node0);
      ConstRestore guard(ir);
      guard.adopt(fake_weight_bias(ir, layer, quant_tab, &guard));
      show_fake_in_graph(ir, layer, guard);
      // The table reaches the extended operators, which fake-quantise their internal tensors.
      auto outs = Services::inference().run_with(ir, layer.SerializeAsString(), feeds, nullptr, &quant_tab);
      guard.restore();
      store(fake_map, io, gather(outs, 0, feeds.size(), ir, io.outputs.size()), &quant_tab, ir);
    }
    layer.Clear();

    for (const std::string& name : io.outputs) {
      if (!model_outputs.count(name)) continue;
      if (auto it = f_map.find(name); it != f_map.end()) f_out[name] = it->second;
      if (auto it = fake_map.find(name); it != fake_map.end()) fake_out[name] = it->second;
    }
    if (op_type != "exDataConvert") {
      if (!qat && layers) {
        for (const auto& [name, arr] : fake_map) {
          auto e = quant_tab.find(name);
          if (e == quant_tab.end()) continue;
          if (model_inputs.count(name) || model_outputs.count(name)) continue;
          // A live tensor's entries never change, so a later examination decides the same.
          if (!examined.insert(name).second) continue;
          const Tensor& f = f_map.at(name);
          const std::optional<ErrPair> err = chain_err(f, arr);
          if (err ? !needs_float16(*err, e->second.dtype, cfg.cos_thresh, cfg.euc_thresh)
                  : !broken_by_quantisation(f, e->second.dtype))
            continue;
          // A tensor past float16's range, on this sample or over the calibration set, would
          // overflow there: it goes to int16, as the overflow stage moves such tensors, and
          // keeps its integer grid.
          const bool past = max_abs(f) > kFloat16Max || range_past_float16(e->second);
          (*layers)[name] = past ? "int16" : "float16";
        }
      }
      for (const auto& name : ir.can_frees[i]) {
        f_map.erase(name);
        fake_map.erase(name);
        examined.erase(name);
      }
    }
    bar->update(1);
  }
  return qat ? std::numeric_limits<double>::quiet_NaN() : joined_cosine(ir, f_out, fake_out);
}

}  // namespace vexo::mix_search
