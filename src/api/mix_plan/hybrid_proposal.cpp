// The proposal's passes: layer sessions over fake-quantised constants, a layer run over
// the whole sample batch, the per-layer sensitivity probes and the solution search.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/calib_kit/fake_tensor.h"
#include "api/mix_plan/mix_plan.h"
#include "api/mix_search/mix_search.h"
#include "api/mix_plan/proposal.h"
#include "api/model_net/const_restore.h"
#include "api/model_net/ir_layers.h"
#include "api/range_align/range_align.h"
#include "api/vexo_platform/host_platform.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/preprocess.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::mix_plan {

namespace {

const QPar* find_par(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

Tensor faked(const Tensor& t, const QPar* par, const onnx::NodeProto* node = nullptr, const IRGraph* ir = nullptr) {
  std::optional<Tensor> out = fake_tensor(t, par, node, ir);
  if (!out) throw Error("fake quantisation has no form for the data type '" + (par ? par->dtype : std::string()) + "'");
  return std::move(*out);
}

// NumPy's concatenate along axis 0 of arrays of one type.
Tensor concat0(const std::vector<Tensor>& parts) {
  if (parts.empty()) throw Error("need at least one array to concatenate");
  Tensor::Shape shape = parts.front().shape();
  if (shape.empty()) throw Error("zero-dimensional arrays cannot be concatenated");
  if (parts.size() == 1) return parts.front();
  int64_t rows = 0;
  for (const Tensor& p : parts) {
    if (p.dtype() != parts.front().dtype() || p.ndim() != shape.size() ||
        !std::equal(p.shape().begin() + 1, p.shape().end(), shape.begin() + 1))
      throw Error("all the input arrays must have the same type and the same shape after axis 0");
    rows += p.shape()[0];
  }
  shape[0] = rows;
  Tensor out(parts.front().dtype(), shape);
  std::byte* dst = out.bytes();
  for (const Tensor& p : parts) {
    std::memcpy(dst, p.bytes(), p.nbytes());
    dst += p.nbytes();
  }
  return out;
}

std::vector<double> joined(const std::vector<std::vector<double>>& parts) {
  std::vector<double> out;
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  out.reserve(n);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The sums of a cosine, taken element by element in order (so any split of the vectors
// gives the same value to the bit).
struct CosineSums {
  double uv = 0, uu = 0, vv = 0;
  void add(const double* u, const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uv += u[i] * v[i];
      uu += u[i] * u[i];
      vv += v[i] * v[i];
    }
  }
  double distance() const {
    const double dist = 1.0 - uv / std::sqrt(uu * vv);
    if (std::isnan(dist)) return dist;
    return std::clamp(dist, 0.0, 2.0);
  }
};

Error lengths_differ(size_t a, size_t b) {
  return Error("cosine of vectors of different lengths (" + std::to_string(a) + " and " + std::to_string(b) + ")");
}

// `cosine_distance(u, joined(parts))` without the joined copy.
double cosine_distance_parts(const std::vector<double>& u, const std::vector<std::vector<double>>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  if (u.size() != n) throw lengths_differ(u.size(), n);
  CosineSums sums;
  size_t at = 0;
  for (const auto& p : parts) {
    sums.add(u.data() + at, p.data(), p.size());
    at += p.size();
  }
  return sums.distance();
}

// One layer session handed out under several owners: the proposal's passes hold a session
// per layer, and equal layer models share one.
class SharedSession : public InferenceSession {
 public:
  explicit SharedSession(std::shared_ptr<InferenceSession> s) : s_(std::move(s)) {}
  const std::vector<std::string>& input_names() const override { return s_->input_names(); }
  const std::vector<std::string>& output_names() const override { return s_->output_names(); }
  std::string node0_name() const override { return s_->node0_name(); }
  std::vector<std::optional<Tensor>> run(const InferenceFeed& feed) override { return s_->run(feed); }

 private:
  std::shared_ptr<InferenceSession> s_;
};

// A pass over the layer sessions that starts from the last pass's state: while every layer
// so far ran the session the last pass ran under the same records of its inputs and
// outputs, the state after each is the last pass's, and those layers are not run again.
struct PassMemo {
  struct Step {
    HybridProposal::TensorStore inputs_after;
    size_t n_outputs;
  };
  QuantTab tab;
  std::vector<std::optional<Step>> steps;  // none where the session may not serve again
  std::vector<std::vector<double>> outputs;
};

// `dst` becomes equal to `src`. Where both hold the same names in the same order (a pass's
// table and the next pass's start), each record is assigned in place and keeps the storage
// of its fields: the passes make a table each, and copying one whole was most of a small
// layer's run.
void assign_tab(QuantTab& dst, const QuantTab& src) {
  if (dst.size() == src.size() && std::equal(dst.begin(), dst.end(), src.begin(),
                                             [](const auto& a, const auto& b) { return a.first == b.first; })) {
    auto d = dst.begin();
    for (auto it = src.begin(); it != src.end(); ++it, ++d) d.value() = it->second;
    return;
  }
  dst = src;
}

// `session(j)` is layer j's session and whether a later pass may meet it again. The pass's
// table is kept for the next pass to compare with; `tab` gets the last pass's table in
// exchange, for the caller to make the next table in.
template <class SessionOf>
std::vector<std::vector<double>> memo_pass(HybridProposal& hp, size_t n, QuantTab& tab, PassMemo& memo,
                                           SessionOf session) {
  HybridProposal::TensorStore inputs_data;
  std::vector<std::vector<double>> outputs_data;
  std::vector<std::optional<PassMemo::Step>> steps(n);
  bool same_prefix = true;
  for (size_t j = 0; j < n; ++j) {
    auto [sess, lasting] = session(j);
    same_prefix = same_prefix && lasting && j < memo.steps.size() && memo.steps[j].has_value();
    for (const auto* names : {&sess->input_names(), &sess->output_names()})
      for (const std::string& name : *names) {
        if (!same_prefix) break;
        const QPar* now = find_par(tab, name);
        const QPar* then = find_par(memo.tab, name);
        same_prefix = (now == nullptr) == (then == nullptr) && (!now || same_record(*now, *then));
      }
    if (same_prefix) {
      inputs_data = memo.steps[j]->inputs_after;
      outputs_data.assign(memo.outputs.begin(), memo.outputs.begin() + static_cast<std::ptrdiff_t>(memo.steps[j]->n_outputs));
    } else {
      hp._infer_by_sess(*sess, inputs_data, outputs_data, hp.can_frees.at(j), tab);
    }
    if (lasting) steps[j] = PassMemo::Step{inputs_data, outputs_data.size()};
  }
  std::swap(memo.tab, tab);
  memo.steps = std::move(steps);
  memo.outputs = outputs_data;
  return outputs_data;
}

// A pass over all the samples: one pass over the batch, or, where the graph could not take
// the samples as one batch, one pass per sample, each with its own memo, the outputs joined
// sample after sample (the float reference is made in the same order).
template <class SessionOf>
std::vector<std::vector<double>> samples_pass(HybridProposal& hp, size_t n, QuantTab& tab, std::vector<PassMemo>& memos,
                                              SessionOf session) {
  if (!hp.one_by_one) {
    memos.resize(1);
    return memo_pass(hp, n, tab, memos[0], session);
  }
  memos.resize(static_cast<size_t>(hp.n_lines));
  std::vector<std::vector<double>> all;
  for (int64_t s = 0; s < hp.n_lines; ++s) {
    hp.sample = s;
    const bool last = s + 1 == hp.n_lines;
    QuantTab copy;
    if (!last) copy = tab;  // memo_pass takes the table it is given in exchange
    std::vector<std::vector<double>> outs = memo_pass(hp, n, last ? tab : copy, memos[static_cast<size_t>(s)], session);
    for (auto& o : outs) all.push_back(std::move(o));
  }
  return all;
}

// The bytes of a layer model whose constants the graph also lists as inputs, listed as
// constants only: the session hands the bytes to its engine as they stand, where it would
// otherwise rebuild the model without those inputs first. The model itself is left as it was.
std::string engine_bytes(onnx::ModelProto& m) {
  if (m.ir_version() < 4) return m.SerializeAsString();  // initializers must be inputs there
  std::unordered_set<std::string> consts;
  for (const onnx::TensorProto& t : m.graph().initializer()) consts.insert(t.name());
  auto* inputs = m.mutable_graph()->mutable_input();
  if (std::none_of(inputs->begin(), inputs->end(), [&](const onnx::ValueInfoProto& v) { return consts.count(v.name()); }))
    return m.SerializeAsString();
  // The records move out and back by their pointers: the passes serialize a layer model
  // per session, and copying its inputs cost about as much as writing the bytes.
  // (The unsafe forms neither copy nor free: every record goes back where it came from.)
  struct Moved {
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* field;
    std::vector<onnx::ValueInfoProto*> all;
    ~Moved() {
      field->UnsafeArenaExtractSubrange(0, field->size(), nullptr);  // each one is in `all`
      for (onnx::ValueInfoProto* v : all) field->UnsafeArenaAddAllocated(v);
    }
  } moved{inputs, std::vector<onnx::ValueInfoProto*>(static_cast<size_t>(inputs->size()))};
  inputs->UnsafeArenaExtractSubrange(0, inputs->size(), moved.all.data());
  for (onnx::ValueInfoProto* v : moved.all)
    if (!consts.count(v->name())) inputs->UnsafeArenaAddAllocated(v);
  return m.SerializeAsString();
}

// The similarity at which the search stops.
constexpr double kGoalSimilarity = 0.999765;

bool all_finite(const Tensor& t) {
  const int64_t n = t.numel();
  if (t.dtype() == DType::FLOAT) {
    const float* x = t.data<float>();
    for (int64_t i = 0; i < n; ++i)
      if (!std::isfinite(x[i])) return false;
  } else if (t.dtype() == DType::DOUBLE) {
    const double* x = t.data<double>();
    for (int64_t i = 0; i < n; ++i)
      if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// Model bytes the shared sessions may hold as their keys, together.
constexpr size_t kSharedSessionBytes = size_t{64} << 20;

bool same_opt_record(const std::optional<QPar>& a, const QPar* b) {
  if (a.has_value() != (b != nullptr)) return false;
  return !a || same_record(*a, *b);
}

// Every model input declares batch 1 (a graph built for a larger batch is refused whole).
bool batch_one_inputs(const IRGraph& ir) {
  for (const auto& name : ir.inputs) {
    auto it = ir.operands.find(name);
    if (it == ir.operands.end() || it->second.shape.empty() || !std::holds_alternative<int64_t>(it->second.shape[0]) ||
        std::get<int64_t>(it->second.shape[0]) != 1)
      return false;
  }
  return true;
}

}  // namespace

double cosine_distance(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size()) throw lengths_differ(u.size(), v.size());
  CosineSums sums;
  sums.add(u.data(), v.data(), u.size());
  return sums.distance();
}

HybridProposal::HybridProposal(const IRGraph& ir_, const QuantParam& param_, const QuantTab& quant_tab_,
                               HybridDoc& hybrid_cfg_)
    : ir(ir_.deepcopy()), param(param_), quant_tab(quant_tab_), hybrid_cfg(hybrid_cfg_) {}

bool HybridProposal::listable(const std::string& name) const {
  if (!quant_tab.count(name)) return false;
  const auto& qp = hybrid_cfg.quantize_parameters;
  return !qp || qp->count(name);
}

std::unique_ptr<InferenceSession> HybridProposal::_gen_sess(onnx::ModelProto& m, const QuantTab& tab,
                                                            bool forbit_release) {
  // Every constant of the layer is quantised in the context of the layer's first node.
  const onnx::NodeProto* node0 = m.graph().node_size() > 0 ? &m.graph().node(0) : nullptr;
  // The graph gets its own values back also when a fake quantisation or the session fails.
  ConstRestore restore(*ir);
  // So does the model: the fake values reach the session's bytes only, and the passes
  // open the same layer model again and again without copying it whole each time.
  std::vector<std::pair<onnx::TensorProto*, onnx::TensorProto>> own_values;
  struct PutBack {
    std::vector<std::pair<onnx::TensorProto*, onnx::TensorProto>>& saved;
    ~PutBack() {
      for (auto& [t, orig] : saved) t->Swap(&orig);
    }
  } put_back{own_values};
  for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer()) {
    const QPar* par = find_par(tab, t.name());
    if (!par) continue;
    std::optional<Tensor> arr = ir->get_array(&t);
    if (!arr) throw Error("The constant '" + t.name() + "' holds no data");
    const bool held_apart = ir->initializer_dat && ir->initializer_dat->count(t.name());
    Tensor fake = faked(*arr, par, node0, ir.get());
    if (held_apart) {
      // The held array is replaced, never written into, so the backup may share it.
      restore.adopt(ordered_map<std::string, Tensor>{{t.name(), *arr}});
    } else {
      own_values.emplace_back(&t, t);
      if (ir->get_const_proto(t.name())) {
        // The session takes a constant the graph has under the same name from the graph:
        // the graph's own copy holds the fake values too while the session is built.
        restore.set(t.name(), fake);
      }
    }
    ir->set_array(t, fake);
  }
  // A constant held apart is not in the model's bytes: such a layer is never shared.
  bool shareable = true;
  if (ir->initializer_dat)
    for (const onnx::TensorProto& t : m.graph().initializer())
      if (ir->initializer_dat->count(t.name())) shareable = false;
  std::string bytes = engine_bytes(m);
  // The passes meet the same layer model again (a probe's layer at the table's precision, a
  // candidate's raised layer as in the sensitivity pass): its values are the same, and the
  // session made for it serves again.
  if (shareable) {
    if (auto it = shared_sessions.find(bytes); it != shared_sessions.end()) {
      restore.restore();
      return std::make_unique<SharedSession>(it->second);
    }
  }
  std::shared_ptr<InferenceSession> sess = Services::inference().open(*ir, bytes, forbit_release);
  restore.restore();
  if (shareable && shared_bytes + bytes.size() <= kSharedSessionBytes) {
    shared_bytes += bytes.size();
    shared_sessions.emplace(std::move(bytes), sess);
  }
  return std::make_unique<SharedSession>(std::move(sess));
}

void HybridProposal::_infer_by_sess(InferenceSession& sess, TensorStore& inputs_data,
                                    std::vector<std::vector<double>>& outputs_data,
                                    const std::vector<std::string>& can_free, const QuantTab& tab) {
  std::optional<std::string> node0;
  auto node0_name = [&] {
    if (!node0) node0 = sess.node0_name();
    return *node0;
  };
  InferenceFeed feed;
  for (const std::string& name : sess.input_names()) {
    const QPar* par = find_par(tab, name);
    if (ir->is_graph_input(name)) {
      auto cached = input_pars.find(name);
      if (cached == input_pars.end() || !same_opt_record(cached->second, par)) {
        if (!param.input_attrs || !param.input_meta) missing_param_key(param, "attrs");
        const CalibInputAttrs a = param.input_attrs(name);
        const std::vector<int64_t> shape = param.input_meta(name).shape;
        const Tensor mean(DType::DOUBLE, {static_cast<int64_t>(a.mean.size())}, a.mean);
        const Tensor stdv(DType::DOUBLE, {static_cast<int64_t>(a.std.size())}, a.std);
        std::vector<Tensor> samples;
        for (int64_t si = 0; si < n_lines; ++si) {
          const auto& line = input_paths.at(static_cast<size_t>(si));
          if (a.idx < 0 || a.idx >= static_cast<int64_t>(line.size())) throw IndexError("list index out of range");
          Tensor raw = get_input_img(line[static_cast<size_t>(a.idx)], "nchw", shape, a.layout, a.rgb2bgr);
          samples.push_back(preprocess_input(raw, a.layout, mean, stdv, dtype_from_name(a.dtype),
                                             par ? par->qmode : std::nullopt));
        }
        input_imgs[name] = std::move(samples);
        input_pars[name] = par ? std::optional<QPar>(*par) : std::nullopt;
      }
      Tensor batch = one_by_one ? input_imgs.at(name).at(static_cast<size_t>(sample)) : concat0(input_imgs.at(name));
      inputs_data[name] = tab.empty() ? batch : faked(batch, par, nullptr, ir.get());
    }
    auto stored = inputs_data.find(name);
    if (stored == inputs_data.end()) throw KeyError("'" + name + "'");
    Tensor value = stored->second;
    // The first node's name is asked only where a record converts for some reader: each
    // session would otherwise be asked for it once, through the interpreter.
    const std::optional<QPar> par2 = par && par->fake_convert ? _get_fake_par(par, node0_name()) : std::nullopt;
    if (par2) value = faked(value, &*par2);
    const QPar* simu_par = par2 ? &*par2 : par;
    if (simu_par) {
      SimuResult r = simu_symmetric(value, *ir, simu_par, node0_name);
      if (!r.unchanged) {
        if (!r.tensor) throw Error("fake quantisation has no form for the data type '" + simu_par->dtype + "'");
        value = std::move(*r.tensor);
      }
    }
    feed.push_back({name, std::move(value)});
  }
  std::vector<std::optional<Tensor>> outs = sess.run(feed);
  feed.clear();
  const auto& names = sess.output_names();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (i >= names.size()) throw IndexError("list index out of range");
    if (!outs[i]) throw Error("The layer output '" + names[i] + "' is no tensor");
    const QPar* par = find_par(tab, names[i]);
    Tensor value = par ? faked(*outs[i], par, nullptr, ir.get()) : std::move(*outs[i]);
    if (par) mix_search::hold_as_integer(value, *par);
    if (ir->is_graph_output(names[i]))
      outputs_data.push_back(utils_num::to_doubles(value));
    inputs_data[names[i]] = std::move(value);
  }
  for (const auto& name : can_free) inputs_data.erase(name);
}

LayerMap HybridProposal::_get_custom_layers(const onnx::ModelProto& m, const std::string& dtype) const {
  LayerMap out;
  for (const auto& node : m.graph().node())
    for (const auto& name : node.output())
      if (listable(name)) {
        out.layers[name] = dtype;
        break;
      }
  return out;
}

std::string HybridProposal::raised_type(int64_t lid, const std::string& higher_bit) const {
  return std::find(no_raise.begin(), no_raise.end(), static_cast<size_t>(lid)) != no_raise.end() ? kOverflowType
                                                                                                : higher_bit;
}

std::vector<double> HybridProposal::_calc_sensitivity(const std::string& higher_bit,
                                                      const std::vector<double>& outputs_data_f) {
  QuantTab base;
  if (!hybrid_cfg.quantize_parameters) missing_hybrid_section("quantize_parameters");
  std::vector<std::unique_ptr<InferenceSession>> sess_list;
  const bool float_higher = higher_bit == "float16";
  const std::optional<LayerMap> section_before = hybrid_cfg.custom_quantize_layers;
  // A layer that makes or reads a tensor whose calibrated range passes float16's largest
  // value would overflow there on some calibration sample, if not on the proposal's own
  // (a raised layer reads its inputs converted to float16): it goes to int16 from the start.
  if (float_higher) {
    for (size_t j = 0; j < ir_layers.size(); ++j) {
      if (std::find(no_raise.begin(), no_raise.end(), j) != no_raise.end()) continue;
      std::unordered_set<std::string> consts;
      for (const auto& t : ir_layers[j].graph().initializer()) consts.insert(t.name());
      bool past = false;
      auto test = [&](const std::string& name) {
        const QPar* par = consts.count(name) ? nullptr : find_par(quant_tab, name);
        past = past || (par && range_past_float16(*par));
      };
      for (const auto& node : ir_layers[j].graph().node()) {
        for (const auto& name : node.input()) test(name);
        for (const auto& name : node.output()) test(name);
      }
      if (past) no_raise.push_back(j);
    }
  }
  // The baseline raises every tensor; a layer whose float16 run overflows (a quotient by a
  // divisor that int8 rounded to zero, a square past float16's largest value) is raised to
  // int16 instead, whose grid clips and cannot overflow, and the baseline made again until
  // its pass is finite. Each round finds the first overflowing layer of every chain, whose
  // infinities hide the later ones.
  for (;;) {
    std::unordered_set<std::string> to_int16;
    for (size_t j : no_raise)
      for (const auto& node : ir_layers[j].graph().node())
        for (const auto& o : node.output()) to_int16.insert(o);
    hybrid_cfg.custom_quantize_layers = section_before;
    for (const auto& [k, rec] : *hybrid_cfg.quantize_parameters) {
      (void)rec;
      if (ir->inputs_with_const.count(k)) continue;
      if (!hybrid_cfg.custom_quantize_layers) hybrid_cfg.custom_quantize_layers.emplace();
      hybrid_cfg.custom_quantize_layers->layers[k] = to_int16.count(k) ? kOverflowType : higher_bit;
    }
    assign_tab(base, quant_tab);
    _add_fake_convert(*ir, base, hybrid_cfg);
    compute_param(*ir, base, param.input_meta);
    sess_list.clear();
    for (auto& m : ir_layers) sess_list.push_back(_gen_sess(m, base, true));
    if (!float_higher) break;  // an integer type clips, it cannot overflow
    const std::vector<size_t> found = overflowing_layers(sess_list, base);
    if (found.empty()) break;
    no_raise.insert(no_raise.end(), found.begin(), found.end());
  }

  if (!param.dtype_a) missing_param_key(param, "dtype_a");
  std::vector<PassMemo> memos;
  QuantTab probe;  // each probe's table, made in the storage of the one before last
  std::vector<double> sensitivity;
  auto bar = Services::progress_bar(static_cast<int64_t>(ir_layers.size()), "I HybridProposal Step 2/4", 100);
  for (size_t i = 0; i < ir_layers.size(); ++i) {
    hybrid_cfg.custom_quantize_layers = _get_custom_layers(ir_layers[i], *param.dtype_a);
    assign_tab(probe, base);
    _add_fake_convert(*ir, probe, hybrid_cfg);
    compute_param(*ir, probe, param.input_meta);
    bool has_const = false;
    for (const auto& t : ir_layers[i].graph().initializer())
      if (quant_tab.count(t.name())) {
        has_const = true;
        break;
      }
    // The probed layer's fresh session serves this probe only.
    std::unique_ptr<InferenceSession> fresh;
    if (has_const) fresh = _gen_sess(ir_layers[i], probe, false);
    const auto outputs_data = samples_pass(*this, sess_list.size(), probe, memos, [&](size_t j) {
      return j == i && has_const ? std::pair{fresh.get(), false} : std::pair{sess_list[j].get(), true};
    });
    sensitivity.push_back(cosine_distance_parts(outputs_data_f, outputs_data));
    bar->update();
  }
  return sensitivity;
}

std::vector<size_t> HybridProposal::overflowing_layers(std::vector<std::unique_ptr<InferenceSession>>& sess_list,
                                                       const QuantTab& tab) {
  std::vector<size_t> found;
  std::unordered_set<size_t> seen(no_raise.begin(), no_raise.end());
  const int64_t n_samples = one_by_one ? n_lines : 1;
  for (int64_t s = 0; s < n_samples; ++s) {
    sample = s;
    TensorStore store;
    std::vector<std::vector<double>> outs;
    for (size_t j = 0; j < sess_list.size(); ++j) {
      InferenceSession& sess = *sess_list[j];
      bool finite_in = true;
      for (const std::string& name : sess.input_names())
        if (auto it = store.find(name); it != store.end() && !all_finite(it->second)) finite_in = false;
      _infer_by_sess(sess, store, outs, can_frees.at(j), tab);
      if (!finite_in || seen.count(j)) continue;
      for (const std::string& name : sess.output_names()) {
        const QPar* par = find_par(tab, name);
        auto it = store.find(name);
        if (!par || par->dtype != "float16" || it == store.end() || all_finite(it->second)) continue;
        found.push_back(j);
        seen.insert(j);
        break;
      }
    }
  }
  return found;
}

std::vector<SolutionEntry> HybridProposal::_gen_solution(const std::vector<int64_t>& sorted_lids) const {
  ordered_map<int64_t, int64_t> param_sizes;
  for (int64_t lid : sorted_lids) {
    int64_t size = 0;
    for (const auto& t : ir_layers.at(static_cast<size_t>(lid)).graph().initializer()) {
      std::optional<Tensor> arr = ir->get_array(&t);
      if (arr) size += arr->numel();
    }
    param_sizes[lid] = size;
  }
  int64_t total_param_size = 0;
  for (const auto& [lid, size] : param_sizes) total_param_size += size;
  if (!param.dtype_a) missing_param_key(param, "dtype_a");
  // Bits per constant element at the model's type and one step up.
  const bool int4 = *param.dtype_a == "int4";
  const double lower_bit = int4 ? 4 : 8, higher_bit = int4 ? 8 : 16;
  std::vector<SolutionEntry> solution;
  for (size_t i = 0; i <= sorted_lids.size(); ++i) {
    SolutionEntry e;
    e.layer_ids.assign(sorted_lids.begin(), sorted_lids.begin() + static_cast<std::ptrdiff_t>(i));
    const std::unordered_set<int64_t> raised(e.layer_ids.begin(), e.layer_ids.end());
    double total_memory = 0;
    for (const auto& [lid, size] : param_sizes)
      total_memory += static_cast<double>(size) * (raised.count(lid) ? higher_bit : lower_bit);
    // No constants at all: nothing is compressed (the proposal does not read the ratio).
    e.compression_ratio = total_param_size ? total_memory / (static_cast<double>(total_param_size) * 32.0) : 1.0;
    if (i > 0) e.lid_new_add = sorted_lids[i - 1];
    solution.push_back(std::move(e));
  }
  return solution;
}

std::vector<SolutionEntry> HybridProposal::_calc_solution(const std::vector<double>& sensitivity,
                                                          const std::string& higher_bit,
                                                          const std::vector<double>& outputs_data_f) {
  std::vector<int64_t> sorted_lid(sensitivity.size());
  for (size_t i = 0; i < sorted_lid.size(); ++i) sorted_lid[i] = static_cast<int64_t>(i);
  // Largest first; equal values keep ascending layer order. A probe whose outputs are not
  // finite (the layer at the activation type breaks the raised model) failed outright: its
  // layer is the most sensitive.
  auto key = [&](int64_t lid) {
    const double v = sensitivity[static_cast<size_t>(lid)];
    return std::isnan(v) ? INFINITY : v;
  };
  std::stable_sort(sorted_lid.begin(), sorted_lid.end(), [&](int64_t a, int64_t b) { return key(a) > key(b); });
  std::vector<SolutionEntry> solution = _gen_solution(sorted_lid);

  std::vector<std::unique_ptr<InferenceSession>> sess_list;
  std::unordered_map<std::string, size_t> map_const_i;
  {
    auto bar = Services::progress_bar(static_cast<int64_t>(ir_layers.size()), "I HybridProposal Step 3/4", 100);
    for (size_t i = 0; i < ir_layers.size(); ++i) {
      sess_list.push_back(_gen_sess(ir_layers[i], quant_tab, true));
      for (const auto& t : ir_layers[i].graph().initializer())
        if (quant_tab.count(t.name())) map_const_i[t.name()] = i;
      bar->update();
    }
  }
  QuantTab quant_tab_last = quant_tab;
  std::vector<PassMemo> memos;
  QuantTab tab;  // each candidate's table, made in the storage of the one before last
  auto bar = Services::progress_bar(static_cast<int64_t>(solution.size()), "I HybridProposal Step 4/4", 100);
  bool finished = false;
  // The layers whose raise made finite outputs non-finite: such a candidate failed, and the
  // later candidates go on without that layer. Where the outputs were not finite before
  // (an int8 divisor rounded to zero), a raise that leaves them so is no failure of its own:
  // the layer stays in, since it may take its part with the layers raised after it.
  rejected_lids.clear();
  bool finite_before = true;
  for (size_t il = 0; il < solution.size(); ++il) {
    SolutionEntry& sol = solution[il];
    if (finished) {
      bar->update();
      continue;
    }
    LayerMap custom;
    for (int64_t lid : sol.layer_ids) {
      if (rejected_lids.count(lid)) continue;
      const auto& layer = ir_layers.at(static_cast<size_t>(lid));
      for (const auto& [k, v] : _get_custom_layers(layer, raised_type(lid, higher_bit)).layers) custom.layers[k] = v;
    }
    hybrid_cfg.custom_quantize_layers = std::move(custom);

    assign_tab(tab, quant_tab);
    _add_fake_convert(*ir, tab, hybrid_cfg);
    QuantOptimizer quant_opt(*ir);
    quant_opt.run(tab, false);
    compute_param(*ir, tab, param.input_meta);

    // Only the sessions whose constants' records changed since they were built are rebuilt.
    ordered_map<size_t, std::vector<std::string>> i_changes;
    for (const auto& [name, rec] : tab) {
      auto last = quant_tab_last.find(name);
      if (last == quant_tab_last.end()) throw KeyError("'" + name + "'");
      if (same_record(rec, last->second)) continue;
      last.value() = rec;
      if (auto c = map_const_i.find(name); c != map_const_i.end()) i_changes[c->second].push_back(name);
    }
    for (const auto& [i, names] : i_changes) {
      (void)names;
      sess_list[i] = _gen_sess(ir_layers[i], tab, true);
      for (PassMemo& memo : memos)
        if (i < memo.steps.size()) memo.steps[i].reset();  // another session from here on
    }

    const double cosine =
        1.0 - cosine_distance_parts(outputs_data_f, samples_pass(*this, sess_list.size(), tab, memos, [&](size_t j) {
                return std::pair{sess_list[j].get(), true};
              }));
    sol.similarity = cosine;
    if (!std::isfinite(cosine) && sol.lid_new_add && finite_before)
      rejected_lids.insert(*sol.lid_new_add);
    else
      finite_before = std::isfinite(cosine);
    const char* gen = std::getenv("GEN_HYBRID_MODEL");
    if (!(gen && std::string(gen) == "1") && cosine > kGoalSimilarity) finished = true;
    if (il > 10 && static_cast<double>(il) > static_cast<double>(solution.size()) / 3.0) finished = true;
    bar->update();
  }
  return solution;
}

LayerMap HybridProposal::proposal(int64_t dataset_size) {
  // The build keeps the entry, set to None, when it quantises nothing.
  if (!param.dataset && param.has_inputs_meta)
    throw Error("The hybrid proposal runs the calibration samples, but no dataset was given: build with "
                "do_quantization = True and a dataset, or set quantized_hybrid_level = 0");
  if (!param.dataset) missing_param_key(param, "dataset");
  input_paths = get_input_paths(*param.dataset);
  // No sample would reach the batch expansion as a batch of 0, which blames the model.
  if (input_paths.empty()) vexoLog::e("The dataset list '" + *param.dataset + "' has no sample!");
  n_lines = std::min(static_cast<int64_t>(input_paths.size()), dataset_size);
  // A graph whose rewrites moved the batch axis (a Transpose that carries it inward, as the
  // fused LayerNorm means of a transformer do, or Reshapes that fold it into the heads)
  // cannot be widened to a batch, which the expansion declines; its samples then go one by
  // one through the graph as it is.
  bool expanded = false;
  try {
    expanded = ir->expand_batch(n_lines);
  } catch (const Error&) {
  } catch (const KeyError&) {
  }
  if (!expanded) {
    if (n_lines <= 1 || !batch_one_inputs(*ir))
      vexoLog::e("This model does not support expand batch, Therefore, the 'proposal' function cannot be used!!");
    vexoLog::i(pytext::format("The samples of the proposal run one by one: the model cannot take {} as one batch.",
                              {std::to_string(n_lines)}));
    one_by_one = true;
  }
  IRLayers split = create_ir_layers(*ir, true);
  ir_layers = std::move(split.ir_layers);
  can_frees = std::move(split.ir_can_frees);

  if (!param.dtype_a) missing_param_key(param, "dtype_a");
  if (!param.dtype_w) missing_param_key(param, "dtype_w");
  const std::string& dtype_a = *param.dtype_a;
  const std::string& dtype_w = *param.dtype_w;
  std::string higher_bit;
  if (dtype_a == "int4" && dtype_w == "int4") {
    higher_bit = "int8";
  } else if (dtype_a == "int8" && dtype_w == "int8") {
    if (ir->npu_target == "t3" || ir->npu_target == "w1")
      vexoLog::e(pytext::format("Hybrid proposal not support at {}!", {platform::get_soc_from_npu_target_str(ir->npu_target)}));
    higher_bit = "float16";
  } else {
    vexoLog::e(pytext::format("Hybrid proposal not support dtype_w = {} & dtype_a = {}!", {dtype_w, dtype_a}));
  }

  std::vector<double> outputs_data_f;
  {
    std::vector<TensorStore> inputs_data_f(one_by_one ? static_cast<size_t>(n_lines) : 1);
    std::vector<std::vector<std::vector<double>>> outs(inputs_data_f.size());
    auto bar = Services::progress_bar(static_cast<int64_t>(ir_layers.size()), "I HybridProposal Step 1/4", 100);
    for (size_t i = 0; i < ir_layers.size(); ++i) {
      auto sess = Services::inference().open(*ir, engine_bytes(ir_layers[i]));
      for (size_t s = 0; s < inputs_data_f.size(); ++s) {
        sample = static_cast<int64_t>(s);
        _infer_by_sess(*sess, inputs_data_f[s], outs[s], can_frees.at(i));
      }
      bar->update();
    }
    for (const auto& o : outs) {
      const std::vector<double> part = joined(o);
      outputs_data_f.insert(outputs_data_f.end(), part.begin(), part.end());
    }
  }

  const std::vector<double> sensitivity = _calc_sensitivity(higher_bit, outputs_data_f);
  const std::vector<SolutionEntry> solution = _calc_solution(sensitivity, higher_bit, outputs_data_f);

  LayerMap result;
  std::optional<double> best;
  size_t n_failed = 0;
  for (const SolutionEntry& sol : solution) {
    const bool finite = sol.similarity && std::isfinite(*sol.similarity);
    if (finite && (!best || *sol.similarity > *best)) best = *sol.similarity;
    if (!sol.lid_new_add) {
      if (finite) result.comment = pytext::repr(*sol.similarity);
      continue;
    }
    if (!sol.similarity) continue;
    // A candidate that made finite outputs non-finite failed: its layer is not raised.
    if (rejected_lids.count(*sol.lid_new_add)) {
      ++n_failed;
      continue;
    }
    const auto& nodes = ir_layers.at(static_cast<size_t>(*sol.lid_new_add)).graph().node();
    for (int n = 0; n < nodes.size(); ++n) {
      for (const auto& name : nodes[n].output()) {
        if (!listable(name) || result.layers.count(name)) continue;
        result.layers[name] = raised_type(*sol.lid_new_add, higher_bit);
        if (n >= nodes.size() - 1 && finite) result.comments[name] = pytext::repr(*sol.similarity);
        break;
      }
    }
  }
  const char* gen = std::getenv("GEN_HYBRID_MODEL");
  const bool goal = !(gen && std::string(gen) == "1");
  std::string why;
  if (!no_raise.empty())
    why += pytext::format(" {} layers overflow in {} and are raised to {} instead.",
                          {std::to_string(no_raise.size()), higher_bit, kOverflowType});
  if (n_failed) why += pytext::format(" {} raised layers made the outputs non-finite and were dropped.",
                                      {std::to_string(n_failed)});
  // Without one finite measure nothing shows that a raise helps: nothing is proposed.
  if (!best) result.layers.clear(), result.comments.clear();
  if (goal && (!best || *best <= kGoalSimilarity)) {
    vexoLog::w(pytext::format("The hybrid proposal stops short of its goal: the best similarity it reached is {}, "
                              "the goal is above {}.{}",
                              {best ? pytext::repr(*best) : std::string("none"), pytext::repr(kGoalSimilarity), why}));
  } else if (!why.empty()) {
    vexoLog::i("The hybrid proposal:" + why);
  }
  return result;
}

LayerMap propose(IRGraph& ir, const QuantParam& param, const QuantTab& tab, HybridDoc& doc, int64_t dataset_size) {
  HybridProposal hp(ir, param, tab, doc);
  return hp.proposal(dataset_size);
}

}  // namespace vexo::mix_plan
