#include "api/quantizer/quantizer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/grad_calib/gdq_quant.h"
#include "api/vexo_compiler/vexo_compiler.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/ir_layers.h"
#include "api/quantizer/kl_search.h"
#include "api/quantizer/no_quant.h"
#include "api/range_align/range_align.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/preprocess.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/log.h"
#include "common/run_parts.h"
#include "common/stage_clock.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

namespace {

using onnx::NodeProto;

const std::string& need(const QuantParam& param, const std::optional<std::string>& v, const char* key) {
  return need_param(param, v, key);
}

bool is_float_type(const std::string& t) { return t == "float16" || t == "bfloat16" || t == "tfloat32"; }
bool is_act_int(const std::string& t) { return t == "int4" || t == "int8" || t == "int16"; }

template <typename T>
std::pair<double, double> min_max_of(const Tensor& t) {
  const T* p = t.data<T>();
  const int64_t n = t.numel();
  T lo = p[0], hi = p[0];
  bool nan = false;
  // Branch-free so the compiler keeps it in vector registers; NaN is looked for apart.
  for (int64_t k = 0; k < n; ++k) {
    const T v = p[k];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    if constexpr (std::is_floating_point_v<T>) nan |= v != v;
  }
  // NumPy's minimum and maximum: any NaN makes the result NaN.
  if (nan) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

// The float loop above with kLanes independent running extremes, which the compiler turns
// into packed min/max instructions (one running value would be a chain of scalar ones).
// Without NaN the extremes do not depend on the visiting order, save for the sign of a zero:
// one running value keeps the first element equal to the extreme, so a zero extreme takes
// the sign of the first zero.
template <typename T>
std::pair<double, double> min_max_lanes(const Tensor& t) {
  constexpr int64_t kLanes = 64 / sizeof(T);
  const T* p = t.data<T>();
  const int64_t n = t.numel();
  if (n < 4 * kLanes) return min_max_of<T>(t);
  T lo[kLanes], hi[kLanes];
  T nan[kLanes];  // non-zero in a lane that met a NaN
  for (int64_t j = 0; j < kLanes; ++j) lo[j] = hi[j] = p[j], nan[j] = 0;
  int64_t k = 0;
  for (; k + kLanes <= n; k += kLanes)
    for (int64_t j = 0; j < kLanes; ++j) {
      const T v = p[k + j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = v > hi[j] ? v : hi[j];
      nan[j] = v != v ? T(1) : nan[j];
    }
  T l = lo[0], h = hi[0];
  bool any_nan = false;
  for (int64_t j = 0; j < kLanes; ++j) {
    l = lo[j] < l ? lo[j] : l;
    h = hi[j] > h ? hi[j] : h;
    any_nan |= nan[j] != 0;
  }
  for (; k < n; ++k) {
    const T v = p[k];
    l = v < l ? v : l;
    h = v > h ? v : h;
    any_nan |= v != v;
  }
  if (any_nan) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  auto first_zero = [&] {
    for (int64_t i = 0;; ++i)
      if (p[i] == 0) return p[i];
  };
  if (l == 0) l = first_zero();
  if (h == 0) h = first_zero();
  return {static_cast<double>(l), static_cast<double>(h)};
}

// np.minimum / np.maximum of a stored list with the one new value, NaN winning.
std::vector<double> merge(const std::vector<double>& stored, const std::vector<double>& add, bool lower) {
  const size_t n = std::max(stored.size(), add.size());
  if (stored.size() != n && stored.size() != 1) throw Error("operands could not be broadcast together");
  if (add.size() != n && add.size() != 1) throw Error("operands could not be broadcast together");
  std::vector<double> out(n);
  for (size_t k = 0; k < n; ++k) {
    const double a = stored[stored.size() == 1 ? 0 : k], b = add[add.size() == 1 ? 0 : k];
    if (std::isnan(a) || std::isnan(b))
      out[k] = std::numeric_limits<double>::quiet_NaN();
    else
      out[k] = lower ? std::min(a, b) : std::max(a, b);
  }
  return out;
}

std::vector<int64_t> int_dims(const Shape& shape) {
  std::vector<int64_t> dims;
  // A symbolic dimension has no size to record.
  for (const auto& d : shape) dims.push_back(std::holds_alternative<int64_t>(d) ? std::get<int64_t>(d) : -1);
  return dims;
}

QPar empty_par(const std::string& name, const std::string& dtype, const std::string& qmethod,
               std::optional<std::string> qtype) {
  QPar p;
  p.name = name;
  p.dtype = dtype;
  p.qmethod = qmethod;
  p.qtype = std::move(qtype);
  return p;
}

// The shape of the arrays joined along their first axis (numpy.concatenate), or the error
// of joining them.
Tensor::Shape concat_shape(const std::vector<Tensor>& arrays) {
  const Tensor& first = arrays[0];
  auto shape = first.shape();
  if (shape.empty()) throw Error("zero-dimensional arrays cannot be concatenated");
  int64_t rows = 0;
  for (const Tensor& a : arrays) {
    if (a.dtype() != first.dtype() || a.ndim() != first.ndim() ||
        !std::equal(a.shape().begin() + 1, a.shape().end(), shape.begin() + 1))
      throw Error("all the input array dimensions except for the concatenation axis must match exactly");
    rows += a.shape()[0];
  }
  shape[0] = rows;
  return shape;
}

// The arrays joined along their first axis, in a new array.
Tensor concat_first_axis(const std::vector<Tensor>& arrays) {
  const Tensor& first = arrays[0];
  Tensor out(first.dtype(), concat_shape(arrays));
  std::byte* dst = out.bytes();
  for (const Tensor& a : arrays) {
    std::memcpy(dst, a.bytes(), a.nbytes());
    dst += a.nbytes();
  }
  return out;
}

// The mean spread of a convolution weight: over output channels, over channel groups along
// the input axis, or of the whole array.
double weight_entropy(const Tensor& w, const std::string& qmethod) {
  const auto& dims = w.shape();
  const int64_t c_out = dims.at(0);
  const int64_t inner = w.numel() / c_out;
  auto slice = [&](int64_t c, int64_t from, int64_t to) {
    // Channel c, input channels [from, to): rows of the flattened trailing axes.
    const int64_t per_in = dims.size() > 1 ? inner / dims[1] : inner;
    Tensor::Shape shape(dims.begin() + 1, dims.end());
    if (!shape.empty()) shape[0] = to - from;
    Tensor s(w.dtype(), shape);
    std::memcpy(s.bytes(), w.bytes() + (c * inner + from * per_in) * static_cast<int64_t>(w.itemsize()),
                static_cast<size_t>((to - from) * per_in) * w.itemsize());
    return s;
  };
  if (qmethod == "channel") {
    double sum = 0;
    for (int64_t c = 0; c < c_out; ++c) sum += _cal_entropy(slice(c, 0, dims.size() > 1 ? dims[1] : 1));
    return sum / static_cast<double>(c_out);
  }
  if (qmethod.rfind("group", 0) == 0) {
    const int64_t group_size = std::stoll(qmethod.substr(5));
    const int64_t width = dims.size() > 1 ? dims[1] : 1;
    const int64_t groups = static_cast<int64_t>(std::ceil(static_cast<double>(width) / static_cast<double>(group_size)));
    double sum = 0;
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t c = 0; c < c_out; ++c)
        sum += _cal_entropy(slice(c, g * group_size, std::min(width, (g + 1) * group_size)));
    return sum / static_cast<double>(c_out * groups);
  }
  return _cal_entropy(w);
}

// The extremes of the first `n` arrays, each as tensor_min_max gives them. A calibration
// batch holds tens of millions of values, which one core reads no faster than memory hands
// them over: large lists are split over the usable cores. A failure is the one of the first
// array that fails, as in a loop.
std::vector<std::pair<double, double>> arrays_min_max(const std::vector<Tensor>& arrays, size_t n) {
  std::vector<std::pair<double, double>> out(n);
  std::vector<std::exception_ptr> failed(n);
  int64_t total = 0;
  for (size_t k = 0; k < n; ++k) total += arrays[k].numel();
  const size_t parts = total < (int64_t{1} << 20) ? 1
                                                  : std::min<size_t>({addon::nd::usable_cores(), 16, n,
                                                                      static_cast<size_t>(total >> 18)});
  // Workers only read: a tensor dropped on one might need the interpreter lock this thread holds.
  auto reduce = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) try {
        out[k] = tensor_min_max(arrays[k]);
      } catch (...) {
        failed[k] = std::current_exception();
      }
  };
  run_parts(static_cast<int64_t>(parts), [&](int64_t t) {
    const size_t k = static_cast<size_t>(t);
    reduce(n * k / parts, n * (k + 1) / parts);
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  return out;
}

// The extremes of a list of arrays from theirs, in list order: a NaN extreme of a later
// array never compares below or above the running one.
std::pair<double, double> fold_extremes(const std::vector<std::pair<double, double>>& extremes) {
  auto [lo, hi] = extremes[0];
  for (size_t k = 1; k < extremes.size(); ++k) {
    auto [l, h] = extremes[k];
    if (l < lo) lo = l;
    if (h > hi) hi = h;
  }
  return {lo, hi};
}

// What one tensor adds to the table: the calibrated range and the observed one.
struct RangeEntry {
  std::vector<double> min_val, max_val, min_val_ori, max_val_ori;
};

// The KL (or MMSE) range of a list of arrays, as their concatenation would give it: float32
// arrays are read where they lie, with no joined copy and nothing written.
RangeEntry threshold_entry(const std::vector<Tensor>& tensors, bool is_list, int64_t nbins, const std::string& name) {
  const std::string what = "tensor " + pytext::repr(name);
  if (tensors.empty()) throw Error("need at least one array to concatenate");
  const bool in_place =
      std::all_of(tensors.begin(), tensors.end(), [](const Tensor& t) { return t.dtype() == DType::FLOAT; });
  double t_min, t_max;
  ThresholdRange r;
  if (!in_place) {
    // A list is joined into the call's own array, which the search may overwrite.
    Tensor data = is_list ? concat_first_axis(tensors) : tensors[0];
    std::tie(t_min, t_max) = tensor_min_max(data);
    r = _threshold_distribution_opt(data, t_min, t_max, nbins, 8, is_list, what);
  } else {
    std::vector<Tensor> parts;
    if (is_list) {
      concat_shape(tensors);  // the joining's errors, before any reduction's
      for (const Tensor& t : tensors)
        if (t.numel() > 0) parts.push_back(t);
    } else {
      parts.push_back(tensors[0]);
    }
    if (parts.empty() || parts[0].numel() == 0)
      throw Error("zero-size array to reduction operation minimum which has no identity");
    const auto extremes = arrays_min_max(parts, parts.size());
    // The joined array's extremes: NaN when any value is (per-array NaN extremes would not
    // win the comparisons of the fold).
    bool nan = false;
    for (const auto& [lo, hi] : extremes) nan = nan || std::isnan(lo) || std::isnan(hi);
    std::tie(t_min, t_max) = nan ? std::pair{std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::quiet_NaN()}
                                 : fold_extremes(extremes);
    r = threshold_distribution_parts(parts, t_min, t_max, nbins, 8, what);
  }
  return {{r.min_val}, {r.max_val}, {t_min}, {t_max}};
}

// The ranges of one layer's outputs, reduced on a thread of their own while the next layer
// runs: reading a batch's values (and a KL search over them) takes as long as running a
// small layer. `reduce` reads the arrays only.
struct PendingRanges {
  std::vector<std::string> names;
  std::vector<std::vector<Tensor>> arrays;  // held here, and let go on the calling thread
  std::vector<RangeEntry> entries;
  std::function<RangeEntry(const std::string&, const std::vector<Tensor>&)> reduce;
  std::exception_ptr failed;
  std::jthread worker;  // last, so that it is joined before the arrays go

  void start() {
    entries.resize(arrays.size());
    worker = std::jthread([this] {
      try {
        for (size_t k = 0; k < arrays.size(); ++k) entries[k] = reduce(names[k], arrays[k]);
      } catch (...) {
        failed = std::current_exception();
      }
    });
  }
};

CalibLayerSource& layer_source() {
  static CalibLayerSource source;
  return source;
}

bool holds_no_tensor(const onnx::ValueInfoProto& v) {
  return v.type().value_case() != onnx::TypeProto::kTensorType &&
         v.type().value_case() != onnx::TypeProto::VALUE_NOT_SET;
}

// The layers [from, to] as one model: the run keeps tensors only, so a sequence or an
// optional value stays inside the model that makes and reads it. Its outputs are the
// layers' tensor outputs; `frees` gets what the layers let go that was made before them,
// `later` what they make and let go themselves (the next layer lets it go).
onnx::ModelProto joined_layers(const IRLayers& made, size_t from, size_t to, std::vector<std::string>& frees,
                               std::vector<std::string>& later) {
  onnx::ModelProto m = made.ir_layers[from];
  onnx::GraphProto& g = *m.mutable_graph();
  std::unordered_set<std::string> made_here, ins, inits, outs, infos;
  for (const auto& o : g.output()) made_here.insert(o.name());
  for (const auto& v : g.value_info()) infos.insert(v.name());
  for (const auto& i : g.input()) ins.insert(i.name());
  for (const auto& t : g.initializer()) inits.insert(t.name());
  for (size_t k = from + 1; k <= to; ++k) {
    const onnx::GraphProto& lg = made.ir_layers[k].graph();
    for (const auto& n : lg.node()) *g.add_node() = n;
    for (const auto& i : lg.input())
      if (!made_here.count(i.name()) && ins.insert(i.name()).second) *g.add_input() = i;
    for (const auto& t : lg.initializer())
      if (inits.insert(t.name()).second) *g.add_initializer() = t;
    for (const auto& v : lg.value_info())
      if (infos.insert(v.name()).second) *g.add_value_info() = v;
    for (const auto& o : lg.output()) {
      made_here.insert(o.name());
      *g.add_output() = o;
    }
  }
  // The values other than tensors are inner values of the model now.
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> kept;
  for (auto& o : *g.mutable_output()) {
    if (holds_no_tensor(o)) {
      if (infos.insert(o.name()).second) *g.add_value_info() = o;
    } else if (outs.insert(o.name()).second) {
      *kept.Add() = o;
    }
  }
  g.mutable_output()->Swap(&kept);
  for (size_t k = from; k <= to; ++k)
    for (const std::string& name : made.ir_can_frees[k]) {
      if (!made_here.count(name)) frees.push_back(name);
      else if (outs.count(name)) later.push_back(name);
    }
  return m;
}

// The reference-inference layer list of the graph, one small model per node, with each
// layer's session inputs (initializers aside) and outputs; the layers between the node
// that makes a value other than a tensor and its last reader are one.
std::vector<CalibLayer> graph_layers(IRGraph& ir) {
  IRLayers made = create_ir_layers(ir);
  std::vector<std::string> carried;
  std::vector<CalibLayer> layers;
  layers.reserve(made.ir_layers.size());
  for (size_t k = 0; k < made.ir_layers.size(); ++k) {
    // The last layer that reads a value other than a tensor made from layer k on.
    size_t to = k;
    for (size_t t = k; t <= to; ++t)
      for (const auto& o : made.ir_layers[t].graph().output()) {
        if (!holds_no_tensor(o)) continue;
        for (size_t r = made.ir_layers.size(); r-- > to + 1;) {
          const auto& rin = made.ir_layers[r].graph().input();
          if (std::any_of(rin.begin(), rin.end(), [&](const auto& i) { return i.name() == o.name(); })) {
            to = r;
            break;
          }
        }
      }
    std::vector<std::string> frees = std::move(carried), later;
    carried.clear();
    onnx::ModelProto m;
    if (to == k) {
      m = std::move(made.ir_layers[k]);
      frees.insert(frees.end(), made.ir_can_frees[k].begin(), made.ir_can_frees[k].end());
    } else {
      m = joined_layers(made, k, to, frees, later);
    }
    carried = std::move(later);
    k = to;
    CalibLayer l;
    l.frees = std::move(frees);
    std::unordered_set<std::string> inits;
    for (const auto& t : m.graph().initializer()) inits.insert(t.name());
    for (const auto& in : m.graph().input()) {
      if (inits.count(in.name())) continue;
      std::vector<int64_t> shape;
      for (const auto& d : in.type().tensor_type().shape().dim()) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
      l.inputs.push_back({in.name(), std::move(shape)});
    }
    for (const auto& out : m.graph().output()) l.outputs.push_back(out.name());
    l.model = std::move(m);
    layers.push_back(std::move(l));
  }
  return layers;
}

CalibUnlocked& unlocked_runner() {
  static CalibUnlocked run;
  return run;
}

// One range added to the table, in the order the layer-by-layer collection adds them.
struct RangeMerge {
  std::string name;
  double lo, hi;
};

// The layer list joined into one model whose outputs are every layer's outputs, in layer
// order: the min/max collection then runs each sample once through the whole model instead
// of each layer over the whole batch. With standard nodes only and the layer sessions'
// engine settings (one thread, no graph rewrites), the engine computes every node with the
// same kernel on the same values, so the ranges are the layers' own; a sample's values stay
// in the caches between nodes, and no batch of them is held.
//
// The model is cut at layer bounds into pieces of about `joined_piece_nodes()` nodes, each
// an engine session of its own, that a sample runs through in turn, each fed what the
// earlier ones gave: the engine's set-up of one model, and a run that hands out every
// node's output, cost more per node the longer the model (on a Conv chain of 80,000 nodes
// about ten times as much per node as on one of 2,000), where pieces cost the same per node
// at any length. The values are the same either way, as they are the layers' own.
struct JoinedPiece {
  onnx::ModelProto model;
  // What feeds each of the piece's inputs, in the model's input order: a fed model input
  // (its place in JoinedLayers::inputs) or an earlier piece's output (its place among the
  // outputs of all the pieces).
  struct Feed {
    std::string name;
    bool model_input;
    size_t at;
  };
  std::vector<Feed> feeds;
  std::pair<size_t, size_t> outputs;  // its span of the outputs of all the pieces
  std::vector<size_t> last_reads;     // the earlier outputs no later piece reads
};

struct JoinedLayers {
  std::vector<JoinedPiece> pieces;
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;  // the model inputs fed, shaped as their first reader
  std::vector<std::vector<size_t>> first_reads;                      // per layer: the inputs it reads first
  std::vector<std::pair<size_t, size_t>> outputs;                    // per layer: its span of the outputs
  std::vector<std::string> output_names;                             // the outputs of all the pieces, in turn
  std::vector<bool> read_later;                                      // per output: a later piece reads it
};

size_t& joined_piece_nodes() {
  static size_t nodes = 2048;
  return nodes;
}

bool same_opsets(const onnx::ModelProto& a, const onnx::ModelProto& b) {
  if (a.opset_import_size() != b.opset_import_size()) return false;
  for (int k = 0; k < a.opset_import_size(); ++k)
    if (a.opset_import(k).domain() != b.opset_import(k).domain() ||
        a.opset_import(k).version() != b.opset_import(k).version())
      return false;
  return true;
}

// nullopt where the layers do not join: an extended operator (its internal tensors are
// collected per layer), model-local functions or differing opsets, an output made twice, or
// a value read across pieces that no layer gives out.
std::optional<JoinedLayers> join_layers(const std::vector<CalibLayer>& layers,
                                        const std::unordered_set<std::string>& model_inputs) {
  if (layers.empty()) return std::nullopt;
  JoinedLayers j;
  const onnx::ModelProto& first = layers[0].model;
  std::unordered_set<std::string> outs;
  std::unordered_map<std::string, size_t> fed, output_at;
  // Per output: the last piece that reads it from an earlier one (SIZE_MAX: none does).
  std::vector<size_t> last_reader;
  // Of the piece being made: its constants, its inputs and what its nodes make.
  std::unordered_set<std::string> inits, piece_inputs, made;
  for (const CalibLayer& layer : layers) {
    const onnx::GraphProto& lg = layer.model.graph();
    if (addon::model_has_addon_kind(layer.model) || layer.model.functions_size() || !same_opsets(layer.model, first))
      return std::nullopt;
    if (j.pieces.empty() || static_cast<size_t>(j.pieces.back().model.graph().node_size()) >= joined_piece_nodes()) {
      JoinedPiece& piece = j.pieces.emplace_back();
      piece.model.set_ir_version(first.ir_version());
      *piece.model.mutable_opset_import() = first.opset_import();
      piece.model.mutable_graph()->set_name(first.graph().name());
      piece.outputs = {j.output_names.size(), j.output_names.size()};
      inits.clear();
      piece_inputs.clear();
      made.clear();
    }
    const size_t p = j.pieces.size() - 1;
    JoinedPiece& piece = j.pieces.back();
    onnx::GraphProto& g = *piece.model.mutable_graph();
    auto input_info = [&](const std::string& wanted) {
      return std::find_if(lg.input().begin(), lg.input().end(), [&](const auto& v) { return v.name() == wanted; });
    };
    std::vector<size_t> reads;
    for (const auto& [name, shape] : layer.inputs) {
      // Made, fed or held as a constant in this piece already.
      if (made.count(name) || piece_inputs.count(name) || inits.count(name)) continue;
      const bool is_model_input = model_inputs.count(name) > 0;
      size_t at;
      if (is_model_input) {
        auto known = fed.find(name);
        if (known == fed.end()) {
          known = fed.emplace(name, j.inputs.size()).first;
          reads.push_back(j.inputs.size());
          j.inputs.push_back({name, shape});
        }
        at = known->second;
      } else {
        // Made by a layer of an earlier piece: that piece gives it out.
        auto given = output_at.find(name);
        if (given == output_at.end()) return std::nullopt;
        at = given->second;
        last_reader[at] = p;
      }
      auto info = input_info(name);
      if (info == lg.input().end()) return std::nullopt;
      piece_inputs.insert(name);
      piece.feeds.push_back({name, is_model_input, at});
      *g.add_input() = *info;
    }
    j.first_reads.push_back(std::move(reads));
    for (const auto& n : lg.node()) {
      *g.add_node() = n;
      made.insert(n.output().begin(), n.output().end());
    }
    for (const auto& t : lg.initializer())
      if (inits.insert(t.name()).second) *g.add_initializer() = t;
    const size_t from = j.output_names.size();
    for (const std::string& name : layer.outputs) {
      auto info = std::find_if(lg.output().begin(), lg.output().end(), [&](const auto& v) { return v.name() == name; });
      if (info == lg.output().end() || !outs.insert(name).second) return std::nullopt;
      *g.add_output() = *info;
      output_at[name] = j.output_names.size();
      j.output_names.push_back(name);
      last_reader.push_back(SIZE_MAX);
    }
    j.outputs.push_back({from, j.output_names.size()});
    piece.outputs.second = j.output_names.size();
  }
  j.read_later.assign(j.output_names.size(), false);
  for (size_t k = 0; k < last_reader.size(); ++k)
    if (last_reader[k] != SIZE_MAX) {
      j.read_later[k] = true;
      j.pieces[last_reader[k]].last_reads.push_back(k);
    }
  return j;
}

// What one sample leaves of the joined model's run: each fed input's extremes (float
// inputs only, as the table takes no other) and each output's.
struct SampleExtremes {
  // No array; a float array's range; an array of another type; an empty float array.
  enum State : uint8_t { absent, ranged, unranged, empty };
  std::vector<std::pair<double, double>> in, out;
  std::vector<uint8_t> in_state, out_state;
};

// The "normal" ranges of every layer output and model input as the layer-by-layer loop
// merges them, batch by batch, from runs of the joined model over the samples on as many
// threads as the process may use (one engine run per sample and thread, so the values do
// not depend on how the samples are shared). nullopt where this road does not serve, or
// fails in any way: the layer loop then runs and reports what it meets as before.
std::optional<std::vector<RangeMerge>> joined_ranges(IRGraph& ir, const std::vector<CalibLayer>& layers,
                                                     const QuantParam& param, const BatchPlan& plan,
                                                     const std::vector<std::vector<std::string>>& input_paths,
                                                     const std::unordered_set<std::string>& model_inputs) {
  if (!unlocked_runner()) return std::nullopt;
  std::optional<JoinedLayers> joined = join_layers(layers, model_inputs);
  if (!joined || joined->inputs.empty()) return std::nullopt;
  const JoinedLayers& j = *joined;
  const size_t n_out = j.output_names.size();
  // A run holds every output of its sample at once: the samples in flight together stay
  // within 1 GiB, about what the layer loop holds of a batch (up to 512 MiB per tensor). A
  // graph whose sizes are not all known, or one sample of which takes more, stays with the
  // loop.
  constexpr double kInFlightBytes = 1073741824.0;
  double sample_bytes = 0;
  for (const std::string& out : j.output_names) {
    std::optional<int64_t> size = ir.get_size(out);
    if (!size || *size < 0) return std::nullopt;
    sample_bytes += static_cast<double>(*size) * 4.0;
  }
  if (sample_bytes > kInFlightBytes) return std::nullopt;
  const size_t max_workers =
      sample_bytes > 0 ? static_cast<size_t>(std::max(1.0, std::floor(kInFlightBytes / sample_bytes))) : SIZE_MAX;
  std::vector<CalibInputAttrs> attrs;
  std::vector<std::unique_ptr<InferenceSession>> sessions;
  try {
    for (const auto& in : j.inputs) attrs.push_back(param.input_attrs(in.first));
    for (const JoinedPiece& piece : j.pieces)
      sessions.push_back(Services::inference().open(ir, piece.model.SerializeAsString(), false));
  } catch (...) {
    return std::nullopt;
  }
  const int64_t n_lines = static_cast<int64_t>(input_paths.size());
  std::vector<RangeMerge> merges;

  // Reads and pre-processes sample `k` (in order: a warning of the reading comes in turn).
  auto load = [&](int64_t k, SampleExtremes& ext) {
    InferenceFeed feed;
    ext.in.assign(j.inputs.size(), {0.0, 0.0});
    ext.in_state.assign(j.inputs.size(), SampleExtremes::unranged);
    for (size_t i = 0; i < j.inputs.size(); ++i) {
      Tensor t = load_calib_sample(attrs[i], input_paths.at(static_cast<size_t>(k)), j.inputs[i].second);
      if (t.dtype() == DType::FLOAT) {
        ext.in[i] = tensor_min_max(t);
        ext.in_state[i] = SampleExtremes::ranged;
      }
      feed.push_back({j.inputs[i].first, std::move(t)});
    }
    return feed;
  };
  // The sample through the pieces in turn; `inputs` holds its value of each fed input.
  auto run = [&](InferenceFeed inputs, SampleExtremes& ext) {
    ext.out.assign(n_out, {0.0, 0.0});
    ext.out_state.assign(n_out, SampleExtremes::absent);
    // The outputs a later piece reads, until the last of them has run.
    std::unordered_map<size_t, Tensor> kept;
    for (size_t p = 0; p < j.pieces.size(); ++p) {
      const JoinedPiece& piece = j.pieces[p];
      InferenceFeed feed;
      for (const JoinedPiece::Feed& f : piece.feeds) {
        if (f.model_input) {
          feed.push_back({f.name, inputs.at(f.at).second});
          continue;
        }
        auto value = kept.find(f.at);
        if (value == kept.end()) throw Error("the joined layers hand on a value that is no tensor");
        feed.push_back({f.name, value->second});
      }
      std::vector<std::optional<Tensor>> outs = sessions[p]->run(feed);
      feed.clear();
      for (size_t k : piece.last_reads) kept.erase(k);
      if (p + 1 == j.pieces.size()) inputs.clear();
      if (outs.size() != piece.outputs.second - piece.outputs.first)
        throw Error("the joined layers gave another number of outputs");
      for (size_t i = 0; i < outs.size(); ++i) {
        const size_t k = piece.outputs.first + i;
        if (!outs[i]) continue;
        if (outs[i]->dtype() != DType::FLOAT) {
          ext.out_state[k] = SampleExtremes::unranged;
        } else if (outs[i]->numel() == 0) {
          ext.out_state[k] = SampleExtremes::empty;
        } else {
          ext.out[k] = tensor_min_max(*outs[i]);
          ext.out_state[k] = SampleExtremes::ranged;
        }
        if (j.read_later[k]) kept.emplace(k, std::move(*outs[i]));
        outs[i].reset();  // the engine's array goes as soon as it is read (and handed on)
      }
    }
  };

  bool warm = false;
  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    const int64_t first = b * plan.run_batch_size;
    const int64_t count = std::min(plan.run_batch_size, n_lines - first);
    const std::string batch_tips =
        plan.n_batchs > 1 ? std::to_string(b + 1) + "/" + std::to_string(plan.n_batchs) : std::string();
    const int64_t n_layers = static_cast<int64_t>(layers.size());
    auto bar = Services::progress_bar(n_layers, pytext::format("I Quantizating {}", {batch_tips}), 100);
    std::vector<SampleExtremes> ext(static_cast<size_t>(count));
    std::mutex mu, done_mu;
    std::condition_variable cv;
    int64_t done = 0, shown = 0;
    auto finished = [&] {  // the bar counts layers: a sample is a share of each
      int64_t step;
      {
        std::lock_guard lock(done_mu);
        ++done;
        const int64_t now = done * n_layers / count;
        step = now - shown;
        shown = now;
      }
      if (step > 0) bar->update(step);
    };
    int64_t s0 = 0;
    std::deque<std::pair<int64_t, InferenceFeed>> ready;  // samples read, waiting for a worker
    try {
      if (!warm) {
        InferenceFeed feed = load(first, ext[0]);
        if (sessions.size() == 1 && sessions[0]->runs_side_by_side(feed)) {
          // An engine made at opening takes the first run beside the others.
          ready.push_back({first, std::move(feed)});
        } else {
          // The first run alone: it makes the sessions' engines, which later runs share.
          run(std::move(feed), ext[0]);
          finished();
        }
        warm = true;
        s0 = 1;
      }
    } catch (...) {
      return std::nullopt;
    }
    // The rest on the workers, this thread one of them. A worker runs a sample that waits
    // read, else reads the next one: one reader at a time, in order (a warning of the
    // reading comes in turn), beside the other workers' runs.
    int64_t next = first + s0;
    bool reading = false;
    std::exception_ptr failed;
    const size_t workers = std::max<size_t>(
        1, std::min<size_t>({addon::nd::usable_cores(), max_workers, static_cast<size_t>(count - s0) + ready.size()}));
    auto work = [&] {
      std::unique_lock lock(mu);
      while (!failed) {
        if (!ready.empty()) {
          std::pair<int64_t, InferenceFeed> job = std::move(ready.front());
          ready.pop_front();
          lock.unlock();
          try {
            run(std::move(job.second), ext[static_cast<size_t>(job.first - first)]);
            finished();
          } catch (...) {
            lock.lock();
            if (!failed) failed = std::current_exception();
            break;
          }
          lock.lock();
        } else if (!reading && next < first + count) {
          const int64_t k = next++;
          reading = true;
          lock.unlock();
          std::optional<InferenceFeed> feed;
          std::exception_ptr error;
          try {
            feed = load(k, ext[static_cast<size_t>(k - first)]);
          } catch (...) {
            error = std::current_exception();
          }
          lock.lock();
          reading = false;
          if (error && !failed) failed = error;
          if (feed) ready.push_back({k, std::move(*feed)});
        } else if (!reading && next >= first + count) {
          break;  // nothing left to read or run
        } else {
          cv.wait(lock);
          continue;
        }
        cv.notify_all();
      }
      cv.notify_all();
    };
    unlocked_runner()([&] {
      std::vector<std::thread> pool;
      try {
        for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
      } catch (...) {
        // No thread to start: the ones started end, and the loop takes over.
        std::lock_guard lock(mu);
        failed = std::current_exception();
      }
      work();
      for (auto& th : pool) th.join();
      ready.clear();
    });
    if (failed) return std::nullopt;

    // The merges in the layer loop's order: per layer, the model inputs it reads first (a
    // sample at a time), then its outputs, each over the batch's samples in turn.
    for (size_t i = 0; i < layers.size(); ++i) {
      for (int64_t s = 0; s < count; ++s)
        for (size_t in : j.first_reads[i]) {
          const SampleExtremes& e = ext[static_cast<size_t>(s)];
          if (e.in_state[in] == SampleExtremes::ranged)
            merges.push_back({j.inputs[in].first, e.in[in].first, e.in[in].second});
        }
      for (size_t k = j.outputs[i].first; k < j.outputs[i].second; ++k) {
        // The first sample's array decides whether the tensor gets a range. An empty
        // array fails the loop's reduction, and a mix of types is the loop's to reduce:
        // both go there.
        const uint8_t lead = ext[0].out_state[k];
        if (lead == SampleExtremes::absent || lead == SampleExtremes::unranged) continue;
        if (lead == SampleExtremes::empty) return std::nullopt;
        std::vector<std::pair<double, double>> per_sample;
        for (const SampleExtremes& e : ext) {
          if (e.out_state[k] == SampleExtremes::ranged) per_sample.push_back(e.out[k]);
          else if (e.out_state[k] != SampleExtremes::absent) return std::nullopt;
        }
        auto [lo, hi] = fold_extremes(per_sample);
        merges.push_back({j.output_names[k], lo, hi});
      }
    }
  }
  return merges;
}

}  // namespace

std::string param_key_meaning(const std::string& key) {
  static const std::vector<std::pair<std::string, std::string>> what = {
      {"dtype_a", "the activation data type (int4, int8, int16, float16, bfloat16 or tfloat32)"},
      {"dtype_w", "the weight data type (int4, int8, int16, float16, bfloat16 or tfloat32)"},
      {"qtype", "the quantisation scheme of the table's entries (asym or dfp)"},
      {"qmethod", "the granularity of the weight ranges (layer, channel, or group and a group size)"},
      {"qalgorithm", "the calibration algorithm (normal, kl_divergence, mmse or gdq)"},
      {"qnbins", "the number of histogram bins of the threshold search"},
      {"dataset", "the path of the calibration dataset list"},
      {"attrs", "the attributes of each model input (idx, layout, rgb2bgr, mean, std, dtype, shape)"},
  };
  for (const auto& [k, v] : what)
    if (k == key) return v;
  return "the input metadata (the calibration dataset list under 'dataset', each model input's attributes under "
         "'attrs')";
}

std::string param_key_holder(const std::string& key) {
  return key == "dataset" || key == "attrs" ? "param['inputs_meta']" : "The quantiser's configuration (param)";
}

void missing_param_key(const QuantParam& param, const std::string& key) {
  if ((key == "dataset" || key == "attrs") && !param.has_inputs_meta) missing_param_key(param, "inputs_meta");
  throw KeyError(param_key_holder(key) + " has no '" + key + "': " + param_key_meaning(key));
}

const std::string& need_param(const QuantParam& param, const std::optional<std::string>& v, const std::string& key) {
  if (!v) missing_param_key(param, key);
  return *v;
}

void set_calib_layer_source(CalibLayerSource source) { layer_source() = std::move(source); }

void set_calib_unlocked(CalibUnlocked run) { unlocked_runner() = std::move(run); }

size_t set_joined_piece_nodes(size_t nodes) { return std::exchange(joined_piece_nodes(), std::max<size_t>(nodes, 1)); }

std::vector<CalibLayer> calib_layers(IRGraph& ir) { return layer_source() ? layer_source()(ir) : graph_layers(ir); }

std::pair<double, double> tensor_min_max(const Tensor& t) {
  if (t.numel() == 0) throw Error("zero-size array to reduction operation minimum which has no identity");
  switch (t.dtype()) {
    case DType::FLOAT: return min_max_lanes<float>(t);
    case DType::DOUBLE: return min_max_lanes<double>(t);
    case DType::INT8: return min_max_of<int8_t>(t);
    case DType::UINT8: return min_max_of<uint8_t>(t);
    case DType::INT16: return min_max_of<int16_t>(t);
    case DType::UINT16: return min_max_of<uint16_t>(t);
    case DType::INT32: return min_max_of<int32_t>(t);
    case DType::UINT32: return min_max_of<uint32_t>(t);
    case DType::INT64: return min_max_of<int64_t>(t);
    case DType::UINT64: return min_max_of<uint64_t>(t);
    case DType::BOOL: return min_max_of<bool>(t);
    // No arithmetic type in C++: the values as float32, which holds every one of them.
    case DType::FLOAT16: return min_max_lanes<float>(utils_num::astype(t, DType::FLOAT));
    default: throw TypeError("no range for an array of element type " + std::to_string(static_cast<int>(t.dtype())));
  }
}

Tensor load_calib_sample(const CalibInputAttrs& a, const std::vector<std::string>& line,
                         const std::vector<int64_t>& shape) {
  Tensor raw = get_input_img(sample_file(line, a.idx), "nchw", shape, a.layout, a.rgb2bgr);
  Tensor mean(DType::DOUBLE, {static_cast<int64_t>(a.mean.size())}, a.mean);
  Tensor stdv(DType::DOUBLE, {static_cast<int64_t>(a.std.size())}, a.std);
  return preprocess_input(raw, a.layout, mean, stdv, dtype_from_name(a.dtype));
}

BatchPlan calib_batch_plan(int64_t n_lines, int64_t max_feature_size, const std::string& qalgorithm) {
  // Both would leave the batch arithmetic dividing by zero.
  if (n_lines <= 0) vexoLog::e("The calibration dataset has no sample!");
  BatchPlan plan;
  if (qalgorithm == "kl_divergence" || qalgorithm == "mmse") {
    plan.max_run_batch_size = n_lines;  // the threshold search wants every sample at once
  } else {
    if (max_feature_size <= 0)
      vexoLog::e("No tensor of the graph has elements to size the calibration batches by!");
    // One tensor's float32 values for a whole batch stay within 512 MiB.
    const double q = 536870912.0 / (static_cast<double>(max_feature_size) * 4.0);
    plan.max_run_batch_size = std::max<int64_t>(1, static_cast<int64_t>(q));
  }
  plan.run_batch_size = std::min(n_lines, plan.max_run_batch_size);
  plan.n_batchs = static_cast<int64_t>(static_cast<double>(n_lines + plan.run_batch_size - 1) /
                                       static_cast<double>(plan.run_batch_size));
  return plan;
}

Quantizer::Quantizer(IRGraph& ir_, QuantParam param_, bool cal_entropy) : ir(ir_), param(std::move(param_)) {
  if (cal_entropy) entropy.emplace();
  if (cal_entropy) entropy_w.emplace();
}

void Quantizer::_update_quant_tab(QuantTab& tab, const std::string& name, const std::vector<Tensor>& tensors,
                                  bool is_list) {
  const std::string& alg = need(param, param.qalgorithm, "qalgorithm");
  // A zero-size array has no extremes; the reduction's own error would not say whose it is.
  // Each array is reduced on its own under "normal"; the search takes them joined.
  auto check_sizes = [&](bool each) {
    size_t total = 0;
    for (const Tensor& t : tensors) total += static_cast<size_t>(t.numel());
    for (const Tensor& t : tensors)
      if (t.numel() == 0 && (each || total == 0))
        vexoLog::e(pytext::format("The tensor '{}' is empty (shape {}) in calibration: a zero-size array has no range!",
                                  {name, pytext::repr(t.shape())}));
  };
  std::vector<double> min_val, max_val, min_val_ori, max_val_ori;
  if (alg == "normal") {
    if (tensors.empty()) throw IndexError("list index out of range");
    check_sizes(true);
    // Array by array, never joined: no temporary of the batch's size.
    auto [lo, hi] = fold_extremes(arrays_min_max(tensors, is_list ? tensors.size() : 1));
    min_val = {lo};
    max_val = {hi};
    min_val_ori = min_val;
    max_val_ori = max_val;
  } else if (alg == "kl_divergence" || alg == "mmse") {
    if (!param.qnbins) missing_param_key(param, "qnbins");
    check_sizes(false);
    RangeEntry e = threshold_entry(tensors, is_list, *param.qnbins, name);
    min_val = std::move(e.min_val);
    max_val = std::move(e.max_val);
    min_val_ori = std::move(e.min_val_ori);
    max_val_ori = std::move(e.max_val_ori);
  } else {
    vexoLog::e(pytext::format("Quant algorithm='{}' is not supported!", {alg}));
  }
  _merge_range(tab, name, std::move(min_val), std::move(max_val), std::move(min_val_ori), std::move(max_val_ori));
}

void Quantizer::_merge_range(QuantTab& tab, const std::string& name, std::vector<double> min_val,
                             std::vector<double> max_val, std::vector<double> min_val_ori,
                             std::vector<double> max_val_ori) {
  if (!tab.count(name)) tab.insert({name, empty_par(name, need(param, param.dtype_a, "dtype_a"), "layer",
                                                    need(param, param.qtype, "qtype"))});
  QPar& par = tab.at(name);
  if (par.min.empty() && par.max.empty()) {
    par.min = std::move(min_val);
    par.max = std::move(max_val);
    par.ori_min = std::move(min_val_ori);
    par.ori_max = std::move(max_val_ori);
    return;
  }
  for (const auto& [field, v] : {std::pair{"ori_min", &par.ori_min}, std::pair{"ori_max", &par.ori_max}})
    if (!*v)
      throw KeyError("The quant_tab entry '" + name + "' has a range but no '" + field +
                     "': the calibrated range before alignment, which a further sample widens");
  par.min = merge(par.min, min_val, true);
  par.max = merge(par.max, max_val, false);
  par.ori_min = merge(*par.ori_min, min_val_ori, true);
  par.ori_max = merge(*par.ori_max, max_val_ori, false);
}

int Quantizer::_get_layer_range() {
  const std::string& dtype_a = need(param, param.dtype_a, "dtype_a");
  if (!is_act_int(dtype_a)) {
    // No data runs: every float tensor gets an empty entry of the activation type.
    for (const auto& [name, opr] : ir.operands) {
      if (opr.dtype != DType::FLOAT || quant_tab.count(name)) continue;
      QPar p = empty_par(name, dtype_a, "", "");
      p.shape = int_dims(opr.shape);
      quant_tab.insert({name, std::move(p)});
    }
    for (const NodeProto& node : *ir.node) {
      if (node.op_type().rfind("ex", 0) != 0) continue;
      for (const auto& attr : node.attribute()) {
        if (attr.type() != onnx::AttributeProto::STRING || attr.name().rfind("q_", 0) != 0) continue;
        const std::string& inter = attr.s();
        if (quant_tab.count(inter)) continue;
        QPar p = empty_par(inter, dtype_a, "", "");
        p.is_inter = true;
        quant_tab.insert({inter, std::move(p)});
      }
    }
    return 0;
  }
  if (!param.dataset) missing_param_key(param, "dataset");
  const auto input_paths = get_input_paths(*param.dataset);
  const std::string& alg = need(param, param.qalgorithm, "qalgorithm");
  int64_t max_feature_size = 0;
  if (alg != "kl_divergence" && alg != "mmse")
    for (const auto& frees : ir.can_frees)
      for (const auto& name : frees) max_feature_size = std::max(max_feature_size, ir.get_size(name).value_or(0));
  const int64_t n_lines = static_cast<int64_t>(input_paths.size());
  const BatchPlan plan = calib_batch_plan(n_lines, max_feature_size, alg);
  const std::vector<CalibLayer> ir_layers = calib_layers(ir);
  if (ir_layers.size() > ir.can_frees.size()) throw IndexError("list index out of range");
  if (!param.input_attrs) missing_param_key(param, "attrs");
  const std::unordered_set<std::string> model_inputs(ir.inputs.begin(), ir.inputs.end());

  if (alg == "normal" && !entropy && !layer_source()) {
    if (std::optional<std::vector<RangeMerge>> merges =
            joined_ranges(ir, ir_layers, param, plan, input_paths, model_inputs)) {
      for (const RangeMerge& m : *merges) _merge_range(quant_tab, m.name, {m.lo}, {m.hi}, {m.lo}, {m.hi});
      vexoLog::d("");
      return 0;
    }
  }

  // "normal" and "kl_divergence" ranges are reduced beside the next layer's run.
  const bool defer_ranges = alg == "normal" || (alg == "kl_divergence" && param.qnbins);
  std::function<RangeEntry(const std::string&, const std::vector<Tensor>&)> reduce;
  if (alg == "normal") {
    reduce = [](const std::string&, const std::vector<Tensor>& arrays) {
      auto [lo, hi] = fold_extremes(arrays_min_max(arrays, arrays.size()));
      return RangeEntry{{lo}, {hi}, {lo}, {hi}};
    };
  } else if (defer_ranges) {
    reduce = [nbins = *param.qnbins](const std::string& name, const std::vector<Tensor>& arrays) {
      return threshold_entry(arrays, true, nbins, name);
    };
  }
  bool kernel_loaded = alg == "normal";
  // A layer's ranges enter the table before anything else does, so its order is that of
  // computing them in turn.
  std::unique_ptr<PendingRanges> pending;
  auto settle = [&] {
    if (!pending) return;
    pending->worker.join();
    if (pending->failed) std::rethrow_exception(pending->failed);
    for (size_t k = 0; k < pending->names.size(); ++k) {
      RangeEntry& e = pending->entries[k];
      _merge_range(quant_tab, pending->names[k], std::move(e.min_val), std::move(e.max_val), std::move(e.min_val_ori),
                   std::move(e.max_val_ori));
    }
    pending.reset();
  };
  auto start = [&](std::unique_ptr<PendingRanges> ranges) {
    if (!kernel_loaded) {
      // Found here, where a failure to find it is reported in turn as before.
      load_kl_kernel();
      kernel_loaded = true;
    }
    pending = std::move(ranges);
    pending->reduce = reduce;
    pending->start();
  };

  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    // One tensor's values for the samples of the batch; a sample's value is let go once
    // its last consumer has run, the list once that layer has finished the batch.
    ordered_map<std::string, std::vector<std::optional<Tensor>>> inputs_data;
    const std::string batch_tips =
        plan.n_batchs > 1 ? std::to_string(b + 1) + "/" + std::to_string(plan.n_batchs) : std::string();
    auto bar = Services::progress_bar(static_cast<int64_t>(ir_layers.size()),
                                      pytext::format("I Quantizating {}", {batch_tips}), 100);
    const int64_t first = b * plan.run_batch_size;
    const int64_t count = std::min(plan.run_batch_size, n_lines - first);
    for (size_t i = 0; i < ir_layers.size(); ++i) {
      const CalibLayer& layer = ir_layers[i];
      const std::vector<std::string>& frees = layer.frees ? *layer.frees : ir.can_frees[i];
      std::vector<InferenceFeed> feeds(static_cast<size_t>(count));
      for (const auto& [name, shape] : layer.inputs) {
        auto it = inputs_data.find(name);
        // Loading a model input adds its range.
        if (model_inputs.count(name) && (it == inputs_data.end() || static_cast<int64_t>(it->second.size()) < count))
          settle();
      }
      for (int64_t s = 0; s < count; ++s) {
        for (const auto& [name, shape] : layer.inputs) {
          auto& values = inputs_data[name];
          if (model_inputs.count(name) && static_cast<int64_t>(values.size()) < s + 1) {
            // A model input is read and pre-processed once per batch, by its first consumer.
            Tensor ready = load_calib_sample(param.input_attrs(name), input_paths.at(static_cast<size_t>(first + s)),
                                             shape);
            values.push_back(ready);
            if (ready.dtype() == DType::FLOAT) _update_quant_tab(quant_tab, name, {ready}, false);
          }
          if (static_cast<int64_t>(values.size()) <= s || !values[static_cast<size_t>(s)])
            throw KeyError("'" + name + "'");
          feeds[static_cast<size_t>(s)].push_back({name, *values[static_cast<size_t>(s)]});
        }
      }
      const std::string model_bytes = layer.model.SerializeAsString();
      // The layer's extended operators report their internal tensors, one array per sample.
      InferenceInters internals;
      std::vector<std::vector<std::optional<Tensor>>> outs =
          Services::inference().run_with(ir, model_bytes, feeds, &internals, nullptr);
      feeds.clear();
      settle();
      for (const auto& name : frees) {
        auto it = inputs_data.find(name);
        if (it == inputs_data.end()) throw KeyError("'" + name + "'");
        for (int64_t s = 0; s < count && s < static_cast<int64_t>(it->second.size()); ++s)
          it.value()[static_cast<size_t>(s)].reset();
      }
      for (size_t k = 0; k < layer.outputs.size(); ++k) {
        auto& values = inputs_data[layer.outputs[k]];
        for (auto& per_sample : outs) values.push_back(k < per_sample.size() ? std::move(per_sample[k]) : std::nullopt);
      }
      outs.clear();
      auto later = std::make_unique<PendingRanges>();
      for (const auto& name : layer.outputs) {
        const auto& values = inputs_data.at(name);
        if (values.empty() || !values[0] || values[0]->dtype() != DType::FLOAT) continue;
        std::vector<Tensor> arrays;
        for (const auto& v : values)
          if (v) arrays.push_back(*v);
        // An empty array fails the reduction: that failure is reported here, as in turn.
        const bool now = !defer_ranges || std::any_of(arrays.begin(), arrays.end(), [](const Tensor& t) {
          return t.numel() == 0;
        });
        if (now) {
          if (!later->names.empty()) {
            // The layer's ranges deferred so far keep their place ahead of this one.
            start(std::move(later));
            settle();
            later = std::make_unique<PendingRanges>();
          }
          _update_quant_tab(quant_tab, name, arrays, true);
        }
        if (entropy && b == 0)
          (*entropy)[name] = _cal_entropy(std::vector<Tensor>(arrays.begin(), arrays.begin() + std::min<size_t>(5, arrays.size())));
        if (!now) {
          later->names.push_back(name);
          later->arrays.push_back(std::move(arrays));
        }
      }
      if (!later->names.empty()) start(std::move(later));
      if (!internals.empty()) settle();  // the outputs' entries go ahead of the internal tensors'
      for (auto& [name, rec] : internals) {
        _update_quant_tab(quant_tab, name, rec.tensors, true);
        QPar& par = quant_tab.at(name);
        if (par.dtype == "int4" || par.dtype == "int8" || par.dtype == "int16") {
          if (!rec.dtype.empty()) par.dtype = rec.dtype;
          if (!rec.qtype.empty()) par.qtype = rec.qtype;
        }
        par.is_inter = true;
        if (entropy && b == 0)
          (*entropy)[name] = _cal_entropy(
              std::vector<Tensor>(rec.tensors.begin(), rec.tensors.begin() + std::min<size_t>(5, rec.tensors.size())));
      }
      internals.clear();
      for (const auto& name : frees) inputs_data.erase(name);
      bar->update(1);
    }
    settle();
  }
  vexoLog::d("");
  return 0;
}

std::string Quantizer::_get_const_quant_dtype(const NodeProto& node) const {
  if (node.op_type() == "Conv" && ir.get_attr(node, "group").as_int() <= 1)
    return need(param, param.dtype_w, "dtype_w");
  return need(param, param.dtype_a, "dtype_a");
}

int Quantizer::_get_const_range(bool calc_range) {
  for (const NodeProto& node : *ir.node) {
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& inp = node.input(i);
      if (!ir.consts.count(inp)) continue;
      if (skip_no_quant(ir, node, static_cast<size_t>(i))) continue;
      if (quant_tab.count(inp)) continue;
      QPar par = empty_par(inp, _get_const_quant_dtype(node), need(param, param.qmethod, "qmethod"),
                           need(param, param.qtype, "qtype"));
      if (auto shape = ir.get_shape(inp)) par.shape = int_dims(*shape);
      const bool conv_weight = node.op_type() == "Conv" && i == 1;
      if (param.sparse_infer && conv_weight) {
        // The compiler may store the weight sparse; it then needs symmetric codes.
        if (std::optional<Tensor> weight = ir.get_const(inp)) {
          const int sparse = compiler::VEXOCompiler::if_sparse_infer_for_conv(
              ir.npu_target, par.dtype, compiler::describe(*weight),
              static_cast<int>(ir.get_attr(node, "group").as_int()));
          if (sparse > 0) {
            par.qtype = "sym";
            par.sparse = sparse;
          }
        }
      }
      const std::string& dtype_w = need(param, param.dtype_w, "dtype_w");
      // Weight-only builds keep float16 activations beside symmetric integer weights.
      if ((dtype_w == "int4" || dtype_w == "int8") && need(param, param.dtype_a, "dtype_a") == "float16")
        par.qtype = "sym";
      if (!calc_range && par.dtype != "int8" && par.dtype != "int16") {
        quant_tab.insert({inp, std::move(par)});
        continue;
      }
      std::optional<Tensor> constant = ir.get_const(inp);
      // A constant made from the input's shape holds another value in each shape set (a grid
      // as wide as the map): its range covers every set's, so no set's values are clipped. A
      // set where it has no elements adds nothing to the range.
      const std::vector<Tensor>* per_set = nullptr;
      if (ir.n_dynamic > 1 && ir.dynamic_diff)
        if (auto d = ir.dynamic_diff->find(inp); d != ir.dynamic_diff->end()) per_set = &d->second;
      const size_t n_sets = per_set ? std::min(per_set->size(), static_cast<size_t>(ir.n_dynamic)) : 1;
      auto set_range = [&](size_t k) {
        if (k == 0) return get_const_min_max(ir, node, inp, par.qmethod, constant ? &*constant : nullptr);
        ir.set_dynamic_idx(static_cast<int64_t>(k));
        try {
          ConstRange other = get_const_min_max(ir, node, inp, par.qmethod, &(*per_set)[k]);
          ir.set_dynamic_idx(std::nullopt);
          return other;
        } catch (...) {
          ir.set_dynamic_idx(std::nullopt);
          throw;
        }
      };
      auto empty_in = [&](size_t k) {
        return k == 0 ? constant && constant->numel() == 0 : (*per_set)[k].numel() == 0;
      };
      size_t first = 0;
      while (first + 1 < n_sets && empty_in(first)) ++first;
      ConstRange r = set_range(first);
      for (size_t k = first + 1; k < n_sets; ++k) {
        if (empty_in(k)) continue;
        const ConstRange other = set_range(k);
        if (other.min_v.size() != r.min_v.size() || other.max_v.size() != r.max_v.size()) continue;
        for (size_t j = 0; j < r.min_v.size(); ++j) {
          r.min_v[j] = std::min(r.min_v[j], other.min_v[j]);
          r.max_v[j] = std::max(r.max_v[j], other.max_v[j]);
        }
      }
      // Such a range has no scale; named here, before the table's arithmetic fails on it.
      auto finite = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
      };
      if (!finite(r.min_v) || !finite(r.max_v))
        vexoLog::e(pytext::format("The constant '{}' (input {} of node '{}') holds inf or NaN values, which cannot be "
                                  "quantized!",
                                  {inp, std::to_string(i), node.name()}));
      par.qmethod = r.qmethod;
      if (entropy_w && conv_weight && constant) (*entropy_w)[node.output(0)] = weight_entropy(*constant, par.qmethod);
      par.min = r.min_v;
      par.max = r.max_v;
      par.ori_min = par.min;
      par.ori_max = par.max;
      quant_tab.insert({inp, std::move(par)});
    }
  }
  return 0;
}

int Quantizer::_optimize_param() {
  QuantOptimizer opt(ir);
  opt.run(quant_tab);  // aligns in place and hands back the same table
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it) {
    if (!it->second.qtype) vexoLog::w(pytext::format("{} has not quantize param!", {it->first}));
    if (it->second.dtype.empty()) it.value().dtype = "float16";
  }
  // The type checks of min, max, scale and zero_point hold by construction here: the table's
  // lists are typed, and the table bridge refuses values of another kind on the way in.
  return 0;
}

int Quantizer::_gen_float_tab() {
  _get_layer_range();
  _get_const_range(false);
  compute_param(ir, quant_tab, param.input_meta);
  return 0;
}

int Quantizer::run(const IoMetas& input_meta, bool disable_fp16_hybrid) {
  run_input_meta_ = input_meta;
  quant_tab = QuantTab();
  if (is_float_type(need(param, param.dtype_a, "dtype_a")) && is_float_type(need(param, param.dtype_w, "dtype_w"))) {
    _gen_float_tab();
    return 0;
  }
  stage_clock::mark("calibration");
  // The calibration runs hold each tensor of the graph whole.
  refuse_oversized_tensors(ir);
  _get_layer_range();
  _get_const_range(true);
  if (!disable_fp16_hybrid) _set_fp16_hybrid();
  if (need(param, param.qalgorithm, "qalgorithm") == "gdq") grad_calib::GdqQuant(ir, param, quant_tab).run();
  stage_clock::mark("alignment");
  _optimize_param();
  compute_param(ir, quant_tab, param.input_meta);
  if (need(param, param.qalgorithm, "qalgorithm") == "mmse") {
    _mmse_refine();
    _optimize_param();
    compute_param(ir, quant_tab, param.input_meta);
  }
  return 0;
}

void Quantizer::_gen_quant_tab(QatInf& qat_inf) {
  const std::string& qtype = need(param, param.qtype, "qtype");
  // The group count of the grouped ConvTranspose nodes that read a constant as their weight,
  // when they all agree: ONNX gives such a weight [C_in, C_out / group, ...] one scale per
  // column, the table one per output channel.
  std::unordered_map<std::string, int64_t> deconv_group;
  std::unordered_set<std::string> mixed_groups;
  for (const NodeProto& node : *ir.node) {
    if (node.op_type() != "ConvTranspose" || node.input_size() < 2) continue;
    const int64_t g = ir.get_attr(node, "group").as_int();
    auto [it, fresh] = deconv_group.insert({node.input(1), g});
    if (!fresh && it->second != g) mixed_groups.insert(node.input(1));
  }
  auto from_record = [&](const std::string& k, QPar par) {
    const QatRecord& rec = qat_inf.at(k);
    if (!rec.dtype) throw KeyError("qat_inf['" + k + "'] has no 'dtype': the data type of the tensor's record");
    par.dtype = *rec.dtype;
    par.min = rec.min.value_or(std::vector<double>{});
    par.max = rec.max.value_or(std::vector<double>{});
    par.scale = rec.scale.value_or(std::vector<double>{});
    par.zero_point = rec.zero_point.value_or(std::vector<int64_t>{});
    par.narrow_range = rec.narrow_range.value_or(false);
    if (rec.qmethod)
      par.qmethod = *rec.qmethod;
    else if (par.scale.size() > 1)
      par.qmethod = "channel";
    if (auto d = deconv_group.find(k); par.qmethod == "channel" && d != deconv_group.end() && d->second > 1 &&
                                       !mixed_groups.count(k)) {
      // Output channel g * (C_out / group) + j takes the record's element j: each group's
      // columns carry the same parameters.
      const std::optional<Tensor> w = ir.get_const(k);
      const int64_t group = d->second;
      const int64_t cols = w && w->ndim() >= 2 ? w->shape()[1] : 0;
      auto per_output_channel = [&](auto& v) {
        if (cols < 1 || static_cast<int64_t>(v.size()) != cols) return;
        auto out = v;
        out.reserve(static_cast<size_t>(group * cols));
        for (int64_t g = 1; g < group; ++g) out.insert(out.end(), v.begin(), v.end());
        v = std::move(out);
      };
      per_output_channel(par.min);
      per_output_channel(par.max);
      per_output_channel(par.scale);
      per_output_channel(par.zero_point);
    }
    par.ori_min = par.min;
    par.ori_max = par.max;
    if (par.dtype == "uint8") {
      par.dtype = "int8";
      for (auto& z : par.zero_point) z -= 128;
    }
    if (rec.qcoeff) {
      par.qcoeff = rec.qcoeff;
      par.qcoeff_raw = rec.qcoeff_raw;
    }
    const bool int_type = par.dtype == "int4" || par.dtype == "int8" || par.dtype == "int16" || par.dtype == "int32";
    if (int_type && !par.scale.empty() && !par.zero_point.empty() && (par.min.empty() || par.max.empty())) {
      // The full code range of the type, whatever the scheme and narrow_range.
      auto [lo, hi] = get_min_max_from_scale_zp(par.scale, par.zero_point, par.dtype, std::nullopt, k);
      par.min = lo;
      par.max = hi;
      par.ori_min = lo;
      par.ori_max = hi;
      par.ori_scale = par.scale;
      par.scale.clear();
      par.zero_point.clear();
    }
    return par;
  };

  // The records taken leave qat_inf in one pass at the end, also when a record fails:
  // erasing each from the ordered map at once would move every later record every time.
  std::unordered_set<std::string> taken;
  auto untaken = [&](const std::string& k) { return qat_inf.count(k) && !taken.count(k); };
  auto drop_taken = [&] {
    if (taken.empty()) return;
    QatInf left;
    for (const auto& [k, rec] : qat_inf)
      if (!taken.count(k)) left.insert({k, rec});
    qat_inf = std::move(left);
    taken.clear();
  };
  try {
    std::vector<std::string> names;
    for (const auto& [name, opr] : ir.operands)
      if (opr.dtype == DType::FLOAT) names.push_back(name);
    QuantTab tab;
    for (const auto& n : names) tab.insert({n, QPar{}});
    for (const NodeProto& node : *ir.node)
      for (int i = 0; i < node.input_size(); ++i) {
        const std::string& inp = node.input(i);
        if (!ir.consts.count(inp) || skip_no_quant(ir, node, static_cast<size_t>(i)) || tab.count(inp)) continue;
        tab.insert({inp, QPar{}});
      }
    for (auto it = tab.begin(); it != tab.end(); ++it) {
      QPar par = empty_par(it->first, "", "layer", qtype);
      if (untaken(it->first)) {
        par = from_record(it->first, std::move(par));
        taken.insert(it->first);
      }
      it.value() = std::move(par);
    }
    quant_tab = std::move(tab);
    if (qat_inf.size() > taken.size())
      for (const NodeProto& node : *ir.node) {
        if (node.op_type() != "BatchNormalization") continue;
        for (int i = 1; i < node.input_size(); ++i) {
          const std::string& inp = node.input(i);
          if (!untaken(inp) || quant_tab.count(inp)) continue;
          quant_tab.insert({inp, from_record(inp, empty_par(inp, "", "layer", qtype))});
          taken.insert(inp);
        }
      }
  } catch (...) {
    drop_taken();
    throw;
  }
  drop_taken();
  if (!qat_inf.empty()) {
    vexoLog::w("The qat_inf is not Empty!");
    std::vector<std::string> left;
    for (const auto& [k, rec] : qat_inf) left.push_back(pytext::repr(k));
    std::string text = "[";
    for (size_t k = 0; k < left.size(); ++k) text += (k ? ", " : "") + left[k];
    vexoLog::w(pytext::format("qat_inf = {}", {text + "]"}));
    vexoLog::i("");
  }
  for (const auto& name : ir.inputs) {
    auto it = quant_tab.find(name);
    if (it == quant_tab.end() || !it->second.scale.empty()) continue;
    if (!param.input_zp_scale) missing_param_key(param, "inputs_meta");
    auto zs = param.input_zp_scale(name);
    if (!zs) continue;
    const auto [zp0, s0] = *zs;
    QPar& par = it.value();
    par.min = {-static_cast<double>(zp0) * s0};
    par.max = {(255.0 - static_cast<double>(zp0)) * s0};
    par.scale = {s0};
    par.zero_point = {zp0};
  }
}

namespace {

// The float32 values of one slice along `axis` at index `c` of a float array, visited in turn.
template <typename F>
void each_in_slice(Tensor& t, size_t axis, int64_t c, F&& f) {
  const auto& dims = t.shape();
  int64_t outer = 1, inner = 1;
  for (size_t k = 0; k < axis; ++k) outer *= dims[k];
  for (size_t k = axis + 1; k < dims.size(); ++k) inner *= dims[k];
  float* p = t.data<float>();
  for (int64_t o = 0; o < outer; ++o) {
    float* base = p + (o * dims[axis] + c) * inner;
    for (int64_t k = 0; k < inner; ++k) f(base[k]);
  }
}

// Whether a Clip bound leaves the Clip scaling with its input (Clip(s * x) = s * Clip(x) for
// s > 0): none, or 0, or beyond every float.
bool scale_free_bound(double v) { return v == 0 || !(std::fabs(v) < std::numeric_limits<float>::max()); }

// Whether `act` gives s * act(x) for s * x, every s > 0: only then can the channels in front
// of it be stretched and those behind it shrunk by the same factor.
bool scales_with_input(const IRGraph& ir, const NodeProto& act) {
  const std::string& t = act.op_type();
  if (t == "Relu" || t == "LeakyRelu") return true;
  if (t != "Clip") return false;  // exHardSelfGate's gate reads the value itself
  for (const auto& a : act.attribute())
    if ((a.name() == "min" || a.name() == "max") && !scale_free_bound(a.f())) return false;
  for (int k = 1; k < act.input_size(); ++k) {
    if (act.input(k).empty()) continue;
    const std::optional<Tensor> bound = ir.get_const(act.input(k));
    if (!bound || bound->numel() != 1) return false;
    if (!scale_free_bound(addon::to_doubles(*bound, "a Clip bound")[0])) return false;
  }
  return true;
}

// Whether the constant `name` is read by `node` alone, once: a rescaled copy stored under its
// name would change every other read too.
bool sole_read(IRGraph& ir, const std::string& name, const NodeProto& node) {
  const std::vector<NodeProto*> readers = every_reader(ir, name);
  if (readers.size() != 1 || readers[0] != &node) return false;
  return std::count(node.input().begin(), node.input().end(), name) == 1;
}

// A copy of the constant `name`; none for a tensor the graph computes.
std::optional<Tensor> float_const(const IRGraph& ir, const std::string& name) {
  std::optional<Tensor> t = ir.get_const(name, false);
  if (t && t->dtype() != DType::FLOAT) throw TypeError("the constant '" + name + "' is not float32");
  return t;
}

}  // namespace

void Quantizer::_opt_two_conv(const NodeProto& node, const ordered_map<std::string, std::vector<Tensor>>& inputs_data) {
  constexpr double kThreshold = 1.0001;
  if (need(param, param.qmethod, "qmethod") != "channel" || node.op_type() != "Conv") return;
  if (node.input_size() == 0 || node.input(0).empty()) return;  // no data input to equalise
  const std::string i_name = node.input(0);
  const std::optional<Shape> i_shape_opt = ir.get_shape(i_name);
  if (!quant_tab.count(i_name) || !inputs_data.count(i_name) || !i_shape_opt || i_shape_opt->size() != 4) return;
  // Only the channel count is read: a symbolic batch or spatial size does not matter, while
  // a symbolic channel count gives no channels to equalise.
  const int64_t* channel_dim = std::get_if<int64_t>(&(*i_shape_opt)[1]);
  if (!channel_dim) return;
  const IntShape i_shape{1, *channel_dim, 1, 1};
  QPar& i_par = quant_tab.at(i_name);
  if (i_par.s) return;
  // Each channel is read from every batch in place: a batch without the tensor's channels
  // would be read past its end. Checked before the mark, so that a corrected call may run.
  // Batches of another real type are read as float32, the type the ranges are taken in.
  std::vector<Tensor> batches = inputs_data.at(i_name);
  for (size_t k = 0; k < batches.size(); ++k) {
    if (batches[k].dtype() != DType::FLOAT) {
      if (!utils_num::is_real(batches[k].dtype()))
        throw TypeError(pytext::format("The batch {} of {} holds {} values, not real numbers",
                                       {std::to_string(k), pytext::repr(i_name), dtype_name(batches[k].dtype())}));
      batches[k] = utils_num::astype(batches[k], DType::FLOAT);
    }
    const Tensor::Shape& b_shape = batches[k].shape();
    if (i_shape[1] > 0 && (b_shape.size() < 2 || b_shape[1] < i_shape[1]))
      throw IndexError(pytext::format("The batch {} of {} has the shape {}, which has no channel {} on axis 1",
                                      {std::to_string(k), pytext::repr(i_name), pytext::repr(b_shape),
                                       std::to_string(i_shape[1] - 1)}));
    // A batch is read as (batch, channel, height, width): one of another rank, such as a
    // single batch's array handed where the list of batches belongs, is iterated into rows
    // whose axis 1 is no channel axis.
    if (b_shape.size() != 4)
      throw IndexError(pytext::format("The batch {} of {} has the shape {}, not (batch, channel, height, width)",
                                      {std::to_string(k), pytext::repr(i_name), pytext::repr(b_shape)}));
    // An empty batch has no range for its channels.
    if (i_shape[1] > 0 && batches[k].numel() == 0)
      throw Error(pytext::format("The batch {} of {} is empty (shape {}): a zero-size array has no range",
                                      {std::to_string(k), pytext::repr(i_name), pytext::repr(b_shape)}));
  }
  if (i_par.min.empty() || i_par.max.empty())
    throw IndexError(pytext::format("The table entry of {} has no calibrated range (min {}, max {})",
                                    {pytext::repr(i_name), pytext::repr(i_par.min), pytext::repr(i_par.max)}));
  i_par.s.emplace();
  // A refusal further on (a weight that is not float32, an unsupported group) leaves the
  // tensor unhandled, as the checks above do, so that a corrected call may run.
  struct Unmark {
    QPar& par;
    int pending = std::uncaught_exceptions();
    ~Unmark() {
      if (std::uncaught_exceptions() > pending) par.s.reset();
    }
  } unmark{i_par};
  const double i_min = i_par.min[0], i_max = i_par.max[0];
  const std::vector<Tensor>& i_tensors = batches;
  bool w_adjust = false;
  for (int64_t c = 0; c < i_shape[1]; ++c) {
    double i_min_ch = std::numeric_limits<float>::max(), i_max_ch = -std::numeric_limits<float>::max();
    for (const Tensor& batch : i_tensors) {
      Tensor view = batch;  // shares the storage; only read
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      bool nan = false;
      each_in_slice(view, 1, c, [&](float v) {
        if (std::isnan(v)) nan = true;
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
      });
      // A NaN extreme never compares below or above the running value.
      if (nan) continue;
      if (lo < i_min_ch) i_min_ch = lo;
      if (hi > i_max_ch) i_max_ch = hi;
    }
    const double i_max_s = i_max_ch != 0 ? i_max / i_max_ch : 0;
    const double i_min_s = i_min_ch != 0 ? i_min / i_min_ch : 0;
    QPar::Factor f{1, true};
    if (i_max_s > 0 && i_min_s > 0)
      f = {i_min_s < i_max_s ? i_min_s : i_max_s, false};
    else if (i_max_s > 0)
      f = {i_max_s, false};
    else if (i_min_s > 0)
      f = {i_min_s, false};
    if (f.value > 8) f = {8, true};
    i_par.s->push_back(f);
    if (f.value > kThreshold) w_adjust = true;
  }
  if (!w_adjust) return;

  const std::vector<NodeProto*> next_nods = ir.next_nodes(i_name);
  for (const NodeProto* n : next_nods)
    if (n->op_type() != "Conv") return;
  // The stretched tensors must be read by the two convolutions alone: a graph output or a
  // read inside a nested graph would see the stretched values.
  auto read_only_here = [&](const std::string& name) {
    return !ir.is_graph_output(name) && !read_in_body(ir, name);
  };
  if (!read_only_here(i_name)) return;
  std::vector<NodeProto*> pre_nods = ir.pre_nodes(i_name);
  if (!pre_nods.empty()) {
    const std::string& t = pre_nods[0]->op_type();
    if (t == "Relu" || t == "Clip" || t == "LeakyRelu" || t == "exHardSelfGate") {
      if (!scales_with_input(ir, *pre_nods[0])) return;
      const std::string i_name2 = pre_nods[0]->input(0);
      if (ir.next_nodes(i_name2).size() != 1 || !read_only_here(i_name2)) return;
      pre_nods = ir.pre_nodes(i_name2);
    }
  }
  if (pre_nods.empty() || pre_nods[0]->op_type() != "Conv") return;
  const NodeProto& pre_nod = *pre_nods[0];
  if (!sole_read(ir, pre_nod.input(1), pre_nod)) return;
  const bool has_bias = pre_nod.input_size() > 2 && !pre_nod.input(2).empty();
  if (has_bias && !sole_read(ir, pre_nod.input(2), pre_nod)) return;
  for (const NodeProto* n : next_nods)
    if (!sole_read(ir, n->input(1), *n)) return;
  // Every consumer's group is checked before a weight changes, so a bad group leaves the
  // graph as it was.
  std::vector<int64_t> groups;
  for (const NodeProto* n : next_nods) {
    const int64_t group = ir.get_attr(*n, "group").as_int();
    if (group != 1 && !(group > 1 && i_shape[1] == group)) vexoLog::e("Not support group != i_shape[1]!");
    groups.push_back(group);
  }
  const std::vector<QPar::Factor> s = *i_par.s;
  // A weight or bias the graph computes cannot be rescaled in place: the pair is no pair to
  // equalise, and the equalisation, an optimisation, leaves it alone.
  const std::optional<Tensor> w0_opt = float_const(ir, pre_nod.input(1));
  if (!w0_opt) return;
  Tensor w0 = *w0_opt;
  std::optional<Tensor> b0;
  if (has_bias && !(b0 = float_const(ir, pre_nod.input(2)))) return;
  std::vector<Tensor> ws;
  for (const NodeProto* n : next_nods) {
    std::optional<Tensor> w = float_const(ir, n->input(1));
    if (!w) return;
    ws.push_back(std::move(*w));
  }
  // The weights are changed channel by channel of the tensor as the graph records it: where
  // they hold other channel counts (a shape recorded wrongly), they are no pair to rescale.
  const int64_t channels = static_cast<int64_t>(s.size());
  auto rows = [](const Tensor& t, size_t axis) { return t.shape().size() > axis ? t.shape()[axis] : int64_t{-1}; };
  if (rows(w0, 0) != channels || (b0 && static_cast<int64_t>(b0->numel()) != channels)) return;
  for (size_t n = 0; n < ws.size(); ++n)
    if (groups[n] == 1 ? rows(ws[n], 1) != channels : rows(ws[n], 0) % channels != 0 || rows(ws[n], 0) < channels)
      return;
  for (size_t c = 0; c < s.size(); ++c) {
    if (!(s[c].value > kThreshold)) continue;
    const float k = static_cast<float>(s[c].value);
    each_in_slice(w0, 0, static_cast<int64_t>(c), [&](float& v) { v *= k; });
    if (b0) b0->data<float>()[c] *= k;
  }
  ir.set_const(pre_nod.input(1), w0);
  if (b0) ir.set_const(pre_nod.input(2), *b0);
  for (size_t n = 0; n < next_nods.size(); ++n) {
    Tensor& w = ws[n];
    // One group per input channel: channel c feeds the filters of group c, which are
    // several where the convolution multiplies its channels.
    const int64_t per_group = groups[n] == 1 ? 1 : w.shape()[0] / groups[n];
    for (size_t c = 0; c < s.size(); ++c) {
      if (!(s[c].value > kThreshold)) continue;
      const float k = static_cast<float>(s[c].value);
      if (groups[n] == 1) {
        each_in_slice(w, 1, static_cast<int64_t>(c), [&](float& v) { v /= k; });
        continue;
      }
      for (int64_t f = 0; f < per_group; ++f)
        each_in_slice(w, 0, static_cast<int64_t>(c) * per_group + f, [&](float& v) { v /= k; });
    }
    ir.set_const(next_nods[n]->input(1), w);
  }
}

void Quantizer::_mmse_refine() { Services::mmse_search().run(ir, param.host, quant_tab); }

int Quantizer::load_qat_inf(QatInf& qat_inf, const IoMetas& input_meta) {
  quant_tab = QuantTab();
  _gen_quant_tab(qat_inf);
  _optimize_param();
  _set_fp16_hybrid(input_meta);
  _optimize_param();
  compute_param(ir, quant_tab, param.input_meta);
  return 0;
}

}  // namespace vexo
