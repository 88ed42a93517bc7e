// The tensors a QAT node's range spreads over: its own operands and those of neighbouring
// chains of range-preserving operators, walked in sweeps until a sweep finds nothing new.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/model_net/ir_graph.h"
#include "api/quantizer/no_quant.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"

namespace vexo {

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool goes(const std::optional<std::string>& dir, const char* way) { return !dir || *dir == way; }

// A node of the walk's types the range crosses: an interpolating Resize makes values between
// (or, cubic, past) its samples, which the range does not hold.
bool crosses(const std::vector<std::string>& op_type, const onnx::NodeProto& n) {
  return has(op_type, n.op_type()) && (n.op_type() != "Resize" || keeps_range(n));
}

// Whether `n` reads `name` in a slot other than a parameter's: a range reaching a Resize
// through its scales does not cross it into its data.
bool reads_as_data(const onnx::NodeProto& n, const std::string& name) {
  for (int i = 0; i < n.input_size(); ++i)
    if (n.input(i) == name && !listed_no_quant(n.op_type(), static_cast<size_t>(i))) return true;
  return false;
}

}  // namespace

namespace {

IsFloat16 float16_in(const QuantTab& tab) {
  return [&tab](const std::string& name) {
    auto it = tab.find(name);
    return it != tab.end() && it->second.dtype == "float16";
  };
}

// Whether `n` is a node of the graph's own list (not of a branch or body); found through the
// name index, and along the list only when the index names another node.
bool top_level(const IRGraph& ir, const onnx::NodeProto* n) {
  const int64_t i = ir.index(*n);
  if (i >= 0 && i < ir.node->size() && &ir.node->Get(static_cast<int>(i)) == n) return true;
  return std::any_of(ir.node->begin(), ir.node->end(), [n](const onnx::NodeProto& m) { return &m == n; });
}

// Another reader of a float16 input, among the tensor's consumers; a constant's readers come
// from `const_readers`, gathered once (looked for along the whole list at every step, a walk
// up a long chain cost the square of the graph).
bool no_broadcast_node(const IRGraph& ir, const onnx::NodeProto& src_nod, const IsFloat16& is_float16,
                       const std::optional<std::string>& dir, QatConstReaders& const_readers) {
  if (dir != "up") return false;
  for (const std::string& in : src_nod.input()) {
    if (!is_float16(in)) continue;
    auto op = ir.operands.find(in);
    if (op == ir.operands.end()) {
      // A constant has no consumer list.
      if (!const_readers) {
        const_readers.emplace();
        for (const onnx::NodeProto& n : *ir.node)
          for (const std::string& name : n.input())
            if (!ir.operands.count(name)) {
              std::vector<const onnx::NodeProto*>& readers = (*const_readers)[name];
              if (readers.empty() || readers.back() != &n) readers.push_back(&n);
            }
      }
      auto it = const_readers->find(in);
      if (it == const_readers->end()) continue;
      for (const onnx::NodeProto* other : it->second) {
        if (other == &src_nod || other->SerializeAsString() == src_nod.SerializeAsString()) continue;
        return true;
      }
      continue;
    }
    for (const onnx::NodeProto* other : op->second.outputs) {
      if (!other || other == &src_nod) continue;
      if (std::find(other->input().begin(), other->input().end(), in) == other->input().end()) continue;
      if (!top_level(ir, other) || other->SerializeAsString() == src_nod.SerializeAsString()) continue;
      return true;
    }
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<const onnx::NodeProto*>> qat_broadcast(
    const IRGraph& ir, const onnx::NodeProto& node, const IsFloat16& is_float16, const std::vector<std::string>& op_type,
    const std::optional<std::string>& dir, const SkipNoQuant& skip_no_quant, QatConstReaders& const_readers) {
  std::vector<std::string> in_outs;
  // A parameter input fed at run time (a Resize's scales from a graph input) shares no range
  // with the data.
  if (goes(dir, "up"))
    for (int i = 0; i < node.input_size(); ++i)
      if (!ir.consts.count(node.input(i)) && !listed_no_quant(node.op_type(), static_cast<size_t>(i)))
        in_outs.push_back(node.input(i));
  if (goes(dir, "down"))
    for (const std::string& out : node.output()) in_outs.push_back(out);

  std::vector<const onnx::NodeProto*> node_up, node_down;
  for (const std::string& name : in_outs) {
    auto it = ir.operands.find(name);
    if (it == ir.operands.end()) continue;
    const Operand& o = it->second;
    if (goes(dir, "up") && o.input) {
      node_up.clear();
      if (crosses(op_type, *o.input)) node_up.push_back(o.input);
    }
    if (goes(dir, "down") && !o.outputs.empty()) {
      node_down.clear();
      for (const onnx::NodeProto* c : o.outputs)
        if (crosses(op_type, *c) && reads_as_data(*c, name)) node_down.push_back(c);
    }
  }

  std::vector<const onnx::NodeProto*> ret_nodes;
  for (const onnx::NodeProto* n : node_up)
    if (!no_broadcast_node(ir, *n, is_float16, "up", const_readers)) ret_nodes.push_back(n);
  for (const onnx::NodeProto* n : node_down)
    if (!no_broadcast_node(ir, *n, is_float16, "down", const_readers)) ret_nodes.push_back(n);

  std::vector<std::string> ret_opers;
  auto add = [&](const std::string& s) {
    if (!has(ret_opers, s)) ret_opers.push_back(s);
  };
  for (const std::string& name : in_outs)
    if (ir.operands.count(name)) add(name);
  for (const onnx::NodeProto* n : ret_nodes) {
    for (int i = 0; i < n->input_size(); ++i)
      if (!ir.consts.count(n->input(i)) && !skip_no_quant(*n, i)) add(n->input(i));
    for (const std::string& out : n->output()) add(out);
  }
  return {ret_opers, ret_nodes};
}

}  // namespace

bool no_broadcast_node(const IRGraph& ir, const onnx::NodeProto& src_nod, const QuantTab& tab,
                       const std::optional<std::string>& dir) {
  QatConstReaders const_readers;
  return no_broadcast_node(ir, src_nod, float16_in(tab), dir, const_readers);
}

std::pair<std::vector<std::string>, std::vector<const onnx::NodeProto*>> _get_qat_broadcast(
    const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& quant_tab, const std::vector<std::string>& op_type,
    const std::optional<std::string>& dir, const SkipNoQuant& skip_no_quant) {
  QatConstReaders const_readers;
  return qat_broadcast(ir, node, float16_in(quant_tab), op_type, dir, skip_no_quant, const_readers);
}

std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const QuantTab& quant_tab, const std::vector<std::string>& op_type,
                                                    const std::optional<std::string>& dir,
                                                    const SkipNoQuant& skip_no_quant) {
  return get_qat_broadcast_operands(ir, node, float16_in(quant_tab), op_type, dir, skip_no_quant);
}

std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const IsFloat16& is_float16, const std::vector<std::string>& op_type,
                                                    const std::optional<std::string>& dir,
                                                    const SkipNoQuant& skip_no_quant,
                                                    QatConstReaders* const_readers) {
  QatConstReaders own;
  QatConstReaders& readers = const_readers ? *const_readers : own;
  std::vector<std::string> opers;
  std::unordered_set<std::string> seen;  // opers, for the lookups of a long chain
  for (const char* way : {"up", "down"}) {
    if (!goes(dir, way)) continue;
    std::vector<const onnx::NodeProto*> cur_node{&node};
    bool updated = true;
    while (updated) {
      updated = false;
      std::vector<const onnx::NodeProto*> update_node;
      std::unordered_set<const onnx::NodeProto*> queued;
      for (const onnx::NodeProto* nod : cur_node) {
        auto [found, next] = qat_broadcast(ir, *nod, is_float16, op_type, std::string(way), skip_no_quant, readers);
        for (const std::string& s : found) {
          if (!s.empty() && seen.insert(s).second) {
            opers.push_back(s);
            updated = true;
          }
        }
        // A node two frontier nodes both reach gives the same names each time: walked once, a
        // chain of diamonds does not double the frontier at every block.
        for (const onnx::NodeProto* n : next)
          if (queued.insert(n).second) update_node.push_back(n);
      }
      cur_node = std::move(update_node);
    }
  }
  return opers;
}

}  // namespace vexo
