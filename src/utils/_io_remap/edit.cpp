#include "utils/_io_remap/edit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/light_model.h"
#include "api/model_net/model_write.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::io_remap {

namespace {

using pytext::format;
namespace fs = std::filesystem;
using google::protobuf::RepeatedPtrField;

// list.insert(pos, item) as the host does it: a negative position counts from the end.
template <class T>
T* insert_at(RepeatedPtrField<T>& field, int64_t pos) {
  int64_t n = field.size();
  if (pos < 0) pos = std::max<int64_t>(0, pos + n);
  pos = std::min(pos, n);
  field.Add();
  for (int64_t i = n; i > pos; --i) field.SwapElements(static_cast<int>(i), static_cast<int>(i - 1));
  return field.Mutable(static_cast<int>(pos));
}

onnx::TensorProto int64_const(const std::string& name, const std::vector<int64_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(static_cast<int64_t>(values.size()));
  for (int64_t v : values) t.add_int64_data(v);
  return t;
}

onnx::NodeProto make_node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                          const std::string& name = {}) {
  onnx::NodeProto n;
  n.set_op_type(op);
  for (const auto& i : inputs) n.add_input(i);
  for (const auto& o : outputs) n.add_output(o);
  if (!name.empty()) n.set_name(name);
  return n;
}

void int_attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

bool is_int(const Size& s) { return std::holds_alternative<int64_t>(s); }

std::string sizes_repr(const std::vector<Size>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += size_repr(v[i]);
  }
  return out + "]";
}

const onnx::ValueInfoProto* find_vi(const RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name) {
  for (const auto& vi : list)
    if (vi.name() == name) return &vi;
  return nullptr;
}

int index_of_vi(const RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i].name() == name) return i;
  return -1;
}

// Declares `list[idx]` anew: same name and element type, the new shape, nothing else.
void redeclare(RepeatedPtrField<onnx::ValueInfoProto>& list, int idx, const std::vector<Size>& shape) {
  onnx::ValueInfoProto& vi = *list.Mutable(idx);
  int32_t elem = vi.type().tensor_type().elem_type();
  std::string name = vi.name();
  vi.Clear();
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem);
  auto* sh = tt->mutable_shape();
  for (const Size& s : shape) {
    auto* d = sh->add_dim();
    if (is_int(s)) d->set_dim_value(std::get<int64_t>(s));
    else d->set_dim_param(std::get<std::string>(s));
  }
}

// Every name the graph uses, tensors and nodes alike, nested graphs included, so that a
// name made for the chain never lands on the graph's own or on one made before it.
class UsedNames {
 public:
  explicit UsedNames(const onnx::GraphProto& g, const std::vector<std::string>& reserved = {}) {
    used_.insert(reserved.begin(), reserved.end());
    add(g);
  }
  // `base` when it is free, else the first free "<base>_<k>".
  std::string fresh(const std::string& base) {
    std::string name = base;
    for (int k = 1; !used_.insert(name).second; ++k) name = base + "_" + std::to_string(k);
    return name;
  }

 private:
  void add(const onnx::GraphProto& g) {
    for (const auto* list : {&g.input(), &g.output(), &g.value_info()})
      for (const auto& vi : *list) used_.insert(vi.name());
    for (const auto& t : g.initializer()) used_.insert(t.name());
    for (const auto& t : g.sparse_initializer()) used_.insert(t.values().name());
    for (const auto& n : g.node()) {
      used_.insert(n.name());
      used_.insert(n.input().begin(), n.input().end());
      used_.insert(n.output().begin(), n.output().end());
      for (const auto& a : n.attribute()) {
        if (a.has_g()) add(a.g());
        for (const auto& sub : a.graphs()) add(sub);
      }
    }
  }
  std::set<std::string> used_;
};

int insert_reshape_avoiding(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                            const std::vector<Size>& shape, const AxisMap& shape_mapping, int64_t order_index,
                            const std::vector<std::string>& reserved);

// Whether `n` reads `name`: as an input, or inside a graph nested in it (the graph core's
// query, which minds a body that declares the name itself).
bool reads(const onnx::NodeProto& n, const std::string& name) {
  return std::find(n.input().begin(), n.input().end(), name) != n.input().end() || norm::body_reads(n, name);
}

// Every read of `from` becomes a read of `to`: the node's inputs and, in the graphs nested in
// it that see the outer tensor, their nodes' inputs, results and records of it.
void rename_reads(onnx::NodeProto& n, const std::string& from, const std::string& to) {
  for (auto& in : *n.mutable_input())
    if (in == from) in = to;
  norm::rename_body_reads(n, from, to);
}

// The chain from `first` to `last` at node position `pos`, one step per non-empty field.
void insert_chain(onnx::ModelProto& model, const OpParams& p, const std::string& first, const std::string& last,
                  const std::string& tensor, int64_t pos) {
  UsedNames names(model.graph(), {first, last});
  const std::string reshape_1_name = names.fresh(tensor + "_oxedit_ins_reshape_1");
  const std::string tp_1_name = names.fresh(tensor + "_oxedit_ins_tp_1");
  const std::vector<std::string> chain = {first, last, reshape_1_name, tp_1_name};
  std::string last_name = first;
  if (!p.shape_1.empty()) {
    std::string out = p.perm.empty() && p.shape_2.empty() ? last : reshape_1_name;
    pos += insert_reshape_avoiding(model, last_name, out, p.shape_1, p.shape_1_mapping, pos, chain);
    last_name = out;
  }
  if (!p.perm.empty()) {
    std::string out = p.shape_2.empty() ? last : tp_1_name;
    insert_tp(model, last_name, out, p.perm, pos);
    last_name = out;
    pos += 1;
  }
  if (!p.shape_2.empty()) insert_reshape_avoiding(model, last_name, last, p.shape_2, p.shape_2_mapping, pos, chain);
}

void write_bytes_atomically(const std::string& data, const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // A fresh private sibling each time: a fixed temporary name would write through a link
  // or file of that name and clash with another run.
  write_file_atomic(path.string(), data);
}

fs::path folder_of(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return fs::weakly_canonical(fs::absolute(dir.empty() ? fs::path(".") : dir));
}

std::string location_of(const onnx::TensorProto& t) {
  std::string location;
  for (const auto& kv : t.external_data())
    if (kv.key() == "location") location = kv.value();
  return location;
}

// The files the model's external data is read from, for the guard: where a location may
// not be read (or is missing), the path it names, so that nothing is written there either.
void guard_external_reads(const onnx::ModelProto& model, const std::string& model_path, WriteGuard& guard) {
  const fs::path src_dir = folder_of(model_path);
  for (const auto& t : model.graph().initializer()) {
    if (t.data_location() != onnx::TensorProto::EXTERNAL) continue;
    const std::string what = format("the external data of tensor '{}'", {t.name()});
    try {
      guard.reads(external_data_path(t, src_dir.string()), what);
    } catch (const std::exception&) {
      guard.reads((src_dir / location_of(t)).string(), what);
    }
  }
}

// External references are relative to the model's folder: an export elsewhere gets its own
// copy of the data, laid out in the same files, or its weights would be lost. Tensors are
// grouped by the file their location resolves to, so two spellings of one file ("w.bin",
// "./w.bin") become one file whose offsets hold both.
std::vector<std::pair<fs::path, std::string>> relocate_external_data(onnx::ModelProto& model, const std::string& model_path,
                                                                     const std::string& export_path) {
  fs::path src_dir = folder_of(model_path), dst_dir = folder_of(export_path);
  std::vector<std::pair<fs::path, std::string>> files;
  if (src_dir == dst_dir) return files;
  struct Blob {
    std::string location, bytes;
  };
  ordered_map<std::string, Blob> blobs;  // by the resolved source file
  for (auto& t : *model.mutable_graph()->mutable_initializer()) {
    if (t.data_location() != onnx::TensorProto::EXTERNAL) continue;
    const std::string source = external_data_path(t, src_dir.string());
    load_external_data(t, src_dir.string());
    auto it = blobs.find(source);
    if (it == blobs.end()) it = blobs.insert({source, Blob{fs::path(location_of(t)).lexically_normal().string(), {}}}).first;
    Blob& blob = it.value();
    int64_t offset = static_cast<int64_t>(blob.bytes.size());
    blob.bytes += t.raw_data();
    t.clear_raw_data();
    t.clear_external_data();
    auto add = [&](const char* key, const std::string& value) {
      auto* e = t.add_external_data();
      e->set_key(key);
      e->set_value(value);
    };
    add("location", blob.location);
    add("offset", std::to_string(offset));
    add("length", std::to_string(static_cast<int64_t>(blob.bytes.size()) - offset));
  }
  for (auto& [source, blob] : blobs) files.emplace_back(dst_dir / blob.location, std::move(blob.bytes));
  return files;
}

}  // namespace

std::vector<Size> value_info_shape(const onnx::ValueInfoProto& vi) {
  std::vector<Size> out;
  for (const auto& d : vi.type().tensor_type().shape().dim()) {
    if (d.dim_value() != 0) out.emplace_back(d.dim_value());
    else out.emplace_back(d.dim_param());
  }
  return out;
}

int insert_tp(onnx::ModelProto& model, const std::string& tp_in, const std::string& tp_out, const std::vector<int64_t>& perm,
              int64_t order_index) {
  onnx::NodeProto n = make_node("Transpose", {tp_in}, {tp_out});
  auto* a = n.add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : perm) a->add_ints(v);
  *insert_at(*model.mutable_graph()->mutable_node(), order_index) = std::move(n);
  return 1;
}

int insert_reshape(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                   const std::vector<Size>& shape, const AxisMap& shape_mapping, int64_t order_index) {
  return insert_reshape_avoiding(model, reshape_in, reshape_out, shape, shape_mapping, order_index, {});
}

namespace {

int insert_reshape_avoiding(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                            const std::vector<Size>& shape, const AxisMap& shape_mapping, int64_t order_index,
                            const std::vector<std::string>& reserved) {
  auto* graph = model.mutable_graph();
  std::vector<std::string> taken = reserved;
  taken.push_back(reshape_in);
  taken.push_back(reshape_out);
  UsedNames names(*graph, taken);
  if (std::all_of(shape.begin(), shape.end(), is_int)) {
    std::vector<int64_t> dims;
    for (const Size& s : shape) dims.push_back(std::get<int64_t>(s));
    const std::string target = names.fresh(reshape_out + "_shape");
    *insert_at(*graph->mutable_initializer(), 0) = int64_const(target, dims);
    *insert_at(*graph->mutable_node(), order_index) = make_node("Reshape", {reshape_in, target}, {reshape_out});
    return 1;
  }
  const std::string S = names.fresh(reshape_in + "_shape");
  std::vector<onnx::NodeProto> new_ops{make_node("Shape", {reshape_in}, {S}, S)};
  std::vector<onnx::TensorProto> new_initializer;
  std::vector<std::string> concat_input;
  if (shape_mapping.empty()) throw Error("max() arg is an empty sequence");
  const std::string target_text = sizes_list_repr(shape);
  int64_t M = 0;
  // The source tensor's rank is known only at run time: its positions are not bounded here.
  for (const auto& kv : shape_mapping)
    for (int64_t i : mapping_positions(kv.first, kv.second, true, std::nullopt, "")) M = std::max(M, i);
  std::vector<bool> gather_used(static_cast<size_t>(M) + 1, false);
  std::map<int64_t, std::string> gathered;
  auto G = [&](int64_t i) -> const std::string& {
    auto it = gathered.find(i);
    if (it == gathered.end()) it = gathered.emplace(i, names.fresh(S + "_dim_" + std::to_string(i))).first;
    return it->second;
  };
  int64_t math_op_idx = 0;
  for (size_t t = 0; t < shape.size(); ++t) {
    const std::string D = names.fresh(reshape_out + "_dim_" + std::to_string(t));
    concat_input.push_back(D);
    if (is_int(shape[t])) {
      new_initializer.push_back(int64_const(D, {std::get<int64_t>(shape[t])}));
      continue;
    }
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    for (const auto& kv : shape_mapping) {
      auto targets = mapping_positions(kv.first, kv.second, false, shape.size(), target_text);
      if (std::find(targets.begin(), targets.end(), static_cast<int64_t>(t)) != targets.end()) {
        key = &kv.first;
        value = &kv.second;
        break;
      }
    }
    if (!key) throw IndexError("no shape mapping entry lists target axis " + std::to_string(t));
    auto src_axes = mapping_positions(*key, *value, true, std::nullopt, "");
    int64_t divisor = 1;
    bool any_other = false;
    for (int64_t j : mapping_positions(*key, *value, false, shape.size(), target_text)) {
      if (j == static_cast<int64_t>(t)) continue;
      if (!is_int(shape[j]))
        throw TypeError("target axis " + std::to_string(j) + " of the same group has a run-time size as well");
      if (__builtin_mul_overflow(divisor, std::get<int64_t>(shape[j]), &divisor))
        throw Error("the sizes of the group of target axis " + std::to_string(t) + " do not fit a 64-bit dimension");
      any_other = true;
    }
    for (int64_t a : src_axes) {
      if (gather_used[a]) continue;
      gather_used[a] = true;
      const std::string indices = names.fresh(G(a) + "_gather_indices");
      new_ops.push_back(make_node("Gather", {S, indices}, {G(a)}, G(a)));
      new_initializer.push_back(int64_const(indices, {a}));
    }
    std::string last_name = G(src_axes[0]);
    for (size_t k = 1; k < src_axes.size(); ++k) {
      std::string K = names.fresh(reshape_in + "_dyn_mul_" + std::to_string(math_op_idx++));
      new_ops.push_back(make_node("Mul", {last_name, G(src_axes[k])}, {K}, K));
      last_name = K;
    }
    if (any_other) {
      std::string V = names.fresh(reshape_in + "_dyn_div_" + std::to_string(math_op_idx++));
      const std::string divisor_name = names.fresh(V + "_const");
      new_initializer.push_back(int64_const(divisor_name, {divisor}));
      new_ops.push_back(make_node("Div", {last_name, divisor_name}, {V}, V));
      last_name = V;
    }
    std::string C = names.fresh(last_name + "_to_int64");
    onnx::NodeProto cast = make_node("Cast", {last_name}, {C}, C);
    int_attr(cast, "to", onnx::TensorProto::INT64);
    new_ops.push_back(std::move(cast));
    const std::string one_d = names.fresh(D + "_1D");
    new_initializer.push_back(int64_const(one_d, {1}));
    new_ops.push_back(make_node("Reshape", {C, one_d}, {D}, D));
  }
  const std::string target = names.fresh(reshape_out + "_shape");
  onnx::NodeProto concat = make_node("Concat", concat_input, {target}, target);
  int_attr(concat, "axis", 0);
  new_ops.push_back(std::move(concat));
  // The node takes its output's name, unless a node of the graph already holds it.
  const bool node_named = std::any_of(graph->node().begin(), graph->node().end(),
                                      [&](const onnx::NodeProto& n) { return n.name() == reshape_out; });
  new_ops.push_back(
      make_node("Reshape", {reshape_in, target}, {reshape_out}, node_named ? names.fresh(reshape_out) : reshape_out));
  // A position from the end (or past either end) is resolved once, as the first insert would
  // take it: resolved anew at each insert, a negative one would scatter the nodes out of order.
  const int64_t n_nodes = graph->node_size();
  const int64_t at = std::min(order_index < 0 ? std::max<int64_t>(0, order_index + n_nodes) : order_index, n_nodes);
  for (size_t k = 0; k < new_ops.size(); ++k)
    *insert_at(*graph->mutable_node(), at + static_cast<int64_t>(k)) = std::move(new_ops[k]);
  for (auto& c : new_initializer) *insert_at(*graph->mutable_initializer(), 0) = std::move(c);
  return static_cast<int>(new_ops.size());
}

}  // namespace

void show_transform_log(const TransformInfo& info, const onnx::ModelProto& model) {
  std::string log_messege = format("For '{}':'{}'", {info.tensor, info.equation});
  const auto& graph = model.graph();
  const onnx::ValueInfoProto* in = find_vi(graph.input(), info.tensor);
  const onnx::ValueInfoProto* out = in ? nullptr : find_vi(graph.output(), info.tensor);
  if (in || out) {
    auto origin_shape = value_info_shape(in ? *in : *out);
    const auto& final_shape = info.forward_params.final_shape;
    const OpParams& p = in ? info.backward_params : info.forward_params;
    std::vector<Size> last_shape;
    if (in) {
      log_messege += format("\n  Input:'{}' was reset as shape-{}.(Origin shape is {})",
                            {info.tensor, sizes_repr(final_shape), sizes_repr(origin_shape)});
      log_messege += format("\n  Insert ops to transform {} to {}:", {sizes_repr(final_shape), sizes_repr(origin_shape)});
      last_shape = final_shape;
    } else {
      log_messege += format("\n  Output:'{}' was reset as shape-{}.(Origin shape is {}) ",
                            {info.tensor, sizes_repr(final_shape), sizes_repr(origin_shape)});
      log_messege += format("\n  Insert ops to transform {} to {}:", {sizes_repr(origin_shape), sizes_repr(final_shape)});
      last_shape = origin_shape;
    }
    if (!p.shape_1.empty()) {
      log_messege += format("\n  - Insert reshape op. {} reshape to {}.", {sizes_repr(last_shape), sizes_repr(p.shape_1)});
      last_shape = p.shape_1;
    }
    if (!p.perm.empty()) {
      std::vector<Size> next_shape;
      std::string perm_text;
      for (size_t k = 0; k < p.perm.size(); ++k) {
        if (p.perm[k] < 0 || p.perm[k] >= static_cast<int64_t>(last_shape.size()))
          throw IndexError(format("the perm of tensor '{}' names position {} of the shape {}, which has {} positions",
                                  {info.tensor, std::to_string(p.perm[k]), sizes_repr(last_shape),
                                   std::to_string(last_shape.size())}));
        next_shape.push_back(last_shape[p.perm[k]]);
        if (k) perm_text += ", ";
        perm_text += std::to_string(p.perm[k]);
      }
      log_messege += format("\n  - Insert transpose op. {} transpose({}) to {}.",
                            {sizes_repr(last_shape), perm_text, sizes_repr(next_shape)});
      last_shape = next_shape;
    }
    if (!p.shape_2.empty())
      log_messege += format("\n  - Insert reshape op. {} reshape to {}.", {sizes_repr(last_shape), sizes_repr(p.shape_2)});
  }
  vexoLog::i(log_messege);
}

void insert_ops_for_input_output(onnx::ModelProto& model, const TransformInfo& info) {
  show_transform_log(info, model);
  const std::string& T = info.tensor;
  const std::string replace_name = UsedNames(model.graph()).fresh(T + "_oxedit");
  auto* graph = model.mutable_graph();
  auto empty = [](const OpParams& p) { return p.shape_1.empty() && p.perm.empty() && p.shape_2.empty(); };
  if (int input_idx = index_of_vi(graph->input(), T); input_idx >= 0) {
    const OpParams& p = info.backward_params;
    if (empty(p)) {
      vexoLog::w(format("No need to insert ops for input tensor '{}' - equantion '{}'.", {T, info.equation}));
      return;
    }
    // An initializer of the input's name is its default value, in the old layout: the new
    // declaration would not fit it, and a model without a feed for the input would run the
    // chain on it. Neither can be written as a valid model.
    const bool has_default =
        std::any_of(graph->initializer().begin(), graph->initializer().end(),
                    [&](const onnx::TensorProto& t) { return t.name() == T; }) ||
        std::any_of(graph->sparse_initializer().begin(), graph->sparse_initializer().end(),
                    [&](const onnx::SparseTensorProto& t) { return t.values().name() == T; });
    if (has_default)
      vexoLog::e(format("Input tensor '{}' has an initializer of the same name (its default value): its layout "
                        "cannot be changed without the initializer's.",
                        {T}));
    // Branches and bodies read the input from the outer scope: their readers count too.
    int64_t fisrt_nod_idx = -1;
    for (int n = 0; n < graph->node_size() && fisrt_nod_idx < 0; ++n)
      if (reads(graph->node(n), T)) fisrt_nod_idx = n;
    // An input nothing reads needs no chain, but its callers (and the dataset written beside
    // the model) feed it in the new layout: its declaration takes that layout.
    if (fisrt_nod_idx < 0) {
      vexoLog::w(format("Input tensor '{}' is read by no node. Only its declared shape is changed", {T}));
      redeclare(*graph->mutable_input(), input_idx, info.forward_params.final_shape);
      return;
    }
    for (auto& node : *graph->mutable_node()) rename_reads(node, T, replace_name);
    redeclare(*graph->mutable_input(), input_idx, info.forward_params.final_shape);
    insert_chain(model, p, T, replace_name, T, fisrt_nod_idx);
    return;
  }
  int output_idx = index_of_vi(graph->output(), T);
  if (output_idx < 0) return;
  const OpParams& p = info.forward_params;
  if (empty(p)) {
    vexoLog::w(format("No need to insert ops for output tensor '{}'.", {T}));
    return;
  }
  int64_t last_nod_idx = -1;
  for (int n = 0; n < graph->node_size(); ++n)
    for (const auto& out : graph->node(n).output())
      if (out == T) last_nod_idx = n;
  // An output nothing writes (a graph input passed through, say) has no place for its chain.
  if (last_nod_idx < 0) {
    vexoLog::w(format("Output tensor '{}' is written by no node. Skip this tensor", {T}));
    return;
  }
  for (auto& node : *graph->mutable_node()) {
    rename_reads(node, T, replace_name);
    for (auto& out : *node.mutable_output())
      if (out == T) out = replace_name;
  }
  // The graph may list one output twice; every entry declares the tensor the chain writes.
  for (int k = output_idx; k < graph->output_size(); ++k)
    if (graph->output(k).name() == T) redeclare(*graph->mutable_output(), k, p.final_shape);
  insert_chain(model, p, replace_name, T, T, last_nod_idx + 1);
}

std::optional<TransformInfo> derive_transform(const std::string& tensor, const std::string& equation,
                                              const std::vector<Size>& shape, bool is_output) {
  auto parsed = parse_transform(equation);
  if (parsed.src == parsed.target) {
    vexoLog::w(format("No need to transform tensor '{}' with equantion '{}'. Skip this tensor", {tensor, equation}));
    return std::nullopt;
  }
  const SizeDict assigned = parsed.assign;  // the equation's own sizes, before the shape's join them
  // A group count that differs from the rank would derive a chain for another tensor.
  if (!check_symbol_with_shape(parsed.src, shape, parsed.assign))
    vexoLog::e(format("Transform equation '{}' has {} source groups, tensor '{}' has {} dimensions.",
                      {equation, std::to_string(parsed.src.size()), tensor, std::to_string(shape.size())}));
  // Sizes the equation assigns to every piece of a group must make that dimension (a group
  // of several letters is held to it above; one of a single letter was taken as assigned):
  // over a dimension of another size, the chains reshape the data into a shape it cannot fill.
  for (size_t i = 0; i < parsed.src.size(); ++i) {
    if (!std::holds_alternative<int64_t>(shape[i])) continue;
    const int64_t dim = std::get<int64_t>(shape[i]);
    uint64_t product = 1;
    bool letters = false, all_assigned = true, overflow = false;
    for (char c : parsed.src[i]) {
      if (c == '1') continue;
      letters = true;
      auto it = assigned.find(std::string(1, c));
      if (it == assigned.end() || !std::holds_alternative<int64_t>(it->second) || std::get<int64_t>(it->second) < 0) {
        all_assigned = false;
        break;
      }
      const auto v = static_cast<uint64_t>(std::get<int64_t>(it->second));
      if (v != 0 && product > static_cast<uint64_t>(INT64_MAX) / v) overflow = true;
      product *= v;
    }
    if (letters && all_assigned && (overflow || product != static_cast<uint64_t>(dim)))
      vexoLog::e(format("Symbol '{}' in src_symbol-'{}' of transform equation '{}' is assigned {} elements, but "
                        "dimension {} of tensor '{}' has {}.",
                        {parsed.src[i], equation.substr(0, equation.find("->")), equation,
                         overflow ? std::string("more than 2^63") : std::to_string(product), std::to_string(i), tensor,
                         std::to_string(dim)}));
  }
  const bool allow_multi_unsign = is_output;
  if (!allow_multi_unsign) {
    check_symbol_dyn_valid(parsed.src, parsed.assign);
    check_symbol_dyn_valid(parsed.target, parsed.assign);
  }
  // A source group without a piece ("1", or empty) stands for a dimension of size 1: over a
  // larger one the chains would drop that dimension's data.
  for (size_t i = 0; i < parsed.src.size() && i < shape.size(); ++i) {
    const std::string& g = parsed.src[i];
    if (g.find_first_not_of('1') != std::string::npos || !std::holds_alternative<int64_t>(shape[i])) continue;
    if (std::get<int64_t>(shape[i]) != 1)
      vexoLog::e(format("Symbol '{}' in src_symbol-'{}' of transform equation '{}' stands for dimension {} of tensor "
                        "'{}', of size {}: a group without a letter must be a dimension of size 1.",
                        {g, equation.substr(0, equation.find("->")), equation, std::to_string(i), tensor,
                         std::to_string(std::get<int64_t>(shape[i]))}));
  }
  // Every piece of the source side must go into the target side and every symbol of the
  // target side come from the source side: the parser lets a symbol of one side only (a
  // letter on the target side, a digit piece on the source side) through, and the chains
  // derived below have no axis for it.
  auto pieces_of = [](const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& g : groups)
      for (char c : g)
        if (c != '1') out += c;
    return out;
  };
  const std::string src_pieces = pieces_of(parsed.src), target_pieces = pieces_of(parsed.target);
  const std::string src_side = equation.substr(0, equation.find("->")), target_side = equation.substr(equation.find("->") + 2);
  for (char c : target_pieces)
    if (src_pieces.find(c) == std::string::npos)
      vexoLog::e(format("Symbol '{}' in target_symbol-'{}' of transform equation '{}' names no axis of src_symbol-'{}'.",
                        {std::string(1, c), target_side, equation, src_side}));
  for (char c : src_pieces)
    if (target_pieces.find(c) == std::string::npos)
      vexoLog::e(format("Symbol '{}' in src_symbol-'{}' of transform equation '{}' goes into no group of "
                        "target_symbol-'{}'.",
                        {std::string(1, c), src_side, equation, target_side}));
  TransformInfo info{tensor, equation, parsed.src, parsed.target, parsed.assign, {}, {}};
  info.forward_params = get_transfrom_op_params(parsed.src, parsed.target, parsed.assign, allow_multi_unsign);
  info.backward_params = get_transfrom_op_params(parsed.target, parsed.src, parsed.assign, allow_multi_unsign);
  return info;
}

EditedModel edit_model(const std::string& model_path, const std::string& export_path,
                       const ordered_map<std::string, std::string>& transforms, WriteGuard& guard) {
  EditedModel e;
  onnx::ModelProto& model = e.model;
  if (!model.ParseFromString(read_file(model_path)))
    throw Error(format("'{}' is not an ONNX model file.", {model_path}));
  const auto& graph = model.graph();
  EditResult& r = e.result;
  for (const auto& vi : graph.input()) r.src_input_list.push_back(vi.name());
  for (const auto& [name, eq] : transforms)
    if (!find_vi(graph.input(), name) && !find_vi(graph.output(), name))
      vexoLog::e(format("Tensor '{}' not exist in model.", {name}));
  for (const auto* list : {&graph.input(), &graph.output()})
    for (const auto& vi : *list)
      if (transforms.count(vi.name())) r.shape_dict[vi.name()] = value_info_shape(vi);
  for (const auto& [tensor, equation] : transforms)
    if (auto info = derive_transform(tensor, equation, r.shape_dict.at(tensor), find_vi(graph.output(), tensor) != nullptr))
      r.parsed[tensor] = std::move(*info);
  // One tensor cannot take a new layout as an input and keep its old one as an output.
  for (const auto& [tensor, info] : r.parsed)
    if (find_vi(graph.input(), tensor) && find_vi(graph.output(), tensor))
      vexoLog::e(format("Tensor '{}' is both a graph input and a graph output: its layout cannot be changed for the "
                        "one without the other.",
                        {tensor}));
  guard.reads(model_path, "the source model");
  guard_external_reads(model, model_path, guard);
  for (const auto& [tensor, info] : r.parsed) insert_ops_for_input_output(model, info);
  e.external_files = relocate_external_data(model, model_path, export_path);
  return e;
}

void guard_edited_model(const EditedModel& e, const std::string& export_path, WriteGuard& guard) {
  for (const auto& [path, blob] : e.external_files)
    guard.writes(path.string(), format("the exported external data '{}'", {path.filename().string()}));
  guard.writes(export_path, "the edited model");
}

void save_edited_model(const EditedModel& e, const std::string& export_path) {
  for (const auto& [path, blob] : e.external_files) write_bytes_atomically(blob, path);
  write_model_atomically(e.model, export_path);
  vexoLog::i(format("Edited model has been saved to '{}'.", {export_path}));
}

EditResult edit_model_file(const std::string& model_path, const std::string& export_path,
                           const ordered_map<std::string, std::string>& transforms) {
  WriteGuard guard;
  EditedModel e = edit_model(model_path, export_path, transforms, guard);
  guard_edited_model(e, export_path, guard);
  save_edited_model(e, export_path);
  return std::move(e.result);
}

}  // namespace vexo::io_remap
