// Constant folding: the reference evaluation of a node. A node is evaluated alone, as a
// model of its own holding only that node; or, when it starts a run of consecutive standard
// nodes, the run is evaluated as one small model ahead of the node loop and each node of it
// takes its results from there. Everything else the loop does per node (marks, constants,
// shapes) is the same either way, and so are the values: the run computes each node from
// the values its inputs have in every shape set, which is what the single-node models are
// fed (from earlier results, constants and their per-set values).
#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "api/ground_kit/ground_kit.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/pass_driver/fold_state.h"
#include "api/pass_driver/fold_values.h"
#include "api/pass_driver/graph_optimizer.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"

namespace vexo::fold {

using onnx::GraphProto;
using onnx::NodeProto;

namespace {

// A run's results are held until its nodes have been walked: a run ends at this many nodes,
// or once its outputs' recorded sizes add up to this many bytes.
constexpr size_t kMaxRun = 2048;
constexpr int64_t kMaxRunBytes = int64_t{256} << 20;
// A run's constants travel inside its model while they add up to at most this many bytes
// per node: copying them costs about what the engine's model built around the graph's own
// memory costs per node.
constexpr int64_t kCarryBytesPerNode = int64_t{16} << 10;

// The size the record declares (unknown dimensions count as 1), held at the largest int64
// where the declared dimensions multiply past it: a run is cut at far less.
int64_t recorded_bytes(const onnx::ValueInfoProto& vi) {
  if (!vi.type().has_tensor_type()) return 0;
  const size_t item = dtype_size(static_cast<DType>(vi.type().tensor_type().elem_type()));
  int64_t bytes = static_cast<int64_t>(item ? item : 4);
  for (const auto& d : vi.type().tensor_type().shape().dim())
    if (d.dim_value() > 0 && __builtin_mul_overflow(bytes, d.dim_value(), &bytes))
      return std::numeric_limits<int64_t>::max();
  return bytes;
}

bool dims_differ(const Shape& declared, const std::vector<int64_t>& dims) {
  if (declared.size() != dims.size()) return true;
  for (size_t k = 0; k < dims.size(); ++k) {
    auto v = std::get_if<int64_t>(&declared[k]);
    if (!v || *v != dims[k]) return true;
  }
  return false;
}

// NumPy holds no bfloat16, so such values cross the engine's Python side as float32 (every
// bfloat16 value is one exactly): the graph evaluated takes each bfloat16 input as a float
// one it casts, and gives each bfloat16 output cast to float. `positions` are the outputs to
// read back; the inputs' feeds are renamed and widened alike.
struct Bf16Bridge {
  GraphProto graph;
  std::vector<int> positions;
  std::unordered_map<std::string, std::string> fed_as;
};

std::optional<Bf16Bridge> bridge_bfloat16(const GraphProto& g, const std::vector<InferenceFeed>& feeds) {
  constexpr int kBf16 = onnx::TensorProto::BFLOAT16;
  auto bf16 = [&](const onnx::ValueInfoProto& v) { return v.type().tensor_type().elem_type() == kBf16; };
  std::unordered_set<std::string> bf16_fed;
  if (!feeds.empty())
    for (const auto& [name, value] : feeds[0])
      if (value.dtype() == DType::BFLOAT16) bf16_fed.insert(name);
  const bool any = !bf16_fed.empty() || std::any_of(g.output().begin(), g.output().end(), bf16);
  if (!any) return std::nullopt;
  std::unordered_set<std::string> taken;
  for (const auto& v : g.input()) taken.insert(v.name());
  for (const auto& v : g.output()) taken.insert(v.name());
  for (const auto& t : g.initializer()) taken.insert(t.name());
  for (const auto& n : g.node())
    for (const auto& o : n.output()) taken.insert(o);
  auto fresh = [&](const std::string& base) {
    std::string name = base + "_f32";
    while (taken.count(name)) name += "_";
    taken.insert(name);
    return name;
  };
  auto cast = [](const std::string& from, const std::string& to, int type) {
    NodeProto n;
    n.set_op_type("Cast");
    n.set_name(to);
    n.add_input(from);
    n.add_output(to);
    auto* a = n.add_attribute();
    a->set_name("to");
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(type);
    return n;
  };
  Bf16Bridge b;
  b.graph = g;
  b.graph.clear_node();
  for (auto& v : *b.graph.mutable_input()) {
    if (!bf16_fed.count(v.name())) continue;
    const std::string wide = fresh(v.name());
    *b.graph.add_node() = cast(wide, v.name(), kBf16);
    b.fed_as[v.name()] = wide;
    v.set_name(wide);
    v.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  for (const auto& n : g.node()) *b.graph.add_node() = n;
  for (int j = 0; j < b.graph.output_size(); ++j) {
    auto& v = *b.graph.mutable_output(j);
    if (!bf16(v)) continue;
    const std::string wide = fresh(v.name());
    *b.graph.add_node() = cast(v.name(), wide, onnx::TensorProto::FLOAT);
    b.positions.push_back(j);
    v.set_name(wide);
    v.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  return b;
}

Tensor float_to_bf16(const Tensor& t) {
  Tensor out(DType::BFLOAT16, t.shape());
  const float* p = t.data<float>();
  uint16_t* q = out.data<uint16_t>();
  for (int64_t k = 0; k < t.numel(); ++k) q[k] = addon::float_to_bfloat16(p[k]);
  return out;
}

}  // namespace

Tensor Folder::feed_value(const std::string& name, int64_t it) {
  if (is_input(name)) {
    Values& list = inputs_data_[name];
    while (static_cast<int64_t>(list.size()) <= it) {
      const int64_t set = static_cast<int64_t>(list.size());
      std::optional<IntShape> shape;
      if (dynamic_enable_) shape = int_shape(ir_.dynamic_shapes->at(name).at(static_cast<size_t>(set)));
      if (!host_) throw Error(pytext::format("No input metadata to make data for the model input '{}'!", {name}));
      list.push_back(host_->random_data(name, shape, set));
    }
  }
  auto found = inputs_data_.find(name);
  if (found == inputs_data_.end() || static_cast<int64_t>(found->second.size()) <= it) throw KeyError(pytext::repr(name));
  if (!found->second[static_cast<size_t>(it)])
    throw Error(pytext::format("The value of '{}' is no tensor and cannot be fed!", {name}));
  return *found->second[static_cast<size_t>(it)];
}

bool Folder::runnable_in_run(const NodeProto& node) const {
  const std::string& op = node.op_type();
  if (op == "If" || op == "Loop" || op == "Scan" || op.starts_with("Sequence") || op.starts_with("Optional") ||
      op == "SplitToSequence" || op == "ConcatFromSequence")
    return false;
  if (!node.domain().empty() && node.domain() != "ai.onnx") return false;
  for (const auto& a : node.attribute())
    if (a.type() == onnx::AttributeProto::GRAPH || a.type() == onnx::AttributeProto::GRAPHS) return false;
  return true;
}

void Folder::evaluate_run(size_t first) {
  const size_t n = removes_.size();
  size_t end = first;
  int64_t bytes = 0;
  while (end < n && end - first < kMaxRun && bytes < kMaxRunBytes &&
         runnable_in_run(ir_.node->Get(static_cast<int>(end)))) {
    for (const auto& o : ir_.node->Get(static_cast<int>(end)).output())
      if (auto v = values_info_.find(o); v != values_info_.end()) bytes += std::min(recorded_bytes(*v->second), kMaxRunBytes);
    ++end;
  }
  if (end - first < 2) {
    no_run_end_ = end;
    return;
  }
  onnx::ModelProto m;
  m.set_ir_version(std::max<int64_t>(ir_.model.ir_version(), 4));
  *m.mutable_opset_import() = ir_.model.opset_import();
  GraphProto* g = m.mutable_graph();
  g->set_name("fold_run");
  std::unordered_set<std::string> produced, seen;
  std::vector<std::string> reads, outs;
  for (size_t k = first; k < end; ++k) {
    const NodeProto& nd = ir_.node->Get(static_cast<int>(k));
    for (const auto& o : nd.output()) refuse_oversized_tensor(ir_, o);
    for (const auto& inp : nd.input())
      if (!inp.empty() && !produced.count(inp) && seen.insert(inp).second) reads.push_back(inp);
    *g->add_node() = nd;
    for (const auto& o : nd.output())
      if (!o.empty() && produced.insert(o).second) outs.push_back(o);
  }
  std::vector<std::string> fed, diff_inits;
  // The constants read, with the values of those the graph keeps beside their records.
  std::vector<std::pair<const onnx::TensorProto*, std::optional<Tensor>>> inits;
  int64_t const_bytes = 0;
  for (const auto& name : reads) {
    if (const onnx::TensorProto* t = ir_.get_const_proto(name)) {
      auto& [proto, value] = inits.emplace_back(t, std::nullopt);
      if (proto->has_raw_data()) const_bytes += static_cast<int64_t>(proto->raw_data().size());
      else if (proto->data_type() != static_cast<int32_t>(DType::STRING) && (value = ir_.get_const(name)))
        const_bytes += static_cast<int64_t>(value->nbytes());
      if (ir_.dynamic_diff && ir_.dynamic_diff->count(name)) diff_inits.push_back(name);
    } else {
      fed.push_back(name);
    }
  }
  // The graph keeps most constants' values beside their records. A run whose constants are
  // small takes them into its bytes, so the engine is built from the bytes as they stand;
  // larger ones are handed to the engine from the graph's memory.
  const bool carry = const_bytes <= kCarryBytesPerNode * static_cast<int64_t>(end - first);
  for (const auto& [proto, value] : inits) {
    if (carry && value) *g->add_initializer() = tensor_to_proto(*value, proto->name(), true);
    else *g->add_initializer() = *proto;
  }
  // A value the run cannot be fed (none yet, or no tensor) is for the single-node way to
  // report, at the node that reads it.
  for (const auto& name : fed) {
    if (is_input(name)) continue;
    auto found = inputs_data_.find(name);
    const bool ok = found != inputs_data_.end() && static_cast<int64_t>(found->second.size()) >= n_sets_ &&
                    std::all_of(found->second.begin(), found->second.begin() + n_sets_,
                                [](const auto& v) { return v.has_value(); });
    if (!ok) {
      no_run_end_ = end;
      return;
    }
  }
  std::vector<InferenceFeed> feeds(static_cast<size_t>(n_sets_));
  for (int64_t it = 0; it < n_sets_; ++it) {
    for (const auto& name : fed) feeds[static_cast<size_t>(it)].emplace_back(name, feed_value(name, it));
    if (it > 0)
      for (const auto& name : diff_inits)
        feeds[static_cast<size_t>(it)].emplace_back(name, ir_.dynamic_diff->at(name).at(static_cast<size_t>(it)));
  }
  // Every dimension open, of the first set's rank: one engine serves the sets of that rank.
  for (const auto& [name, value] : feeds[0]) {
    onnx::ValueInfoProto& vi = *g->add_input();
    vi = make_info(name, static_cast<int32_t>(value.dtype()), nullptr);
    auto* shape = vi.mutable_type()->mutable_tensor_type()->mutable_shape();
    for (size_t k = 0; k < value.shape().size(); ++k) shape->add_dim()->set_dim_param("i_" + name + "_d" + std::to_string(k));
  }
  for (const auto& o : outs) {
    int32_t elem = 0;
    if (auto v = values_info_.find(o); v != values_info_.end() && v->second->type().has_tensor_type())
      elem = v->second->type().tensor_type().elem_type();
    *g->add_output() = make_info(o, elem, nullptr);
  }
  std::vector<std::vector<std::optional<Tensor>>> results;
  try {
    results = Services::inference().run(ir_, m.SerializeAsString(), feeds);
  } catch (const std::exception&) {
    // Whatever the run cannot do, its nodes do one by one, with the errors they report.
    no_run_end_ = end;
    return;
  }
  for (size_t k = 0; k < outs.size(); ++k) {
    Values& values = ahead_[outs[k]];
    for (auto& r : results) values.push_back(r.at(k));
  }
  ahead_end_ = end;
}

// Puts in front of `g` the graphs that computed the values of `feed_names` that are no
// tensors, with their inputs and constants; a value they compute is no input of `g` then.
void Folder::splice_recipes(GraphProto& g, const std::vector<std::string>& feed_names) {
  GraphProto front;
  std::unordered_set<std::string> produced, inputs, inits;
  for (const auto& name : feed_names) {
    auto r = recipes_.find(name);
    if (r == recipes_.end()) continue;
    for (const auto& nd : r->second.graph.node()) {
      if (nd.output_size() && produced.count(nd.output(0))) continue;  // met in another recipe
      *front.add_node() = nd;
      for (const auto& o : nd.output()) produced.insert(o);
    }
    for (const auto& in : r->second.graph.input())
      if (inputs.insert(in.name()).second) *front.add_input() = in;
    for (const auto& t : r->second.graph.initializer())
      if (inits.insert(t.name()).second) *front.add_initializer() = t;
  }
  for (const auto& nd : g.node()) *front.add_node() = nd;
  for (const auto& in : g.input())
    if (inputs.insert(in.name()).second) *front.add_input() = in;
  for (const auto& t : g.initializer())
    if (inits.insert(t.name()).second) *front.add_initializer() = t;
  auto* ins = front.mutable_input();
  for (int k = ins->size() - 1; k >= 0; --k)
    if (produced.count(ins->Get(k).name())) ins->DeleteSubrange(k, 1);
  *front.mutable_output() = g.output();
  front.set_name(g.name());
  g = std::move(front);
}

// A node that runs on one shape set and not on another belongs to a model that does not take
// that set's shapes (an exporter may have fixed a size the set changes): the error names the
// set rather than leaving the engine's words alone.
void Folder::blame_shape_set(const NodeProto& node, const std::string& model, const std::vector<InferenceFeed>& feeds,
                             const std::exception& e) {
  blame_shape_set(
      node, feeds.size(),
      [&](size_t set) {
        try {
          Services::inference().run(ir_, model, {feeds[set]});
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      e);
}

void Folder::blame_shape_set(const NodeProto& node, size_t n_sets, const std::function<bool(size_t)>& runs,
                             const std::exception& e) {
  if (n_sets < 2 || !ir_.dynamic_shapes) return;
  // The set it runs on may be any: a model traced at a smaller size fails on the first (the
  // largest). Where it runs on none, the engine's words stand.
  std::vector<bool> ran(n_sets);
  size_t good = n_sets;
  for (size_t set = 0; set < n_sets; ++set)
    if ((ran[set] = runs(set)) && good == n_sets) good = set;
  if (good == n_sets) return;
  for (size_t set = 0; set < n_sets; ++set) {
    if (ran[set]) continue;
    std::vector<Shape> shapes;
    for (const auto& name : ir_.inputs)
      if (auto it = ir_.dynamic_shapes->find(name); it != ir_.dynamic_shapes->end() && set < it->second.size())
        shapes.push_back(it->second[set]);
    // The engine's own reason is the last line of what it raised (a traceback comes before it).
    std::string why = e.what();
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    if (const size_t cut = why.rfind('\n'); cut != std::string::npos) why = why.substr(cut + 1);
    throw Error(pytext::format(
        "The model does not run with the input shapes of dynamic_input[{}] = {}: its node '{}' ({}) fails there, "
        "while it runs with dynamic_input[{}]. Make sure the model takes these shapes (an exporter may have fixed a "
        "size that the set changes). {}",
        {std::to_string(set), pytext::repr(shapes), node.name(), node.op_type(), std::to_string(good), why}));
  }
}

bool Folder::embed_set_values(GraphProto& eval, int64_t it) const {
  if (embedded_.empty() || it == 0 || eval.node_size() == 0) return false;
  std::unordered_map<std::string, const Tensor*> values;
  for (const auto& [attr_name, name] : embedded_) {
    if (values.count(name)) continue;
    const Tensor* v = nullptr;
    if (auto d = inputs_data_.find(name); d != inputs_data_.end()) {
      if (static_cast<size_t>(it) < d->second.size() && d->second[static_cast<size_t>(it)])
        v = &*d->second[static_cast<size_t>(it)];
    } else if (ir_.dynamic_diff) {
      if (auto d = ir_.dynamic_diff->find(name); d != ir_.dynamic_diff->end() && static_cast<size_t>(it) < d->second.size())
        v = &d->second[static_cast<size_t>(it)];
    }
    if (v) values.emplace(name, v);
  }
  bool changed = false;
  // Only what was embedded in that attribute's bodies: another body's own constant of the
  // name stays.
  auto embed = [&](const std::string& attr_name, GraphProto& sub) {
    for (auto& t : *sub.mutable_initializer()) {
      auto v = values.find(t.name());
      if (v == values.end() ||
          std::find(embedded_.begin(), embedded_.end(), std::make_pair(attr_name, t.name())) == embedded_.end())
        continue;
      const Tensor& value = *v->second;
      onnx::TensorProto now = tensor_to_proto(value, t.name(), false);
      if (now.SerializeAsString() == t.SerializeAsString()) continue;
      t = std::move(now);
      changed = true;
      for (auto& in : *sub.mutable_input())
        if (in.name() == t.name()) in = make_info(in.name(), static_cast<int32_t>(value.dtype()), &value.shape());
    }
  };
  // The copy of the node is the last node of its evaluation graph (recipes go in front).
  NodeProto& copy = *eval.mutable_node(eval.node_size() - 1);
  for (auto& attr : *copy.mutable_attribute()) {
    if (attr.type() == onnx::AttributeProto::GRAPH && attr.has_g()) embed(attr.name(), *attr.mutable_g());
    if (attr.type() == onnx::AttributeProto::GRAPHS)
      for (auto& g : *attr.mutable_graphs()) embed(attr.name(), g);
  }
  return changed;
}

void Folder::evaluate(size_t i, const NodeProto& node, const GraphProto& graph, bool check,
                      std::vector<std::string>& add_const_names) {
  std::unordered_set<std::string> init_names;
  for (const auto& t : graph.initializer()) init_names.insert(t.name());
  std::vector<std::string> feed_names, diff_inits;
  for (const auto& in : graph.input())
    if (!init_names.count(in.name())) feed_names.push_back(in.name());
  if (ir_.dynamic_diff && !ir_.dynamic_diff->empty())
    for (const auto& t : graph.initializer())
      if (ir_.dynamic_diff->count(t.name())) diff_inits.push_back(t.name());

  if (runs_ok_ && i >= ahead_end_ && i >= no_run_end_ && runnable_in_run(node)) evaluate_run(i);
  // What the node makes is bounded before it is computed, also where a run ahead made it.
  for (const auto& o : node.output()) refuse_oversized_tensor(ir_, o);
  std::vector<std::vector<std::optional<Tensor>>> outs(static_cast<size_t>(n_sets_));
  if (i < ahead_end_) {
    for (const auto& o : graph.output()) {
      auto found = ahead_.find(o.name());
      for (int64_t it = 0; it < n_sets_; ++it) outs[static_cast<size_t>(it)].push_back(found->second.at(static_cast<size_t>(it)));
      ahead_.erase(found);
    }
  } else {
    // A value that is no tensor cannot be fed: the graph that computed it runs again here.
    const bool spliced = std::any_of(feed_names.begin(), feed_names.end(),
                                     [&](const std::string& name) { return recipes_.count(name) > 0; });
    GraphProto joined;
    if (spliced) {
      joined = graph;
      splice_recipes(joined, feed_names);
    }
    const GraphProto& eval = spliced ? joined : graph;
    std::unordered_set<std::string> eval_inputs;
    if (spliced)
      for (const auto& in : eval.input()) eval_inputs.insert(in.name());
    std::vector<InferenceFeed> feeds(static_cast<size_t>(n_sets_));
    for (int64_t it = 0; it < n_sets_; ++it) {
      InferenceFeed& feed = feeds[static_cast<size_t>(it)];
      for (const auto& name : feed_names)
        if (!recipes_.count(name)) feed.emplace_back(name, feed_value(name, it));
      if (it > 0)
        for (const auto& name : diff_inits) feed.emplace_back(name, ir_.dynamic_diff->at(name).at(static_cast<size_t>(it)));
      if (!spliced) continue;
      // The spliced graphs are fed what they were fed when they ran.
      std::unordered_set<std::string> fed;
      for (const auto& [name, value] : feed) fed.insert(name);
      for (const auto& name : feed_names)
        if (auto r = recipes_.find(name); r != recipes_.end())
          for (const auto& [rname, value] : r->second.feeds.at(static_cast<size_t>(it)))
            if (eval_inputs.count(rname) && fed.insert(rname).second) feed.emplace_back(rname, value);
    }
    // One engine call on `g` for the sets of `fs`.
    auto run_on = [&](const GraphProto& g, std::vector<InferenceFeed> fs, std::string& bytes) {
      std::optional<Bf16Bridge> bridge = bridge_bfloat16(g, fs);
      if (bridge)
        for (InferenceFeed& feed : fs)
          for (auto& [name, value] : feed)
            if (auto w = bridge->fed_as.find(name); w != bridge->fed_as.end()) {
              name = w->second;
              value = norm::to_float32(value);
            }
      bytes = ir_.make_model(bridge ? bridge->graph : g, ir_.opset, check).SerializeAsString();
      std::vector<std::vector<std::optional<Tensor>>> got = Services::inference().run(ir_, bytes, fs);
      if (bridge)
        for (auto& row : got)
          for (int j : bridge->positions)
            if (static_cast<size_t>(j) < row.size() && row[j] && row[j]->dtype() == DType::FLOAT)
              row[j] = float_to_bf16(*row[j]);
      return got;
    };
    // The bodies carry the first set's outer values: a set whose values differ runs on a
    // copy carrying its own, or it would compute with another set's sizes and data.
    std::vector<GraphProto> set_evals(static_cast<size_t>(n_sets_));
    bool per_set = false;
    for (int64_t it = 1; it < n_sets_ && !embedded_.empty(); ++it) {
      set_evals[static_cast<size_t>(it)] = eval;
      if (embed_set_values(set_evals[static_cast<size_t>(it)], it)) per_set = true;
    }
    std::string bytes;
    if (!per_set) {
      try {
        outs = run_on(eval, feeds, bytes);
      } catch (const std::exception& e) {
        blame_shape_set(node, bytes, feeds, e);
        throw;
      }
    } else {
      auto runs = [&](size_t set) {
        try {
          std::string b;
          run_on(set ? set_evals[set] : eval, {feeds[set]}, b);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      };
      for (int64_t it = 0; it < n_sets_; ++it) {
        try {
          outs[static_cast<size_t>(it)] =
              run_on(it ? set_evals[static_cast<size_t>(it)] : eval, {feeds[static_cast<size_t>(it)]}, bytes).at(0);
        } catch (const std::exception& e) {
          blame_shape_set(node, feeds.size(), runs, e);
          throw;
        }
      }
    }
    for (int j = 0; j < eval.output_size(); ++j) {
      const bool tensor = std::all_of(outs.begin(), outs.end(),
                                      [&](const auto& row) { return static_cast<size_t>(j) < row.size() && row[j]; });
      if (!tensor) recipes_[eval.output(j).name()] = Recipe{eval, feeds};
    }
    // A model output that is no tensor has no constant to take its place: its makers stay.
    for (const auto& o : eval.output())
      if (removes_[i] && recipes_.count(o.name()) && is_output(o.name())) keep_producers(o.name());
  }

  const std::string& op = node.op_type();
  const bool sized_by_data =
      !removes_[i] && (op == "NonZero" || std::any_of(node.input().begin(), node.input().end(), [&](const std::string& in) {
                         return data_sized_.count(in) > 0;
                       }));
  const bool follows_data =
      (op == "NonZero" && !removes_[i]) || std::any_of(node.input().begin(), node.input().end(), [&](const std::string& in) {
        return follows_data_.count(in) > 0;
      });
  if (follows_data)
    for (const auto& o : node.output()) follows_data_.insert(o);
  auto empty_in_every_set = [&](size_t j) {
    return std::all_of(outs.begin(), outs.end(),
                       [&](const auto& row) { return j < row.size() && row[j] && row[j]->numel() == 0; });
  };
  for (int64_t it = 0; it < n_sets_; ++it) {
    auto& out = outs[static_cast<size_t>(it)];
    const bool feed_empty = feed_names.empty() && (it == 0 || diff_inits.empty());
    if (op == "Cast" && feed_empty && !out.empty() && out[0] && node.input_size() &&
        ir_.get_dtype(node.input(0)) == DType::BOOL && ir_.get_attr(node, "to").as_int() == 1) {
      std::vector<double> v = to_doubles(*out[0]);
      std::vector<float> b(v.size());
      for (size_t k = 0; k < v.size(); ++k) b[k] = v[k] != 0 ? 1.0f : 0.0f;
      out[0] = Tensor(out[0]->shape(), b);
    }
    if (dynamic_enable_ && op == "Reshape" && node.input_size() > 1) {
      const std::string& shape_name = node.input(1);
      std::optional<Tensor> shape = ir_.get_const(shape_name);
      bool has_neg = false;
      if (shape)
        for (int64_t d : to_ints(*shape)) has_neg = has_neg || d == -1;
      if (!has_neg) {
        if (!inputs_data_.count(shape_name)) {
          inputs_data_[shape_name];
          add_const_names.push_back(shape_name);
        }
        std::vector<int64_t> dims = out.empty() || !out[0] ? std::vector<int64_t>() : out[0]->shape();
        inputs_data_[shape_name].push_back(Tensor({static_cast<int64_t>(dims.size())}, dims));
      }
    }
    for (size_t j = 0; j < out.size(); ++j) {
      const std::string& name = graph.output(static_cast<int>(j)).name();
      inputs_data_[name].push_back(out[j]);
      if (!out[j]) continue;
      const Tensor o = *out[j];
      if (it == 0) {
        if (auto t = typed_by_run_.find(name); t != typed_by_run_.end()) {
          values_info_.at(name)->mutable_type()->mutable_tensor_type()->set_elem_type(static_cast<int32_t>(o.dtype()));
          typed_by_run_.erase(t);
        }
        opt_.shapes_rt.try_emplace(name, o.shape());
        if (dims_differ(inf_shape(*values_info_.at(name)), o.shape()) && !update_shapes_.count(name)) {
          // The graph keeps the size it records (unknown): a NonZero the fusion does not take
          // away is refused after it, naming the node.
          if (sized_by_data)
            data_sized_.insert(name);
          else
            update_shapes_[name] = o.shape();
        }
      }
      write_back(i, name, o, follows_data, empty_in_every_set(j), add_const_names);
    }
  }
}

}  // namespace vexo::fold
