#include "api/pass_driver/tp_perm.h"

#include <algorithm>

#include "common/error.h"

namespace vexo {

namespace {

// Symbolic sizes are never 1, so they count as kept axes. An empty shape is an unknown one
// (a Transpose with a perm has rank above 0), so it gives no equivalents rather than failing.
std::optional<Dims> as_dims(const std::optional<Shape>& shape) {
  if (!shape || shape->empty()) return std::nullopt;
  Dims out;
  for (const auto& d : *shape) out.push_back(std::holds_alternative<int64_t>(d) ? std::get<int64_t>(d) : -1);
  return out;
}

struct TpView {
  std::optional<Shape> i_shape;
  Perm perm;
  std::vector<Perm> perms;
};

TpView equivalents(const IRGraph& ir, const onnx::NodeProto& n) {
  TpView v;
  v.i_shape = n.input_size() > 0 ? ir.get_shape(n.input(0)) : std::nullopt;
  std::optional<Shape> o_shape = n.output_size() > 0 ? ir.get_shape(n.output(0)) : std::nullopt;
  // A default perm reverses the input's axes; a tensor the rule has just made may have no
  // shape yet, and then there is nothing to weigh.
  if (!v.i_shape && ir.get_attr(n, "perm", false).is_none()) return v;
  v.perm = ir.get_attr(n, "perm").as_ints();
  v.perms = get_equivalent_perm_for_tp(v.perm, as_dims(v.i_shape), as_dims(o_shape));
  if (v.perms.size() > 1) {
    auto it = std::find(v.perms.begin(), v.perms.end(), v.perm);
    if (it == v.perms.end())
      throw Error("Transpose '" + n.name() + "' has a perm that is not among its own equivalents");
    v.perms.erase(it);
    v.perms.insert(v.perms.begin(), v.perm);
  }
  return v;
}

// The perm a Transpose runs with: its attribute, or the reversal of its input's axes. Not
// get_attr's default: that needs the input's shape, which a Transpose a rule has just made
// may not have yet (empty here, so that the chosen perm is written).
Perm own_perm(const IRGraph& ir, const onnx::NodeProto& n, const std::optional<Shape>& i_shape) {
  const AttrValue a = ir.get_attr(n, "perm", false);
  if (!a.is_none() || !i_shape) return a.is_none() ? Perm{} : a.as_ints();
  Perm perm;
  for (int64_t r = static_cast<int64_t>(i_shape->size()) - 1; r >= 0; --r) perm.push_back(r);
  return perm;
}

bool same_lists(const google::protobuf::RepeatedPtrField<std::string>& a,
                const google::protobuf::RepeatedPtrField<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::optional<std::vector<TpInfo>>& tp_infs() {
  static std::optional<std::vector<TpInfo>> infs;
  return infs;
}

void _make_perm_consistent_for_tp(IRGraph& ir, int64_t idx, const std::vector<onnx::NodeProto*>& nodes) {
  auto& infs = tp_infs();
  if (idx == 0) {
    infs.emplace();
    for (size_t j = 0; j < nodes.size(); ++j) {
      onnx::NodeProto* n = nodes[j];
      if (n->op_type() != "Transpose") continue;
      TpView v = equivalents(ir, *n);
      if (v.perms.empty()) continue;
      infs->push_back(TpInfo{j, n, v.i_shape, std::move(v.perms)});
    }
    return;
  }
  if (!infs) throw Error("name 'tp_infs' is not defined");
  for (TpInfo& rec : *infs) {
    onnx::NodeProto* n_ = rec.j < nodes.size() ? nodes[rec.j] : nullptr;
    if (n_ == nullptr || n_->op_type() != "Transpose") continue;
    if (!same_lists(rec.n->input(), n_->input()) || !same_lists(rec.n->output(), n_->output()) ||
        rec.n->name() != n_->name())
      continue;
    TpView v = equivalents(ir, *n_);
    if (v.perms.empty()) continue;
    std::vector<Perm> perms_new;
    for (const Perm& p : rec.perms)
      if (std::find(v.perms.begin(), v.perms.end(), p) != v.perms.end()) perms_new.push_back(p);
    if (perms_new.empty()) continue;
    rec.perms = std::move(perms_new);
    // Only a perm that changes is written: a matched node is live in every set's run, and a
    // default perm spelt out would count as a change between the sets.
    const Perm& chosen = rec.perms.front();
    if (own_perm(ir, *rec.n, rec.i_shape) != chosen) ir.set_attr(*rec.n, "perm", AttrValue(chosen));
    if (v.perm != chosen) ir.set_attr(*n_, "perm", AttrValue(chosen));
  }
}

}  // namespace vexo
