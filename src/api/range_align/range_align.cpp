// The range alignment driver, the update of one table entry and the search for tensors
// joined through range-preserving operators.
#include "api/range_align/range_align.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "api/calib_kit/compute_param.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "api/range_align/range_align_lists.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <class Items, class T>
bool has_name(const Items& names, const T& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool any_nan(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One entry

bool _update_tab(const IRGraph& ir, QuantTab& tab, const std::string& key, const std::string& dtype,
                 const std::vector<double>& l_min, const std::vector<double>& l_max, const ForbidList& forbid,
                 std::string_view mode) {
  if (forbid.contains(key)) return false;
  auto it = tab.find(key);
  if (it == tab.end() || l_min.empty() || l_max.empty()) return false;
  if (any_nan(l_min) || any_nan(l_max)) return false;
  if (mode != "cover" && mode != "narrow" && mode != "expand" && mode != "create") return false;
  QPar& par = it.value();
  if (par.dtype.empty()) par.dtype = dtype;
  if (!par.min.empty() && !par.max.empty()) {
    // The calibrated ranges of a quantisation-aware-trained model are kept unless the
    // optimisation is at its full level.
    if (ir.qat && ir.opt_level < 3) return false;
  } else {
    mode = "cover";
  }
  if (mode == "cover") {
    if (par.min == l_min && par.max == l_max) return false;
    par.min = l_min;
    par.max = l_max;
    return true;
  }
  bool changed = false;
  if (mode == "narrow") {
    const double old_max = par.max.front();
    if (l_min.front() > par.min.front()) par.min = l_min, changed = true;
    if (l_max.front() < par.max.front()) par.max = l_max, changed = true;
    // A proposal wholly beside the range would leave it empty: the entry collapses onto the
    // proposal's bound nearest its values, where the proposal's node puts them all.
    if (par.min.front() > par.max.front()) {
      if (l_min.front() > old_max)
        par.max = l_min;
      else
        par.min = l_max;
    }
  } else if (mode == "expand") {
    if (l_min.front() < par.min.front()) par.min = l_min, changed = true;
    if (l_max.front() > par.max.front()) par.max = l_max, changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------------------------------
// Operand navigation

namespace {

// One node's walk in progress: its candidate tensors, the neighbours of the one in hand and
// how far it got through them.
struct Walk {
  const NodeProto* node = nullptr;
  int64_t id_cur = -1;
  size_t start = 0;  // size of the result when this walk began
  std::vector<std::string> names;
  size_t name_i = 0;
  bool in_hand = false;  // ids, producer_id and the rest describe names[name_i]
  std::vector<int64_t> ids, consumer_ids;
  size_t id_i = 0;
  bool descended = false;  // the walk below ids[id_i] has run
  int64_t producer_id = -2;
  bool in_cur = false, out_cur = false;
};

}  // namespace

// The walks of nested nodes share one result: each adds a tensor only when no walk has
// named it, which is what merging each walk's own map into its caller's gives, without
// copying the maps of a long chain at every level. An explicit stack, as a chain of
// thousands of range-preserving nodes would exhaust the thread's stack.
ConnectedOperands _get_operands(const IRGraph& ir, const NodeProto& cur_node, const std::vector<std::string>& op_type,
                                const QuantTab& /*tab*/, const std::string& dir, std::vector<bool>& visited) {
  ConnectedOperands opers;
  const bool up = dir == "up";
  auto passes = [&](const NodeProto& n) { return keeps_range(n) || has(op_type, n.op_type()); };
  std::vector<Walk> stack;
  auto begin = [&](const NodeProto& n) {
    Walk w;
    w.node = &n;
    w.id_cur = ir.index(n);
    w.start = opers.size();
    // A left-out optional input or output is written as an empty name: no tensor, though
    // the graph's index keeps one record for all of them, which would join unrelated nodes.
    if (up) {
      for (const std::string& name : n.input())
        if (!name.empty() && !ir.consts.count(name)) w.names.push_back(name);
    } else {
      for (const std::string& name : n.output())
        if (!name.empty()) w.names.push_back(name);
    }
    stack.push_back(std::move(w));
  };
  begin(cur_node);

  while (!stack.empty()) {
    Walk& w = stack.back();
    if (!w.in_hand) {
      if (w.name_i == w.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& name = w.names[w.name_i];
      auto op_it = ir.operands.find(name);
      if (op_it == ir.operands.end()) {
        ++w.name_i;
        continue;
      }
      const Operand& operand = op_it->second;
      w.ids.clear();
      w.consumer_ids.clear();
      if (up) {
        if (operand.input) w.ids.push_back(ir.index(*operand.input));
      } else {
        for (const NodeProto* c : operand.outputs) w.ids.push_back(ir.index(*c));
      }
      for (const NodeProto* c : operand.outputs) w.consumer_ids.push_back(ir.index(*c));
      w.producer_id = operand.input ? ir.index(*operand.input) : -2;
      std::erase(w.ids, int64_t{-1});
      if (auto pos = std::find(w.ids.begin(), w.ids.end(), w.id_cur); pos != w.ids.end()) w.ids.erase(pos);
      w.in_cur = has_name(w.node->input(), name);
      w.out_cur = has_name(w.node->output(), name);
      if (w.ids.empty()) {
        std::string label;
        if (w.in_cur) label = "top";
        if (w.out_cur) label = "bottom";
        // Relabelled only where this walk (or one below it) named it; a name from an
        // outer walk keeps that walk's label.
        if (!label.empty()) {
          auto it = opers.find(name);
          if (it == opers.end())
            opers.insert({name, label});
          else if (static_cast<size_t>(it - opers.begin()) >= w.start)
            it.value() = label;
        }
        ++w.name_i;
        continue;
      }
      w.in_hand = true;
      w.id_i = 0;
      w.descended = false;
    }
    if (w.id_i == w.ids.size()) {
      w.in_hand = false;
      ++w.name_i;
      continue;
    }
    const int64_t i = w.ids[w.id_i];
    if (!w.descended) {
      w.descended = true;
      if (i >= 0 && static_cast<size_t>(i) < visited.size() && !visited[static_cast<size_t>(i)]) {
        visited[static_cast<size_t>(i)] = true;
        const NodeProto& next = ir.node->Get(static_cast<int>(i));
        if (passes(next)) {
          begin(next);  // w is not used again before this walk resumes
          continue;
        }
      }
    }
    const std::string& name = w.names[w.name_i];
    if (!opers.count(name)) {
      std::string label = "middle";
      if (w.in_cur && i == w.producer_id)
        label = "top";
      else if (w.out_cur && has_name(w.consumer_ids, i))
        label = "bottom";
      opers.insert({name, label});
    }
    ++w.id_i;
    w.descended = false;
  }
  return opers;
}

ConnectedOperands get_connected_operands(const IRGraph& ir, const NodeProto& node, const QuantTab& tab,
                                         const std::vector<std::string>& op_type,
                                         const std::optional<std::string>& dir) {
  ConnectedOperands result;
  if (dir && *dir != "up" && *dir != "down") return result;
  std::vector<bool> visited(static_cast<size_t>(ir.node->size()), false);
  if (int64_t start = ir.index(node); start >= 0 && static_cast<size_t>(start) < visited.size())
    visited[static_cast<size_t>(start)] = true;
  if (!dir || *dir == "up") {
    result = _get_operands(ir, node, op_type, tab, "up", visited);
    for (auto it = result.begin(); it != result.end(); ++it)
      if (it->second == "bottom") it.value() = "middle";
  }
  if (!dir || *dir == "down") {
    ConnectedOperands down = _get_operands(ir, node, op_type, tab, "down", visited);
    for (auto& [k, v] : down) {
      std::string label = v == "top" ? "middle" : v;
      if (!result.count(k)) result.insert({k, label});
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// The driver

QuantOptimizer::QuantOptimizer(IRGraph& ir_) : ir(ir_) {
  // Made once for the process: ruler entries point at them, and an optimizer is made per
  // candidate of the hybrid proposal.
  static const std::vector<std::string> concat_split{"Concat", "Split"}, relu{"Relu", "Clip"},
      tanh_sigmoid{"Tanh", "Sigmoid", "HardSigmoid"}, avgpool{"AveragePool", "GlobalAveragePool"},
      hardswish{"HardSwish", "exHardSelfGate"}, lstm{"LSTM", "exLSTM"}, softmax{"Softmax", "exSoftmax13"};
  ruler.insert({"adjust_concat_split", {&concat_split, &_p_adjust_concat_split}});
  ruler.insert({"adjust_no_change_node", {&no_change_node(), &_p_adjust_no_change_node}});
  ruler.insert({"adjust_relu", {&relu, &_p_adjust_relu}});
  ruler.insert({"adjust_tanh_sigmoid", {&tanh_sigmoid, &_p_adjust_tanh_sigmoid}});
  ruler.insert({"adjust_avgpool", {&avgpool, &_p_adjust_avgpool}});
  ruler.insert({"adjust_hardswish", {&hardswish, &_p_adjust_hardswish}});
  ruler.insert({"adjust_lstm", {&lstm, &_p_adjust_lstm}});
  ruler.insert({"adjust_where_softmax", {&softmax, &_p_adjust_where_softmax}});
}

namespace {

// 0: the held form; 1: the node-by-node form; 2: both, compared.
int align_audit() {
  const char* v = std::getenv("VEXO_RANGE_ALIGN_AUDIT");
  if (!v || !*v || std::string_view(v) == "0") return 0;
  return std::string_view(v) == "eager" ? 1 : 2;
}

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bytes(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
  return a.has_value() == b.has_value() && (!a || same_bytes(*a, *b));
}

// The first entry whose fields the rules write differ between the two tables; empty when none.
std::string first_difference(const QuantTab& a, const QuantTab& b) {
  if (a.size() != b.size()) return "the number of entries";
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    const QPar &pa = ia->second, &pb = ib->second;
    if (ia->first != ib->first) return "entry " + ia->first + " (order)";
    if (pa.name != pb.name || pa.dtype != pb.dtype || pa.qtype != pb.qtype || pa.qmethod != pb.qmethod ||
        !same_bytes(pa.min, pb.min) || !same_bytes(pa.max, pb.max) || !same_bytes(pa.scale, pb.scale) ||
        pa.zero_point != pb.zero_point || !same_bytes(pa.ori_min, pb.ori_min) || !same_bytes(pa.ori_max, pb.ori_max))
      return "entry " + ia->first;
  }
  return {};
}

}  // namespace

QuantTab& QuantOptimizer::run(QuantTab& quant_tab, bool enable_log) {
  const int audit = align_audit();
  if (audit != 2) {
    sweeps(quant_tab, enable_log, audit == 0, true);
    return quant_tab;
  }
  // The loop guard warns once, for the table handed back.
  QuantTab eager = quant_tab;
  sweeps(eager, false, false, false);
  sweeps(quant_tab, enable_log, true, true);
  if (const std::string d = first_difference(eager, quant_tab); !d.empty())
    throw std::logic_error("range alignment: the held chain and the node-by-node form differ at " + d);
  return quant_tab;
}

void QuantOptimizer::sweeps(QuantTab& quant_tab, bool enable_log, bool hold, bool warn) {
  if (enable_log) vexoLog::d("range_align ...");
  _adjust_npu_dtype(ir, quant_tab, /*only_adjust_feature=*/true);
  // The rules read the graph and write only the table: the readers of a tensor come from one
  // index instead of a walk of the node list per question.
  ReaderScope readers(ir);
  const MaskReadersScope masks(ir);
  int n_loop = 0;
  ForbidList forbid;
  const PoolTailScope tails(ir, quant_tab, forbid, hold);
  while (true) {
    ordered_map<std::string, std::vector<std::string>> log;
    bool dirty = false;
    for (int i = ir.node->size() - 1; i >= 0; --i) {
      const NodeProto& node = ir.node->Get(i);
      for (const auto& [key, entry] : ruler) {
        if (!has(*entry.ops, node.op_type())) continue;
        // Those two hold or flush the chain they give a range themselves; the others read the
        // table as the node-by-node form leaves it.
        if (entry.proc != &_p_adjust_avgpool && entry.proc != &_p_adjust_no_change_node) tails.flush();
        if (!entry.proc(ir, node, quant_tab, forbid)) continue;
        dirty = true;
        std::string label = node.name();
        if (label.empty() && node.output_size() > 0) label = node.output(0);
        log[key].push_back(label);
      }
      const bool moves = node.op_type() == "GatherElements" || node.op_type() == "Compress";
      if (moves) tails.flush();
      if (moves && _p_adjust_moved_constant(ir, node, quant_tab, forbid)) {
        dirty = true;
        log["adjust_no_change_node"].push_back(node.name().empty() && node.output_size() ? node.output(0) : node.name());
      }
    }
    tails.flush();
    if (enable_log && !log.empty()) {
      vexoLog::d("range_align results:");
      for (const auto& [key, labels] : log) vexoLog::d("    " + key + ": " + pytext::repr(labels));
    }
    ++n_loop;
    if (n_loop > 3) {
      const char* msg = "Exceed the max loop number, vexo model may be invalid!";
      if (warn && range_align_release)
        vexoLog::w(msg);
      else if (warn)
        vexoLog::e(msg);
      break;
    }
    if (!dirty) break;
  }
  if (enable_log) {
    vexoLog::d("range_align done.");
    vexoLog::d("");
  }
}

}  // namespace vexo
