// Base optimisation: the first pass over a freshly imported graph. It brings the model to a
// known opset, drops documentation strings, refreshes shapes and runs the standard
// onnx-optimizer passes.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/light_model.h"
#include "api/pass_driver/graph_optimizer.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

namespace {

// ONNX's own converter is only trusted up to here; our converter takes every opset above.
constexpr int64_t VERSION_CONVERTER_FLOOR = 9;

void strip_doc_string(onnx::GraphProto& graph);

void strip_doc_string(onnx::TensorProto& t) { t.clear_doc_string(); }

void strip_doc_string(onnx::SparseTensorProto& t) {
  if (t.has_values()) strip_doc_string(*t.mutable_values());
  if (t.has_indices()) strip_doc_string(*t.mutable_indices());
}

void strip_doc_string(onnx::AttributeProto& a) {
  a.clear_doc_string();
  if (a.has_t()) strip_doc_string(*a.mutable_t());
  if (a.has_g()) strip_doc_string(*a.mutable_g());
  if (a.has_sparse_tensor()) strip_doc_string(*a.mutable_sparse_tensor());
  for (auto& t : *a.mutable_tensors()) strip_doc_string(t);
  for (auto& g : *a.mutable_graphs()) strip_doc_string(g);
  for (auto& t : *a.mutable_sparse_tensors()) strip_doc_string(t);
}

void strip_doc_string(onnx::NodeProto& n) {
  n.clear_doc_string();
  for (auto& a : *n.mutable_attribute()) strip_doc_string(a);
}

void strip_doc_string(onnx::GraphProto& graph) {
  graph.clear_doc_string();
  for (auto& n : *graph.mutable_node()) strip_doc_string(n);
  for (auto& t : *graph.mutable_initializer()) strip_doc_string(t);
  for (auto& t : *graph.mutable_sparse_initializer()) strip_doc_string(t);
  for (auto& vi : *graph.mutable_input()) vi.clear_doc_string();
  for (auto& vi : *graph.mutable_output()) vi.clear_doc_string();
  for (auto& vi : *graph.mutable_value_info()) vi.clear_doc_string();
}

// Every documentation string of the model, sub-graphs and functions included. The message
// classes are the lite runtime's, without reflection, so the walk names each field that
// can hold one.
void strip_doc_string(onnx::ModelProto& model) {
  model.clear_doc_string();
  if (model.has_graph()) strip_doc_string(*model.mutable_graph());
  for (auto& info : *model.mutable_training_info()) {
    if (info.has_initialization()) strip_doc_string(*info.mutable_initialization());
    if (info.has_algorithm()) strip_doc_string(*info.mutable_algorithm());
  }
  for (auto& f : *model.mutable_functions()) {
    f.clear_doc_string();
    for (auto& n : *f.mutable_node()) strip_doc_string(n);
    for (auto& a : *f.mutable_attribute_proto()) strip_doc_string(a);
    for (auto& vi : *f.mutable_value_info()) vi.clear_doc_string();
  }
}

// The weights the graph holds apart are initializers without data in its model; the onnx
// tools see them that way. A result that still names one must carry it as it was sent (same
// type and dims, still without data), or the held array would no longer match its record.
class HeldShells {
 public:
  HeldShells(const onnx::ModelProto& model, const InitializerDat* dat) {
    if (!dat) return;
    for (const auto& t : model.graph().initializer())
      if (dat->count(t.name())) shells_.emplace(t.name(), &t);
  }

  // The name of the first held weight that `out` changed, or empty.
  std::string changed_in(const onnx::ModelProto& out) const {
    if (shells_.empty()) return {};
    for (const auto& t : out.graph().initializer()) {
      auto it = shells_.find(t.name());
      if (it == shells_.end()) continue;
      const onnx::TensorProto& sent = *it->second;
      bool same = t.data_type() == sent.data_type() && t.dims_size() == sent.dims_size() && !t.has_raw_data() &&
                  t.float_data_size() == 0 && t.int32_data_size() == 0 && t.int64_data_size() == 0 &&
                  t.double_data_size() == 0 && t.uint64_data_size() == 0 && t.string_data_size() == 0 &&
                  t.data_location() == sent.data_location();
      for (int i = 0; same && i < t.dims_size(); ++i) same = t.dims(i) == sent.dims(i);
      if (!same) return t.name();
    }
    return {};
  }

 private:
  std::unordered_map<std::string, const onnx::TensorProto*> shells_;
};

// The longest piece handed to the library at once: about 0.1 s a piece.
constexpr int kPieceNodes = 2000;
// A cut is moved past a node that starts a pair some pass fuses (up to this many nodes), so
// that the pair usually lands in one piece.
constexpr int kCutSlack = 64;

bool holds_nested_graph_node(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

bool holds_nested_graph(const onnx::GraphProto& g) {
  return std::any_of(g.node().begin(), g.node().end(), holds_nested_graph_node);
}

// The library's dead-end elimination, made here for a graph that holds nested graphs, whose
// call on the library doubles its time with each level of nesting: one walk from the last
// node of the main list to the first drops a node none of whose results is read, by a node
// of the list still there (before or after it), by a graph nested in one (at any depth), or
// as a graph output. Nested graphs keep their nodes, as the library leaves them.
void eliminate_dead_ends(onnx::GraphProto& g) {
  std::unordered_map<std::string, int64_t> uses;
  std::vector<std::vector<std::string>> inner(static_cast<size_t>(g.node_size()));
  for (const auto& o : g.output()) ++uses[o.name()];
  for (int i = 0; i < g.node_size(); ++i) {
    const onnx::NodeProto& n = g.node(i);
    for (const auto& in : n.input())
      if (!in.empty()) ++uses[in];
    inner[i] = norm::outer_reads(n);
    for (const auto& r : inner[i]) ++uses[r];
  }
  std::vector<bool> dead(static_cast<size_t>(g.node_size()), false);
  bool any = false;
  for (int i = g.node_size(); i-- > 0;) {
    const onnx::NodeProto& n = g.node(i);
    const bool read = std::any_of(n.output().begin(), n.output().end(), [&](const std::string& o) {
      if (o.empty()) return false;
      auto it = uses.find(o);
      return it != uses.end() && it->second > 0;
    });
    if (read) continue;
    dead[i] = any = true;
    for (const auto& in : n.input())
      if (!in.empty()) --uses[in];
    for (const auto& r : inner[i]) --uses[r];
  }
  if (!any) return;
  auto* nodes = g.mutable_node();
  int kept = 0;
  for (int i = 0; i < nodes->size(); ++i)
    if (!dead[i]) nodes->SwapElements(kept++, i);
  nodes->DeleteSubrange(kept, nodes->size() - kept);
}

bool starts_a_pair(const onnx::NodeProto& n) {
  static const std::unordered_set<std::string> kFirst = {"Transpose", "Concat", "MatMul", "Softmax"};
  return kFirst.count(n.op_type()) > 0;
}

// The nodes `n` stands for: itself and those of its branches and bodies, at any depth.
int64_t held_nodes(const onnx::NodeProto& n) {
  int64_t count = 1;
  for (const auto& a : n.attribute()) {
    if (a.has_g())
      for (const auto& sub : a.g().node()) count += held_nodes(sub);
    for (const auto& g : a.graphs())
      for (const auto& sub : g.node()) count += held_nodes(sub);
  }
  return count;
}

// Where each piece starts: a piece holds about kPieceNodes nodes, those of the branches and
// bodies of its nodes counted in.
std::vector<int> piece_starts(const onnx::GraphProto& g) {
  std::vector<int> starts;
  const int n = g.node_size();
  for (int b = 0; b < n;) {
    starts.push_back(b);
    int e = b;
    for (int64_t held = 0; e < n && (e == b || held + held_nodes(g.node(e)) <= kPieceNodes); ++e)
      held += held_nodes(g.node(e));
    for (int k = 0; k < kCutSlack && e < n && starts_a_pair(g.node(e - 1)); ++k) ++e;
    b = e;
  }
  return starts;
}

// What `n` reads: its inputs, then what its branches and bodies read from around it.
std::vector<std::string> reads_of(const onnx::NodeProto& n) {
  std::vector<std::string> out(n.input().begin(), n.input().end());
  if (holds_nested_graph_node(n))
    for (auto& r : norm::outer_reads(n)) out.push_back(std::move(r));
  return out;
}

// The graph inputs (initializers aside) that `model`'s nodes read, branches and bodies
// included, or that it outputs as they are.
std::unordered_set<std::string> read_inputs(const onnx::ModelProto& model) {
  const onnx::GraphProto& g = model.graph();
  std::unordered_set<std::string> read, out;
  for (const auto& n : g.node()) {
    read.insert(n.input().begin(), n.input().end());
    for (auto& r : norm::outer_reads(n)) read.insert(std::move(r));
  }
  for (const auto& o : g.output()) read.insert(o.name());
  std::unordered_set<std::string> consts;
  for (const auto& t : g.initializer()) consts.insert(t.name());
  for (const auto& i : g.input())
    if (!consts.count(i.name()) && read.count(i.name())) out.insert(i.name());
  return out;
}

// Whether `after` still reads every graph input `before` reads: the graph drops an input
// nothing reads, and the callers feed it by name.
bool keeps_inputs_read(const std::unordered_set<std::string>& before, const onnx::ModelProto& after) {
  const std::unordered_set<std::string> now = read_inputs(after);
  return std::all_of(before.begin(), before.end(), [&](const std::string& n) { return now.count(n) > 0; });
}

// The library composes consecutive Transposes and drops an identity one by their perms
// alone: a perm that is no permutation of its input's axes would come back as a valid
// Transpose of another meaning, so such a model is refused first. Branches and bodies too,
// which the library also visits.
void refuse_invalid_perms(const onnx::GraphProto& g) {
  std::unordered_map<std::string, int> ranks;
  auto note = [&](const onnx::ValueInfoProto& vi) {
    const auto& t = vi.type().tensor_type();
    if (vi.type().has_tensor_type() && t.has_shape()) ranks.try_emplace(vi.name(), t.shape().dim_size());
  };
  for (const auto& vi : g.input()) note(vi);
  for (const auto& vi : g.value_info()) note(vi);
  for (const auto& vi : g.output()) note(vi);
  for (const auto& t : g.initializer()) ranks.try_emplace(t.name(), t.dims_size());
  for (const auto& n : g.node()) {
    for (const auto& a : n.attribute()) {
      if (a.has_g()) refuse_invalid_perms(a.g());
      for (const auto& sub : a.graphs()) refuse_invalid_perms(sub);
    }
    if (n.op_type() != "Transpose" || !(n.domain().empty() || n.domain() == "ai.onnx")) continue;
    auto a = std::find_if(n.attribute().begin(), n.attribute().end(),
                          [](const onnx::AttributeProto& x) { return x.name() == "perm"; });
    if (a == n.attribute().end()) continue;
    const std::vector<int64_t> perm(a->ints().begin(), a->ints().end());
    std::vector<bool> seen(perm.size(), false);
    bool ok = true;
    for (int64_t p : perm) {
      ok = ok && p >= 0 && p < static_cast<int64_t>(perm.size()) && !seen[p];
      if (ok) seen[p] = true;
    }
    auto r = n.input_size() ? ranks.find(n.input(0)) : ranks.end();
    const bool rank_fits = r == ranks.end() || r->second == static_cast<int>(perm.size());
    if (ok && rank_fits) continue;
    std::string what = !ok ? "no permutation of its axes"
                           : pytext::format("of {} axes for an input of rank {}",
                                            {pytext::repr(static_cast<int64_t>(perm.size())), pytext::repr(r->second)});
    VEXOLog::e(pytext::format("The Transpose '{}' has the perm {}, {}: the model is invalid!",
                              {n.name(), pytext::repr(perm), what}));
  }
}

// The model of shape set `k` as the library would see it: the set's shapes of the inputs
// (and of the tensors the set records) and its constants, the rest inferred anew.
onnx::ModelProto set_model(IRGraph& g, size_t k) {
  onnx::ModelProto work = g.model;
  auto* infos = work.mutable_graph()->mutable_value_info();
  infos->Clear();
  for (const auto& [name, shapes] : *g.dynamic_shapes) {
    if (k >= shapes.size()) continue;
    bool put = false;
    for (auto& in : *work.mutable_graph()->mutable_input())
      if (in.name() == name) {
        norm::set_inf_shape(in, shapes[k]);
        put = true;
      }
    if (put) continue;
    for (const auto& vi : g.model.graph().value_info())
      if (vi.name() == name) {
        onnx::ValueInfoProto* v = infos->Add();
        *v = vi;
        norm::set_inf_shape(*v, shapes[k]);
        break;
      }
  }
  if (g.dynamic_diff)
    for (const auto& [name, values] : *g.dynamic_diff)
      if (k < values.size()) g.set_const(name, values[k], true, &work);
  for (auto& o : *work.mutable_graph()->mutable_output()) o.mutable_type()->mutable_tensor_type()->clear_shape();
  return g.infer_shapes(std::move(work));
}

bool same_nodes(const onnx::ModelProto& a, const onnx::ModelProto& b) {
  const auto &x = a.graph().node(), &y = b.graph().node();
  if (x.size() != y.size()) return false;
  for (int i = 0; i < x.size(); ++i)
    if (x.Get(i).SerializeAsString() != y.Get(i).SerializeAsString()) return false;
  return true;
}

}  // namespace

// Whether a MatMul of the graph multiplies integers: the library would make it a Gemm with
// an Add behind it, which ONNX defines for integers but onnxruntime runs for floats only.
bool has_integer_matmul(const onnx::ModelProto& model) {
  const onnx::GraphProto& g = model.graph();
  std::unordered_map<std::string, int> types;
  for (const auto& t : g.initializer()) types[t.name()] = t.data_type();
  for (const auto* vis : {&g.input(), &g.value_info(), &g.output()})
    for (const auto& v : *vis)
      if (v.type().has_tensor_type()) types.emplace(v.name(), v.type().tensor_type().elem_type());
  for (const auto& n : g.node()) {
    if (n.op_type() != "MatMul" || n.input_size() < 1) continue;
    auto it = types.find(n.input(0));
    if (it == types.end()) continue;
    const int t = it->second;
    if (t != onnx::TensorProto::FLOAT && t != onnx::TensorProto::DOUBLE && t != onnx::TensorProto::FLOAT16 &&
        t != onnx::TensorProto::BFLOAT16 && t != onnx::TensorProto::UNDEFINED)
      return true;
  }
  return false;
}

onnx::ModelProto optimize_standard_passes(const onnx::ModelProto& model, const std::vector<std::string>& passes) {
  const onnx::GraphProto& g = model.graph();
  if (holds_nested_graph(g) && model.functions_size() == 0 && passes.size() > 1 &&
      passes.front() == "eliminate_deadend") {
    onnx::ModelProto pruned = model;
    eliminate_dead_ends(*pruned.mutable_graph());
    return optimize_standard_passes(pruned, std::vector<std::string>(passes.begin() + 1, passes.end()));
  }
  // A graph holding branches or bodies is cut by the nodes they hold too; the library's own
  // dead-end search is never handed a piece of one (it runs above, on the whole).
  const bool nested = holds_nested_graph(g);
  int64_t held = 0;
  if (nested)
    for (const auto& n : g.node()) held += held_nodes(n);
  if ((nested ? held : g.node_size()) <= kPieceNodes || model.functions_size() > 0 ||
      g.sparse_initializer_size() > 0 ||
      (nested && std::find(passes.begin(), passes.end(), "eliminate_deadend") != passes.end()))
    return Services::onnx_optimizer().optimize(model, passes);

  std::unordered_map<std::string, const onnx::ValueInfoProto*> declared;
  for (const auto& vi : g.value_info()) declared.try_emplace(vi.name(), &vi);
  for (const auto& vi : g.input()) declared.insert_or_assign(vi.name(), &vi);
  for (const auto& vi : g.output()) declared.insert_or_assign(vi.name(), &vi);
  std::unordered_map<std::string, const onnx::TensorProto*> inits;
  for (const auto& t : g.initializer()) inits.try_emplace(t.name(), &t);
  std::unordered_set<std::string> graph_outputs;
  for (const auto& o : g.output()) graph_outputs.insert(o.name());

  // The model's own fields without its graph: a copy of the whole per piece would copy every
  // weight each time.
  onnx::ModelProto shell;
  shell.set_ir_version(model.ir_version());
  *shell.mutable_opset_import() = model.opset_import();
  shell.set_producer_name(model.producer_name());
  shell.set_producer_version(model.producer_version());
  shell.set_domain(model.domain());
  shell.set_model_version(model.model_version());
  shell.mutable_graph()->set_name(g.name());

  const std::vector<int> starts = piece_starts(g);
  const size_t n_pieces = starts.size();
  // What the pieces after the one at hand read, as they came back, and the graph's outputs.
  std::unordered_set<std::string> read_later = graph_outputs;
  std::vector<onnx::GraphProto> done(n_pieces);
  for (size_t p = n_pieces; p-- > 0;) {
    const int begin = starts[p], end = p + 1 < n_pieces ? starts[p + 1] : g.node_size();
    onnx::ModelProto piece = shell;
    onnx::GraphProto* pg = piece.mutable_graph();
    std::unordered_set<std::string> made, fed;
    for (int i = begin; i < end; ++i) {
      const onnx::NodeProto& n = g.node(i);
      for (const auto& in : reads_of(n)) {
        if (in.empty() || made.count(in) || !fed.insert(in).second) continue;
        if (auto c = inits.find(in); c != inits.end()) {
          *pg->add_initializer() = *c->second;
        } else if (auto t = declared.find(in); t != declared.end()) {
          *pg->add_input() = *t->second;
        } else {
          pg->add_input()->set_name(in);
        }
      }
      *pg->add_node() = n;
      for (const auto& o : n.output())
        if (!o.empty()) {
          made.insert(o);
          if (read_later.count(o)) {
            if (auto t = declared.find(o); t != declared.end()) *pg->add_output() = *t->second;
            else pg->add_output()->set_name(o);
          } else if (auto t = declared.find(o); t != declared.end()) {
            *pg->add_value_info() = *t->second;
          }
        }
    }
    // An initializer that is also an input of the piece's graph stays listed as one.
    for (const auto& vi : g.input())
      if (inits.count(vi.name()) && fed.count(vi.name())) *pg->add_input() = vi;
    onnx::GraphProto result = *pg;
    try {
      onnx::ModelProto out = Services::onnx_optimizer().optimize(piece, passes);
      std::unordered_set<std::string> kept;
      for (const auto& o : out.graph().output()) kept.insert(o.name());
      bool whole = kept.size() == static_cast<size_t>(pg->output_size());
      for (const auto& o : pg->output()) whole = whole && kept.count(o.name());
      if (whole) result = std::move(*out.mutable_graph());
    } catch (const std::exception&) {
      // The piece stays as it was, as a whole graph the library fails on does.
    }
    for (const auto& n : result.node())
      for (const auto& in : reads_of(n))
        if (!in.empty()) read_later.insert(in);
    done[p] = std::move(result);
  }

  onnx::ModelProto out = model;
  onnx::GraphProto* og = out.mutable_graph();
  og->clear_node();
  og->clear_value_info();
  og->clear_initializer();
  og->clear_quantization_annotation();  // as the library's own round trip leaves the graph
  const bool drops_unused = std::find(passes.begin(), passes.end(), "eliminate_unused_initializer") != passes.end();
  std::unordered_set<std::string> init_kept, vi_kept;
  for (const onnx::GraphProto& r : done)
    for (const auto& t : r.initializer()) init_kept.insert(t.name());
  // An initializer no node read goes only where that pass runs; one the graph outputs stays.
  std::unordered_set<std::string> read_before;
  for (const auto& n : g.node())
    for (auto& in : reads_of(n)) read_before.insert(std::move(in));
  for (const auto& t : g.initializer())
    if (graph_outputs.count(t.name()) || (!drops_unused && !read_before.count(t.name()))) init_kept.insert(t.name());
  // The pieces' own initializers: a pass may have written one anew, and then it is the
  // only piece that reads it under that name.
  std::unordered_map<std::string, const onnx::TensorProto*> from_piece;
  std::unordered_map<std::string, int> holders;
  for (const onnx::GraphProto& r : done)
    for (const auto& t : r.initializer()) {
      ++holders[t.name()];
      if (!inits.count(t.name()) || inits.at(t.name())->SerializeAsString() != t.SerializeAsString())
        from_piece.insert_or_assign(t.name(), &t);
    }
  // A constant written anew that another piece reads as it was has no one value: the whole
  // graph goes to the library after all.
  for (const auto& [name, t] : from_piece)
    if (holders[name] > 1) return Services::onnx_optimizer().optimize(model, passes);
  std::unordered_set<std::string> placed;
  for (const auto& t : g.initializer())
    if (init_kept.count(t.name()) && placed.insert(t.name()).second) {
      auto f = from_piece.find(t.name());
      *og->add_initializer() = f != from_piece.end() ? *f->second : t;
    }
  for (const onnx::GraphProto& r : done)
    for (const auto& t : r.initializer())
      if (placed.insert(t.name()).second) *og->add_initializer() = t;
  // Inputs listing an initializer that went go with it.
  auto* ins = og->mutable_input();
  for (int i = ins->size(); i-- > 0;)
    if (inits.count(ins->Get(i).name()) && !placed.count(ins->Get(i).name())) ins->DeleteSubrange(i, 1);
  for (const auto& o : g.output()) vi_kept.insert(o.name());
  for (const auto& i : g.input()) vi_kept.insert(i.name());
  // The library names a value it makes only against its own piece: a name two pieces make,
  // or one a piece makes that the graph feeds, would join two tensors. The whole graph goes
  // to the library then.
  std::unordered_set<std::string> made_once;
  for (const auto& i : g.input()) made_once.insert(i.name());
  for (const auto& t : *og->mutable_initializer()) made_once.insert(t.name());
  for (const onnx::GraphProto& r : done)
    for (const auto& n : r.node())
      for (const auto& o : n.output())
        if (!o.empty() && !made_once.insert(o).second) return Services::onnx_optimizer().optimize(model, passes);
  for (onnx::GraphProto& r : done) {
    for (auto& n : *r.mutable_node()) *og->add_node() = std::move(n);
    for (const auto& vi : r.value_info())
      if (vi_kept.insert(vi.name()).second) *og->add_value_info() = vi;
    for (const auto& vi : r.output())
      if (vi_kept.insert(vi.name()).second) *og->add_value_info() = vi;
  }
  return out;
}

void GraphOptimizer::base_optimize(int64_t ir_opset) {
  IRGraph& g = *ir;

  if (g.opset < VERSION_CONVERTER_FLOOR) {
    onnx::ModelProto converted = Services::version_converter().convert_version(g.model, VERSION_CONVERTER_FLOOR);
    std::string changed = HeldShells(g.model, g.initializer_dat.get()).changed_in(converted);
    if (!changed.empty())
      VEXOLog::e(pytext::format("The ONNX version converter changed the weight '{}' that the graph holds apart!",
                                {changed}));
    g.model = std::move(converted);
    g.rebuild();
    if (!g.has_addon_kind && !g.initializer_dat) check_light(g.model, nullptr);
  }

  // g.opset still holds the version from before a conversion above: a rebuild keeps it.
  if (g.opset < ir_opset) {
    bool updated = opset_convertor::opset_convert(g, ir_opset);
    if (g.check && updated) {
      _calc_cosine("opset_convert");
      VEXOLog::d("");
    }
  }

  VEXOLog::d("base_optimize ...");
  strip_doc_string(g.model);
  // A copy goes in: the inference of extended operators reads the graph while it runs.
  g.model = g.infer_shapes(g.model);
  refuse_invalid_perms(g.model.graph());

  // The standard passes are an improvement, not a requirement: without the library, or
  // when a pass fails, the model stays as shape inference left it.
  try {
    // A graph input read only by a dead end loses its last reader with it: the dead ends stay
    // then, and where the input goes unread all the same, the whole result.
    const std::unordered_set<std::string> inputs = read_inputs(g.model);
    auto standard = [&](const std::vector<std::string>& ps, std::vector<std::string>& used) {
      used = ps;
      onnx::ModelProto optimized = optimize_standard_passes(g.model, used);
      bool taken = keeps_inputs_read(inputs, optimized);
      if (!taken && std::find(used.begin(), used.end(), "eliminate_deadend") != used.end()) {
        used.erase(std::find(used.begin(), used.end(), "eliminate_deadend"));
        optimized = optimize_standard_passes(g.model, used);
        taken = keeps_inputs_read(inputs, optimized);
      }
      if (!taken) VEXOLog::d("base_optimize: the standard passes leave a graph input unread; they are not taken.");
      return taken ? std::optional<onnx::ModelProto>(std::move(optimized)) : std::nullopt;
    };
    std::vector<std::string> own = passes;
    if (has_integer_matmul(g.model))
      own.erase(std::remove(own.begin(), own.end(), "fuse_matmul_add_bias_into_gemm"), own.end());
    std::vector<std::string> used;
    std::optional<onnx::ModelProto> optimized = standard(own, used);
    // Under several shape sets a fusion the library makes from the shapes it sees (a MatMul
    // and an Add into a Gemm) must hold in every set: each set's model must come out as the
    // same graph, or the fusions that read shapes are left out, and then the passes as a whole.
    if (optimized && g.n_dynamic > 1 && g.dynamic_shapes) {
      auto every_set = [&](const std::vector<std::string>& ps) {
        for (size_t k = 0; k < static_cast<size_t>(g.n_dynamic); ++k)
          if (!same_nodes(*optimized, optimize_standard_passes(set_model(g, k), ps))) return false;
        return true;
      };
      try {
        if (!every_set(used)) {
          std::vector<std::string> shape_free;
          for (const auto& p : own)
            if (p != "fuse_matmul_add_bias_into_gemm") shape_free.push_back(p);
          optimized = standard(shape_free, used);
          if (optimized && !every_set(used)) optimized.reset();
        }
      } catch (...) {
        optimized.reset();  // a set the library or inference fails on shows nothing to hold to
      }
      if (!optimized) VEXOLog::d("base_optimize: the standard passes do not hold for every shape set; they are not taken.");
    }
    if (optimized && HeldShells(g.model, g.initializer_dat.get()).changed_in(*optimized).empty())
      g.model = std::move(*optimized);
  } catch (...) {
  }
  g.rebuild(true);
  VEXOLog::d("base_optimize done.");

  if (g.check) {
    g.save_check_onnx("check0_base_optimize.onnx");
    _calc_cosine("base_optimize");
  } else if (g.verbose) {
    g.save_check_onnx("check0_base_optimize.onnx");
  }
  VEXOLog::d("");
}

}  // namespace vexo
