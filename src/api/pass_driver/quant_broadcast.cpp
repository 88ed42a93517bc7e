// Quantisation-table upkeep after a rewrite: ranges carried across layout operators among
// the rule's nodes, float16 islands with float converters around tensors still without
// parameters, and the weight and bias records of weighted operators.
#include "api/pass_driver/quant_broadcast.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "api/calib_kit/fake_quant.h"
#include "api/model_net/graph_names.h"
#include "api/vexo_utils/numeric.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/range_align/range_align_lists.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool quant_int(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it != tab.end() && (it->second.dtype == "int8" || it->second.dtype == "int16");
}

// A copy of a neighbour's record for a new tensor: everything but the name and the
// quantisation parameters.
QPar neighbour_copy(const QPar& from, const std::string& name) {
  QPar p = from;
  p.name = name;
  p.scale.clear();
  p.zero_point.clear();
  return p;
}

QPar float16_record() {
  QPar p;
  p.dtype = "float16";
  p.qtype = "";
  p.qmethod = "layer";
  return p;
}

// A float converter, named after its float side.
std::unique_ptr<NodeProto> converter(const std::string& in, const std::string& out, const std::string& i_dtype,
                                     const std::string& o_dtype) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type("exDataConvert");
  n->set_name(i_dtype == "float16" ? in : out);
  n->add_input(in);
  n->add_output(out);
  for (auto [key, value] : {std::pair{"i_dtype", i_dtype}, std::pair{"o_dtype", o_dtype}}) {
    auto* a = n->add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(value);
  }
  return n;
}

std::string names_text(const std::vector<std::string>& names) { return pytext::repr(names); }

// Range-keeping operators whose every output value is one of their input's: no padding
// value, no interpolation, no updates of another tensor.
bool picks_input_values(const std::string& op) {
  static const std::vector<std::string> ops = {
      "Dropout",  "MaxPool",     "GlobalMaxPool", "Reshape", "Flatten",  "Slice",    "GatherND", "Transpose",
      "Squeeze",  "Unsqueeze",   "SpaceToDepth",  "DepthToSpace", "MaxRoiPool", "Identity", "Gather", "Tile",
      "Expand"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Range-keeping operators whose output holds every value of their input, and only those:
// a range carried back through one is exact, through another (a Slice, a pool) it may miss
// some of the input's values.
bool holds_input_values(const std::string& op) {
  static const std::vector<std::string> ops = {"Dropout",   "Reshape",      "Flatten",      "Transpose",
                                               "Squeeze",   "Unsqueeze",    "SpaceToDepth", "DepthToSpace",
                                               "Identity",  "Tile",         "Expand"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The constants a recurrent rewrite makes (joined weights of two directions, widened initial
// states) replace constants that had entries; the bias finishing reads all of them. W, R and
// B take one method, that of a weight entry the node already has, so the bias matches them.
void fill_missing_recurrent_q_par(IRGraph& ir, const NodeProto& node, QuantTab& quant_tab) {
  auto i_it = quant_tab.find(node.input(0));
  if (i_it == quant_tab.end()) return;
  const QPar i_par = i_it->second;
  std::string method = "channel";
  for (int k : {1, 2})
    if (k < node.input_size())
      if (auto it = quant_tab.find(node.input(k)); it != quant_tab.end() && !it->second.qmethod.empty()) {
        method = it->second.qmethod;
        break;
      }
  for (int k : {1, 2, 3, 5, 6}) {
    if (k >= node.input_size()) break;
    const std::string& name = node.input(k);
    if (name.empty() || !ir.consts.count(name) || quant_tab.count(name) || skip_no_quant(ir, node, k)) continue;
    QPar p;
    p.name = name;
    p.dtype = i_par.dtype;
    p.qtype = "asym";
    ConstRange mm = get_const_min_max(ir, node, name, method);
    p.qmethod = mm.qmethod;
    p.min = mm.min_v, p.max = mm.max_v;
    p.ori_min = p.min, p.ori_max = p.max;
    quant_tab.insert({name, std::move(p)});
  }
}

}  // namespace

void _fill_missing_weight_q_par(IRGraph& ir, const std::vector<NodeProto*>& nodes, QuantTab& quant_tab) {
  static const std::vector<std::string> served = {"Conv", "ConvTranspose", "Gemm", "MatMul", "exDotProduct",
                                                  "PRelu", "Add", "Mul"};
  for (NodeProto* node : nodes) {
    const std::string& op = node->op_type();
    if (op == "LSTM" || op == "GRU" || op == "exLSTM" || op == "exGRU") {
      if (node->input_size() > 1) fill_missing_recurrent_q_par(ir, *node, quant_tab);
      continue;
    }
    if (std::find(served.begin(), served.end(), node->op_type()) == served.end() || node->input_size() < 2) continue;
    std::optional<std::string> w_name, input_name, b_name;
    size_t w_idx = 0;
    if (ir.consts.count(node->input(0))) {
      w_name = node->input(0), w_idx = 0, input_name = node->input(1);
    }
    if (ir.consts.count(node->input(1))) {
      w_name = node->input(1), w_idx = 1, input_name = node->input(0);
    }
    if (node->input_size() >= 3 && ir.consts.count(node->input(2))) b_name = node->input(2);
    std::optional<QPar> i_par;
    if (input_name)
      if (auto it = quant_tab.find(*input_name); it != quant_tab.end()) i_par = it->second;
    auto template_par = [&](const std::string& name) {
      QPar p;
      p.name = name;
      p.dtype = i_par->dtype;
      p.qtype = "asym";
      p.qmethod = "channel";
      p.ori_min = std::vector<double>();
      p.ori_max = std::vector<double>();
      return p;
    };
    std::optional<std::string> w_method;  // the weight record's method, once there is one
    if (w_name) {
      if (!quant_tab.count(*w_name) && i_par && !skip_no_quant(ir, *node, w_idx))
        quant_tab.insert({*w_name, template_par(*w_name)});
      if (auto it = quant_tab.find(*w_name); it != quant_tab.end()) {
        QPar& w = it.value();
        if (w.min.empty()) {
          ConstRange mm = get_const_min_max(ir, *node, *w_name, w.qmethod);
          w.min = mm.min_v, w.max = mm.max_v, w.qmethod = mm.qmethod;
          w.ori_min = w.min, w.ori_max = w.max;
        }
        w_method = w.qmethod;
      }
    }
    if (b_name) {
      if (!quant_tab.count(*b_name) && i_par && w_method && !skip_no_quant(ir, *node, 2)) {
        QPar b = template_par(*b_name);
        b.qtype = quant_tab.at(*w_name).qtype;
        quant_tab.insert({*b_name, std::move(b)});
      }
      if (auto it = quant_tab.find(*b_name); it != quant_tab.end() && it->second.min.empty() && w_method) {
        ConstRange mm = get_const_min_max(ir, *node, *b_name, *w_method);
        QPar& b = it.value();
        b.min = mm.min_v, b.max = mm.max_v, b.qmethod = mm.qmethod;
        b.ori_min = b.min, b.ori_max = b.max;
      }
    }
  }
}

void _fit_const_range(const IRGraph& ir, const std::string& name, QPar& p) {
  if (!ir.consts.count(name) || p.min.empty() || p.max.empty()) return;
  const std::optional<Tensor> t = ir.get_const(name);
  if (!t || !utils_num::is_real(t->dtype()) || t->numel() == 0) return;
  const std::vector<double> v = utils_num::to_doubles(*t);
  // Per channel along the first axis where the entry holds one range per channel.
  const size_t groups = p.min.size() == p.max.size() && p.min.size() > 1 && !t->shape().empty() &&
                                static_cast<size_t>(t->shape()[0]) == p.min.size()
                            ? p.min.size()
                            : 1;
  const size_t per = v.size() / groups;
  std::vector<double> lo(groups, 0.0), hi(groups, 0.0);
  bool covered = true, any = false;
  for (size_t g = 0; g < groups; ++g) {
    bool seen = false;
    for (size_t i = g * per; i < (g + 1) * per; ++i) {
      if (!std::isfinite(v[i])) continue;
      lo[g] = seen ? std::min(lo[g], v[i]) : v[i];
      hi[g] = seen ? std::max(hi[g], v[i]) : v[i];
      seen = true;
    }
    if (!seen) continue;
    any = true;
    const double pmin = groups == 1 ? *std::min_element(p.min.begin(), p.min.end()) : p.min[g];
    const double pmax = groups == 1 ? *std::max_element(p.max.begin(), p.max.end()) : p.max[g];
    const double slack = 1e-6 * std::max({1.0, std::abs(lo[g]), std::abs(hi[g])});
    if (lo[g] < pmin - slack || hi[g] > pmax + slack) covered = false;
  }
  if (!any || covered) return;
  p.min = lo;
  p.max = hi;
  if (p.ori_min) p.ori_min = lo;
  if (p.ori_max) p.ori_max = hi;
}

void _fit_new_const_ranges(const IRGraph& ir, QuantTab& quant_tab, size_t first) {
  for (size_t k = first; k < quant_tab.size(); ++k) {
    auto it = quant_tab.begin() + static_cast<std::ptrdiff_t>(k);
    _fit_const_range(ir, it->first, it.value());
  }
}

void _broadcast_quant_tab(IRGraph& ir, QuantTab& quant_tab, const std::vector<NodeProto*>& matched_nodes,
                          const std::vector<NodeProto*>& nodes_rm, std::vector<std::unique_ptr<NodeProto>>& nodes_add,
                          const std::string& ruler_name) {
  if (quant_tab.empty()) return;
  // Backwards as range alignment has it: an interpolating Resize's output range is not its
  // input's. Forwards a linear one's values lie between its samples, within its input's
  // range; a cubic one overshoots them.
  auto keeps_range = [](const NodeProto& n) {
    return n.input_size() > 0 && n.output_size() > 0 && ::vexo::keeps_range(n);
  };
  auto covers_output = [&](const NodeProto& n) {
    if (keeps_range(n)) return true;
    if (n.op_type() != "Resize" || n.input_size() == 0 || n.output_size() == 0) return false;
    for (const onnx::AttributeProto& a : n.attribute())
      if (a.name() == "mode") return a.s() == "linear";
    return false;
  };

  // The working list: copies of the matched nodes the rule keeps, then the new nodes. A name
  // change on a copy is made on the graph's node as well, so each tensor keeps its producer.
  std::deque<NodeProto> copies;
  std::vector<NodeProto*> nodes;
  std::unordered_map<const NodeProto*, NodeProto*> original;
  std::vector<char> taken(matched_nodes.size(), false);
  for (NodeProto* rm : nodes_rm)
    for (size_t k = 0; k < matched_nodes.size(); ++k)
      if (!taken[k] && node_equal(*matched_nodes[k], *rm)) {
        taken[k] = true;
        break;
      }
  for (size_t k = 0; k < matched_nodes.size(); ++k) {
    if (taken[k]) continue;
    copies.push_back(*matched_nodes[k]);
    nodes.push_back(&copies.back());
    original[&copies.back()] = matched_nodes[k];
  }
  for (auto& n : nodes_add) nodes.push_back(n.get());

  std::unordered_map<std::string, std::optional<DType>> dtype_new;
  auto operand_dtype = [&](const std::string& name) -> std::optional<std::optional<DType>> {
    auto it = ir.operands.find(name);
    if (it == ir.operands.end()) return std::nullopt;
    return it->second.dtype;
  };

  // Only a tensor the rewrite gave new values may take another range: one the rule's nodes
  // do not write keeps its values, and so does one they write that is a model output or has
  // a reader outside the rule (the rewrite keeps what those see).
  std::unordered_set<std::string> written;
  for (const NodeProto* n : nodes)
    for (const std::string& o : n->output())
      if (!o.empty()) written.insert(o);
  std::unordered_set<const NodeProto*> inside(matched_nodes.begin(), matched_nodes.end());
  inside.insert(nodes_rm.begin(), nodes_rm.end());
  std::unordered_map<std::string, bool> changed_memo;
  auto values_changed = [&](const std::string& name) {
    if (!written.count(name)) return false;
    auto [it, fresh] = changed_memo.try_emplace(name, true);
    if (!fresh) return it->second;
    if (ir.is_graph_output(name)) return it->second = false;
    for (const NodeProto* r : ir.next_nodes(name))
      if (!inside.count(r)) return it->second = false;
    return it->second;
  };
  // A range carried back exactly stays; one the table held before, or one carried back
  // through a selecting operator, gives way to what the forward pass finds.
  std::unordered_set<std::string> set_here;
  auto set_range = [&](const std::string& name, const QPar& from) {
    QPar& p = quant_tab.find(name).value();
    p.min = from.min;
    p.max = from.max;
  };

  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const NodeProto& n = **it;
    if (!keeps_range(n)) continue;
    const std::string &inp = n.input(0), &out = n.output(0);
    if (auto o = quant_tab.find(out); o != quant_tab.end()) {
      const QPar o_par = o->second;
      const bool had = quant_tab.count(inp) > 0;
      if (!had) quant_tab.insert({inp, neighbour_copy(o_par, inp)});
      const bool carried = !o_par.min.empty() && (!had || values_changed(inp));
      if (carried) set_range(inp, o_par);
      if ((carried || !had) && holds_input_values(n.op_type())) set_here.insert(inp);
    }
    if (!dtype_new.count(inp))
      if (auto dt = operand_dtype(out)) dtype_new[inp] = *dt;
  }
  for (NodeProto* np : nodes) {
    const NodeProto& n = *np;
    if (!covers_output(n)) continue;
    const std::string &inp = n.input(0), &out = n.output(0);
    if (auto i = quant_tab.find(inp); i != quant_tab.end()) {
      if (!quant_tab.count(out)) {
        quant_tab.insert({out, neighbour_copy(i->second, out)});
      } else if (!i->second.min.empty() && !set_here.count(out) && values_changed(out) &&
                 picks_input_values(n.op_type())) {
        // A tensor rewritten as a selection of its input's values: the input's range covers
        // them, where the range it had was that of other values under its name.
        const QPar i_par = i->second;
        set_range(out, i_par);
        set_here.insert(out);
      }
    }
    if (!dtype_new.count(out))
      if (auto dt = operand_dtype(inp)) dtype_new[out] = *dt;
  }

  std::vector<std::string> qtab_missing;
  for (NodeProto* n : nodes)
    for (int i = 0; i < n->input_size(); ++i) {
      const std::string& inp = n->input(i);
      if (inp.empty() || ir.consts.count(inp) || quant_tab.count(inp)) continue;
      if (auto dt = operand_dtype(inp); dt && *dt != DType::FLOAT) continue;
      if (auto d = dtype_new.find(inp); d != dtype_new.end() && d->second != DType::FLOAT) continue;
      if (listed_no_quant(n->op_type(), static_cast<size_t>(i))) continue;
      if (std::find(qtab_missing.begin(), qtab_missing.end(), inp) == qtab_missing.end()) qtab_missing.push_back(inp);
    }

  if (!qtab_missing.empty()) {
    ordered_map<std::string, std::unique_ptr<NodeProto>> input_cvts, output_cvts;
    std::vector<std::string> qtab_new;
    auto add_new = [&](const std::string& name) {
      if (std::find(qtab_new.begin(), qtab_new.end(), name) == qtab_new.end()) qtab_new.push_back(name);
    };
    // A converter's float side is a new tensor: it must not take the name of one the graph
    // or the rule's nodes hold, or that tensor gets a second producer and its record is lost.
    std::vector<std::string> avoid;
    for (const NodeProto* n : nodes) {
      avoid.insert(avoid.end(), n->input().begin(), n->input().end());
      avoid.insert(avoid.end(), n->output().begin(), n->output().end());
    }
    auto fresh = [&](const std::string& wanted) {
      std::string name = free_name(ir, wanted, NameSuffix::kPlus, &avoid);
      avoid.push_back(name);
      return name;
    };
    for (const std::string& oper : qtab_missing)
      for (NodeProto* nod : nodes) {
        NodeProto* orig = original.count(nod) ? original[nod] : nullptr;
        if (std::find(nod->output().begin(), nod->output().end(), oper) != nod->output().end())
          for (int i = 0; i < nod->input_size(); ++i) {
            const std::string inp = nod->input(i);
            if (ir.consts.count(inp) || !quant_int(quant_tab, inp)) continue;
            std::string in_name;
            if (auto c = input_cvts.find(inp); c != input_cvts.end()) {
              // A second producer reading the same tensor takes the converter there is.
              in_name = c->second->output(0);
            } else {
              in_name = fresh(inp + "__float_" + nod->name());
              input_cvts.insert({inp, converter(inp, in_name, quant_tab.at(inp).dtype, "float16")});
              add_new(in_name);
            }
            nod->set_input(i, in_name);
            if (orig) ir.set_input(*orig, i, in_name);
          }
        if (std::find(nod->input().begin(), nod->input().end(), oper) != nod->input().end())
          for (int i = 0; i < nod->output_size(); ++i) {
            const std::string out = nod->output(i);
            if (!quant_int(quant_tab, out)) continue;
            std::string out_name;
            if (auto c = output_cvts.find(out); c != output_cvts.end()) {
              out_name = c->second->input(0);
            } else {
              out_name = fresh(out + "__float");
              output_cvts.insert({out, converter(out_name, out, "float16", quant_tab.at(out).dtype)});
              add_new(out_name);
            }
            nod->set_output(i, out_name);
            if (orig) ir.set_output(*orig, i, out_name);
          }
      }
    if (!qtab_new.empty()) {
      if (!is_release && ruler_name != "convert_global_avgpool_to_conv") {
        std::vector<std::string> in_keys, out_keys;
        for (const auto& [k, v] : input_cvts) in_keys.push_back(k);
        for (const auto& [k, v] : output_cvts) out_keys.push_back(k);
        VEXOLog::w(pytext::format("Missing {} quant params in '{}'! Try hybrid for QAT equal!",
                                  {names_text(qtab_missing), ruler_name}));
        VEXOLog::w("  input_cvts = " + names_text(in_keys));
        VEXOLog::w("  output_cvts = " + names_text(out_keys));
      }
      for (auto it = input_cvts.begin(); it != input_cvts.end(); ++it)
        nodes_add.insert(nodes_add.begin(), std::move(it.value()));
      for (auto it = output_cvts.begin(); it != output_cvts.end(); ++it) nodes_add.push_back(std::move(it.value()));
      for (const auto& name : qtab_missing) quant_tab[name] = float16_record();
      for (const auto& name : qtab_new) quant_tab[name] = float16_record();
    }
  }
  _fill_missing_weight_q_par(ir, nodes, quant_tab);
}

}  // namespace vexo
