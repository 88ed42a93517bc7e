#include "api/model_net/chunk_inference.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/local_inference.h"
#include "common/services.h"
#include "common/view_table.h"

namespace vexo {

// Named, not anonymous: the unity batches join the anonymous namespaces of their sources.
namespace chunked_inference {

using onnx::GraphProto;
using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::TypeProto;
using onnx::ValueInfoProto;

// Below this many name copies (the sub-graphs times the names of the main graph) the whole
// run costs about what the runs' own work does.
constexpr int64_t kWholeWork = int64_t{1} << 21;
// A run ends at this many nodes, or once its sub-graphs times its nodes (the names each of
// them is given) reach kRunWork.
constexpr int kMaxRunNodes = 4096;
constexpr int64_t kRunWork = int64_t{1} << 14;

bool typed(const ValueInfoProto& vi) { return vi.has_type() && vi.type().value_case() != TypeProto::VALUE_NOT_SET; }

int64_t count_graphs(const NodeProto& n) {
  int64_t c = 0;
  for (const auto& a : n.attribute()) {
    if (a.has_g()) {
      ++c;
      for (const auto& s : a.g().node()) c += count_graphs(s);
    }
    for (const auto& g : a.graphs()) {
      ++c;
      for (const auto& s : g.node()) c += count_graphs(s);
    }
  }
  return c;
}

// The names the graphs of a node refer to from outside themselves (read by their nodes, or
// given an entry in their outputs or value infos), each once, in the order met; what they
// define goes to `defs`.
struct SubGraphWalk {
  std::unordered_map<std::string_view, int> scope;  // defined by the graphs being walked, counted
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> refs, defs;
  bool sparse = false;

  void ref(const std::string& name) {
    if (name.empty()) return;
    if (auto it = scope.find(name); it != scope.end() && it->second > 0) return;
    if (seen.insert(name).second) refs.push_back(name);
  }
  void graph(const GraphProto& g) {
    if (g.sparse_initializer_size() > 0) sparse = true;
    const size_t mark = defs.size();
    auto def = [&](const std::string& s) {
      if (s.empty()) return;
      ++scope[s];
      defs.push_back(s);
    };
    for (const auto& in : g.input()) def(in.name());
    for (const auto& t : g.initializer()) def(t.name());
    for (const auto& n : g.node())
      for (const auto& o : n.output()) def(o);
    for (const auto& n : g.node()) {
      for (const auto& in : n.input()) ref(in);
      node(n);
    }
    for (const auto& o : g.output()) ref(o.name());
    for (const auto& v : g.value_info()) ref(v.name());
    for (size_t k = mark; k < defs.size(); ++k) --scope[defs[k]];
  }
  void node(const NodeProto& n) {
    for (const auto& a : n.attribute()) {
      if (a.has_g()) graph(a.g());
      for (const auto& g : a.graphs()) graph(g);
    }
  }
};

// The symbolic dimensions of types, graphs and nodes.
template <class F>
void type_symbols(const TypeProto& t, F&& f) {
  if (const onnx::TensorShapeProto* shape = type_shape(t))
    for (const auto& d : shape->dim())
      if (d.has_dim_param()) f(d.dim_param());
}
template <class F>
void node_symbols(const NodeProto& n, F&& f);
template <class F>
void graph_symbols(const GraphProto& g, F&& f) {
  for (const auto& v : g.input()) type_symbols(v.type(), f);
  for (const auto& v : g.output()) type_symbols(v.type(), f);
  for (const auto& v : g.value_info()) type_symbols(v.type(), f);
  for (const auto& n : g.node()) node_symbols(n, f);
}
template <class F>
void node_symbols(const NodeProto& n, F&& f) {
  for (const auto& a : n.attribute()) {
    if (a.has_g()) graph_symbols(a.g(), f);
    for (const auto& g : a.graphs()) graph_symbols(g, f);
  }
}


// A model's fields as they stand on the wire: the graph's lists that the inference changes
// apart, the rest kept whole to be compared.
struct ModelWire {
  std::vector<wire::WireField> model, graph;
  std::vector<std::string_view> nodes, vis, outs;

  bool read(std::string_view bytes) {
    constexpr uint64_t kGraph = 7, kNode = 1, kOutput = 12, kValueInfo = 13;
    if (!wire::split_fields(bytes, model)) return false;
    const auto graphs = wire::payloads_of(model, kGraph);
    if (graphs.size() != 1 || !wire::split_fields(graphs[0], graph)) return false;
    for (const auto& f : graph) {
      if (f.number == kNode) nodes.push_back(f.payload);
      else if (f.number == kOutput) outs.push_back(f.payload);
      else if (f.number == kValueInfo) vis.push_back(f.payload);
    }
    return true;
  }
  // Whether the fields other than the graph, and the graph's other than its nodes, outputs
  // and value infos, are the same on both sides.
  bool rest_equal(const ModelWire& o) const {
    auto same = [](const std::vector<wire::WireField>& a, const std::vector<wire::WireField>& b,
                   std::initializer_list<uint64_t> skip) {
      auto skipped = [&](uint64_t n) { return std::find(skip.begin(), skip.end(), n) != skip.end(); };
      size_t i = 0, j = 0;
      for (;;) {
        while (i < a.size() && skipped(a[i].number)) ++i;
        while (j < b.size() && skipped(b[j].number)) ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        if (a[i].whole != b[j].whole) return false;
        ++i, ++j;
      }
    };
    return same(model, o.model, {7}) && same(graph, o.graph, {1, 12, 13});
  }
};

class Runs {
 public:
  explicit Runs(ModelProto& m) : m_(m), g_(*m.mutable_graph()) {}

  // The index of the main graph's names; false for a model the runs do not serve (or, unless
  // `always`, whose whole run costs little).
  bool index(bool always);
  // The runs in turn, their results written into the model; false, with the model as it
  // was, when one of them cannot be shown to give what the whole run gives.
  bool infer();

 private:
  struct Name {
    std::string_view name;
    int vi = -1, input = -1, out = -1;
    const TensorProto* init = nullptr;
    int producer = -1;
    bool read = false;
    int declared_in = -1;  // the last run that declared it
    bool defined() const { return vi >= 0 || input >= 0 || out >= 0 || init || producer >= 0; }
  };

  int id_of(std::string_view name) {
    auto [slot, added] = ids_.try_emplace(name, static_cast<int>(names_.size()));
    if (added) names_.push_back(Name{name});
    return *slot;
  }
  // The type onnx takes for a name before the first node: value infos, then inputs, then
  // outputs, the last typed entry winning (none: an initializer's own, which it then takes).
  const TypeProto* type_of(const Name& e) const {
    const TypeProto* t = nullptr;
    if (e.vi >= 0 && typed(g_.value_info(e.vi))) t = &g_.value_info(e.vi).type();
    if (e.input >= 0 && typed(g_.input(e.input))) t = &g_.input(e.input).type();
    if (e.out >= 0 && typed(g_.output(e.out))) t = &g_.output(e.out).type();
    return t;
  }
  bool run(int lo, int hi, int run_no);
  void undo();

  ModelProto& m_;
  GraphProto& g_;
  ViewTable<int> ids_;
  std::vector<Name> names_;
  // What each node refers to (its inputs, then what its sub-graphs read from outside), from
  // ref_start_[p] on; and how many sub-graphs it holds.
  std::vector<int> refs_;
  std::vector<size_t> ref_start_;
  std::vector<int64_t> graphs_;
  std::vector<char> extra_;

  // What the runs replaced, to put back when a later run is refused. The names indexed view
  // the strings of the replaced messages, which are kept here until the end.
  int vi_base_ = 0;
  std::deque<std::pair<int, NodeProto>> old_nodes_;
  std::deque<std::pair<int, ValueInfoProto>> old_vis_, old_outs_;
};

bool Runs::index(bool always) {
  if (m_.ir_version() < 4 || m_.functions_size() > 0 || g_.sparse_initializer_size() > 0) return false;
  const int n_nodes = g_.node_size();
  if (n_nodes < 2) return false;
  const size_t expected =
      static_cast<size_t>(g_.value_info_size() + g_.input_size() + g_.initializer_size() + 2 * n_nodes);
  ids_.reserve(expected);
  names_.reserve(expected);
  // A name twice in one list is refused: onnx merges into the last one only.
  auto enter = [&](const auto& list, int Name::*slot) {
    for (int i = 0; i < list.size(); ++i) {
      Name& e = names_[static_cast<size_t>(id_of(list.Get(i).name()))];
      if (e.*slot >= 0) return false;
      e.*slot = i;
    }
    return true;
  };
  if (!enter(g_.value_info(), &Name::vi) || !enter(g_.input(), &Name::input) || !enter(g_.output(), &Name::out))
    return false;
  for (int j = 0; j < g_.initializer_size(); ++j) {
    const TensorProto& t = g_.initializer(j);
    Name& e = names_[static_cast<size_t>(id_of(t.name()))];
    if (e.init) return false;
    e.init = &t;
    // The initializer's check against a declared type passes surely when they agree
    // exactly; any other pair is left to the whole inference.
    if (const TypeProto* type = type_of(e)) {
      if (!type->has_tensor_type()) return false;
      const auto& tt = type->tensor_type();
      if (tt.elem_type() != t.data_type() || !tt.has_shape() || tt.shape().dim_size() != t.dims_size()) return false;
      for (int d = 0; d < t.dims_size(); ++d)
        if (!tt.shape().dim(d).has_dim_value() || tt.shape().dim(d).dim_value() != t.dims(d)) return false;
    }
  }
  // Every reference comes after its producer (a node read before it is made sees the entry
  // as it was, not as its producer leaves it), and no sub-graph defines a name the main
  // graph holds: each would look up a name of the main graph that its run does not declare.
  SubGraphWalk walk;
  int64_t n_graphs = 0;
  ref_start_.assign(static_cast<size_t>(n_nodes) + 1, 0);
  graphs_.assign(static_cast<size_t>(n_nodes), 0);
  for (int p = 0; p < n_nodes; ++p) {
    const NodeProto& n = g_.node(p);
    ref_start_[static_cast<size_t>(p)] = refs_.size();
    auto refer = [&](std::string_view name) {
      const int id = id_of(name);
      names_[static_cast<size_t>(id)].read = true;
      refs_.push_back(id);
    };
    for (const auto& in : n.input())
      if (!in.empty()) refer(in);
    const int64_t held = count_graphs(n);
    graphs_[static_cast<size_t>(p)] = held;
    n_graphs += held;
    if (held) {
      walk.refs.clear();
      walk.seen.clear();
      walk.node(n);
      for (std::string_view r : walk.refs) refer(r);
    }
    for (const auto& o : n.output()) {
      if (o.empty()) continue;
      Name& e = names_[static_cast<size_t>(id_of(o))];
      if (e.producer >= 0 || e.input >= 0 || e.init || e.read) return false;
      e.producer = p;
    }
  }
  ref_start_[static_cast<size_t>(n_nodes)] = refs_.size();
  if (n_graphs == 0 || walk.sparse) return false;
  if (!always && n_graphs * static_cast<int64_t>(names_.size()) < kWholeWork) return false;
  for (std::string_view d : walk.defs)
    if (const int* id = ids_.find(d); id && names_[static_cast<size_t>(*id)].defined()) return false;
  // An output no node makes keeps what the whole run leaves it: left to that run.
  for (const auto& o : g_.output())
    if (names_[static_cast<size_t>(*ids_.find(o.name()))].producer < 0) return false;
  return true;
}

bool Runs::infer() {
  const int n_nodes = g_.node_size();
  vi_base_ = g_.value_info_size();
  extra_.assign(static_cast<size_t>(n_nodes), 0);
  int run_no = 0;
  for (int lo = 0; lo < n_nodes; ++run_no) {
    int hi = lo;
    int64_t held = 0;
    while (hi < n_nodes && hi - lo < kMaxRunNodes) {
      held += graphs_[static_cast<size_t>(hi++)];
      if (held * (hi - lo) >= kRunWork) break;
    }
    if (!run(lo, hi, run_no)) {
      undo();
      return false;
    }
    lo = hi;
  }
  return true;
}

void Runs::undo() {
  for (auto it = old_nodes_.rbegin(); it != old_nodes_.rend(); ++it) g_.mutable_node(it->first)->Swap(&it->second);
  for (auto it = old_vis_.rbegin(); it != old_vis_.rend(); ++it) g_.mutable_value_info(it->first)->Swap(&it->second);
  for (auto it = old_outs_.rbegin(); it != old_outs_.rend(); ++it) g_.mutable_output(it->first)->Swap(&it->second);
  while (g_.value_info_size() > vi_base_) g_.mutable_value_info()->RemoveLast();
}

bool Runs::run(int lo, int hi, int run_no) {
  // The Constants before the run that it refers to go with it: onnx takes their values from
  // the nodes. They come back as they went, or the run is refused.
  std::vector<int> sent;
  for (int p = lo; p < hi; ++p)
    for (size_t k = ref_start_[static_cast<size_t>(p)]; k < ref_start_[static_cast<size_t>(p) + 1]; ++k) {
      const int q = names_[static_cast<size_t>(refs_[k])].producer;
      if (q >= 0 && q < lo && !extra_[static_cast<size_t>(q)] && g_.node(q).op_type() == "Constant") {
        extra_[static_cast<size_t>(q)] = 1;
        sent.push_back(q);
      }
    }
  std::sort(sent.begin(), sent.end());
  const size_t n_extra = sent.size();
  for (int p = lo; p < hi; ++p) sent.push_back(p);

  ModelProto local;
  local.set_ir_version(m_.ir_version());
  *local.mutable_opset_import() = m_.opset_import();
  GraphProto* lg = local.mutable_graph();
  lg->set_name(g_.name());
  std::vector<int> sent_vi, sent_out;
  std::vector<char> vi_extra, out_extra;
  std::string sent_bytes;
  {
    const LentGraph lent(*lg);
    for (size_t k = 0; k < sent.size(); ++k) {
      const NodeProto& n = g_.node(sent[k]);
      LentGraph::add(*lg->mutable_node(), n);
      for (const auto& o : n.output()) {
        if (o.empty()) continue;
        const Name& e = names_[static_cast<size_t>(*ids_.find(o))];
        if (e.vi >= 0) {
          LentGraph::add(*lg->mutable_value_info(), g_.value_info(e.vi));
          sent_vi.push_back(e.vi);
          vi_extra.push_back(k < n_extra);
        }
        if (e.out >= 0) {
          LentGraph::add(*lg->mutable_output(), g_.output(e.out));
          sent_out.push_back(e.out);
          out_extra.push_back(k < n_extra);
        }
      }
    }
    // What the run refers to from before it, declared with the type the whole run holds for
    // it by then; light initializers with their values.
    for (int p = lo; p < hi; ++p)
      for (size_t k = ref_start_[static_cast<size_t>(p)]; k < ref_start_[static_cast<size_t>(p) + 1]; ++k) {
        Name& e = names_[static_cast<size_t>(refs_[k])];
        if ((e.producer >= lo && e.producer < hi) || (e.producer >= 0 && extra_[static_cast<size_t>(e.producer)]) ||
            e.declared_in == run_no)
          continue;
        e.declared_in = run_no;
        if (const TypeProto* type = type_of(e)) {
          ValueInfoProto* vi = lg->add_input();
          vi->set_name(std::string(e.name));
          *vi->mutable_type() = *type;
        }
        if (e.init) LentGraph::add(*lg->mutable_initializer(), *e.init);
      }
    for (size_t k = 0; k < n_extra; ++k) extra_[static_cast<size_t>(sent[k])] = 0;
    sent_bytes = local.SerializeAsString();
  }
  std::string got;
  try {
    got = Services::shape_inference().infer_shapes_bytes(sent_bytes);
  } catch (const std::exception&) {
    return false;  // the whole run reports it
  }
  ModelWire was, now;
  if (!was.read(sent_bytes) || !now.read(got) || !was.rest_equal(now)) return false;
  if (now.nodes.size() != was.nodes.size() || now.outs.size() != was.outs.size() || now.vis.size() < was.vis.size() ||
      was.vis.size() != sent_vi.size() || was.outs.size() != sent_out.size())
    return false;

  // What changed, parsed; a symbol the run made up would be named from a count over its own
  // model, not the whole one's.
  std::vector<std::pair<int, NodeProto>> nodes_new;
  std::vector<std::pair<int, ValueInfoProto>> vis_new, outs_new;
  std::vector<ValueInfoProto> vis_added;
  bool symbols = false;
  auto note = [&](std::string_view) { symbols = true; };
  for (size_t k = 0; k < now.nodes.size(); ++k) {
    if (now.nodes[k] == was.nodes[k]) continue;
    if (k < n_extra) return false;
    NodeProto n;
    if (!n.ParseFromArray(now.nodes[k].data(), static_cast<int>(now.nodes[k].size()))) return false;
    node_symbols(n, note);
    nodes_new.emplace_back(sent[k], std::move(n));
  }
  for (size_t k = 0; k < now.vis.size(); ++k) {
    if (k < was.vis.size() && now.vis[k] == was.vis[k]) continue;
    ValueInfoProto vi;
    if (!vi.ParseFromArray(now.vis[k].data(), static_cast<int>(now.vis[k].size()))) return false;
    type_symbols(vi.type(), note);
    if (k < was.vis.size()) {
      if (vi_extra[k]) return false;
      vis_new.emplace_back(sent_vi[k], std::move(vi));
      continue;
    }
    const int* id = ids_.find(vi.name());
    if (!id) return false;
    const Name& e = names_[static_cast<size_t>(*id)];
    if (e.producer < lo || e.producer >= hi || e.vi >= 0) return false;
    vis_added.push_back(std::move(vi));
  }
  for (size_t k = 0; k < now.outs.size(); ++k) {
    if (now.outs[k] == was.outs[k]) continue;
    if (out_extra[k]) return false;
    ValueInfoProto vi;
    if (!vi.ParseFromArray(now.outs[k].data(), static_cast<int>(now.outs[k].size()))) return false;
    type_symbols(vi.type(), note);
    outs_new.emplace_back(sent_out[k], std::move(vi));
  }
  if (symbols) {
    ModelProto as_sent;
    if (!as_sent.ParseFromString(sent_bytes)) return false;
    std::unordered_set<std::string> held;
    graph_symbols(as_sent.graph(), [&](const std::string& s) { held.insert(s); });
    bool fresh = false;
    auto check = [&](const std::string& s) { fresh = fresh || !held.count(s); };
    for (const auto& [p, n] : nodes_new) node_symbols(n, check);
    for (const auto& [i, vi] : vis_new) type_symbols(vi.type(), check);
    for (const auto& vi : vis_added) type_symbols(vi.type(), check);
    for (const auto& [i, vi] : outs_new) type_symbols(vi.type(), check);
    if (fresh) return false;
  }

  for (auto& [p, n] : nodes_new) {
    old_nodes_.emplace_back(p, NodeProto());
    old_nodes_.back().second.Swap(g_.mutable_node(p));
    g_.mutable_node(p)->Swap(&n);
  }
  for (auto& [i, vi] : vis_new) {
    old_vis_.emplace_back(i, ValueInfoProto());
    old_vis_.back().second.Swap(g_.mutable_value_info(i));
    g_.mutable_value_info(i)->Swap(&vi);
  }
  for (auto& [i, vi] : outs_new) {
    old_outs_.emplace_back(i, ValueInfoProto());
    old_outs_.back().second.Swap(g_.mutable_output(i));
    g_.mutable_output(i)->Swap(&vi);
  }
  for (auto& vi : vis_added) {
    Name& e = names_[static_cast<size_t>(*ids_.find(vi.name()))];
    e.vi = g_.value_info_size();
    g_.add_value_info()->Swap(&vi);
  }
  return true;
}

}  // namespace chunked_inference

bool infer_chunked(onnx::ModelProto& model, onnx::ModelProto* unchunked) {
  chunked_inference::Runs runs(model);
  if (!runs.index(unchunked != nullptr)) return false;
  if (unchunked) *unchunked = model;
  if (!runs.infer()) return false;
  count_chunked_inference();
  return true;
}

}  // namespace vexo
