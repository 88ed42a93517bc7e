#include "api/vexo_base/tf_import.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/vexo_utils/version.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::tf_import {
namespace {

// A reference's node part with its last "/" component cut off: ".../min/read" names the
// constant ".../min" that the read goes through.
std::string parent_name(const std::string& ref) {
  size_t slash = ref.rfind('/');
  return slash == std::string::npos ? std::string() : ref.substr(0, slash);
}

// What the scan asks of the whole graph, indexed once: a scan per fake-quantisation node
// would make a graph of many quantised convolutions cost the square of its size.
struct GraphIndex {
  std::unordered_set<std::string> conv_inputs;                      // every input of a convolution
  std::unordered_map<std::string, std::vector<size_t>> positions;  // name -> its nodes, in graph order
};

GraphIndex index_graph(const std::vector<GraphNode>& nodes) {
  GraphIndex g;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GraphNode& n = nodes[i];
    g.positions[n.name].push_back(i);
    if (n.op == "Conv2D" || n.op == "DepthwiseConv2dNative") g.conv_inputs.insert(n.inputs.begin(), n.inputs.end());
  }
  return g;
}

const std::vector<size_t>* positions_of(const GraphIndex& g, const std::string& name) {
  auto it = g.positions.find(name);
  return it == g.positions.end() ? nullptr : &it->second;
}

// A weight comes straight from a constant's read (Identity) or a scaling (Mul), or from
// the constant itself where the graph's reads were stripped when it was frozen; a reference
// with an output index names no node and passes as well.
bool reads_weight(const std::vector<GraphNode>& nodes, const GraphIndex& g, const std::string& input) {
  const std::vector<size_t>* at = positions_of(g, input);
  if (!at) return true;
  const GraphNode& n = nodes[at->front()];
  return n.op == "Identity" || n.op == "Mul" || n.op == "Const";
}

// The range constant a fake-quantisation input names: the constant behind its read
// (".../min/read"), or the reference itself where it names a constant directly.
std::string range_name(const std::vector<GraphNode>& nodes, const GraphIndex& g, const std::string& ref) {
  if (const std::vector<size_t>* at = positions_of(g, ref); at && nodes[at->front()].op == "Const") return ref;
  return parent_name(ref);
}

}  // namespace

QatInfo gen_qat_conv_weight_inf(const std::vector<GraphNode>& nodes,
                                const std::function<std::vector<float>(size_t)>& float_values) {
  QatInfo info;
  const GraphIndex g = index_graph(nodes);
  std::unordered_map<std::string, size_t> record_of;  // key -> its place in info.weights
  for (const GraphNode& fq : nodes) {
    if (fq.op != "FakeQuantWithMinMaxVars") continue;
    info.is_qat = true;
    if (!g.conv_inputs.count(fq.name)) continue;
    const std::string input = fq.inputs.empty() ? std::string() : fq.inputs[0];
    if (!reads_weight(nodes, g, input)) continue;
    const std::string min_name = fq.inputs.size() > 1 ? range_name(nodes, g, fq.inputs[1]) : std::string();
    const std::string max_name = fq.inputs.size() > 2 ? range_name(nodes, g, fq.inputs[2]) : std::string();
    // The nodes bearing either name, in graph order: the walk over the graph meets only these.
    std::vector<size_t> walk;
    for (const std::string* name : {&min_name, &max_name})
      if (const std::vector<size_t>* at = positions_of(g, *name)) walk.insert(walk.end(), at->begin(), at->end());
    std::sort(walk.begin(), walk.end());
    walk.erase(std::unique(walk.begin(), walk.end()), walk.end());
    std::optional<std::vector<float>> min, max;
    for (size_t i : walk) {
      if (nodes[i].name == min_name) min = float_values(i);
      if (nodes[i].name == max_name) max = float_values(i);
      if (min && max && !min->empty() && !max->empty()) break;
    }
    if (!min || !max)
      throw Error(pytext::format("The range constant {} of the fake-quantisation node {} is not in the graph!",
                                 {pytext::repr(!min ? min_name : max_name), pytext::repr(fq.name)}));
    WeightRange rec{fq.name.find("weights_quant") != std::string::npos ? fq.name : input, std::move(*min),
                    std::move(*max), "int" + std::to_string(fq.num_bits), fq.narrow_range};
    auto [at, fresh] = record_of.emplace(rec.key, info.weights.size());
    if (fresh)
      info.weights.push_back(std::move(rec));
    else
      info.weights[at->second] = std::move(rec);
  }
  return info;
}

Rekeying update_weight_quant_info(const std::vector<std::string>& conv_weights, std::vector<std::string> keys) {
  Rekeying out;
  // The map's keys with their place in its order (a dict keeps an existing key's place when
  // it is stored again and appends a new one), whether a Conv weight's name has taken the
  // key, and how many keys have each length.
  struct Place {
    uint64_t seq;
    bool moved;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, Place, Hash, std::equal_to<>> where;
  std::map<size_t, size_t, std::greater<>> lengths;
  uint64_t next = 0;
  for (const std::string& k : keys)
    if (where.emplace(k, Place{next++, false}).second) ++lengths[k.size()];
  for (const std::string& weight : conv_weights) {
    // A weight read by an earlier Conv already holds its record. Otherwise the longest key
    // of the TensorFlow graph inside the weight's name is its own layer's: a scope's key also
    // lies inside the weight of a scope ending with it ("conv" in "res_conv"), and taking the
    // earlier key there gave that layer the other's range or failed the import. Among keys of
    // one length the map's order decides; a key an earlier Conv's weight took serves only
    // where no key of the graph does. Only lengths that some key has are tried.
    const std::string* best = nullptr;
    const std::string* best_moved = nullptr;
    uint64_t seq = 0, seq_moved = 0;
    if (auto it = where.find(weight); it != where.end() && it->second.moved) best = &it->first;
    for (auto l = lengths.begin(); !best && l != lengths.end(); ++l) {
      const size_t len = l->first;
      if (len > weight.size()) continue;
      for (size_t at = 0; at + len <= weight.size(); ++at) {
        auto it = where.find(std::string_view(weight).substr(at, len));
        if (it == where.end()) continue;
        const Place& pl = it->second;
        if (!pl.moved && (!best || pl.seq < seq)) {
          best = &it->first;
          seq = pl.seq;
        } else if (pl.moved && (!best_moved || (len == best_moved->size() && pl.seq < seq_moved))) {
          best_moved = &it->first;  // lengths run longest first
          seq_moved = pl.seq;
        }
      }
    }
    if (!best) best = best_moved;
    if (!best) {
      out.unmatched = weight;
      return out;
    }
    const std::string from = *best;
    out.moves.emplace_back(from, weight);
    auto old = where.find(from);
    if (from == weight) {
      old->second.moved = true;
      continue;
    }
    if (--lengths[from.size()] == 0) lengths.erase(from.size());
    where.erase(old);
    if (auto it = where.find(weight); it != where.end())
      it->second.moved = true;  // the record takes that key's place
    else {
      where.emplace(weight, Place{next++, true});
      ++lengths[weight.size()];
    }
  }
  return out;
}

std::vector<size_t> reorder_io(const std::vector<std::string>& entries, const std::vector<std::string>& name_list) {
  std::vector<size_t> order;
  for (const std::string& name : name_list)
    for (size_t i = entries.size(); i-- > 0;)
      if (entries[i] == name) order.push_back(i);
  return order;
}

namespace {

// A version that is no run of numbers (a local build tag such as "2.15.0+nv") cannot be
// ordered: the error names the version rather than the failed number read.
int compare_installed(const std::string& installed, const std::string& bound) {
  try {
    return version_compare(installed, bound);
  } catch (const Error& e) {
    throw Error(pytext::format("The installed TensorFlow version '{}' cannot be compared with '{}': {}",
                               {installed, bound, e.what()}));
  }
}

}  // namespace

std::optional<std::string> tf_version_warning(const std::string& installed, const std::string& lower,
                                              const std::string& upper) {
  if (compare_installed(installed, lower) < 0 || compare_installed(installed, upper) > 0)
    return pytext::format(
        "The installed TensorFlow version {} is not in the range of {} ~ {}.\n                It is recommended to be "
        "within this range, otherwise the model conversion may fail.",
        {installed, lower, upper});
  if (compare_installed(installed, "2.8.2") >= 0 && compare_installed(installed, "2.11.1") <= 0)
    return pytext::format(
        "The installed TensorFlow version {} may cause exceptions!\n                Please avoid installing versions "
        "between 2.8.2 ~ 2.11.1!",
        {installed});
  return std::nullopt;
}

}  // namespace vexo::tf_import
