// The graph core: construction, the three phases of rebuild, topological order, liveness
// lists, re-export and deep copy.
#include "api/model_net/ir_graph.h"
#include "api/model_net/constant_value.h"
#include "api/model_net/opset_domain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/light_model.h"
#include "api/model_net/local_inference.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/read_record.h"
#include "common/view_table.h"
#include "api/model_net/name_record.h"
#include "base/addon_kind/addon_kind.h"
#include "base/addon_kind/value_info.h"
#include "common/error.h"
#include "api/vexo_utils/text_util.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/heap_advice.h"
#include "common/stage_clock.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

using onnx::NodeProto;
using onnx::TensorProto;
using onnx::ValueInfoProto;

// ---------------------------------------------------------------------------------------
// Small shared helpers

Shape to_shape(std::span<const int64_t> dims) { return Shape(dims.begin(), dims.end()); }

bool is_int_shape(const Shape& shape) {
  return std::all_of(shape.begin(), shape.end(), [](const ShapeDim& d) { return std::holds_alternative<int64_t>(d); });
}

IntShape int_shape(const Shape& shape, std::string_view what) {
  IntShape out;
  out.reserve(shape.size());
  for (const auto& d : shape) {
    if (auto v = std::get_if<int64_t>(&d)) {
      out.push_back(*v);
    } else {
      throw TypeError(std::string(what) + " " + pytext::repr(shape) + " has a symbolic dimension");
    }
  }
  return out;
}

namespace {

DType np_dtype_by_name(int elem_type) {
  std::string name = to_np_type(elem_type);
  if (name == "object") return DType::STRING;
  return dtype_from_name(name);
}

// Asked for every operand at every rebuild: the fixed tables' answer for each element type
// the enum can hold is looked up by name once; empty for a type they lack.
const std::optional<DType>* known_np_dtype(int elem_type) {
  constexpr int kCodes = 64;
  static const auto known = [] {
    std::array<std::optional<DType>, kCodes> table;
    for (int t = 0; t < kCodes; ++t) {
      try {
        table[static_cast<size_t>(t)] = np_dtype_by_name(t);
      } catch (const std::exception&) {
      }
    }
    return table;
  }();
  if (elem_type < 0 || elem_type >= kCodes) return nullptr;
  const auto& d = known[static_cast<size_t>(elem_type)];
  return d ? &d : nullptr;
}

}  // namespace

DType np_dtype(int elem_type) {
  // A type the tables lack throws as it did.
  if (const auto* d = known_np_dtype(elem_type)) return **d;
  return np_dtype_by_name(elem_type);
}

namespace {

// Bytes per element of the array dtype the table gives (an object array holds pointers).
int64_t np_itemsize(int elem_type) {
  DType d = np_dtype(elem_type);
  if (d == DType::STRING) return 8;
  return static_cast<int64_t>(dtype_size(d));
}

}  // namespace

namespace {

// ByteSizeLong() > 0, without the walk over every dimension that computes the size: a type
// writes bytes exactly when one of its fields is present or it carries unknown fields.
bool writes_bytes(const onnx::TypeProto_Tensor& t) {
  return t.has_elem_type() || t.has_shape() || !t.unknown_fields().empty();
}
bool writes_bytes(const onnx::TypeProto_Sequence& t) { return t.has_elem_type() || !t.unknown_fields().empty(); }

// True when the operand table takes the value info's type without a throw: a tensor or
// sequence type whose element type has an array dtype.
bool typed_as_array(const ValueInfoProto& inf) {
  if (writes_bytes(inf.type().tensor_type())) return known_np_dtype(inf.type().tensor_type().elem_type());
  if (writes_bytes(inf.type().sequence_type()))
    return known_np_dtype(inf.type().sequence_type().elem_type().tensor_type().elem_type());
  return false;
}

// Names reach Python as text. One that is not UTF-8 is refused once, here, saying which it
// is; otherwise it fails at some later conversion with a message that names nothing.
void refuse_non_utf8(std::string_view kind, const std::string& name) {
  size_t bad = 0;
  if (utils_text::valid_utf8(name, &bad)) return;
  // Shown as Python shows the name decoded with backslash escapes for the bad bytes.
  std::string shown;
  std::string_view rest(name);
  while (!utils_text::valid_utf8(rest, &bad)) {
    shown.append(rest.substr(0, bad));
    const size_t end = utils_text::utf8_failure(rest, bad).end;
    for (size_t k = bad; k < end; ++k) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(rest[k]));
      shown += buf;
    }
    rest.remove_prefix(end);
  }
  shown.append(rest);
  throw Error(pytext::format("The {} name {} is not valid UTF-8 text!", {std::string(kind), pytext::repr(shown)}));
}

void check_utf8_names(const onnx::GraphProto& g) {
  refuse_non_utf8("graph", g.name());
  for (const auto& vi : g.input()) refuse_non_utf8("tensor", vi.name());
  for (const auto& vi : g.output()) refuse_non_utf8("tensor", vi.name());
  for (const auto& vi : g.value_info()) refuse_non_utf8("tensor", vi.name());
  for (const auto& t : g.initializer()) refuse_non_utf8("tensor", t.name());
  for (const auto& t : g.sparse_initializer()) refuse_non_utf8("tensor", t.values().name());
  for (const auto& n : g.node()) {
    refuse_non_utf8("node", n.name());
    for (const auto& name : n.input()) refuse_non_utf8("tensor", name);
    for (const auto& name : n.output()) refuse_non_utf8("tensor", name);
    for (const auto& a : n.attribute()) {
      if (a.has_g()) check_utf8_names(a.g());
      for (const auto& sub : a.graphs()) check_utf8_names(sub);
    }
  }
}

// A Reshape's shape is a list of 64-bit integers. ONNX's inference gives up on a shape constant
// of another type and leaves the output untyped; every later tensor then waits on one more
// repair and inference of the whole model, and the model is refused only when a runtime is
// built from it. It is refused here, naming the node and the type.
void refuse_non_integer_reshape_shapes(const onnx::GraphProto& g) {
  std::unordered_map<std::string_view, int> const_type;
  bool any = false;
  for (const auto& n : g.node())
    if (n.op_type() == "Reshape" && is_default_domain(n.domain()) && n.input_size() > 1) any = true;
  if (!any) return;
  for (const auto& t : g.initializer()) const_type.try_emplace(t.name(), t.data_type());
  for (const auto& n : g.node()) {
    if (n.op_type() != "Constant" || n.output_size() != 1) continue;
    for (const auto& a : n.attribute()) {
      if (a.name() == "value" && a.has_t())
        const_type.try_emplace(n.output(0), a.t().data_type());
      else if (a.name() == "value_float" || a.name() == "value_floats")
        const_type.try_emplace(n.output(0), TensorProto::FLOAT);
    }
  }
  for (const auto& n : g.node()) {
    if (n.op_type() != "Reshape" || !is_default_domain(n.domain()) || n.input_size() < 2) continue;
    auto it = const_type.find(n.input(1));
    if (it == const_type.end() || it->second == TensorProto::INT64) continue;
    std::string type;
    try {
      type = to_np_type(it->second);
    } catch (const std::exception&) {
      type = "element type " + std::to_string(it->second);
    }
    throw Error(pytext::format("The Reshape '{}' reads its shape '{}' as {}, but a shape must be int64!",
                               {n.name(), n.input(1), type}));
  }
}

// A node missing an input its schema asks for (too few of them, or an empty name in a slot
// that is not optional) is refused here, naming it: the checker's refusal is only a warning
// at load, and the libraries the graph is handed to later, in this process, read the missing
// input and crash. Bodies of If, Loop and Scan are walked too.
void refuse_missing_inputs(const onnx::GraphProto& g, int64_t opset,
                           std::unordered_map<std::string, std::optional<InputArity>>& arity) {
  for (const auto& n : g.node()) {
    for (const auto& a : n.attribute()) {
      if (a.has_g()) refuse_missing_inputs(a.g(), opset, arity);
      for (const auto& sub : a.graphs()) refuse_missing_inputs(sub, opset, arity);
    }
    if (!is_default_domain(n.domain())) continue;
    auto it = arity.find(n.op_type());
    if (it == arity.end()) {
      std::optional<InputArity> found;
      try {
        found = Services::node_inference().input_arity(n.op_type(), opset);
      } catch (const Error&) {
        // No schema service installed (the core alone): nothing to check against.
      }
      it = arity.emplace(n.op_type(), std::move(found)).first;
    }
    if (!it->second) continue;
    const InputArity& want = *it->second;
    const std::string who = pytext::format("{}('{}')", {n.op_type(), n.name()});
    if (n.input_size() < want.min_inputs)
      throw Error(pytext::format("The node {} has {} inputs, but its operator needs at least {}!",
                                 {who, std::to_string(n.input_size()), std::to_string(want.min_inputs)}));
    for (int i = 0; i < n.input_size() && !want.required.empty(); ++i) {
      const size_t slot = std::min(static_cast<size_t>(i), want.required.size() - 1);
      if (n.input(i).empty() && want.required[slot])
        throw Error(pytext::format("The node {} leaves its input {} empty, which its operator requires!",
                                   {who, std::to_string(i)}));
    }
  }
}

// One name for two initializers leaves the graph's constant index one entry short of the
// list, and a look-up by position then reads another tensor.
void refuse_repeated_initializers(const onnx::GraphProto& g) {
  std::unordered_set<std::string> seen;
  for (const auto& t : g.initializer())
    if (!seen.insert(t.name()).second)
      throw Error(pytext::format("The model lists the initializer '{}' twice!", {t.name()}));
}

}  // namespace

void refuse_unreadable_model(const onnx::ModelProto& model, int64_t opset) {
  refuse_repeated_initializers(model.graph());
  std::unordered_map<std::string, std::optional<InputArity>> arity;
  refuse_missing_inputs(model.graph(), opset, arity);
}

std::optional<std::pair<int, std::string>> first_read_before_write(const onnx::GraphProto& g) {
  std::unordered_map<std::string_view, int> writer;
  for (int i = 0; i < g.node_size(); ++i)
    for (const auto& out : g.node(i).output())
      if (!out.empty()) writer.emplace(out, i);
  auto early = [&](int i, const std::string& name) {
    const auto it = writer.find(name);
    return it != writer.end() && it->second > i;
  };
  for (int i = 0; i < g.node_size(); ++i) {
    const NodeProto& n = g.node(i);
    for (const auto& in : n.input())
      if (early(i, in)) return std::pair{i, in};
    if (n.attribute_size() > 0)
      for (const auto& name : norm::outer_reads(n))
        if (early(i, name)) return std::pair{i, name};
  }
  return std::nullopt;
}

bool order_nodes_stably(onnx::GraphProto& g) {
  const int n_nodes = g.node_size();
  std::unordered_map<std::string_view, int> writer;
  for (int i = 0; i < n_nodes; ++i)
    for (const auto& out : g.node(i).output())
      if (!out.empty()) writer.emplace(out, i);
  std::vector<std::vector<int>> after(static_cast<size_t>(n_nodes));
  std::vector<int> waits(static_cast<size_t>(n_nodes), 0);
  for (int i = 0; i < n_nodes; ++i) {
    const NodeProto& n = g.node(i);
    std::vector<int> deps;
    auto dep = [&](const std::string& name) {
      if (const auto it = writer.find(name); it != writer.end() && it->second != i) deps.push_back(it->second);
    };
    for (const auto& in : n.input()) dep(in);
    if (n.attribute_size() > 0)
      for (const auto& name : norm::outer_reads(n)) dep(name);
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    for (int d : deps) after[static_cast<size_t>(d)].push_back(i);
    waits[static_cast<size_t>(i)] = static_cast<int>(deps.size());
  }
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (int i = 0; i < n_nodes; ++i)
    if (waits[static_cast<size_t>(i)] == 0) ready.push(i);
  std::vector<int> order;
  order.reserve(static_cast<size_t>(n_nodes));
  while (!ready.empty()) {
    const int p = ready.top();
    ready.pop();
    order.push_back(p);
    for (int q : after[static_cast<size_t>(p)])
      if (--waits[static_cast<size_t>(q)] == 0) ready.push(q);
  }
  if (static_cast<int>(order.size()) < n_nodes) return false;
  std::vector<NodeProto*> ptrs(static_cast<size_t>(n_nodes));
  g.mutable_node()->ExtractSubrange(0, n_nodes, ptrs.data());
  for (int p : order) g.mutable_node()->AddAllocated(ptrs[static_cast<size_t>(p)]);
  return true;
}

bool node_equal(const NodeProto& a, const NodeProto& b) {
  if (&a == &b) return true;
  // Equal messages have equal names, so the cheap test goes first.
  if (a.name() != b.name() || a.op_type() != b.op_type()) return false;
  return a.SerializeAsString() == b.SerializeAsString();
}

namespace {

// ONNX accepts a tensor declared twice in the value infos. The graph reads the first entry and
// its writers change one, so a later entry would go stale and shape inference could take it:
// only the first is kept.
void drop_repeated_value_infos(onnx::GraphProto& g) {
  std::unordered_set<std::string> seen;
  auto* list = g.mutable_value_info();
  int keep = 0;
  for (int i = 0; i < list->size(); ++i)
    if (seen.insert(list->Get(i).name()).second) {
      if (keep != i) list->SwapElements(keep, i);
      ++keep;
    }
  if (keep < list->size()) list->DeleteSubrange(keep, list->size() - keep);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

IRGraph::IRGraph(onnx::ModelProto onnx_model, IRGraphArgs args) {
  model = std::move(onnx_model);
  initializer_dat = std::move(args.initializer_dat);
  ori_model_path = std::move(args.ori_model_path);
  check_utf8_names(model.graph());
  if (model.opset_import_size() == 0) throw IndexError("The model has no opset import, so its opset is unknown!");
  // Other domains may come first: the opset is the standard domain's.
  const std::optional<int64_t> v = default_opset(model);
  if (!v) throw IndexError("The model imports no opset of the default domain, so its opset is unknown!");
  opset = *v;
  // Reshape takes its shape as an input from opset 5 on.
  if (opset >= 5) refuse_non_integer_reshape_shapes(model.graph());

  dynamic_shapes = std::move(args.dynamic_shapes);
  dynamic_diff = std::move(args.dynamic_diff);
  n_dynamic = (dynamic_shapes && !dynamic_shapes->empty())
                  ? static_cast<int64_t>(dynamic_shapes->begin()->second.size())
                  : 0;
  opt_level = args.opt_level;
  check = args.check;
  verbose = args.verbose;
  qat = args.qat;
  npu_target = std::move(args.npu_target);
  if (args.weights_for_align) weights_for_align = std::move(*args.weights_for_align);
  share_weights = std::move(args.share_weights);
  op_target = std::move(args.op_target);
  drop_repeated_value_infos(*model.mutable_graph());
  rebuild(false, false, args.edit_par ? &*args.edit_par : nullptr, false);
}

namespace {

// Lists up to this long are scanned: cheaper than hashing the name.
constexpr size_t kShortIoList = 16;

bool listed(const std::vector<std::string>& list, const std::unordered_set<std::string>& set,
            const std::string& name) {
  if (list.size() <= kShortIoList) return std::find(list.begin(), list.end(), name) != list.end();
  return set.count(name) > 0;
}

}  // namespace

bool IRGraph::is_graph_input(const std::string& name) const {
  note_read_name(*this, name);
  return listed(inputs, input_set_, name);
}

bool IRGraph::is_graph_output(const std::string& name) const {
  note_read_name(*this, name);
  return listed(outputs, output_set_, name);
}

void IRGraph::record_change(NodeProto& node) {
  if (!nodes_chg || nodes_chg->count(node.name())) return;
  nodes_chg->insert({node.name(), NodeChange{node, &node}});
}

// ---------------------------------------------------------------------------------------
// rebuild, first phase: the edit request

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

ValueInfoProto make_tensor_value_info(const std::string& name, int elem_type, const IntShape* shape) {
  ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  if (shape) {
    auto* s = tt->mutable_shape();
    for (int64_t d : *shape) s->add_dim()->set_dim_value(d);
  }
  return vi;
}

// Removes the entries of `list` whose names are keys of `names`, keeping the others' order.
template <class List, class Names>
void remove_named(List& list, const Names& names) {
  int out = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (names.count(list.Get(i).name())) continue;
    if (out != i) list.SwapElements(out, i);
    ++out;
  }
  while (list.size() > out) list.RemoveLast();
}

// Whether `vi` records a shape that `shape` contradicts: another rank, or a known dimension
// of another size.
bool contradicts_shape(const ValueInfoProto& vi, const IntShape& shape) {
  const auto& tt = vi.type().tensor_type();
  if (!tt.has_shape()) return false;
  const auto& dims = tt.shape().dim();
  if (dims.size() != static_cast<int>(shape.size())) return true;
  for (int i = 0; i < dims.size(); ++i)
    if (dims.Get(i).has_dim_value() && dims.Get(i).dim_value() != shape[static_cast<size_t>(i)]) return true;
  return false;
}

template <class List, class Item>
void insert_at(List& list, int pos, Item item) {
  *list.Add() = std::move(item);
  for (int i = list.size() - 1; i > pos; --i) list.SwapElements(i, i - 1);
}

// What a main-graph node reads beyond its inputs: what its sub-graphs read from the main
// graph. An If branch's own nodes are linked for what they read directly (the branches take
// part in the links by themselves), so only deeper reads go to the If.
std::vector<std::string> outer_extra_reads(const NodeProto& n) {
  std::vector<std::string> extra;
  std::unordered_set<std::string> direct;
  if (n.op_type() == "If")
    for (const auto& a : n.attribute())
      if (a.type() == onnx::AttributeProto::GRAPH)
        for (const auto& sub : a.g().node()) direct.insert(sub.input().begin(), sub.input().end());
  for (auto& name : norm::outer_reads(n))
    if (!direct.count(name) && std::find(n.input().begin(), n.input().end(), name) == n.input().end() &&
        std::find(extra.begin(), extra.end(), name) == extra.end())
      extra.push_back(std::move(name));
  return extra;
}

// Readies a table of list positions (a name's slot is that of its first place in the list,
// its value its last place) to be filled again from a list of `n` names: the entries that
// already hold the list's first names at their own places stay, the others go, and the count
// kept is returned. Between two rebuilds much of such a list stays where it was, so those
// names need no new copies; the table ends as one made afresh.
template <class Name>
int keep_position_prefix(ordered_map<std::string, int64_t>& table, int n, Name&& name) {
  int keep = 0;
  for (auto it = table.begin(); keep < n && it != table.end() && it->second == keep && it->first == name(keep); ++it)
    ++keep;
  while (table.size() > static_cast<size_t>(keep)) table.pop_back();
  table.reserve(static_cast<size_t>(n));
  return keep;
}

// Defined with the liveness lists below.
void fill_can_frees(IRGraph& g, size_t base, Operand* const* linked = nullptr, const size_t* linked_at = nullptr);

// Runs `here` on this thread and `there` on another CPU when the process may use one, and
// returns once both have ended. For two pieces of pure work (no logging, no Python) of which
// neither writes what the other reads or writes, so their results are those of running one
// after the other. An exception of `here` comes out before one of `there`.
template <class Here, class There>
void side_by_side(Here&& here, There&& there) {
  // One CPU gets both, in turn.
  for_chunks(2, 1, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      if (k == 0)
        here();
      else
        there();
    }
  });
}

// After a cut to new inputs the outputs must be computable from those inputs and the
// constants alone: a tensor they need that neither is one nor is made by a node would leave a
// broken graph that fails far from its cause. Walked from the outputs, so nodes the cut left
// dead (removed with the clean-up) are not judged.
void refuse_unfed_reads(const onnx::GraphProto& g, const std::vector<std::string>& inputs) {
  std::unordered_set<std::string> given;
  for (const auto& in : g.input()) given.insert(in.name());
  for (const auto& t : g.initializer()) given.insert(t.name());
  std::unordered_map<std::string, const onnx::NodeProto*> maker;
  for (const auto& n : g.node())
    for (const auto& o : n.output())
      if (!o.empty()) maker.emplace(o, &n);
  std::vector<std::pair<std::string, const onnx::NodeProto*>> todo;  // a tensor and who reads it
  for (const auto& o : g.output()) todo.emplace_back(o.name(), nullptr);
  std::unordered_set<const onnx::NodeProto*> walked;
  while (!todo.empty()) {
    auto [name, reader] = todo.back();
    todo.pop_back();
    if (name.empty() || given.count(name)) continue;
    auto it = maker.find(name);
    if (it == maker.end()) {
      if (!reader) continue;  // an output nothing makes is the outputs' own check
      VEXOLog::e(pytext::format("The '{}' that node '{}' reads is neither in inputs={} nor made by a node of the cut "
                                "model! please add it to 'inputs'!",
                                {name, reader->name().empty() ? reader->op_type() : reader->name(),
                                 pytext::repr(inputs)}));
    }
    const onnx::NodeProto* n = it->second;
    if (!walked.insert(n).second) continue;
    // A node the cut keeps for another of its outputs would write a new input a second time.
    for (const auto& o : n->output())
      if (!o.empty() && std::find(inputs.begin(), inputs.end(), o) != inputs.end())
        VEXOLog::e(pytext::format("The '{}' in inputs={} is invalid! node '{}' of the cut model still makes it!",
                                  {o, pytext::repr(inputs), n->name().empty() ? n->op_type() : n->name()}));
    for (const auto& in : n->input()) todo.emplace_back(in, n);
    for (const auto& in : norm::outer_reads(*n)) todo.emplace_back(in, n);
  }
}

}  // namespace


// The tensors of If branches and loop bodies stay in their nodes: those held in an external
// file are read in here. Left as references, the model handed on would be read relative to
// wherever the process runs, and fail there or read another file.
void IRGraph::load_nested_external_data() {
  const std::string base_dir =
      ori_model_path ? std::filesystem::path(*ori_model_path).parent_path().string() : std::string();
  auto load = [&](TensorProto& t) {
    if (t.data_location() != TensorProto::EXTERNAL) return false;
    try {
      if (!ori_model_path) throw Error("no model path to find the external data from");
      load_external_data(t, base_dir);
    } catch (const ExternalDataRefused&) {
      throw;
    } catch (const std::exception&) {
      VEXOLog::w(pytext::format("Load external data for '{}' failed! Generate random data for test!", {t.name()}));
      fill_random(t);
    }
    t.clear_external_data();
    t.clear_data_location();
    return true;
  };
  std::function<bool(onnx::GraphProto&)> in_graph;
  auto in_node = [&](NodeProto& n, bool nested) {
    bool loaded = false;
    for (auto& a : *n.mutable_attribute()) {
      if (nested && a.has_t()) loaded = load(*a.mutable_t()) || loaded;
      if (a.has_g()) loaded = in_graph(*a.mutable_g()) || loaded;
      for (auto& sub : *a.mutable_graphs()) loaded = in_graph(sub) || loaded;
    }
    return loaded;
  };
  in_graph = [&](onnx::GraphProto& g) {
    bool loaded = false;
    for (auto& t : *g.mutable_initializer()) loaded = load(t) || loaded;
    for (auto& n : *g.mutable_node()) loaded = in_node(n, true) || loaded;
    return loaded;
  };
  for (auto& n : *model.mutable_graph()->mutable_node())
    if (in_node(n, false)) report_touched_node(*this, n);
}

void IRGraph::rebuild(bool clean_shape, bool sort_nodes, const EditPar* edit_par, bool clean_node) {
  const stage_clock::Tally tally("rebuild");
  advise_huge_heap();
  settle_positions(*this);
  // Made again below; a rebuild that throws half-way leaves none behind.
  linked_at_.clear();
  // The indexes are made again (and names dropped) even when a phase throws half-way.
  struct Forget {
    IRGraph& g;
    ~Forget() {
      forget_names(g);
      readers_rebuilt(g);
    }
  } forget{*this};
  // Inputs of the entry model that the request leaves out: nothing may read them once the
  // clean-up has cut what the request cuts off.
  // Phase 1: the edit request, against the initializer names and non-constant inputs on
  // entry (made only here: a rebuild without a request, as the fusion pass runs them, has no
  // use for copies of every input).
  if (edit_par) {
    // It rewrites the graph's lists wholesale: a record of the graph's edits cannot follow.
    report_touched_all(*this);
    std::unordered_set<std::string> entry_consts;
    for (const auto& t : model.graph().initializer()) entry_consts.insert(t.name());
    ordered_map<std::string, ValueInfoProto> entry_inputs;
    for (const auto& in : model.graph().input())
      if (!entry_consts.count(in.name())) entry_inputs.insert({in.name(), in});

    std::vector<std::string> opers;
    std::unordered_set<std::string> seen;
    for (const auto& n : model.graph().node()) {
      for (const auto& i : n.input())
        if (!i.empty() && !entry_consts.count(i) && seen.insert(i).second) opers.push_back(i);
      // A name only a branch or a loop body reads is read all the same.
      for (const auto& i : norm::outer_reads(n))
        if (!entry_consts.count(i) && seen.insert(i).second) opers.push_back(i);
      for (const auto& o : n.output())
        if (seen.insert(o).second) opers.push_back(o);
    }
    auto in_opers = [&](const std::string& n) { return seen.count(n) > 0; };
    // A requested input the model records no type for takes the one inference gives it: a
    // cut at an integer tensor made a float input would leave its readers invalid.
    bool untyped_input = false;
    if (edit_par->inputs && model.graph().value_info_size() != 0) {
      std::unordered_set<std::string> typed;
      for (const auto& vi : model.graph().value_info()) typed.insert(vi.name());
      for (const std::string& n : *edit_par->inputs)
        if (!entry_inputs.count(n) && !typed.count(n)) untyped_input = true;
    }
    if (model.graph().value_info_size() == 0 || untyped_input) {
      // A failed inference leaves the graph its model, the references pointing into it.
      const std::vector<onnx::NodeProto*> before = norm::all_nodes(model);
      try {
        infer_shapes_in_place(model);
      } catch (...) {
        norm::repoint_nodes(*this, before);
        throw;
      }
    }
    std::unordered_map<std::string, const ValueInfoProto*> vinfos;
    for (const auto& vi : model.graph().value_info()) vinfos[vi.name()] = &vi;

    auto* g = model.mutable_graph();
    const bool has_outputs = edit_par->outputs && !edit_par->outputs->empty();
    // An input given another shape than the model recorded for it.
    bool reshaped = false;
    if (edit_par->inputs && !edit_par->inputs->empty()) {
      const auto& req = *edit_par->inputs;
      remove_named(*g->mutable_input(), entry_inputs);
      for (size_t i = 0; i < req.size(); ++i) {
        const std::string& n = req[i];
        if (!in_opers(n)) VEXOLog::e(pytext::format("The '{}' in inputs={} is invalid!", {n, pytext::repr(req)}));
        // A second graph input of one name would make the model invalid.
        if (std::find(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(i), n) != req.begin() + static_cast<std::ptrdiff_t>(i))
          VEXOLog::e(pytext::format("The '{}' in inputs={} is invalid! it is given twice!", {n, pytext::repr(req)}));
        if (has_outputs && contains(*edit_par->outputs, n))
          VEXOLog::e(pytext::format("The '{}' in inputs={} is invalid! it is also exist in outputs={}!",
                                    {n, pytext::repr(req), pytext::repr(*edit_par->outputs)}));
        // Without new outputs the model's own stay: an inner tensor of one of their names made
        // an input would leave the graph computing nothing. An input the model hands straight
        // on as an output stays both.
        if (!has_outputs && !entry_inputs.count(n) && std::any_of(g->output().begin(), g->output().end(),
                                        [&](const ValueInfoProto& o) { return o.name() == n; })) {
          std::vector<std::string> outs;
          for (const auto& o : g->output()) outs.push_back(o.name());
          VEXOLog::e(pytext::format("The '{}' in inputs={} is invalid! it is also exist in outputs={}!",
                                    {n, pytext::repr(req), pytext::repr(outs)}));
        }
        auto entry = entry_inputs.find(n);
        if (entry == entry_inputs.end()) clean_node = true;
        if (i >= edit_par->shapes.size()) throw IndexError("list index out of range");
        const IntShape& i_shape = edit_par->shapes[i];
        int i_type = onnx::TensorProto::FLOAT;
        if (entry != entry_inputs.end()) {
          i_type = entry->second.type().tensor_type().elem_type();
          reshaped = reshaped || contradicts_shape(entry->second, i_shape);
        } else if (auto v = vinfos.find(n); v != vinfos.end()) {
          i_type = v->second->type().tensor_type().elem_type();
          reshaped = reshaped || contradicts_shape(*v->second, i_shape);
        }
        insert_at(*g->mutable_input(), static_cast<int>(i), make_tensor_value_info(n, i_type, &i_shape));
        if (edit_par->values && !edit_par->values->empty()) {
          if (i >= edit_par->values->size()) throw IndexError("list index out of range");
          const auto& arr = (*edit_par->values)[i];
          if (arr) {
            int i_type_arr = to_tensor_type(dtype_name(arr->dtype()));
            if (i_type_arr != i_type)
              VEXOLog::e(pytext::format("The dtype = '{}' in input_initial_val[{}] is invalid, expect '{}'!",
                                        {dtype_name(arr->dtype()), std::to_string(i), to_np_type(i_type)}));
            *g->add_initializer() = tensor_to_proto(*arr, n, false);
          }
        }
      }
    }
    if (has_outputs) {
      const auto& req = *edit_par->outputs;
      ordered_map<std::string, ValueInfoProto> entry_outputs;
      for (const auto& o : g->output()) entry_outputs.insert({o.name(), o});
      remove_named(*g->mutable_output(), entry_outputs);
      if (entry_outputs.size() != req.size()) clean_node = true;
      std::unordered_set<std::string> now_consts;
      for (const auto& t : g->initializer()) now_consts.insert(t.name());
      std::vector<std::string> free_inputs;
      for (const auto& in : g->input())
        if (!now_consts.count(in.name())) free_inputs.push_back(in.name());
      for (size_t i = 0; i < req.size(); ++i) {
        const std::string& n = req[i];
        if (!in_opers(n)) VEXOLog::e(pytext::format("The '{}' in outputs={} is invalid!", {n, pytext::repr(req)}));
        // An input named as an output is dropped with the clean-up: the cut would compute nothing.
        if (std::find(free_inputs.begin(), free_inputs.end(), n) != free_inputs.end())
          VEXOLog::e(pytext::format("The '{}' in outputs={} is invalid! it is also exist in inputs={}!",
                                    {n, pytext::repr(req), pytext::repr(free_inputs)}));
        ValueInfoProto entry;
        if (auto it = entry_outputs.find(n); it != entry_outputs.end()) {
          entry = it->second;
        } else {
          entry = make_tensor_value_info(n, onnx::TensorProto::UNDEFINED, nullptr);
          clean_node = true;
        }
        insert_at(*g->mutable_output(), static_cast<int>(i), std::move(entry));
      }
    }
    if (edit_par->inputs && !edit_par->inputs->empty()) {
      // Nodes only the removed inputs fed are dead now, and go with the clean-up.
      clean_node = true;
      refuse_unfed_reads(*g, *edit_par->inputs);
    }
    if (reshaped) {
      // The shapes recorded downstream of such an input are stale, the outputs' too: they are
      // inferred again from the new ones.
      clean_shape = true;
      for (auto& o : *g->mutable_output())
        if (o.type().has_tensor_type()) o.mutable_type()->mutable_tensor_type()->clear_shape();
    }
  }

  // Phase 2: clean-up and validation.
  if (!clean_shape) {
    for (const auto& inf : model.graph().value_info()) {
      if (!writes_bytes(inf.type().tensor_type()) && !writes_bytes(inf.type().sequence_type())) {
        VEXOLog::w(pytext::format("The type of '{}' is wrong! Try clean it!", {inf.name()}));
        clean_shape = true;
        break;
      }
    }
  }
  _clean_model(clean_shape, clean_node);
  for (const auto& n : model.graph().node()) {
    const std::string& op = n.op_type();
    if (op == "DequantizeLinear" || op == "QuantizeLinear") qat = true;
    if (addon::is_addon_kind(op)) {
      has_addon_kind = true;
      break;
    }
    if (op == "SequenceConstruct")
      VEXOLog::e(pytext::format("The Op of '{}' is not supported yet, please remove it and try again!", {op}));
  }

  {
    const auto& inits = model.graph().initializer();
    const int keep = keep_position_prefix(consts, inits.size(), [&](int i) -> const std::string& { return inits.Get(i).name(); });
    for (int i = keep; i < inits.size(); ++i) consts[inits.Get(i).name()] = i;
  }

  std::vector<std::string> const_moves;
  std::unordered_set<std::string> const_moves_set;
  bool has_external = false;
  if (initializer_dat) {
    auto add_move = [&](const std::string& name) {
      if (consts.count(name) && !initializer_dat->count(name) && const_moves_set.insert(name).second)
        const_moves.push_back(name);
    };
    // After the first rebuild every constant has its values taken: then no read can add a
    // move, and the reads of the weighted nodes need no look-ups. A converted Constant may
    // add a constant without values (counted, maybe twice: only zero matters).
    size_t without_values = 0;
    for (const auto& [name, pos] : consts)
      if (!initializer_dat->count(name)) ++without_values;
    auto* g = model.mutable_graph();
    std::vector<int> nodes_rm;
    for (int i = 0; i < g->node_size(); ++i) {
      NodeProto& n = *g->mutable_node(i);
      const std::string& op = n.op_type();
      if (op == "Conv" || op == "MatMul" || op == "exDotProduct" || op == "Gemm") {
        if (without_values)
          for (const auto& in : n.input()) add_move(in);
      } else if (op == "Constant") {
        if (n.attribute_size() == 0)
          throw IndexError(
              pytext::format("The Constant {} holds no value attribute!", {pytext::repr(constant_label(n))}));
        // The scalar and list forms stand for tensors held in the node itself.
        std::optional<TensorProto> value = constant_value(n);
        if (!value)
          throw TypeError(pytext::format("The Constant {} holds its value in {}, not in a tensor: only tensor values "
                                         "are supported",
                                         {pytext::repr(constant_label(n)), pytext::repr(n.attribute(0).name())}));
        if (value->data_location() != TensorProto::EXTERNAL) continue;
        report_touched_node(*this, n);
        report_touched_name(*this, n.output(0));
        TensorProto val = std::move(*value);
        val.set_name(n.output(0));
        IntShape dims(val.dims().begin(), val.dims().end());
        ValueInfoProto inf = make_tensor_value_info(val.name(), val.data_type(), &dims);
        std::string name = val.name();
        *g->add_initializer() = std::move(val);
        *g->add_input() = std::move(inf);
        int64_t pos = static_cast<int64_t>(consts.size());
        if (!initializer_dat->count(name)) ++without_values;
        consts[name] = pos;
        nodes_rm.push_back(i);
      }
    }
    // Released, not deleted: a change record may still refer to a converted Constant. One
    // pass moves the kept nodes forward in order, so many conversions cost no more than one.
    if (!nodes_rm.empty()) {
      auto* list = g->mutable_node();
      const int out = norm::keep_in_order(*list, nodes_rm);
      while (list->size() > out) removed_nodes.emplace_back(list->ReleaseLast());
    }
    for (const auto& t : g->initializer()) {
      if (!has_external) has_external = t.data_location() == TensorProto::EXTERNAL;
      int64_t size = proto_numel(t);
      if (size > 262144 && !initializer_dat->count(t.name()) && !const_moves_set.count(t.name())) {
        const_moves_set.insert(t.name());
        const_moves.push_back(t.name());
      }
    }
    if (!has_addon_kind && initializer_dat->empty() && !edit_par) {
      bool run_check = true;
      if (ori_model_path && !ori_model_path->empty() && has_external) {
        std::string dir = std::filesystem::path(*ori_model_path).parent_path().string();
        if (std::filesystem::current_path().string() != dir) run_check = false;
      }
      for (const auto& o : model.graph().output()) {
        if (!o.type().tensor_type().has_shape()) {
          run_check = false;
          break;
        }
      }
      if (!has_external) {
        constexpr int64_t MAXIMUM_PROTOBUF = 2000000000;
        if (static_cast<int64_t>(model.ByteSizeLong()) > MAXIMUM_PROTOBUF) {
          run_check = false;
          VEXOLog::w("This protobuf of onnx model is too large (>2GB). Do not Call check_model!");
        }
      }
      if (run_check) {
        check_failure.clear();
        try {
          check_light(model, initializer_dat.get());
        } catch (const std::exception& e) {
          check_failure = e.what();
          VEXOLog::w(std::string("onnx.checker.check_model fail: ") + e.what());
        }
      }
    }
  }

  // Phase 3: constant data, then the indexes.
  // Removed nodes stay readable while a change record that may refer to them is open.
  // Otherwise they go beside the dependency maps below: nothing from here on reads them.
  const bool drop_removed = !nodes_chg;
  if (initializer_dat && (!const_moves.empty() || has_external)) {
    auto* inits = model.mutable_graph()->mutable_initializer();
    std::unique_ptr<ProgressBar> bar;
    if (initializer_dat->empty()) bar = Services::progress_bar(inits->size(), "I Loading ", 100);
    std::string base_dir =
        ori_model_path ? std::filesystem::path(*ori_model_path).parent_path().string() : std::string();
    for (auto& t : *inits) {
      if (has_external && t.data_location() == TensorProto::EXTERNAL) {
        for (const auto& kv : t.external_data())
          if (kv.key() == "location") {
            std::string file = (std::filesystem::path(base_dir) / kv.value()).string();
            if (std::find(external_files.begin(), external_files.end(), file) == external_files.end())
              external_files.push_back(std::move(file));
          }
        try {
          if (!ori_model_path) throw Error("no model path to find the external data from");
          load_external_data(t, base_dir);
        } catch (const ExternalDataRefused&) {
          throw;  // a file that must not be read is no missing one to stand in for
        } catch (const std::exception&) {
          VEXOLog::w(pytext::format("Load external data for '{}' failed! Generate random data for test!", {t.name()}));
          fill_random(t);
        }
        report_touched_name(*this, t.name());
        t.clear_external_data();
        t.clear_data_location();
      }
      if (const_moves_set.count(t.name()) && !initializer_dat->count(t.name())) {
        report_touched_name(*this, t.name());
        initializer_dat->insert({t.name(), take_array(t)});
        // Every value field goes: one left beside the raw data written back later would make
        // the record hold its values twice, which no reader of the model accepts.
        t.clear_float_data();
        t.clear_int32_data();
        t.clear_int64_data();
        t.clear_double_data();
        t.clear_uint64_data();
        t.clear_raw_data();
      }
      if (bar) bar->update(1);
    }
  }
  if (initializer_dat) load_nested_external_data();

  std::vector<const ValueInfoProto*> infos;
  inputs = {};
  const auto& g = model.graph();
  const int keep_inputs =
      keep_position_prefix(inputs_with_const, g.input_size(), [&](int i) -> const std::string& { return g.input(i).name(); });
  for (int i = 0; i < g.input_size(); ++i) {
    if (i >= keep_inputs) inputs_with_const[g.input(i).name()] = i;
    if (!consts.count(g.input(i).name())) {
      inputs.push_back(g.input(i).name());
      infos.push_back(&g.input(i));
    }
  }
  outputs = {};
  for (const auto& o : g.output()) {
    outputs.push_back(o.name());
    infos.push_back(&o);
  }
  input_set_.clear();
  output_set_.clear();
  if (inputs.size() > kShortIoList) input_set_.insert(inputs.begin(), inputs.end());
  if (outputs.size() > kShortIoList) output_set_.insert(outputs.begin(), outputs.end());
  for (const auto& vi : g.value_info()) infos.push_back(&vi);

  // The operand table (from the value infos) and the node order and name table (from the
  // node list) read and write disjoint parts of the graph: they are made side by side when
  // no value info can make the first fail.
  auto fill_operands = [&] {
    // As for the position tables: the entries that already stand for the first names, in their
    // places, stay and have their values made again in place; the rest of the table is made anew.
    size_t kept = 0;
    bool keeping = true;
    auto drop_past = [&](size_t k) {
      while (operands.size() > k) operands.pop_back();
    };
    operands.reserve(infos.size());
    for (const ValueInfoProto* inf : infos) {
      const std::string& n = inf->name();
      if (consts.count(n)) continue;
      Operand* op = nullptr;
      if (keeping) {
        auto it = operands.find(n);
        const size_t at = it == operands.end() ? operands.size() : static_cast<size_t>(it - operands.begin());
        if (at < kept) continue;  // made in this rebuild already
        if (at == kept && it != operands.end()) {
          op = &it.value();
          std::vector<NodeProto*> storage = std::move(op->outputs);
          storage.clear();
          *op = Operand{};
          op->outputs = std::move(storage);
          ++kept;
        } else {
          drop_past(kept);
          keeping = false;
        }
      }
      if (!op) {
        if (operands.count(n)) continue;
        op = &operands[n];
      }
      // The error throws: no entry of the last rebuild may stay behind.
      auto unknown = [&]() {
        if (keeping) drop_past(kept);
        VEXOLog::e(pytext::format("Unknow elem_type for {}!", {n}));
      };
      // A type the tables lack (UNDEFINED above all) is as unknown as a missing one, and
      // the error names the tensor rather than the bare type code.
      auto dtype_of = [&](int elem_type) {
        if (!known_np_dtype(elem_type)) unknown();
        return np_dtype(elem_type);
      };
      if (writes_bytes(inf->type().tensor_type())) {
        op->shape = inf_shape(*inf);
        op->dtype = dtype_of(inf->type().tensor_type().elem_type());
      } else if (writes_bytes(inf->type().sequence_type())) {
        op->dtype = dtype_of(inf->type().sequence_type().elem_type().tensor_type().elem_type());
      } else {
        unknown();
      }
    }
    if (keeping) drop_past(kept);
  };
  auto* node_list = model.mutable_graph()->mutable_node();
  std::vector<NodeProto*> nodes_if;
  auto order_nodes = [&] {
    if (sort_nodes) _sort_nodes();
    nodes.clear();
    nodes.reserve(static_cast<size_t>(node_list->size()));
    for (int i = 0; i < node_list->size(); ++i) {
      NodeProto& n = *node_list->Mutable(i);
      if (n.op_type() == "If") {
        for (auto& a : *n.mutable_attribute())
          if (a.type() == onnx::AttributeProto::GRAPH)
            for (auto& sub : *a.mutable_g()->mutable_node()) nodes_if.push_back(&sub);
      }
      if (n.name().empty()) {
        if (n.output_size() == 0)
          throw Error(pytext::format("The node {} at index {} of the graph has neither a name nor an output!",
                                     {n.op_type(), std::to_string(i)}));
        n.set_name(n.output(0));
        report_touched_node(*this, n);
      }
      // One look-up for a name seen first, as nearly all are.
      if (nodes.try_emplace(n.name(), i).second) continue;
      // The made name may be another node's: it takes "+" until it is no node's yet.
      std::string made = n.name() + "_" + std::to_string(i);
      while (nodes.count(made)) made += '+';
      n.set_name(made);
      report_touched_node(*this, n);
      nodes[n.name()] = i;
    }
  };
  // The node order may warn: it stays on this thread.
  if (std::all_of(infos.begin(), infos.end(), [](const ValueInfoProto* inf) { return typed_as_array(*inf); })) {
    side_by_side(order_nodes, fill_operands);
  } else {
    fill_operands();
    order_nodes();
  }

  auto link = [&](NodeProto* n, bool nested) {
    auto read = [&](const std::string& in) -> Operand* {
      if (in.empty()) return nullptr;
      if (consts.count(in) && !is_graph_input(in)) return nullptr;
      Operand& op = operands[in];
      bool present = false;
      if (nested) {
        // The list's nodes come first, their names made unique above: the only one equal to
        // `n` among the readers so far is `n` itself, pushed last if at all. A tensor read by
        // thousands of nodes is then not compared with all of them at each.
        present = !op.outputs.empty() && op.outputs.back() == n;
      } else {
        // By identity: the two branches of an If often hold equal nodes (an Identity of the
        // same outer name), and each is a reader that a renaming must reach.
        present = std::find(op.outputs.begin(), op.outputs.end(), n) != op.outputs.end();
      }
      if (!present) op.outputs.push_back(n);
      return &op;
    };
    if (!nested) {
      for (const auto& in : n->input()) read(in);
      for (const auto& out : n->output()) operands[out].input = n;
      return;
    }
    // A main-list node: its inputs, then what its sub-graphs read from the main graph (none
    // for a node without attributes, nearly all of them). The operands of its outputs and
    // inputs are kept for the steps right after (the table's values stay where they are as
    // it grows, and nothing leaves it before the next edit).
    const size_t base = linked_ops_.size();
    linked_ops_.resize(base + static_cast<size_t>(n->output_size() + n->input_size()));
    size_t k = base + static_cast<size_t>(n->output_size());
    for (const auto& in : n->input()) linked_ops_[k++] = read(in);
    if (n->attribute_size() > 0)
      for (const auto& name : outer_extra_reads(*n)) read(name);
    k = base;
    for (const auto& out : n->output()) {
      Operand& op = operands[out];
      op.input = n;
      linked_ops_[k++] = &op;
    }
    linked_at_.push_back(linked_ops_.size());
  };
  graph = model.mutable_graph();
  node = graph->mutable_node();
  // The dependency maps read the node list and the input and constant names only, the byte
  // count the initializers only, and no removed node is in the list.
  side_by_side(
      [&] {
        linked_ops_.clear();
        linked_ops_.reserve(3 * static_cast<size_t>(node_list->size()));
        linked_at_.assign(1, 0);
        linked_at_.reserve(static_cast<size_t>(node_list->size()) + 1);
        for (int i = 0; i < node_list->size(); ++i) link(node_list->Mutable(i), true);
        for (NodeProto* n : nodes_if) link(n, false);
        fill_can_frees(*this, 0, linked_ops_.data(), linked_at_.data());
      },
      [&] {
        create_tensor_dependency_map();
        if (drop_removed) {
          readers_letting_go(*this, removed_nodes);
          removed_nodes.clear();
        }
        n_bytes = 0;
        for (const auto& t : graph->initializer()) {
          // Counts and sizes from the file's dims: one that leaves 64 bits is more than any file holds.
          int64_t bytes = 0;
          if (__builtin_mul_overflow(proto_numel(t), np_itemsize(t.data_type()), &bytes) ||
              __builtin_add_overflow(n_bytes, bytes, &n_bytes))
            throw Error("the initializers of the model hold more bytes than memory can");
        }
      });
  op_ruler_pause = {};
}

// ---------------------------------------------------------------------------------------
// Topological order

void IRGraph::_sort_nodes() {
  auto* list = model.mutable_graph()->mutable_node();
  const int n_nodes = list->size();
  // What each node reads beyond its inputs: its sub-graphs' outer names (a branch must come
  // after the producers of what it reads). Made only for nodes with attributes.
  std::vector<std::vector<std::string>> extra_of(static_cast<size_t>(n_nodes));
  // Each name is looked up once, here; the walk below goes by ids. The table views the
  // nodes' names, extra_of's and the constants' keys, which outlive it. The constants go in
  // first, without an id, so that a read finds out in the one look-up that it reads none.
  struct Name {
    int32_t id = -1;  // given at the first read or write that needs one
    bool is_const = false;
  };
  ViewTable<Name> ids(2 * static_cast<size_t>(n_nodes) + consts.size());
  for (const auto& [name, pos] : consts) ids.try_emplace(name, Name{-1, true});
  int32_t n_ids = 0;
  auto give_id = [&](Name& e) {
    if (e.id < 0) e.id = n_ids++;
    return e.id;
  };
  // -1 for a name that never got an id.
  auto find_id = [&](std::string_view name) {
    const Name* e = ids.find(name);
    return e ? e->id : -1;
  };
  std::vector<int32_t> reads, writes;  // the ids each node reads (repeats kept) and writes
  std::vector<size_t> read_end(static_cast<size_t>(n_nodes)), write_end(static_cast<size_t>(n_nodes));
  reads.reserve(2 * static_cast<size_t>(n_nodes));
  writes.reserve(static_cast<size_t>(n_nodes));
  for (int i = 0; i < n_nodes; ++i) {
    const NodeProto& n = list->Get(i);
    auto read = [&](const std::string& in) {
      if (in.empty()) return;
      Name& e = *ids.try_emplace(in).first;
      if (!e.is_const) reads.push_back(give_id(e));
    };
    for (const auto& in : n.input()) read(in);
    if (n.attribute_size() > 0) {
      std::vector<std::string>& extra = extra_of[static_cast<size_t>(i)];
      for (auto& name : norm::outer_reads(n))
        if (std::find(n.input().begin(), n.input().end(), name) == n.input().end() &&
            std::find(extra.begin(), extra.end(), name) == extra.end())
          extra.push_back(std::move(name));
      for (const auto& in : extra) read(in);
    }
    read_end[static_cast<size_t>(i)] = reads.size();
    for (const auto& out : n.output()) writes.push_back(give_id(*ids.try_emplace(out).first));
    write_end[static_cast<size_t>(i)] = writes.size();
  }
  auto read_begin = [&](int p) { return p ? read_end[static_cast<size_t>(p) - 1] : size_t{0}; };
  auto write_begin = [&](int p) { return p ? write_end[static_cast<size_t>(p) - 1] : size_t{0}; };
  // The readers of each name in list order, a node once per read of it: those of id k are
  // readers[reader_start[k]] up to readers[reader_start[k + 1]].
  const size_t n_names = static_cast<size_t>(n_ids);
  std::vector<size_t> reader_start(n_names + 1, 0);
  for (int32_t id : reads) ++reader_start[static_cast<size_t>(id) + 1];
  for (size_t k = 0; k < n_names; ++k) reader_start[k + 1] += reader_start[k];
  std::vector<int> readers(reads.size());
  {
    std::vector<size_t> fill(reader_start.begin(), reader_start.end() - 1);
    for (int i = 0; i < n_nodes; ++i)
      for (size_t r = read_begin(i); r < read_end[static_cast<size_t>(i)]; ++r)
        readers[fill[static_cast<size_t>(reads[r])]++] = i;
  }
  std::vector<std::pair<int, std::string>> inputs_sorts;
  for (const auto& name : inputs) {
    const int32_t id = find_id(name);
    if (id < 0 || reader_start[static_cast<size_t>(id)] == reader_start[static_cast<size_t>(id) + 1])
      throw Error(pytext::format("_sort_nodes: the graph input '{}' is read by no node!", {name}));
    // Readers come in list order: the first is the earliest.
    inputs_sorts.emplace_back(readers[reader_start[static_cast<size_t>(id)]], name);
  }
  std::sort(inputs_sorts.begin(), inputs_sorts.end());

  std::vector<int> orders;
  orders.reserve(static_cast<size_t>(n_nodes));
  std::vector<char> placed(static_cast<size_t>(n_nodes), 0), ready(n_names, 0);
  // The reads of each node whose name is not ready yet, a repeat counted each time: a node
  // is asked once per read as its inputs come in, and a wide Concat must not scan all its
  // reads at each of them.
  std::vector<int32_t> unmet(static_cast<size_t>(n_nodes));
  for (int i = 0; i < n_nodes; ++i)
    unmet[static_cast<size_t>(i)] = static_cast<int32_t>(read_end[static_cast<size_t>(i)] - read_begin(i));
  try {
    auto make_ready = [&](size_t o) {
      if (ready[o]) return;
      ready[o] = 1;
      for (size_t r = reader_start[o]; r < reader_start[o + 1]; ++r) --unmet[static_cast<size_t>(readers[r])];
    };
    auto try_place = [&](int p) {
      if (placed[static_cast<size_t>(p)] || unmet[static_cast<size_t>(p)] > 0) return false;
      placed[static_cast<size_t>(p)] = 1;
      orders.push_back(p);
      return true;
    };
    // Depth first with an explicit stack: a chain of nodes that become ready one after
    // another nests as deep as the chain is long.
    struct Frame {
      int node;
      size_t out_i = 0;
      size_t cons_i = 0;
      bool started = false;
    };
    std::vector<Frame> stack;
    auto visit = [&](int p) {
      if (!try_place(p)) return;
      stack.push_back({p});
      while (!stack.empty()) {
        Frame& f = stack.back();
        const size_t w = write_begin(f.node) + f.out_i;
        if (w >= write_end[static_cast<size_t>(f.node)]) {
          stack.pop_back();
          continue;
        }
        const size_t o = static_cast<size_t>(writes[w]);
        if (!f.started) {
          make_ready(o);
          f.started = true;
        }
        if (reader_start[o] + f.cons_i >= reader_start[o + 1]) {
          ++f.out_i;
          f.cons_i = 0;
          f.started = false;
          continue;
        }
        int q = readers[reader_start[o] + f.cons_i++];
        if (try_place(q)) stack.push_back({q});
      }
    };
    for (const auto& [first, name] : inputs_sorts) {
      const size_t o = static_cast<size_t>(find_id(name));
      make_ready(o);
      for (size_t r = reader_start[o]; r < reader_start[o + 1]; ++r) visit(readers[r]);
    }
  } catch (const std::exception&) {
    VEXOLog::w("_visit_nodes fail, skip it!");
    return;
  }
  if (static_cast<int>(orders.size()) < n_nodes) return;
  if (std::is_sorted(orders.begin(), orders.end()) &&
      std::adjacent_find(orders.begin(), orders.end()) == orders.end())
    return;
  ++sorts_moved_;
  std::vector<NodeProto*> ptrs(static_cast<size_t>(n_nodes));
  list->ExtractSubrange(0, n_nodes, ptrs.data());
  for (int p : orders) list->AddAllocated(ptrs[static_cast<size_t>(p)]);
}

// ---------------------------------------------------------------------------------------
// Liveness lists

namespace {

// Writes the liveness lists of the graph's nodes into g.can_frees from `base` on and drops
// what lies past them. The strings and lists already there are written over, not made again:
// rebuild fills the lists every time, with much the same names at the same places.
// `linked`, when given, holds the operands the rebuild has just linked the main list with
// (see IRGraph::linked_ops_): a read it linked is not looked up again.
void fill_can_frees(IRGraph& g, size_t base, Operand* const* linked, const size_t* linked_at) {
  for (auto it = g.operands.begin(); it != g.operands.end(); ++it) it.value().used_cnt = 0;
  // Each name once per list of reads; the names seen stay alive while the list is counted.
  // A long list (a Sum of thousands of inputs) looks its names up in a set instead.
  constexpr size_t kSeenScan = 32;
  std::vector<std::string_view> seen;
  std::unordered_set<std::string_view> seen_set;
  auto reset_seen = [&] {
    seen.clear();
    seen_set.clear();
  };
  auto seen_before = [&](std::string_view in) {
    if (!seen_set.empty()) return !seen_set.insert(in).second;
    if (std::find(seen.begin(), seen.end(), in) != seen.end()) return true;
    seen.push_back(in);
    if (seen.size() > kSeenScan) seen_set.insert(seen.begin(), seen.end());
    return false;
  };
  std::vector<std::string> extra;
  std::vector<std::string>* entry = nullptr;
  size_t used = 0;  // the strings of *entry written so far
  auto count_one = [&](const std::string& in, Operand* known = nullptr) {
    if (seen_before(in)) return;
    Operand* found = known;
    if (!found) {
      auto it = g.operands.find(in);
      if (it == g.operands.end()) return;
      found = &it.value();
    }
    Operand& op = *found;
    op.used_cnt += 1;
    if (op.used_cnt != static_cast<int64_t>(op.outputs.size())) return;
    if (used < entry->size())
      (*entry)[used].assign(in);
    else
      entry->push_back(in);
    ++used;
  };
  const auto& node_list = g.model.graph().node();
  auto& lists = g.can_frees;
  lists.resize(base + static_cast<size_t>(node_list.size()));
  size_t i = base;
  for (int p = 0; p < node_list.size(); ++p) {
    const NodeProto& n = node_list.Get(p);
    entry = &lists[i++];
    used = 0;
    reset_seen();
    if (linked) {
      Operand* const* ins = linked + linked_at[p] + n.output_size();
      for (int k = 0; k < n.input_size(); ++k) count_one(n.input(k), ins[k]);
    } else {
      for (const auto& in : n.input()) count_one(in);
    }
    if (n.attribute_size() > 0) {
      extra = outer_extra_reads(n);
      for (const auto& in : extra) count_one(in);
    }
    if (n.op_type() == "If") {
      for (const auto& a : n.attribute())
        if (a.type() == onnx::AttributeProto::GRAPH)
          for (const auto& sub : a.g().node()) {
            reset_seen();
            for (const auto& in : sub.input()) count_one(in);
          }
    }
    entry->resize(used);
  }
}

}  // namespace

void IRGraph::_create_can_frees() { fill_can_frees(*this, can_frees.size()); }

// ---------------------------------------------------------------------------------------
// Shape inference

namespace {

// A graph input that is also a graph output is one tensor, and its output entry is often
// written without a shape: the inference would take that entry for the tensor's type and
// lose the shapes of everything that reads it. The entry takes the input's type instead.
template <class Written>
void shape_outputs_that_are_inputs(onnx::GraphProto& g, Written&& written) {
  if (g.output_size() == 0 || g.input_size() == 0) return;
  std::unordered_map<std::string_view, const ValueInfoProto*> ins;
  for (const ValueInfoProto& in : g.input()) ins.try_emplace(in.name(), &in);
  for (ValueInfoProto& out : *g.mutable_output()) {
    auto it = ins.find(out.name());
    if (it == ins.end() || !it->second->type().has_tensor_type()) continue;
    const auto& want = it->second->type().tensor_type();
    if (!want.has_shape()) continue;
    const bool typed = out.type().has_tensor_type();
    if (typed && out.type().tensor_type().has_shape()) continue;
    if (typed && out.type().tensor_type().elem_type() != 0 && out.type().tensor_type().elem_type() != want.elem_type())
      continue;
    *out.mutable_type() = it->second->type();
    written(out.name());
  }
}

}  // namespace

onnx::ModelProto IRGraph::infer_shapes(onnx::ModelProto model, bool check_model, bool dynamic) {
  try {
    infer_shapes_in_place(model, check_model, dynamic);
  } catch (CheckRefused& refused) {
    // A caller of this form handed its model over: the refusal carries it back.
    if (!refused.model) refused.model = std::make_shared<onnx::ModelProto>(std::move(model));
    throw;
  }
  return model;
}

bool IRGraph::links_stand() const {
  return node && linked_at_.size() == static_cast<size_t>(node->size()) + 1 && linked_at_.back() == linked_ops_.size();
}

std::span<Operand* const> IRGraph::linked(size_t i) const {
  return {linked_ops_.data() + linked_at_[i], linked_ops_.data() + linked_at_[i + 1]};
}

void IRGraph::infer_shapes_in_place(onnx::ModelProto& model, bool check_model, bool dynamic) {
  const stage_clock::Tally tally("shape inference");
  // An inference that takes a whole result in gives the graph's list new nodes, which may
  // come to stand where freed ones stood: the pass's records of its nodes are told.
  struct Remade {
    IRGraph& g;
    const onnx::ModelProto& m;
    const onnx::NodeProto* first;
    ~Remade() {
      if (&m == &g.model && first && (m.graph().node_size() == 0 || &m.graph().node(0) != first)) {
        readers_list_replaced(g);
        // Told to the record even where no reader index listens (a rebuild before the sweeps).
        report_touched_all(g);
      }
    }
  } remade{*this, model, model.graph().node_size() ? &model.graph().node(0) : nullptr};
  // The graph's own model is written in place: the edits' record hears of each entry written.
  const bool own = &model == &this->model;
  auto written = [&](const std::string& name) {
    if (own) report_touched_name(*this, name);
  };
  shape_outputs_that_are_inputs(*model.mutable_graph(), written);
  bool addon_flag = false;
  {
    // Standard error stays as it is: pointing the process's descriptor 2 elsewhere would
    // hide every other thread's messages and a sanitizer's report with them.
    bool inferred = true;
    // What a local inference wrote in place (a whole one gives the list new nodes, which
    // Remade tells).
    auto tell_local = [&] {
      if (infer_memo)
        for (const std::string& name : infer_memo->written) written(name);
    };
    try {
      infer_light(model, initializer_dat.get(), infer_memo.get());
      tell_local();
    } catch (const InferenceFailed&) {
      // The model is left with the failed attempt; retry without the output shapes.
      for (auto& o : *model.mutable_graph()->mutable_output())
        if (o.type().has_tensor_type()) {
          written(o.name());
          o.mutable_type()->mutable_tensor_type()->clear_shape();
        }
      try {
        infer_light(model, initializer_dat.get(), infer_memo.get());
        tell_local();
      } catch (const InferenceFailed&) {
        inferred = false;
      }
    }
    // A model the inference has typed is not typed again for the extended nodes' completion.
    // The completion works on the model in place: one that throws leaves it here.
    addon_flag = inferred ? addon::complete_inferred_value_info(*this, model, dynamic)
                          : addon::update_value_info_in_place(*this, model, dynamic);
  }
  for (const auto& o : model.graph().output()) {
    auto dims = inf_shape_none(o);
    if (dims.empty() || std::any_of(dims.begin(), dims.end(), [](const auto& d) { return !d.has_value(); }))
      check_model = false;
  }
  if (model.graph().input_size() == 0) check_model = false;
  if (!addon_flag && check_model && !initializer_dat) {
    try {
      check_light(model, nullptr);
    } catch (const CheckerError& e) {
      throw CheckRefused(e.message(), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Re-export and deep copy

onnx::ModelProto IRGraph::make_model(onnx::GraphProto g, int64_t opset_version, bool check_model,
                                     const std::vector<onnx::OperatorSetIdProto>& others) {
  onnx::ModelProto m;
  *m.mutable_graph() = std::move(g);
  m.set_producer_name("qz");
  m.set_ir_version(8);
  m.add_opset_import()->set_version(opset_version);
  for (const auto& imp : others) *m.add_opset_import() = imp;
  return infer_shapes(std::move(m), check_model);
}

std::unique_ptr<IRGraph> IRGraph::deepcopy(bool share_initializer_dat, const EditPar* edit_par,
                                           bool keep_dynamic) const {
  IRGraphArgs args;
  args.opt_level = opt_level;
  args.check = check;
  args.verbose = verbose;
  args.qat = qat;
  args.npu_target = npu_target;
  if (keep_dynamic) args.dynamic_shapes = dynamic_shapes;
  // The copy gets its own dictionary; the arrays in it share their storage with ours.
  if (initializer_dat && share_initializer_dat) args.initializer_dat = std::make_shared<InitializerDat>(*initializer_dat);
  if (edit_par) args.edit_par = *edit_par;
  args.ori_model_path = ori_model_path;
  args.op_target = op_target;
  args.share_weights = share_weights;
  if (keep_dynamic && dynamic_diff) {
    DynamicDiff diff;
    for (const auto& [name, values] : *dynamic_diff) {
      std::vector<Tensor> copies;
      for (const auto& v : values) copies.push_back(v.clone());
      diff.insert({name, std::move(copies)});
    }
    args.dynamic_diff = std::move(diff);
  }
  args.weights_for_align = weights_for_align;
  onnx::ModelProto copied(model);
  // A copy that does not share the dictionary must still hold the values kept there: they
  // go back into its own model, or its moved initializers would be shells without data.
  if (initializer_dat && !share_initializer_dat && !initializer_dat->empty()) {
    for (auto& t : *copied.mutable_graph()->mutable_initializer()) {
      auto it = initializer_dat->find(t.name());
      if (it == initializer_dat->end()) continue;
      std::string doc = t.doc_string();
      t = tensor_to_proto(it->second, t.name());
      if (!doc.empty()) t.set_doc_string(std::move(doc));
    }
  }
  auto copy = std::make_unique<IRGraph>(std::move(copied), std::move(args));
  copy->expand_batch_size = expand_batch_size;
  copy->external_files = external_files;
  return copy;
}

}  // namespace vexo
