#include "api/balance/balance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/const_restore.h"
#include "api/model_net/ir_graph.h"
#include "api/quantizer/kl_search.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/preprocess.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo::balance {

namespace {

using onnx::NodeProto;

const std::set<std::string>& pass_through(int64_t level) {
  static const std::set<std::string> level1 = {"Relu",        "MaxPool",           "GlobalMaxPool", "PRelu",
                                               "AveragePool", "GlobalAveragePool", "LeakyRelu",     "Identity"};
  static const std::set<std::string> level2 = {"Relu",  "MaxPool",           "GlobalMaxPool", "Add",      "Sub",
                                               "PRelu", "AveragePool",       "GlobalAveragePool",
                                               "LeakyRelu", "Identity"};
  if (level == 1) return level1;
  if (level == 2) return level2;
  throw KeyError("The optimize_level " + std::to_string(level) +
                 " has no set of operators the pair search may pass: it takes 1 or 2");
}

bool is_end(const std::string& op) { return op == "Conv" || op == "ConvTranspose"; }

// The bias is the third input; an empty name there is an omitted bias, as ONNX writes one.
bool has_bias_input(const NodeProto& op) { return op.input_size() == 3 && !op.input(2).empty(); }

void check_type(const NodeProto& op) {
  const std::string& t = op.op_type();
  if (t == "Gemm" || t == "MatMul" || t == "exDotProduct" || t == "Conv" || t == "ConvTranspose") return;
  throw TypeError("Unsupported Op type " + op.name() + "(" + t + ") for Equalization Optimization.");
}

// The scale is written into the constants the node reads, by name: a node the graph does
// not hold (a stranger or a copy under another name) would rescale whatever constants of the
// graph share its input names, so it is refused before anything is read.
void check_in_graph(const IRGraph& ir, const NodeProto& op) {
  const auto& list = ir.model.graph().node();
  const int64_t at = ir.index(op.name());
  if (at >= 0 && at < list.size() && &list.Get(static_cast<int>(at)) == &op) return;
  // Where names repeat the index places only the first.
  if (std::any_of(list.begin(), list.end(), [&](const NodeProto& n) { return &n == &op; })) return;
  throw KeyError("'" + op.name() + "' is not a node of the graph");
}

const std::string& input_at(const NodeProto& op, int i) {
  if (i >= op.input_size()) throw IndexError("list index out of range");
  return op.input(i);
}

// A real array held as doubles, with the element type NumPy would give it.
struct Arr {
  Tensor::Shape shape;
  std::vector<double> v;
  DType dtype = DType::FLOAT;
  int64_t dim(size_t i) const { return shape.at(i); }
};

Arr arr_of(const Tensor& t) {
  utils_num::require_real(t.dtype(), "an equalisation array");
  // float32 stays float32; anything else computes as NumPy's float64 would.
  const DType dt = t.dtype() == DType::FLOAT ? DType::FLOAT : DType::DOUBLE;
  return Arr{t.shape(), utils_num::to_doubles(t), dt};
}

Tensor tensor_of(const Arr& a) {
  if (a.dtype == DType::FLOAT) {
    std::vector<float> f(a.v.begin(), a.v.end());
    return Tensor(a.shape, f);
  }
  return Tensor(a.shape, a.v);
}

DType common(DType a, DType b) { return a == DType::FLOAT && b == DType::FLOAT ? DType::FLOAT : DType::DOUBLE; }

// Rounds to the array's element type, as each NumPy step stores its result.
double in(DType t, double x) { return t == DType::FLOAT ? static_cast<double>(static_cast<float>(x)) : x; }

Tensor need_const(const IRGraph& ir, const std::string& name, const NodeProto& op, const char* what) {
  std::optional<Tensor> t = ir.get_const(name);
  if (!t) throw Error(std::string("The ") + what + " '" + name + "' of " + op.name() + " is no constant of the graph.");
  return *t;
}

int64_t group_of(const IRGraph& ir, const NodeProto& op) { return ir.get_attr(op, "group").as_int(); }

void check_rank(const NodeProto& op, size_t n) {
  if (n < 3 || n > 5) throw Error("Unexpected dimension of weight of " + op.name() + ".");
}

int64_t tail_size(const Tensor::Shape& s, size_t from) {
  int64_t n = 1;
  for (size_t i = from; i < s.size(); ++i) n *= s[i];
  return n;
}

// Rows of a weight [d0, d1, k...] whose first axis is split into G groups, one row per channel
// of the second axis across the groups (channel g * d1 + j), in channel order: the row holds
// the group's d0 / G first-axis entries, each with its kernel positions.
Arr rows_by_second_axis(const Arr& w, int64_t g) {
  const int64_t d0 = w.dim(0), d1 = w.dim(1), k = tail_size(w.shape, 2);
  if (g <= 0 || d0 % g != 0)
    throw Error("cannot reshape array of size " + std::to_string(w.v.size()) + " into " + std::to_string(g) +
                " groups");
  const int64_t per = d0 / g;
  Arr out{{g * d1, per * k}, std::vector<double>(w.v.size()), w.dtype};
  for (int64_t gi = 0; gi < g; ++gi)
    for (int64_t j = 0; j < d1; ++j)
      for (int64_t i = 0; i < per; ++i)
        for (int64_t p = 0; p < k; ++p)
          out.v[static_cast<size_t>(((gi * d1 + j) * per + i) * k + p)] =
              w.v[static_cast<size_t>(((gi * per + i) * d1 + j) * k + p)];
  return out;
}

Arr concat_rows(const std::vector<Arr>& pieces) {
  if (pieces.empty()) throw Error("need at least one array to concatenate");
  const int64_t rows = pieces[0].dim(0);
  int64_t cols = 0;
  DType dt = pieces[0].dtype;
  for (const Arr& p : pieces) {
    if (p.shape.size() != 2 || p.dim(0) != rows)
      throw Error("all the input array dimensions except for the concatenation axis must match exactly");
    cols += p.dim(1);
    dt = common(dt, p.dtype);
  }
  Arr out{{rows, cols}, std::vector<double>(static_cast<size_t>(rows * cols)), dt};
  int64_t at = 0;
  for (const Arr& p : pieces) {
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < p.dim(1); ++c)
        out.v[static_cast<size_t>(r * cols + at + c)] = p.v[static_cast<size_t>(r * p.dim(1) + c)];
    at += p.dim(1);
  }
  return out;
}

// NumPy's broadcast of two shapes.
Tensor::Shape broadcast(const Tensor::Shape& a, const Tensor::Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Tensor::Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x != y && x != 1 && y != 1)
      throw Error("operands could not be broadcast together with shapes " + shape_to_string(a) + " " +
                  shape_to_string(b));
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// The flat index into an array of shape `src` that element `flat` of the broadcast `out` reads.
size_t source_index(const Tensor::Shape& src, const Tensor::Shape& out, int64_t flat) {
  int64_t idx = 0, stride = 1;
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t d = out.size() - 1 - k;
    const int64_t pos = flat % out[d];
    flat /= out[d];
    if (k < src.size()) {
      const int64_t extent = src[src.size() - 1 - k];
      if (extent != 1) idx += pos * stride;
      stride *= extent;
    }
  }
  return static_cast<size_t>(idx);
}

// The scale entry of each channel of a vector reshaped against `n` channels (one entry
// stretches over all of them).
double entry(const std::vector<double>& s, int64_t base, int64_t per, int64_t j) {
  return s[static_cast<size_t>(base * per + (per == 1 ? 0 : j))];
}

[[noreturn]] void no_fit(const std::vector<double>& s, const Tensor::Shape& w) {
  throw Error("a scale vector of " + std::to_string(s.size()) + " entries does not fit the weight of shape " +
              shape_to_string(w));
}

}  // namespace

Balance::Balance(IRGraph& ir_, Direction dir_) : ir(ir_), dir(dir_), entropy(std::in_place) {
  iterations = dir == Direction::Flow ? 1 : 2;
}

double Balance::cal_entropy(const std::vector<Tensor>& tensors) { return _cal_entropy(tensors); }

// ---- pair search

std::optional<Found> Balance::walk(std::vector<NodeProto*> work, bool down, Found& found) const {
  std::unordered_set<std::string> fixed(ir.inputs.begin(), ir.inputs.end());
  const std::unordered_set<std::string> handed_out(ir.outputs.begin(), ir.outputs.end());
  // A pass-through node met again along another path adds only what its first visit added:
  // walking it once keeps branches that join again and again from doubling the work each time.
  std::unordered_set<const NodeProto*> walked;
  for (size_t k = 0; k < work.size(); ++k) {
    NodeProto* n = work[k];
    const std::string& t = n->op_type();
    const auto& pass = pass_through(optimize_level);
    if (pass.count(t) && !walked.insert(n).second) continue;
    // A tensor the model hands out must keep its values: none may lie inside the pair.
    if ((pass.count(t) || (!down && is_end(t))) && n->output_size() && handed_out.count(n->output(0)))
      return std::nullopt;
    if (pass.count(t)) {
      // Scaling a branch does not commute with adding a fixed tensor to it.
      if (t == "Add" || t == "Sub")
        for (const auto& in : n->input())
          if (ir.consts.count(in) || fixed.count(in)) return std::nullopt;
      if (down) {
        if (n->output_size() == 0) throw IndexError("list index out of range");
        const auto& next = ir.next_nodes(n->output(0));
        work.insert(work.end(), next.begin(), next.end());
      } else {
        // A data input that no layer writes (a graph input, or a constant fed to an
        // activation) joins the channel space unscaled: the pair would change the result.
        // Only a PRelu's slope is no data: the scaling commutes with it.
        for (int i = 0; i < n->input_size(); ++i) {
          const std::string& in = n->input(i);
          auto pre = ir.pre_nodes(in);
          // Only a fixed slope commutes with the scaling: a computed one would be scaled along
          // with the data, its layer taken for an upstream one.
          if (t == "PRelu" && i > 0) {
            if (!pre.empty()) return std::nullopt;
            continue;
          }
          if (pre.empty() && !in.empty()) return std::nullopt;
          work.insert(work.end(), pre.begin(), pre.end());
        }
      }
    } else if (is_end(t)) {
      if (std::find(found.names.begin(), found.names.end(), n->name()) == found.names.end()) {
        found.names.push_back(n->name());
        found.nodes.push_back(n);
      }
    } else {
      return std::nullopt;
    }
  }
  return found;
}

std::optional<Found> Balance::find_down_node(const NodeProto& cur_node) const {
  if (cur_node.output_size() == 0) throw IndexError("list index out of range");
  if (ir.is_graph_output(cur_node.output(0)) &&
      !ir.next_nodes(cur_node.output(0)).empty())
    return std::nullopt;
  Found found;
  return walk(ir.next_nodes(cur_node.output(0)), true, found);
}

std::optional<Found> Balance::find_up_node(const std::vector<NodeProto*>& downstream_nodes) const {
  Found found;
  for (const NodeProto* d : downstream_nodes) {
    if (d->input_size() == 0) throw IndexError("list index out of range");
    if (!walk(ir.pre_nodes(d->input(0)), false, found)) return std::nullopt;
  }
  return found;
}

std::vector<std::pair<std::vector<NodeProto*>, std::vector<NodeProto*>>> Balance::find_pairs() const {
  // One layer per node in node order, each starting with its node: the graph's own nodes
  // serve, without building the layer models.
  std::vector<std::pair<std::vector<NodeProto*>, std::vector<NodeProto*>>> pairs;
  std::unordered_set<std::string> upstream_nodes_names;
  // How many input slots read each tensor: a weight or bias read anywhere else (another
  // layer, or both ends of this pair) would carry the rescaling to a reader that does not
  // undo it.
  std::unordered_map<std::string, int> slots;
  for (const NodeProto& n : *ir.node)
    for (const auto& in : n.input()) ++slots[in];
  auto private_consts = [&](const NodeProto* n, int last) {
    for (int i = 1; i <= last && i < n->input_size(); ++i)
      if (!n->input(i).empty() && slots[n->input(i)] > 1) return false;
    return true;
  };
  for (NodeProto& cur : *ir.node) {
    if (upstream_nodes_names.count(cur.name()) || !is_end(cur.op_type())) continue;
    std::optional<Found> down = find_down_node(cur);
    if (!down || down->nodes.empty()) continue;
    std::optional<Found> up = find_up_node(down->nodes);
    if (!up) continue;
    upstream_nodes_names.insert(up->names.begin(), up->names.end());
    if (up->nodes.empty()) continue;
    // Every upstream layer must feed this pair's downstream layers and nothing else, or the
    // rescaling would reach a consumer that does not undo it (a branch met through an Add).
    const std::set<std::string> want(down->names.begin(), down->names.end());
    bool closed = true;
    for (const NodeProto* u : up->nodes) {
      std::optional<Found> reach = find_down_node(*u);
      closed = closed && reach && std::set<std::string>(reach->names.begin(), reach->names.end()) == want;
    }
    for (const NodeProto* u : up->nodes) closed = closed && private_consts(u, 2);
    for (const NodeProto* d : down->nodes) closed = closed && private_consts(d, 1);
    if (closed) pairs.push_back({up->nodes, down->nodes});
  }
  return pairs;
}

// ---- range collection

int Balance::get_layer_range() {
  const auto input_paths = get_input_paths(param.dataset());
  const int64_t n_lines = static_cast<int64_t>(input_paths.size());
  const std::string alg = param.qalgorithm();
  int64_t max_feature_size = 0;
  if (alg != "kl_divergence" && alg != "mmse")
    for (const auto& frees : ir.can_frees)
      for (const auto& name : frees) max_feature_size = std::max(max_feature_size, ir.get_size(name).value_or(0));
  const BatchPlan plan = calib_batch_plan(n_lines, max_feature_size, alg);
  const std::vector<CalibLayer> ir_layers = calib_layers(ir);
  if (ir_layers.size() > ir.can_frees.size()) throw IndexError("list index out of range");
  const std::unordered_set<std::string> model_inputs(ir.inputs.begin(), ir.inputs.end());

  // Per recorded tensor: its channel count and every sample's maxima, sample after sample,
  // so that every batch adds its columns.
  ordered_map<std::string, std::pair<int64_t, std::vector<float>>> columns;
  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    ordered_map<std::string, std::vector<std::optional<Tensor>>> inputs_data;
    const std::string batch_tips =
        plan.n_batchs > 1 ? std::to_string(b + 1) + "/" + std::to_string(plan.n_batchs) : std::string();
    auto bar = Services::progress_bar(static_cast<int64_t>(ir_layers.size()),
                                      pytext::format("I Quantizating {}", {batch_tips}), 100);
    const int64_t first = b * plan.run_batch_size;
    const int64_t count = std::min(plan.run_batch_size, n_lines - first);
    for (size_t i = 0; i < ir_layers.size(); ++i) {
      const CalibLayer& layer = ir_layers[i];
      std::vector<InferenceFeed> feeds(static_cast<size_t>(count));
      for (int64_t s = 0; s < count; ++s) {
        for (const auto& [name, shape] : layer.inputs) {
          auto& values = inputs_data[name];
          if (model_inputs.count(name) && static_cast<int64_t>(values.size()) < s + 1) {
            // A model input is read and pre-processed once per batch, by its first consumer.
            values.push_back(
                load_calib_sample(param.input_attrs(name), input_paths.at(static_cast<size_t>(first + s)), shape));
          }
          if (static_cast<int64_t>(values.size()) <= s || !values[static_cast<size_t>(s)])
            throw KeyError("'" + name + "'");
          feeds[static_cast<size_t>(s)].push_back({name, *values[static_cast<size_t>(s)]});
        }
      }
      auto outs = Services::inference().run(ir, layer.model.SerializeAsString(), feeds);
      feeds.clear();
      for (size_t k = 0; k < layer.outputs.size(); ++k) {
        auto& values = inputs_data[layer.outputs[k]];
        for (auto& per_sample : outs) values.push_back(k < per_sample.size() ? std::move(per_sample[k]) : std::nullopt);
      }
      outs.clear();
      // A Constant node's value of no channel dimension (a Clip bound an exporter wrote as
      // a node) is no activation: it reaches its readers unrecorded.
      const bool constant_layer =
          layer.model.graph().node_size() > 0 && layer.model.graph().node(0).op_type() == "Constant";
      for (const auto& name : layer.outputs) {
        const auto& values = inputs_data.at(name);
        if (values.empty() || !values[0] || values[0]->dtype() != DType::FLOAT) continue;
        if (constant_layer && values[0]->shape().size() < 2) continue;
        auto& [channels, cols] = columns[name];
        std::vector<Tensor> arrays;
        for (const auto& v : values) {
          if (!v || v->dtype() != DType::FLOAT || v->shape() != values[0]->shape())
            throw Error("the outputs of " + name + " differ in shape or type between samples");
          arrays.push_back(*v);
        }
        const Tensor::Shape& sh = arrays[0].shape();
        // The ranges are per channel (dimension 1); the reduction's own errors would not say
        // whose output has none, or none to reduce.
        if (sh.size() < 2)
          throw Error(pytext::format("The tensor '{}' (shape {}) has no channel dimension: its activation range "
                                     "is taken per channel (dimension 1)!",
                                     {name, pytext::repr(sh)}));
        if (arrays[0].numel() == 0)
          throw Error(pytext::format("The tensor '{}' is empty (shape {}) in calibration: a zero-size array has "
                                     "no range!",
                                     {name, pytext::repr(sh)}));
        const int64_t d0 = sh[0], d1 = sh[1], rest = tail_size(sh, 2);
        if (b > 0 && channels != d1)
          throw Error("the outputs of " + name + " change their channel count between batches");
        channels = d1;
        for (const Tensor& t : arrays) {
          const float* p = t.data<float>();
          for (int64_t c = 0; c < d1; ++c) {
            float m = 0.0f;
            bool nan = false, any = false;
            for (int64_t a0 = 0; a0 < d0; ++a0)
              for (int64_t r = 0; r < rest; ++r) {
                const float x = std::fabs(p[(a0 * d1 + c) * rest + r]);
                nan |= x != x;
                m = any ? std::max(m, x) : x;
                any = true;
              }
            if (!any) throw Error("zero-size array to reduction operation maximum which has no identity");
            cols.push_back(nan ? std::numeric_limits<float>::quiet_NaN() : m);
          }
        }
        const int64_t n_samples = static_cast<int64_t>(cols.size()) / std::max<int64_t>(channels, 1);
        std::vector<float> rows(cols.size());
        for (int64_t s = 0; s < n_samples; ++s)
          for (int64_t c = 0; c < channels; ++c)
            rows[static_cast<size_t>(c * n_samples + s)] = cols[static_cast<size_t>(s * channels + c)];
        act[name] = Tensor({channels, n_samples}, rows);
        if (entropy && b == 0)
          (*entropy)[name] = _cal_entropy(std::vector<Tensor>(arrays.begin(), arrays.begin() + std::min<size_t>(5, arrays.size())));
      }
      for (const auto& name : ir.can_frees[i]) {
        if (!inputs_data.count(name)) throw KeyError("'" + name + "'");
        inputs_data.erase(name);
      }
      bar->update(1);
    }
  }
  return 0;
}

// ---- key values

Tensor Balance::key_value_from_upstream(const NodeProto& op, bool with_bias, bool with_act, double bias_mult,
                                        double act_mult) const {
  check_type(op);
  std::vector<Arr> buffer;
  std::optional<Tensor> w = ir.get_const(input_at(op, 1));
  const std::string& t = op.op_type();
  int64_t rows = 0;
  if (t == "ConvTranspose") {
    if (!w) need_const(ir, op.input(1), op, "weight");
    const int64_t g = group_of(ir, op);
    check_rank(op, w->ndim());
    // Output channel gi * (C_out / g) + o is row gi * (C_out / g) + o, as the scale
    // application numbers it.
    buffer.push_back(rows_by_second_axis(arr_of(*w), g));
    rows = buffer.back().dim(0);
  } else if (t == "Conv") {
    if (!w) need_const(ir, op.input(1), op, "weight");
    Arr a = arr_of(*w);
    rows = a.shape.empty() ? 1 : a.dim(0);
    a.shape = {rows, rows == 0 ? 0 : static_cast<int64_t>(a.v.size()) / rows};
    buffer.push_back(std::move(a));
  }
  if (with_bias && has_bias_input(op)) {
    Arr b = arr_of(need_const(ir, op.input(2), op, "bias"));
    for (double& x : b.v) x = in(b.dtype, x * bias_mult);
    if (is_end(t)) {
      if (static_cast<int64_t>(b.v.size()) != rows)
        throw Error("cannot reshape array of size " + std::to_string(b.v.size()) + " into shape (" +
                    std::to_string(rows) + ", 1)");
      b.shape = {rows, 1};
      buffer.push_back(std::move(b));
    }
  }
  if (with_act) {
    auto it = act.find(op.output_size() ? op.output(0) : std::string());
    if (it == act.end()) throw KeyError("'" + (op.output_size() ? op.output(0) : std::string()) + "'");
    if (it->second) {
      Arr a = arr_of(*it->second);
      for (double& x : a.v) x = in(a.dtype, x * act_mult);
      buffer.push_back(std::move(a));
    }
  }
  return tensor_of(concat_rows(buffer));
}

std::optional<Tensor> Balance::key_value_from_downstream(const NodeProto& op) const {
  std::optional<Tensor> w = ir.get_const(input_at(op, 1));
  const std::string& t = op.op_type();
  if (t == "ConvTranspose") {
    if (!w) need_const(ir, op.input(1), op, "weight");
    Arr a = arr_of(*w);
    const int64_t rows = a.shape.empty() ? 1 : a.dim(0);
    a.shape = {rows, rows == 0 ? 0 : static_cast<int64_t>(a.v.size()) / rows};
    return tensor_of(a);
  }
  if (t == "Conv") {
    if (!w) need_const(ir, op.input(1), op, "weight");
    const int64_t g = group_of(ir, op);
    check_rank(op, w->ndim());
    // Input channel gi * (C_in / g) + i is row gi * (C_in / g) + i, as the scale
    // application numbers it.
    return tensor_of(rows_by_second_axis(arr_of(*w), g));
  }
  return w;
}

// ---- scale computation

Tensor Balance::reduce_by_axis(const std::vector<Tensor>& params, std::optional<Reduce> method, int64_t axis,
                               const std::string& method_text) {
  if (params.empty()) throw Error("need at least one array to concatenate");
  const size_t nd = params[0].ndim();
  const int64_t ax = axis < 0 ? axis + static_cast<int64_t>(nd) : axis;
  if (ax < 0 || ax >= static_cast<int64_t>(nd))
    throw Error("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(nd));
  Tensor::Shape shape = params[0].shape();
  DType dt = DType::FLOAT;
  std::vector<Arr> parts;
  int64_t total = 0;
  for (const Tensor& p : params) {
    if (p.ndim() != nd)
      throw Error("all the input arrays must have same number of dimensions");
    for (size_t d = 0; d < nd; ++d)
      if (static_cast<int64_t>(d) != ax && p.shape()[d] != shape[d])
        throw Error("all the input array dimensions except for the concatenation axis must match exactly");
    parts.push_back(arr_of(p));
    dt = common(dt, parts.back().dtype);
    total += p.shape()[static_cast<size_t>(ax)];
  }
  if (!method) throw NotImplemented("Equalization method " + method_text + " is not support.");
  const int64_t outer = [&] { int64_t n = 1; for (int64_t d = 0; d < ax; ++d) n *= shape[static_cast<size_t>(d)]; return n; }();
  const int64_t inner = tail_size(shape, static_cast<size_t>(ax) + 1);
  if (total == 0) throw Error("zero-size array to reduction operation which has no identity");
  const bool square = *method == Reduce::SquareMax || *method == Reduce::SquareMean;
  const bool mean = *method == Reduce::AbsoluteMean || *method == Reduce::SquareMean;
  Tensor::Shape out_shape;
  for (size_t d = 0; d < nd; ++d)
    if (static_cast<int64_t>(d) != ax) out_shape.push_back(shape[d]);
  Arr out{out_shape, std::vector<double>(static_cast<size_t>(outer * inner)), dt};
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t q = 0; q < inner; ++q) {
      double acc = mean ? 0.0 : -std::numeric_limits<double>::infinity();
      bool nan = false;
      for (const Arr& p : parts) {
        const int64_t len = p.dim(static_cast<size_t>(ax));
        for (int64_t k = 0; k < len; ++k) {
          const double x = p.v[static_cast<size_t>((o * len + k) * inner + q)];
          const double y = in(dt, square ? in(dt, x * x) : std::fabs(x));
          nan |= y != y;
          acc = mean ? acc + y : std::max(acc, y);
        }
      }
      if (mean) acc /= static_cast<double>(total);
      out.v[static_cast<size_t>(o * inner + q)] = nan ? std::numeric_limits<double>::quiet_NaN() : in(dt, acc);
    }
  return tensor_of(out);
}

Tensor Balance::calculate_scale(const Tensor& upstream_key_values, const Tensor& downstream_key_values,
                                const Tensor& value_threshold_t, double scale_clip_value) const {
  const Arr u = arr_of(upstream_key_values), d = arr_of(downstream_key_values), t = arr_of(value_threshold_t);
  const Tensor::Shape ud = broadcast(u.shape, d.shape);
  const DType dt = common(u.dtype, d.dtype);
  const int64_t n_ud = tail_size(ud, 0);
  std::vector<double> s(static_cast<size_t>(n_ud));
  for (int64_t i = 0; i < n_ud; ++i) {
    const double q = in(dt, u.v[source_index(u.shape, ud, i)] / d.v[source_index(d.shape, ud, i)]);
    s[static_cast<size_t>(i)] = in(dt, 1.0 / in(dt, std::sqrt(q)));
  }
  if (scale_clip_value == 0.0) throw ZeroDivision("float division");
  const double lo = 1.0 / scale_clip_value, hi = scale_clip_value;
  for (double& x : s) {
    if (x != x) continue;  // NaN stays NaN through both bounds
    x = in(dt, std::min(std::max(x, lo), hi));
    if (lo != lo || hi != hi) x = std::numeric_limits<double>::quiet_NaN();
  }
  const Tensor::Shape out_shape = broadcast(ud, t.shape);
  const int64_t n = tail_size(out_shape, 0);
  Arr out{out_shape, std::vector<double>(static_cast<size_t>(n)), dt};
  for (int64_t i = 0; i < n; ++i) {
    const double sum = in(dt, u.v[source_index(u.shape, out_shape, i)] + d.v[source_index(d.shape, out_shape, i)]);
    out.v[static_cast<size_t>(i)] = sum < t.v[source_index(t.shape, out_shape, i)] ? 1.0 : s[source_index(ud, out_shape, i)];
  }
  if (dir == Direction::Flow) {
    // The activation side's own version gives its constant.
    out.dtype = DType::FLOAT;
    std::fill(out.v.begin(), out.v.end(), 0.5);
  }
  return tensor_of(out);
}

// Scales the first axis of a weight [d0, ...] by one entry of `s` a row (or the one entry).
template <class Apply>
void scale_axis0(Arr& w, const std::vector<double>& s, Apply apply) {
  const int64_t L = static_cast<int64_t>(s.size());
  const int64_t d0 = w.dim(0), row = tail_size(w.shape, 1);
  if (L != d0 && L != 1) no_fit(s, w.shape);
  for (int64_t c = 0; c < d0; ++c)
    for (int64_t r = 0; r < row; ++r) {
      double& x = w.v[static_cast<size_t>(c * row + r)];
      x = apply(x, s[static_cast<size_t>(L == 1 ? 0 : c)]);
    }
}

// Scales the second axis of a weight [d0, d1, ...] whose first axis is split into `g` groups,
// each group taking its own stretch of `s` (or its one entry).
template <class Apply>
void scale_grouped_axis1(Arr& w, const std::vector<double>& s, int64_t g, Apply apply) {
  const int64_t L = static_cast<int64_t>(s.size());
  const int64_t d0 = w.dim(0), d1 = w.dim(1), k = tail_size(w.shape, 2);
  if (g <= 0 || d0 % g != 0 || L % g != 0 || L == 0) no_fit(s, w.shape);
  const int64_t per = L / g;
  if (per != d1 && per != 1) no_fit(s, w.shape);
  const int64_t rows = d0 / g;
  for (int64_t gi = 0; gi < g; ++gi)
    for (int64_t o = 0; o < rows; ++o)
      for (int64_t i = 0; i < d1; ++i)
        for (int64_t p = 0; p < k; ++p) {
          double& x = w.v[static_cast<size_t>((((gi * rows + o) * d1) + i) * k + p)];
          x = apply(x, entry(s, gi, per, i));
        }
}

// ---- scale application

void Balance::write_const(const std::string& name, const Tensor& value) {
  if (guard) guard->keep(name);
  ir.set_const(name, value);
}

void Balance::scale_to_upstream(const NodeProto& op, const Tensor& scale_factor) {
  check_type(op);
  check_in_graph(ir, op);
  const std::string& t = op.op_type();
  const Tensor w_t = need_const(ir, input_at(op, 1), op, "weight");
  const bool has_bias = has_bias_input(op);
  std::optional<Tensor> bias_t;
  if (has_bias) bias_t = need_const(ir, op.input(2), op, "bias");
  if (!is_end(t)) throw UnboundLocalError("cannot access local variable 'new_weight' where it is not associated with a value");
  const bool divide = dir == Direction::Flow;
  auto apply = [divide](double x, double s) { return divide ? x / s : x * s; };
  const std::vector<double> s = utils_num::to_doubles(scale_factor);
  const int64_t L = static_cast<int64_t>(s.size());
  Arr w = arr_of(w_t);
  w.dtype = w_t.dtype() == DType::DOUBLE ? DType::DOUBLE : DType::FLOAT;
  if (w.shape.size() < 2) no_fit(s, w.shape);
  if (t == "ConvTranspose") {
    // Output channels lie in the second axis, split by group.
    scale_grouped_axis1(w, s, group_of(ir, op), apply);
  } else {
    scale_axis0(w, s, apply);
  }
  std::optional<Tensor> new_bias;
  if (has_bias) {
    Arr b = arr_of(*bias_t);
    const int64_t n = static_cast<int64_t>(b.v.size());
    if (L != n && L != 1) no_fit(s, b.shape);
    for (int64_t c = 0; c < n; ++c) b.v[static_cast<size_t>(c)] = apply(b.v[static_cast<size_t>(c)], s[static_cast<size_t>(L == 1 ? 0 : c)]);
    new_bias = utils_num::from_doubles(b.v, bias_t->shape(), bias_t->dtype());
  }
  write_const(op.input(1), utils_num::from_doubles(w.v, w_t.shape(), w_t.dtype()));
  if (new_bias) write_const(op.input(2), *new_bias);
}

void Balance::scale_to_downstream(const NodeProto& op, const Tensor& scale_factor) {
  check_type(op);
  check_in_graph(ir, op);
  const std::string& t = op.op_type();
  const Tensor w_t = need_const(ir, input_at(op, 1), op, "weight");
  if (!is_end(t)) throw UnboundLocalError("cannot access local variable 'new_weight' where it is not associated with a value");
  const bool divide = dir == Direction::Kernel;
  auto apply = [divide](double x, double s) { return divide ? x / s : x * s; };
  const std::vector<double> s = utils_num::to_doubles(scale_factor);
  Arr w = arr_of(w_t);
  if (w.shape.size() < 2) no_fit(s, w.shape);
  if (t == "ConvTranspose") {
    // Input channels are the first axis, whatever the group count.
    scale_axis0(w, s, apply);
  } else {
    // Input channels lie in the second axis, split by group.
    scale_grouped_axis1(w, s, group_of(ir, op), apply);
  }
  write_const(op.input(1), utils_num::from_doubles(w.v, w_t.shape(), w_t.dtype()));
}

// ---- drivers

std::vector<float> flow_scale(const std::vector<float>& m) {
  const size_t c = m.size();
  auto mean_of = [](const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += x;
    return static_cast<float>(sum / static_cast<double>(v.size()));
  };
  const float mu = c ? mean_of(m) : std::numeric_limits<float>::quiet_NaN();
  double var = 0.0;
  for (float x : m) var += (static_cast<double>(x) - mu) * (static_cast<double>(x) - mu);
  const float sigma = static_cast<float>(std::sqrt(var / static_cast<double>(c)));
  const float bound = 3.0f * sigma;
  std::vector<float> kept;
  for (float x : m)
    if (std::fabs(x - mu) < bound) kept.push_back(x);
  const float typical = kept.empty() ? std::numeric_limits<float>::quiet_NaN() : mean_of(kept);
  std::vector<float> scale(c);
  for (size_t i = 0; i < c; ++i) {
    const float r = m[i] / typical;
    scale[i] = r < 3.0f ? 1.0f : r;
  }
  return scale;
}

namespace {

// An undefined or infinite entry would make the weights of both sides undefined: that channel
// stays as it is.
Tensor finite_or_one(const Tensor& scale) {
  std::vector<double> v = utils_num::to_doubles(scale);
  for (double& x : v)
    if (!std::isfinite(x)) x = 1.0;
  return utils_num::from_doubles(v, scale.shape(), scale.dtype());
}

}  // namespace

int Balance::run_flow() {
  const auto pairs = find_pairs();
  auto bar = Services::progress_bar(std::max<int64_t>(iterations, 0), "I Flow Balance");
  for (int64_t it = 0; it < iterations; ++it) {
    get_layer_range();
    for (const auto& [upstream_nodes, downstream_nodes] : pairs) {
      const NodeProto* node = upstream_nodes.at(0);
      if (node->output_size() == 0) throw IndexError("list index out of range");
      auto found = act.find(node->output(0));
      if (found == act.end() || !found->second) throw KeyError("'" + node->output(0) + "'");
      const Tensor& a = *found->second;
      const int64_t channels = a.shape().at(0), samples = a.shape().at(1);
      if (samples == 0) throw Error("zero-size array to reduction operation maximum which has no identity");
      std::vector<float> m(static_cast<size_t>(channels));
      const float* p = a.data<float>();
      for (int64_t c = 0; c < channels; ++c) {
        float mx = p[c * samples];
        for (int64_t s = 1; s < samples; ++s) {
          const float x = p[c * samples + s];
          mx = (x != x || mx != mx) ? std::numeric_limits<float>::quiet_NaN() : std::max(mx, x);
        }
        m[static_cast<size_t>(c)] = mx;
      }
      const Tensor scale = finite_or_one(Tensor({channels}, flow_scale(m)));
      for (const NodeProto* n : upstream_nodes) scale_to_upstream(*n, scale);
      for (const NodeProto* n : downstream_nodes) scale_to_downstream(*n, scale);
    }
    bar->update(1);
  }
  return 0;
}

int Balance::run_kernel() {
  const auto pairs = find_pairs();
  auto bar = Services::progress_bar(std::max<int64_t>(iterations, 0), "I Layerwise Equalization");
  for (int64_t it = 0; it < iterations; ++it) {
    if (including_act) get_layer_range();
    for (const auto& [upstream_nodes, downstream_nodes] : pairs) {
      std::vector<Tensor> ups, downs;
      for (const NodeProto* n : upstream_nodes)
        ups.push_back(key_value_from_upstream(*n, including_bias, including_act, bias_multiplier, act_multiplier));
      for (const NodeProto* n : downstream_nodes) {
        std::optional<Tensor> kv = key_value_from_downstream(*n);
        if (!kv) throw Error("The weight of " + n->name() + " is no constant of the graph.");
        downs.push_back(std::move(*kv));
      }
      const Tensor u = reduce_by_axis(ups, Reduce::AbsoluteMax, 1, "(1,)");
      const Tensor d = reduce_by_axis(downs, Reduce::AbsoluteMax, 1, "(1,)");
      const Tensor scale =
          finite_or_one(calculate_scale(u, d, Tensor({}, std::vector<double>{value_threshold}), 10.0));
      for (const NodeProto* n : upstream_nodes) scale_to_upstream(*n, scale);
      for (const NodeProto* n : downstream_nodes) scale_to_downstream(*n, scale);
    }
    bar->update(1);
  }
  return 0;
}

int Balance::_run() { return dir == Direction::Flow ? run_flow() : run_kernel(); }

}  // namespace vexo::balance
