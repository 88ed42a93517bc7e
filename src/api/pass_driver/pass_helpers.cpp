#include "api/pass_driver/pass_helpers.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "api/ground_kit/ground_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

constexpr std::array<std::string_view, 6> kQuantSuffixes = {
    "_quant_scale", "_quant_zero_point", "_quant_min", "_quant_max", "_quant_ori_min", "_quant_ori_max"};

// Inputs that decide the shape or content of the result and so must be constants.
const std::vector<std::pair<std::string_view, std::vector<int>>>& tab_need_const() {
  static const std::vector<std::pair<std::string_view, std::vector<int>>> tab = {
      {"CumSum", {1}},           {"Compress", {1}},        {"Expand", {1}},
      {"NonMaxSuppression", {0, 1, 2, 3, 4}},              {"MaxUnpool", {2}},
      {"Pad", {1}},              {"Resize", {1, 2, 3}},    {"Reshape", {1}},
      {"ReduceSum", {1}},        {"SequenceAt", {1}},      {"SequenceErase", {1}},
      {"SequenceInsert", {2}},   {"TopK", {1}},            {"Tile", {1}},
      {"SplitToSequence", {1}},  {"Slice", {1, 2, 3, 4}},  {"Range", {0, 1, 2}},
      {"Unique", {0}},           {"DequantizeLinear", {1, 2}}, {"QuantizeLinear", {1, 2}},
  };
  return tab;
}

}  // namespace

std::vector<std::string> stale_quant_keys(const IRGraph& ir,
                                          const std::vector<std::pair<std::string, bool>>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, is_inter] : entries) {
    if (ir.operands.contains(name) || ir.consts.contains(name) || is_inter) continue;
    out.push_back(name);
  }
  return out;
}

void _clean_quant_tab(const IRGraph& ir, QuantTab& quant_tab) {
  std::vector<std::pair<std::string, bool>> entries;
  entries.reserve(quant_tab.size());
  for (const auto& [name, par] : quant_tab) entries.emplace_back(name, par.is_inter.value_or(false));
  const std::vector<std::string> stale = stale_quant_keys(ir, entries);
  if (stale.empty()) return;
  // The rest is copied once in its order: erasing a key shifts every entry after it, which
  // made dropping many keys from a large table quadratic.
  const std::unordered_set<std::string> drop(stale.begin(), stale.end());
  QuantTab kept;
  kept.reserve(quant_tab.size() - drop.size());
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it)
    if (!drop.count(it->first)) kept.insert({it->first, std::move(it.value())});
  quant_tab = std::move(kept);
}

bool _is_quant_annotation(const std::string& name) {
  const std::string_view n(name);
  return std::any_of(kQuantSuffixes.begin(), kQuantSuffixes.end(), [&](std::string_view s) { return n.ends_with(s); });
}

bool _matched_is_quant(const QuantLookup& tab, const std::vector<const onnx::NodeProto*>& matched_nodes) {
  bool is_quant = false;
  // Every node is looked at (a record without a dtype throws wherever it is); within a node,
  // inputs then outputs up to the first integer one.
  auto any_int = [&](const auto& names) {
    for (const auto& name : names) {
      if (!tab.has(name)) continue;
      const std::string dtype = tab.dtype(name);
      if (dtype == "int8" || dtype == "int16") return true;
    }
    return false;
  };
  for (const onnx::NodeProto* node : matched_nodes)
    if (any_int(node->input()) || any_int(node->output())) is_quant = true;
  return is_quant;
}

bool _matched_is_quant(const QuantTab* quant_tab, const std::vector<const onnx::NodeProto*>& matched_nodes) {
  if (quant_tab == nullptr || quant_tab->empty()) return false;
  QuantLookup look{[&](const std::string& n) { return quant_tab->contains(n); },
                   [&](const std::string& n) { return quant_tab->at(n).dtype; }};
  return _matched_is_quant(look, matched_nodes);
}

bool _matched_is_quant(const QuantTab& quant_tab, IRGraph::NodeSpan matched_nodes) {
  // A record here always has a dtype, so nothing throws and the first integer tensor decides;
  // one look-up per name, and no copy of the dtype or of the list.
  auto any_int = [&](const auto& names) {
    for (const auto& name : names)
      if (auto it = quant_tab.find(name); it != quant_tab.end()) {
        const std::string& dtype = it->second.dtype;
        if (dtype == "int8" || dtype == "int16") return true;
      }
    return false;
  };
  for (const onnx::NodeProto* node : matched_nodes)
    if (any_int(node->input()) || any_int(node->output())) return true;
  return false;
}

std::vector<onnx::NodeProto> SubgraphLog::nodes() const {
  std::vector<onnx::NodeProto> out(node_ends.size());
  size_t begin = 0;
  for (size_t i = 0; i < node_ends.size(); ++i) {
    // Written by this build from a node in memory: it reads back whole.
    if (!out[i].ParsePartialFromArray(node_bytes.data() + begin, static_cast<int>(node_ends[i] - begin)))
      throw Error("The fusion record's node " + std::to_string(i) + " does not read back!");
    begin = node_ends[i];
  }
  for (const auto& [i, node] : whole) out[i] = node;
  return out;
}

std::optional<Shape> SubgraphLog::shape(size_t i) const {
  const int64_t end = shape_ends.at(i);
  if (end == kNoShape) return std::nullopt;
  if (end == kTextShape) {
    for (const auto& [j, shape] : text_shapes)
      if (j == i) return shape;
    throw Error("The fusion record has no shape " + std::to_string(i) + "!");
  }
  int64_t begin = 0;
  for (size_t j = i; j-- > 0;)
    if (shape_ends[j] >= 0) {
      begin = shape_ends[j];
      break;
    }
  return Shape(dims.begin() + begin, dims.begin() + end);
}

std::vector<std::string> SubgraphLog::tensor_names(const std::vector<onnx::NodeProto>& nodes) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  for (const auto& node : nodes) {
    for (const auto& name : node.input()) add(name);
    for (const auto& name : node.output()) add(name);
  }
  return out;
}

FuseLogCache SubgraphLog::to_cache() const {
  FuseLogCache out;
  out.rule = rule;
  out.nodes = nodes();
  const std::vector<std::string> names = tensor_names(out.nodes);
  out.shapes.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::optional<Shape> s = shape(i);
    out.shapes.emplace_back(names[i], s ? pytext::repr(*s) : std::string("None"));
  }
  return out;
}

namespace {

constexpr size_t kNoPlace = static_cast<size_t>(-1);

// `get_shape(name)` appended to the log's dims: outside a shape set a tensor's shape is read
// where the graph holds it, not handed back as a new copy per tensor and try.
void add_shape(const IRGraph& ir, const std::string& name, SubgraphLog& log, OperandPlaces* places) {
  // Room for `n` more dims after those in use; the vector only grows.
  auto room = [&](size_t n) {
    if (log.dims.size() < log.n_dims + n) log.dims.resize(log.n_dims + n);
    return log.dims.data() + log.n_dims;
  };
  auto append = [&](const Shape& shape) {
    int64_t* out = room(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      const int64_t* v = std::get_if<int64_t>(&shape[i]);
      if (!v) {
        log.text_shapes.emplace_back(log.shape_ends.size(), shape);
        log.shape_ends.push_back(SubgraphLog::kTextShape);
        return;
      }
      out[i] = *v;
    }
    log.n_dims += shape.size();
    log.shape_ends.push_back(static_cast<int64_t>(log.n_dims));
  };
  const size_t place = log.shape_ends.size();
  auto remember = [&](size_t at) {
    if (!places) return;
    if (place >= places->at.size()) places->at.resize(place + 1, kNoPlace);
    places->at[place] = at;
  };
  if (ir.dynamic_idx) {
    if (std::optional<Shape> s = ir.get_shape(name))
      append(*s);
    else
      log.shape_ends.push_back(SubgraphLog::kNoShape);
    return;
  }
  if (places && place < places->at.size())
    if (const size_t at = places->at[place]; at < ir.operands.size())
      if (auto it = ir.operands.nth(at); it->first == name) return append(it->second.shape);
  if (auto it = ir.operands.find(name); it != ir.operands.end()) {
    remember(static_cast<size_t>(it - ir.operands.begin()));
    return append(it->second.shape);
  }
  remember(kNoPlace);
  // A constant's shape is its initializer's dims.
  if (auto it = ir.consts.find(name); it != ir.consts.end()) {
    const auto& dims = ir.model.graph().initializer(static_cast<int>(it->second)).dims();
    std::copy(dims.begin(), dims.end(), room(static_cast<size_t>(dims.size())));
    log.n_dims += static_cast<size_t>(dims.size());
    log.shape_ends.push_back(static_cast<int64_t>(log.n_dims));
    return;
  }
  log.shape_ends.push_back(SubgraphLog::kNoShape);
}

}  // namespace

namespace {

template <class Nodes>
void fill_log(SubgraphLog& log, const IRGraph& ir, const Nodes& matched_nodes, const std::string& ruler_name,
              OperandPlaces* places) {
  log.rule = ruler_name;
  // Written over what the entry held: the buffers keep their room.
  log.node_bytes.clear();
  log.node_ends.clear();
  log.whole.clear();
  log.n_dims = 0;
  log.shape_ends.clear();
  log.text_shapes.clear();
  // A match touches a few tensors: a scan beats hashing their names, up to a wide Concat.
  // The names are the live nodes' own, which nothing here changes.
  constexpr size_t kScanned = 16;
  std::array<const std::string*, kScanned> first{};
  size_t n_first = 0;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& name) {
    if (n_first < kScanned) {
      for (size_t i = 0; i < n_first; ++i)
        if (*first[i] == name) return;
      first[n_first++] = &name;
    } else {
      if (seen.empty())
        for (const std::string* s : first) seen.insert(*s);
      if (!seen.insert(name).second) return;
    }
    add_shape(ir, name, log, places);
  };
  for (size_t i = 0; i < matched_nodes.size(); ++i) {
    const onnx::NodeProto& node = *matched_nodes[i];
    // The wire form is written in one go, much cheaper than a copy of the message.
    const size_t size = node.ByteSizeLong();
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
      log.whole.emplace_back(i, node);
    } else {
      const size_t at = log.node_bytes.size();
      log.node_bytes.resize(at + size);
      node.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(log.node_bytes.data() + at));
    }
    log.node_ends.push_back(log.node_bytes.size());
    for (const auto& name : node.input()) add(name);
    for (const auto& name : node.output()) add(name);
  }
}

}  // namespace

void fill_subgraph_log(SubgraphLog& log, const IRGraph& ir, const std::vector<const onnx::NodeProto*>& matched_nodes,
                       const std::string& ruler_name) {
  fill_log(log, ir, matched_nodes, ruler_name, nullptr);
}

// The pass's own chain, read as it stands (no copy of it as const pointers per try).
void fill_subgraph_log(SubgraphLog& log, const IRGraph& ir, IRGraph::NodeSpan matched_nodes,
                       const std::string& ruler_name, OperandPlaces* places) {
  fill_log(log, ir, matched_nodes, ruler_name, places);
}

SubgraphLog prepare_subgraph_log(const IRGraph& ir, const std::vector<const onnx::NodeProto*>& matched_nodes,
                                 const std::string& ruler_name) {
  SubgraphLog log;
  fill_subgraph_log(log, ir, matched_nodes, ruler_name);
  return log;
}

void _dynamic_check(const IRGraph& ir, const onnx::NodeProto& node, bool follows_data) {
  const std::string& op = node.op_type();
  for (const auto& [type, positions] : tab_need_const()) {
    if (type != op) continue;
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& name = node.input(i);
      if (std::find(positions.begin(), positions.end(), i) == positions.end()) continue;
      if (name.empty() || ir.consts.contains(name)) continue;
      std::string text = pytext::format(
          "The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic graph!\n"
          "                  Remove {}('{}') manually and try again!",
          {pytext::repr(static_cast<int64_t>(i)), op, node.name(), op, node.name()});
      // Removing the node is no way out for a length a network predicts (a speech model's
      // durations): cutting the model before it is.
      if (follows_data)
        text += pytext::format("\n  '{}' follows the model's input data, and so would the sizes it sets, which a "
                               "model of fixed shapes cannot hold. Cut the model before {}('{}') (the 'inputs' / "
                               "'outputs' parameters of the load call) and try again!",
                               {name, op, node.name()});
      VEXOLog::e(text);
    }
    break;
  }
  if (op == "DynamicQuantizeLinear" || op == "If" || op == "Loop")
    VEXOLog::e(pytext::format(
        "The {}('{}') will cause the graph to be a dynamic graph! Remove it manually and try again!\n",
        {op, node.name()}));
}

std::vector<std::string> shape_missing(const IRGraph& ir) {
  std::vector<std::string> out;
  const auto& g = ir.model.graph();
  auto visit = [&](const onnx::ValueInfoProto& inf) {
    if (ir.consts.contains(inf.name())) return;
    const bool has_elem = inf.type().has_tensor_type() && inf.type().tensor_type().has_elem_type();
    if (inf_shape(inf).empty() && !has_elem) out.push_back(inf.name());
  };
  for (const auto& inf : g.input()) visit(inf);
  for (const auto& inf : g.value_info()) visit(inf);
  for (const auto& inf : g.output()) visit(inf);
  return out;
}

}  // namespace vexo
