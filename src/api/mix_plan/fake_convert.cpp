// Fake conversion of custom layers: the table alone says which node reads which tensor at
// another data type, so a candidate's sessions need no new graph.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "api/mix_plan/mix_plan.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::mix_plan {

namespace {

// Gives a pointer into the table itself, so a write through it changes the record in place. A null
// means the tensor has no record, which the steps below mostly take as a reason to skip it.
QPar* find_par(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it.value();
}

// Matching is exact, and a target not named here takes all six types: "float16" fails on "t3" and
// passes on "lite", which refuses only "tfloat32".
bool dtype_allowed(const std::string& target, const std::string& dtype) {
  static const std::vector<std::string> known = {"int4", "int8", "int16", "float16", "bfloat16", "tfloat32"};
  if (std::find(known.begin(), known.end(), dtype) == known.end()) return false;
  if (target == "lite" && dtype == "tfloat32") return false;
  if ((target == "t3" || target == "w1") && (dtype == "float16" || dtype == "bfloat16" || dtype == "tfloat32"))
    return false;
  return true;
}

// Scale and zero point are present but empty, which same_convert tells apart from absent ones.
FakeConvert record(const std::string& dtype) {
  FakeConvert r;
  r.dtype = dtype;
  r.scale = std::vector<double>{};
  r.zero_point = std::vector<int64_t>{};
  return r;
}

// An earlier record under the same node is replaced, so a node has one reading type per tensor.
void put_record(QPar& par, const std::string& node, const std::string& dtype) {
  if (!par.fake_convert) par.fake_convert.emplace();
  (*par.fake_convert)[node] = record(dtype);
}

// The map stays when its last record goes, and same_record tells an empty map from none.
void drop_record(QPar& par, const std::string& node) {
  if (par.fake_convert) par.fake_convert->erase(node);
}

// NaN counts as equal to NaN here. Under plain == a record holding one would differ from its own
// copy, and memo_pass would run layers again for nothing.
bool same_reals(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}
template <class T>
bool same_opt(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}
// Not same_opt, whose == on the vectors would lose the NaN rule.
bool same_opt_reals(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_reals(*a, *b);
}

bool same_convert(const FakeConvert& a, const FakeConvert& b) {
  return same_reals(a.min, b.min) && same_reals(a.max, b.max) && a.dtype == b.dtype && a.qtype == b.qtype &&
         same_opt_reals(a.scale, b.scale) && a.zero_point == b.zero_point;
}

}  // namespace

// memo_pass skips layers and _calc_solution keeps sessions on the strength of this answer. A field
// left out of the comparison would let stale results stand, so a field added to QPar belongs here
// too; a needless "different" only costs time.
bool same_record(const QPar& a, const QPar& b) {
  if (a.name != b.name || a.dtype != b.dtype || a.qtype != b.qtype || a.qmethod != b.qmethod) return false;
  if (!same_reals(a.min, b.min) || !same_reals(a.max, b.max) || !same_reals(a.scale, b.scale)) return false;
  if (a.zero_point != b.zero_point) return false;
  if (!same_opt_reals(a.ori_min, b.ori_min) || !same_opt_reals(a.ori_max, b.ori_max) ||
      !same_opt_reals(a.ori_scale, b.ori_scale))
    return false;
  if (!same_opt(a.shape, b.shape) || !same_opt(a.sparse, b.sparse) || !same_opt(a.narrow_range, b.narrow_range) ||
      !same_opt(a.qcoeff, b.qcoeff) || !same_opt(a.is_inter, b.is_inter))
    return false;
  if (a.fake_convert.has_value() != b.fake_convert.has_value()) return false;
  if (a.fake_convert) {
    if (a.fake_convert->size() != b.fake_convert->size()) return false;
    // With equal sizes, finding each key of one map in the other proves the key sets equal,
    // whatever their order.
    for (const auto& [k, r] : *a.fake_convert) {
      auto it = b.fake_convert->find(k);
      if (it == b.fake_convert->end() || !same_convert(r, it->second)) return false;
    }
  }
  if (a.custom.has_value() != b.custom.has_value()) return false;
  if (a.custom && !(same_reals(a.custom->min_from, b.custom->min_from) && same_reals(a.custom->max_from, b.custom->max_from) &&
                    same_reals(a.custom->min_to, b.custom->min_to) && same_reals(a.custom->max_to, b.custom->max_to)))
    return false;
  if (a.s.has_value() != b.s.has_value()) return false;
  if (a.s) {
    if (a.s->size() != b.s->size()) return false;
    for (size_t i = 0; i < a.s->size(); ++i)
      if ((*a.s)[i].value != (*b.s)[i].value) return false;
  }
  if (a.qmode != b.qmode || a.qmode_dtype != b.qmode_dtype || !same_opt_reals(a.qmode_scale, b.qmode_scale) ||
      a.qmode_zero_point != b.qmode_zero_point || !same_opt_reals(a.qmode_mean, b.qmode_mean) ||
      !same_opt_reals(a.qmode_std, b.qmode_std) || a.qmode_multipliers != b.qmode_multipliers ||
      a.qmode_shifts != b.qmode_shifts || a.qmode_offsets != b.qmode_offsets || a.qmode_op_name != b.qmode_op_name ||
      a.dtype_fix != b.dtype_fix)
    return false;
  // Fields the core does not know are shared by copies: the same object is the same value.
  if (a.extra.size() != b.extra.size()) return false;
  // Compared position by position: the same entries in another order count as different.
  for (size_t i = 0; i < a.extra.size(); ++i)
    if (a.extra[i].key != b.extra[i].key || a.extra[i].value != b.extra[i].value) return false;
  return true;
}

// The tensor's record as the reading node `name` sees it, or nothing where that node reads the
// tensor unconverted. An int8 tensor "x" with a float16 record gives "x__float16", with the
// record's scale and zero point; the rest, range included, stays the tensor's own.
std::optional<QPar> _get_fake_par(const QPar* par, const std::string& name) {
  if (!par || !par->fake_convert) return std::nullopt;
  auto it = par->fake_convert->find(name);
  if (it == par->fake_convert->end()) return std::nullopt;
  const FakeConvert& rec = it->second;
  QPar out = *par;
  out.name = par->name + "__" + rec.dtype;
  out.dtype = rec.dtype;
  out.scale = rec.scale.value_or(std::vector<double>{});
  out.zero_point = rec.zero_point.value_or(std::vector<int64_t>{});
  return out;
}

// Works in place and returns the same table. The order of the steps matters: the reading records
// of step 3 compare types, so steps 1 and 2 must have settled them. Step 4 empties scales, and the
// callers in the proposal run compute_param afterwards.
QuantTab& _add_fake_convert(IRGraph& ir, QuantTab& quant_tab, const HybridDoc& hybrid_cfg) {
  // Step 1: the listed layers' producers take the requested type, their constant inputs
  // with them; a graph input only collects the requests of its readers.
  std::vector<std::string> dtype_changed;
  // Per graph input, the type each reading node asks for. A node is one reader however many
  // of its slots read the input and however many of its outputs are listed; its last request
  // stands, as it does for its outputs.
  struct Requests {
    std::unordered_map<const onnx::NodeProto*, std::string> by_node;
    bool differs = false;
  };
  std::unordered_map<std::string, Requests> dtype_new;
  const std::unordered_set<std::string> inputs(ir.inputs.begin(), ir.inputs.end());
  if (hybrid_cfg.custom_quantize_layers) {
    // Entries apply in order, so a constant shared by two listed layers ends at the later one's
    // type.
    for (const auto& [k, dtype] : hybrid_cfg.custom_quantize_layers->layers) {
      const auto& qp = hybrid_cfg.quantize_parameters;
      if ((qp && !qp->count(k)) || ir.inputs_with_const.count(k))
        vexoLog::e(pytext::format("Invalid operands name '{}' in custom_quantize_layers!", {k}));
      if (!dtype_allowed(ir.npu_target, dtype))
        vexoLog::e(pytext::format("'{}' not supported in custom_quantize_layers!", {dtype}));
      const auto pre = ir.pre_nodes(k);
      if (pre.empty()) continue;
      const onnx::NodeProto& p = *pre.front();
      for (const auto& in : p.input()) {
        QPar* par = find_par(quant_tab, in);
        if (!par) continue;
        // A constant changes at once, even if an unlisted node reads it too. With W going from
        // int8 to float16 for node A, step 3 gives an int8 reader B a record that reads W as int8.
        if (ir.consts.count(in)) {
          if (par->dtype != dtype) {
            par->dtype = dtype;
            dtype_changed.push_back(in);
          }
        } else if (inputs.count(in)) {
          Requests& asked = dtype_new[in];
          asked.by_node[&p] = dtype;
          if (par->dtype != dtype) {
            asked.differs = true;
            // Noted even though step 2 may leave the input's type alone: step 3 must still visit
            // it to put the conversion under the node that asked.
            dtype_changed.push_back(in);
          }
        }
      }
      // The whole node changes type, so its unlisted outputs follow the listed one.
      for (const auto& out : p.output()) {
        QPar* par = find_par(quant_tab, out);
        if (par && par->dtype != dtype) {
          par->dtype = dtype;
          dtype_changed.push_back(out);
        }
      }
    }
  }

  // Step 2: a graph input changes only when every reader asked for the same type.
  for (const auto& name : ir.inputs) {
    QPar* par = find_par(quant_tab, name);
    auto it = dtype_new.find(name);
    if (!par || it == dtype_new.end() || !it->second.differs) continue;
    const auto& asked = it->second.by_node;
    // An entry exists only once a node has asked, so the map is not empty here. Which request
    // comes first does not matter, as all must agree.
    const std::string& first = asked.begin()->second;
    const bool one_type = std::all_of(asked.begin(), asked.end(), [&](const auto& r) { return r.second == first; });
    // An input read by A and B turns float16 if both asked for it. If only A did, 1 is not 2: the
    // input keeps int8 and A gets a float16 record in step 3.
    if (one_type && asked.size() == ir.next_nodes(name).size()) par->dtype = first;
  }

  // Step 3: a record on tensor T under node N says N reads T at the type of N's own output.
  std::unordered_set<std::string> seen;
  for (const auto& k : dtype_changed) {
    // A name can be noted more than once, as when two readers ask for one input. One visit is
    // enough, since the types no longer change.
    if (!seen.insert(k).second) continue;
    QPar* par_p = find_par(quant_tab, k);
    if (!par_p) throw KeyError("'" + k + "'");
    QPar& par = *par_p;
    std::string dtype = par.dtype;
    const auto pre = ir.pre_nodes(k);
    if (!pre.empty()) {
      const onnx::NodeProto& p = *pre.front();
      if (p.output_size() == 0) throw IndexError("list index out of range");
      const QPar* p_out = find_par(quant_tab, p.output(0));
      if (!p_out) throw KeyError("'" + p.output(0) + "'");
      // The type of the producer's first output stands for the whole node.
      dtype = p_out->dtype;
      for (const auto& in : p.input()) {
        QPar* i_par = find_par(quant_tab, in);
        if (!i_par) continue;
        if (i_par->dtype != dtype) put_record(*i_par, p.name(), dtype);
        else drop_record(*i_par, p.name());
      }
    }
    // Now the readers' side, with the record on the changed tensor itself: if it became float16
    // and a reader's output is int8, that reader gets an int8 record.
    for (const onnx::NodeProto* n : ir.next_nodes(k)) {
      if (n->output_size() == 0) continue;
      const QPar* n_out = find_par(quant_tab, n->output(0));
      if (!n_out) continue;
      const std::string o_dtype = n_out->dtype;
      if (dtype != o_dtype) put_record(par, n->name(), o_dtype);
      else drop_record(par, n->name());
    }
  }

  // Step 4: what the finishing computes goes, from the range as first measured.
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it) {
    // Goes over the whole table, not just the changed tensors. A custom record loses its scale but
    // keeps its range; one with neither custom data nor a measured range is left as it is.
    QPar& par = it.value();
    if (par.custom) {
      par.scale.clear();
      par.zero_point.clear();
    } else if (par.ori_min && par.ori_max && !par.ori_min->empty() && !par.ori_max->empty()) {
      par.min = *par.ori_min;
      par.max = *par.ori_max;
      par.scale.clear();
      par.zero_point.clear();
    }
  }
  return quant_tab;
}

}  // namespace vexo::mix_plan
