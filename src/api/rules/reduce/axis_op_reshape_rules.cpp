// Reshapes around a Concat or a Split reduced by moving the op into another shape: the shapes
// on the far side of its Reshape branches propose candidate shapes (one dim open, the new
// axis), each is rated by the time-costing Reshapes that would remain, and the cheapest is
// rewritten in. Transformer and detection heads reshape back and forth around these ops; each
// Reshape the NPU cannot pass through costs a data move.
#include <algorithm>
#include <charconv>
#include <functional>
#include <numeric>
#include <utility>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/align.h"
#include "api/vexo_utils/gather_split.h"
#include "common/error.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// A parsed shape string: the fixed dims, nullopt at the open one.
using Pattern = std::vector<std::optional<int64_t>>;

// An empty shape gives 1, the element count of a scalar, and a 0 dim makes the whole product 0.
int64_t product(const IntShape& s) { return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<int64_t>()); }

// Division rounded toward minus infinity, where C++ rounds toward zero: for -7 and 2, e / k is -3
// with a remainder of opposite sign to k, so the result is -4. A zero divisor, as from a fixed dim
// of 0, yields 0 instead of trapping.
int64_t floor_div(int64_t e, int64_t k) {
  if (k == 0) return 0;
  int64_t q = e / k;
  if ((e % k != 0) && ((e < 0) != (k < 0))) --q;
  return q;
}

// "1,?,32,32" for {1, 64, 32, 32} open at 1.
std::string shape_str(const IntShape& s, size_t open) {
  std::string out;
  // The value at `open` is dropped, so shapes that differ only there give the same string:
  // {1,64,32,32} and {1,32,32,32} both become "1,?,32,32" when opened at 1.
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += i == open ? "?" : std::to_string(s[i]);
  }
  return out;
}

// Starts with one empty field, so the result always has one more entry than there are commas. An
// empty string gives a single empty field, which parse_pattern rejects.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// Turns each field into a number or, for "?", an empty optional. Positions are kept, so an index
// into the pattern is an axis of the shape.
Pattern parse_pattern(const std::string& s) {
  Pattern p;
  for (const std::string& f : fields(s)) {
    if (f == "?") {
      p.emplace_back(std::nullopt);
      continue;
    }
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // from_chars stops quietly at the first character that is not a digit, so the end pointer is
    // checked as well: "32x" parses as 32 but leaves the x behind and throws.
    if (ec != std::errc() || end != f.data() + f.size()) throw Error("bad shape string field '" + f + "' in " + s);
    p.emplace_back(v);
  }
  return p;
}

// Index of the first "?". Without one the result equals the number of fields, one past the last
// axis, so a caller that cannot rule this out has to test for it before indexing.
size_t open_axis(const std::string& s) {
  const std::vector<std::string> f = fields(s);
  return static_cast<size_t>(std::find(f.begin(), f.end(), "?") - f.begin());
}

// The open dim's value for `pattern` against a reference of `elements` elements.
int64_t derived_dim(const Pattern& pattern, int64_t elements) {
  // With "1,?,32,32" and 98304 elements the fixed dims multiply to 1024, and the open dim becomes
  // 96. An element count that does not divide is rounded down, not reported.
  int64_t k = 1;
  for (const auto& d : pattern)
    if (d) k *= *d;
  return floor_div(elements, k);
}

// Lays the elements of src_shape out in the candidate shape: {1,64,1024} under "1,?,32,32" becomes
// {1,64,32,32}. When the division was not exact the result holds fewer elements than the source,
// so callers compare the two products before they rely on it.
IntShape fill_undifined_shape(const IntShape& src_shape, const std::string& new_shape_str) {
  const Pattern p = parse_pattern(new_shape_str);
  const int64_t d = derived_dim(p, product(src_shape));
  IntShape out;
  for (const auto& v : p) out.push_back(v ? *v : d);
  return out;
}

// True when the ranks agree and every fixed dim is equal. The size at the open position is not
// compared: {1,64,32,32} and {1,32,32,32} both match "1,?,32,32". This suits tensors joined by a
// Reshape, since an equal element count already settles the open dim when the fixed ones are
// nonzero.
bool _is_same_shape(const IntShape& shape, const std::string& str) {
  const std::vector<std::string> f = fields(str);
  if (shape.size() != f.size()) return false;
  const size_t undifined_axis = open_axis(str);
  if (undifined_axis == f.size()) throw Error("shape string without an open dim: " + str);
  for (size_t i = 0; i < f.size(); ++i)
    if ((i == undifined_axis ? std::string("?") : std::to_string(shape[i])) != f[i]) return false;
  return true;
}

// A shape or a shape string, as the bypass test takes either on each side.
struct ShapeArg {
  // An empty entry marks the open dim. A pattern built from a plain shape has none.
  Pattern p;
  ShapeArg(const IntShape& s) : p(s.begin(), s.end()) {}  // NOLINT: both forms stand for a shape
  ShapeArg(const std::string& s) : p(parse_pattern(s)) {}  // NOLINT
};

// An open dim comes out as 0, so a pattern has to be filled first if its element count matters.
// _is_bypass_shape does so before it uses either side.
IntShape concrete(const Pattern& p) {
  IntShape out;
  for (const auto& v : p) out.push_back(v.value_or(0));
  return out;
}

// Asks whether a Reshape between the two shapes is a bypass. Both arguments are taken by value
// because the open dim is filled in place, from the element count of the other side.
bool _is_bypass_shape(const IRGraph& ir, ShapeArg in, ShapeArg out) {
  auto open = [](Pattern& p) { return std::find(p.begin(), p.end(), std::nullopt); };
  const bool in_open = open(in.p) != in.p.end(), out_open = open(out.p) != out.p.end();
  // With both sides open neither has a known element count, so no dim can be derived and the
  // answer is the costly case.
  if (in_open && out_open) return false;
  if (in_open) *open(in.p) = derived_dim(in.p, product(concrete(out.p)));
  if (out_open) *open(out.p) = derived_dim(out.p, product(concrete(in.p)));
  return reshape_is_bypass(ir, concrete(in.p), concrete(out.p));
}

// The rating of one candidate plus how each connection is to be handled. An entry is "const"
// (reshape the constant itself), "insert_rs" (add a Reshape), "merge_rs" (retarget the one there)
// or "mount:" followed by a tensor name that already has the wanted shape.
struct ProcessTypes {
  bool valid = false;
  // Change in the number of Reshapes that are not bypasses; negative means a saving.
  int64_t time_cost_rs_change_num = 0;
  // One entry per input, except that the sizes input of a Split gets none. The rewrite therefore
  // walks this list with a counter of its own.
  std::vector<std::string> in_p_type;
  std::vector<std::string> out_p_type;
};

// Judges one candidate shape for the axis op; nullopt when a branch's shape is unknown.
std::optional<ProcessTypes> _get_process_type(IRGraph& ir, const NodeProto& nod, const std::string& shape_str_,
                                              std::optional<bool> before) {
  ProcessTypes r;
  // Three tallies, each with its bypass share: Reshapes there now, to be inserted and to be
  // removed. A merge alters no count, so merge_bypass_changed records just its change of kind: +1
  // when the Reshape becomes a bypass, -1 when it stops being one.
  int64_t origin_rs_num = 0, origin_rs_bypass_num = 0, ins_rs_num = 0, ins_rs_bypass_num = 0, rm_rs_num = 0,
          rm_rs_bypass_num = 0, merge_bypass_changed = 0;
  const bool is_split = nod.op_type() == "Split";
  auto insert = [&](bool bypass) {
    ++ins_rs_num;
    ins_rs_bypass_num += bypass;
  };

  for (int idx = 0; idx < nod.input_size(); ++idx) {
    const std::string& in = nod.input(idx);
    const std::optional<IntShape> in_shape = known_ishape(ir, in);
    if (!in_shape) return std::nullopt;
    const bool new_shape_bypass = _is_bypass_shape(ir, *in_shape, shape_str_);
    // Input 1 of a Split lists the piece sizes and is not laid out in the candidate shape; the
    // rewrite computes it anew.
    if (is_split && idx == 1) continue;
    if (ir.consts.count(in)) {
      r.in_p_type.emplace_back("const");
      continue;
    }
    // A Gather placed before the Reshape works on the input in its old layout. The Split then
    // needs a new Reshape behind that Gather and cannot read an existing reshaped tensor.
    if (is_split && idx == 0 && before.value_or(false)) {
      r.in_p_type.emplace_back("insert_rs");
      insert(new_shape_bypass);
      continue;
    }
    const std::vector<NodeProto*> prev_nods = ir.pre_nodes(in);
    const std::vector<NodeProto*> parallel_nods = ir.next_nodes(in);
    // More than one reader means that a sibling may already reshape this input to the candidate
    // shape, and the axis op can then read that result at no extra cost.
    if (parallel_nods.size() > 1) {
      // The other matching Reshapes go and their readers read the mount instead: it must be
      // written before any of them, so the one the node list holds first is taken.
      const NodeProto* first_match = nullptr;
      for (const NodeProto* p : parallel_nods) {
        // A Reshape that takes the input as its target shape holds other data.
        if (p->op_type() != "Reshape" || p->input(0) != in) continue;
        const std::optional<IntShape> p_out_shape = known_ishape(ir, p->output(0));
        if (!p_out_shape) return std::nullopt;
        const bool p_bypass = _is_bypass_shape(ir, *in_shape, *p_out_shape);
        ++origin_rs_num;
        origin_rs_bypass_num += p_bypass;
        if (_is_same_shape(*p_out_shape, shape_str_)) {
          if (!first_match || ir.index(*p) < ir.index(*first_match)) first_match = p;
          ++rm_rs_num;
          rm_rs_bypass_num += p_bypass;
        }
      }
      if (first_match) {
        r.in_p_type.push_back("mount:" + first_match->output(0));
        continue;
      }
    }
    // Nothing produces this tensor, as with a model input, so there is no Reshape to undo or
    // retarget.
    if (prev_nods.empty()) {
      r.in_p_type.emplace_back("insert_rs");
      insert(new_shape_bypass);
      continue;
    }
    const NodeProto* prev_nod = prev_nods[0];
    if (prev_nod->op_type() == "Reshape") {
      const std::optional<IntShape> prev_in_shape = known_ishape(ir, prev_nod->input(0));
      if (!prev_in_shape) return std::nullopt;
      const bool prev_nod_is_bypass = _is_bypass_shape(ir, *prev_in_shape, *in_shape);
      ++origin_rs_num;
      origin_rs_bypass_num += prev_nod_is_bypass;
      // When another node or the model's caller also needs this tensor in its present shape, the
      // Reshape that writes it can be neither removed nor retargeted.
      const bool shared = parallel_nods.size() != 1 || is_model_output(ir, in);
      // The tensor ahead of the Reshape already has the wanted shape: with x [1,64,32,32] ->
      // Reshape [1,64,1024] and candidate "1,?,32,32", the axis op can read x directly.
      if (_is_same_shape(*prev_in_shape, shape_str_)) {
        r.in_p_type.push_back("mount:" + prev_nod->input(0));
        if (!shared) {
          ++rm_rs_num;
          rm_rs_bypass_num += prev_nod_is_bypass;
        } else {
          insert(new_shape_bypass);
        }
      } else if (shared) {
        r.in_p_type.emplace_back("insert_rs");
        insert(new_shape_bypass);
      } else {
        // The Reshape has this op as its sole reader, so its target can be changed to the new
        // shape. One Reshape stays one Reshape, and only its bypass state can differ.
        r.in_p_type.emplace_back("merge_rs");
        const bool after_bypass = _is_bypass_shape(ir, *prev_in_shape, shape_str_);
        merge_bypass_changed += int64_t{after_bypass} - int64_t{prev_nod_is_bypass};
      }
      continue;
    }
    r.in_p_type.emplace_back("insert_rs");
    insert(new_shape_bypass);
  }

  for (int idx = 0; idx < nod.output_size(); ++idx) {
    const std::string& out = nod.output(idx);
    const std::optional<IntShape> out_shape = known_ishape(ir, out);
    if (!out_shape) return std::nullopt;
    const bool new_shape_bypass = _is_bypass_shape(ir, shape_str_, *out_shape);
    const std::vector<NodeProto*>& next_nods = ir.next_nodes(out);
    std::optional<std::string> mount_name;
    int64_t mount_num = 0;
    bool has_other_reshape = false;
    // The Gather behind such a Concat's Reshape takes the output's place.
    if (nod.op_type() == "Concat" && idx == 0 && before == false) {
      r.out_p_type.emplace_back("insert_rs");
      insert(new_shape_bypass);
      continue;
    }
    for (const NodeProto* n : next_nods) {
      if (n->op_type() != "Reshape" || n->input(0) != out) continue;
      const std::optional<IntShape> n_out_shape = known_ishape(ir, n->output(0));
      if (!n_out_shape) return std::nullopt;
      const bool n_is_bypass = _is_bypass_shape(ir, *out_shape, *n_out_shape);
      ++origin_rs_num;
      origin_rs_bypass_num += n_is_bypass;
      if (_is_same_shape(*n_out_shape, shape_str_)) {
        // Prefers a matching Reshape whose result is a model output, since the axis op can then
        // write that name itself. Once such a name is held it stays; until then a later match
        // replaces an earlier one.
        if (!mount_name || !is_model_output(ir, *mount_name)) mount_name = n->output(0);
        ++mount_num;
        ++rm_rs_num;
        rm_rs_bypass_num += n_is_bypass;
      } else {
        has_other_reshape = true;
      }
    }
    if (mount_name) {
      r.out_p_type.push_back("mount:" + *mount_name);
      // Readers other than the matching Reshapes, or a model output, still need the old shape,
      // which costs one Reshape back from the mount.
      if (static_cast<int64_t>(next_nods.size()) != mount_num || is_model_output(ir, out)) insert(new_shape_bypass);
    } else if (has_other_reshape && next_nods.size() == 1 && !is_model_output(ir, out)) {
      // Dereferenced below without a test: the sole reader is a Reshape that went through the loop
      // above, which returns when its output shape is unknown.
      const std::optional<IntShape> next_rs_out_shape = known_ishape(ir, next_nods[0]->output(0));
      r.out_p_type.emplace_back("merge_rs");
      const bool pre_bypass = _is_bypass_shape(ir, *out_shape, *next_rs_out_shape);
      const bool after_bypass = _is_bypass_shape(ir, shape_str_, *next_rs_out_shape);
      merge_bypass_changed += int64_t{after_bypass} - int64_t{pre_bypass};
    } else {
      r.out_p_type.emplace_back("insert_rs");
      insert(new_shape_bypass);
    }
  }

  // Take two costly input Reshapes removed and one costly output Reshape inserted: 2 + 1 - 2
  // leaves 1 where 2 stood, a change of -1, so the candidate is valid. Were all three bypasses the
  // change would be 0, and the drop from 2 to 1 in the plain count would still make it valid.
  const int64_t final_rs_num = origin_rs_num + ins_rs_num - rm_rs_num;
  const int64_t final_time_cost_rs_num = (origin_rs_num - origin_rs_bypass_num) + (ins_rs_num - ins_rs_bypass_num) -
                                         (rm_rs_num - rm_rs_bypass_num) - merge_bypass_changed;
  const int64_t origin_time_cost_rs_num = origin_rs_num - origin_rs_bypass_num;
  r.time_cost_rs_change_num = final_time_cost_rs_num - origin_time_cost_rs_num;
  r.valid = r.time_cost_rs_change_num < 0 || (r.time_cost_rs_change_num == 0 && final_rs_num < origin_rs_num);
  return r;
}

// Compares the text before the first colon, so colons inside the tensor name do no harm. Callers
// cut off the six characters of "mount:" to get the name.
bool starts_with_mount(const std::string& t) { return t.substr(0, t.find(':')) == "mount"; }

}  // namespace

// The working record of one application, phase to phase.
struct AxisOpReshapePlan {
  NodeProto* nod = nullptr;
  Nodes prev_rs, next_rs;
  std::vector<IntShape> prev_rs_in_shapes, next_rs_out_shapes;
  int64_t axis = 0;
  std::vector<std::string> candidate_shape;
  std::vector<std::pair<std::string, GatherPlan>> candidate_gather;
  std::optional<std::string> max_shape_type_str;
  // Cost to beat, counted as the change in costly Reshapes plus one for a Gather. Starting at 1
  // lets in a candidate that merely breaks even, and one that breaks even but needs a Gather if it
  // wins the tie in choose_candidate.
  int64_t cur_ops_num = 1;
  size_t new_axis = 0;
  bool need_gather = false;
  int64_t gather_axis = 0;
  std::vector<int64_t> gather_index;
  bool gather_before = false;
  std::vector<std::string> inputs_process_type, outputs_process_type;
};

namespace {

// Phase 1: the axis op and its Reshape branches; false to give up.
bool collect_branches(IRGraph& ir, AxisOpReshapePlan& plan) {
  NodeProto* nod = plan.nod;
  const bool is_split = nod->op_type() == "Split";
  if (!is_split && nod->op_type() != "Concat") return false;
  // The sizes are recomputed from the new shapes, so they must be a constant that can be replaced.
  // A Split of constant data is left alone.
  if (is_split && (nod->input_size() < 2 || !ir.consts.count(nod->input(1)) || ir.consts.count(nod->input(0))))
    return false;
  for (const auto* names : {&nod->input(), &nod->output()})
    for (const std::string& name : *names) {
      // A constant keeps its own dims, which the graph reports as its shape.
      const std::optional<Tensor> c = ir.consts.count(name) ? ir.get_const(name) : std::nullopt;
      // Later phases dereference known_ishape for these names without testing it, so an unknown
      // shape has to end the attempt here. A scalar constant has no axis to work on.
      if (c ? c->shape().empty() : !known_ishape(ir, name)) return false;
    }
  const std::vector<NodeProto*> pre = ir.pre_nodes(*nod);
  const std::vector<NodeProto*> next = ir.next_nodes(*nod);
  for (NodeProto* n : pre)
    if (n->op_type() == "Reshape") plan.prev_rs.push_back(n);
  for (NodeProto* n : next)
    if (n->op_type() == "Reshape") plan.next_rs.push_back(n);
  // One unsuitable branch rejects the whole op: a Reshape beside another Reshape, one that leaves
  // the shape as it is, or one that reads its input's dims.
  for (const Nodes* side : {&plan.prev_rs, &plan.next_rs})
    for (NodeProto* rs : *side) {
      for (const auto& [op_type, count] : get_op_type_around_node(ir, *rs))
        if (op_type == "Reshape" && count > 0) return false;
      if (ir.get_shape(rs->input(0)) == ir.get_shape(rs->output(0))) return false;
      // A Reshape that stays may read a re-laid input: a 0 in its shape (copy that
      // dimension) would then copy another size, and a computed shape may hold one.
      if (reshape_reads_input_dims(ir, *rs)) return false;
    }
  const int64_t b = static_cast<int64_t>(plan.prev_rs.size() + plan.next_rs.size());
  // A single Reshape is not enough, whichever side it is on.
  if (b < 2) return false;
  for (const NodeProto* rs : plan.prev_rs) {
    const std::optional<IntShape> s = known_ishape(ir, rs->input(0));
    if (!s) return false;
    plan.prev_rs_in_shapes.push_back(*s);
  }
  for (const NodeProto* rs : plan.next_rs) {
    const std::optional<IntShape> s = known_ishape(ir, rs->output(0));
    if (!s) return false;
    plan.next_rs_out_shapes.push_back(*s);
  }
  // Counts connections: neighbouring nodes plus the model inputs and outputs among the op's own
  // tensors.
  int64_t feature_num = static_cast<int64_t>(pre.size() + next.size());
  for (const std::string& in : nod->input()) feature_num += is_model_input(ir, in);
  for (const std::string& out : nod->output()) feature_num += is_model_output(ir, out);
  if (is_split) --feature_num;
  // Most connections must be Reshape branches.
  return 2 * b >= feature_num;
}

// Phase 2: the candidate shape strings, in order of first appearance.
void vote_shapes(IRGraph& ir, AxisOpReshapePlan& plan) {
  // Each far-side shape gives one string per dim: {1,64,32,32} yields "?,64,32,32", "1,?,32,32",
  // "1,64,?,32" and "1,64,32,?". Repeats are dropped and the order is kept, because it decides
  // some ties between equal candidates later.
  for (const auto* side : {&plan.prev_rs_in_shapes, &plan.next_rs_out_shapes})
    for (const IntShape& s : *side)
      for (size_t p = 0; p < s.size(); ++p) {
        const std::string str = shape_str(s, p);
        if (std::find(plan.candidate_shape.begin(), plan.candidate_shape.end(), str) == plan.candidate_shape.end())
          plan.candidate_shape.push_back(str);
      }
  plan.axis = ir.get_attr(*plan.nod, "axis").as_int();
}

// Phase 3: gather plans, ratings and the choice; false to give up.
bool choose_candidate(IRGraph& ir, AxisOpReshapePlan& plan) {
  const NodeProto& nod = *plan.nod;
  const bool is_split = nod.op_type() == "Split";
  // The undivided tensor, which is a Split's input or a Concat's output; chunk_size holds the
  // length of each piece along the axis, in slot order.
  IntShape src_shape;
  std::vector<int64_t> chunk_size;
  if (is_split) {
    src_shape = *known_ishape(ir, nod.input(0));
    chunk_size = const_ints(*ir.get_const(nod.input(1)));
  } else {
    src_shape = *known_ishape(ir, nod.output(0));
    for (const std::string& in : nod.input()) {
      const IntShape s = ir.consts.count(in) ? IntShape(ir.get_const(in)->shape()) : *known_ishape(ir, in);
      // The axis is normalised against the rank of each input, as a negative axis counts from the
      // end.
      const std::optional<size_t> a = normal_axis(plan.axis, s.size());
      if (!a) return false;
      chunk_size.push_back(s[*a]);
    }
  }
  const std::optional<size_t> src_axis = normal_axis(plan.axis, src_shape.size());
  if (!src_axis) return false;
  // Split sizes that do not name one piece per output cannot be re-cut.
  if (chunk_size.empty() || static_cast<int>(chunk_size.size()) != (is_split ? nod.output_size() : nod.input_size()))
    return false;
  for (const std::string& can_shape : plan.candidate_shape) {
    const size_t new_axis = open_axis(can_shape);
    const Pattern pattern = parse_pattern(can_shape);
    // A 4-D op is only moved into another 4-D shape.
    if (src_shape.size() == 4 && pattern.size() != 4) continue;
    const IntShape target_shape = fill_undifined_shape(src_shape, can_shape);
    // A candidate that cannot hold the whole tensor has no plan.
    if (product(target_shape) != product(src_shape)) continue;
    plan.candidate_gather.emplace_back(
        can_shape, gen_gather_for_change_split_shape(src_shape, target_shape, static_cast<int64_t>(*src_axis),
                                                     static_cast<int64_t>(new_axis), chunk_size, nod.op_type()));
  }
  for (const auto& [can_shape, gp] : plan.candidate_gather) {
    // Without an axis there is no way to cut the pieces in this shape, so the candidate is passed
    // over.
    if (!gp.axis) continue;
    const std::optional<ProcessTypes> pt = _get_process_type(ir, nod, can_shape, gp.before);
    // An unknown branch shape does not depend on the candidate, so the whole attempt ends instead
    // of moving on to the next one.
    if (!pt) return false;
    if (!pt->valid) continue;
    // Indices 0, 1, 2, ... leave the pieces in their order, and the Gather can be left out.
    std::vector<int64_t> identity(gp.indices->size());
    std::iota(identity.begin(), identity.end(), int64_t{0});
    const bool need_gather = *gp.indices != identity;
    const int64_t ops_num = pt->time_cost_rs_change_num + need_gather;
    const bool before = gp.before.value_or(false);
    // A lower cost wins. On a tie the later candidate takes over if it is a Split with the Gather
    // before the Reshape, or a Concat without that placement; otherwise the earlier one stays.
    if (ops_num < plan.cur_ops_num || (ops_num == plan.cur_ops_num && is_split && before) ||
        (ops_num == plan.cur_ops_num && !is_split && !before)) {
      plan.cur_ops_num = ops_num;
      plan.need_gather = need_gather;
      plan.gather_axis = *gp.axis;
      plan.gather_index = *gp.indices;
      plan.gather_before = before;
      plan.max_shape_type_str = can_shape;
      plan.inputs_process_type = pt->in_p_type;
      plan.outputs_process_type = pt->out_p_type;
    }
  }
  if (!plan.max_shape_type_str) return false;
  plan.new_axis = open_axis(*plan.max_shape_type_str);
  return true;
}

// Every shape the rewrite writes, each holding the elements of what it replaces; checked
// before the first edit so that no set_shape can fail half-way.
bool shapes_fit(IRGraph& ir, const AxisOpReshapePlan& plan) {
  const NodeProto& nod = *plan.nod;
  const std::string& str = *plan.max_shape_type_str;
  auto fits = [&](const IntShape& s) {
    // Filling rounds down, so comparing the products exposes a piece that does not divide. A piece
    // can fail where the whole tensor passed, which is why each one is tested.
    const IntShape n = fill_undifined_shape(s, str);
    return product(n) == product(s);
  };
  for (int idx = 0; idx < nod.input_size(); ++idx) {
    const std::string& in = nod.input(idx);
    if (nod.op_type() == "Split" && idx == 1) continue;
    const IntShape s = ir.consts.count(in) ? IntShape(ir.get_const(in)->shape()) : *known_ishape(ir, in);
    if (!fits(s)) return false;
  }
  int64_t split_sum = 0;
  for (const std::string& out : nod.output()) {
    const IntShape s = *known_ishape(ir, out);
    if (!fits(s)) return false;
    // The new piece lengths must add up to the input's length along the new axis: 64 and 32 for an
    // input of 96.
    split_sum += fill_undifined_shape(s, str)[plan.new_axis];
  }
  if (nod.op_type() == "Split") {
    const IntShape whole = fill_undifined_shape(*known_ishape(ir, nod.input(0)), str);
    if (split_sum != whole[plan.new_axis]) return false;
  }
  return true;
}

Tensor int64_list(const IntShape& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

// The new nodes in an order where each comes after those of them it reads, the building
// order kept otherwise: a Gather made to write a tensor that a later-built node produces
// for it would otherwise stand before its own input.
std::vector<std::unique_ptr<NodeProto>> producers_first(std::vector<std::unique_ptr<NodeProto>> built) {
  std::vector<std::unique_ptr<NodeProto>> out;
  while (!built.empty()) {
    // Picks the first remaining node that reads nothing from another remaining node. For Concat,
    // Gather, Reshape, where the Gather reads the Reshape, the result is Concat, Reshape, Gather.
    // An empty input name stands for no tensor and is no dependency.
    auto ready = std::find_if(built.begin(), built.end(), [&](const std::unique_ptr<NodeProto>& n) {
      return std::none_of(built.begin(), built.end(), [&](const std::unique_ptr<NodeProto>& p) {
        return p != n && std::any_of(n->input().begin(), n->input().end(), [&](const std::string& i) {
                 return !i.empty() && std::find(p->output().begin(), p->output().end(), i) != p->output().end();
               });
      });
    });
    if (ready == built.end()) ready = built.begin();  // a cycle is not this rule's to mend
    out.push_back(std::move(*ready));
    built.erase(ready);
  }
  return out;
}

}  // namespace

// Before:  x1 [1,64,32,32] -> Reshape [1,64,1024] ─┐
//          x2 [1,32,32,32] -> Reshape [1,32,1024] ─┴─> Concat(1) -> Y [1,96,1024]
// After:   x1, x2 -> Concat(1) [1,96,32,32] -> Reshape [1,96,1024] -> Y
// The same for a Split, mirrored; a Gather reorders the pieces where the new axis would cut
// them in another order.
RuleResult _p_reduce_reshape_op_around_axis_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  // All the early returns stand above the first edit, so an attempt that is given up leaves no
  // half-done rewrite.
  AxisOpReshapePlan plan;
  plan.nod = nodes[0];
  if (!collect_branches(ir, plan)) return {};
  vote_shapes(ir, plan);
  if (plan.candidate_shape.empty()) return {};
  if (!choose_candidate(ir, plan)) return {};
  if (!shapes_fit(ir, plan)) return {};

  NodeProto* nod = plan.nod;
  const std::string& str = *plan.max_shape_type_str;
  const bool is_split = nod->op_type() == "Split";
  // Edits to the op go into this copy. The original keeps its old tensor names, which both loops
  // below read, and is removed at the end.
  auto owned = std::make_unique<NodeProto>(*nod);
  NodeProto* new_nod = owned.get();
  Graph g(ir);
  Nodes rm_ops;
  auto shape_of = [&](const std::string& name) {
    return ir.consts.count(name) ? IntShape(ir.get_const(name)->shape()) : *known_ishape(ir, name);
  };

  // Inputs side.
  size_t type_idx = 0;
  for (int idx = 0; idx < nod->input_size(); ++idx) {
    std::string in = nod->input(idx);
    if (is_split && idx == 1) {
      std::vector<int64_t> split_size;
      // Has to run before the output loop, which overwrites the recorded shapes of these same
      // outputs.
      for (const std::string& o : nod->output()) split_size.push_back(fill_undifined_shape(shape_of(o), str)[plan.new_axis]);
      ir.set_const(rewrite_const_input(ir, *new_nod, 1, "_split", quant_tab), int64_list(split_size));
      continue;
    }
    const IntShape new_shape = fill_undifined_shape(shape_of(in), str);
    const std::vector<NodeProto*> prev_nods = ir.pre_nodes(in);
    const std::vector<NodeProto*> next_nods = ir.next_nodes(in);
    const std::string& type = plan.inputs_process_type[type_idx++];
    if (type == "const") {
      const Tensor old_value = *ir.get_const(in);
      const Tensor value = old_value.reshape(Tensor::Shape(new_shape.begin(), new_shape.end()));
      // Other readers of the constant keep its shape.
      const std::string name = rewrite_const_input(ir, *new_nod, static_cast<size_t>(idx), "_reshape", quant_tab);
      ir.set_const(name, value);
      drop_moved_channel_record(quant_tab, name, old_value.shape(), value.shape());
    } else if (type == "insert_rs") {
      // This Gather reorders along the old layout, so it reads the input first and the Reshape
      // then reads the Gather.
      if (is_split && idx == 0 && plan.need_gather && plan.gather_before)
        in = g.op("Gather", {in, plan.gather_index}, {}, std::nullopt, std::nullopt, {{"axis", plan.gather_axis}}).name;
      new_nod->set_input(idx, g.op("Reshape", {in, new_shape}).name);
    } else if (type == "merge_rs") {
      NodeProto* pre_reshape = prev_nods[0];
      // The Reshape stays in the graph and is edited in place. Its recorded output shape and its
      // shape constant have to change together or they would contradict each other.
      ir.set_shape(pre_reshape->output(0), to_shape(new_shape));
      ir.set_const(rewrite_const_input(ir, *pre_reshape, 1, "_shape", quant_tab), int64_list(new_shape));
    } else if (starts_with_mount(type)) {
      const std::string mount_name = type.substr(6);
      // The producing Reshape may go if its result has one reader and is no model output;
      // otherwise something else still needs it.
      if (prev_nods.size() == 1 && prev_nods[0]->op_type() == "Reshape" && next_nods.size() == 1 &&
          !is_model_output(ir, in))
        rm_ops.push_back(prev_nods[0]);
      // A sibling Reshape of this input to the new shape holds the same data as the mount, so it
      // is dropped and its readers go to the mount. The node that writes the mount itself is kept.
      for (NodeProto* n : next_nods) {
        const auto& outs = n->output();
        if (std::find(outs.begin(), outs.end(), mount_name) != outs.end()) continue;
        if (n->op_type() != "Reshape" || n->input(0) != in || known_ishape(ir, n->output(0)) != new_shape) continue;
        rm_ops.push_back(n);
        // A model output must keep its name, so an Identity writes it from the mount in place of
        // the removed Reshape.
        if (is_model_output(ir, n->output(0)))
          g.op("Identity", {mount_name}, OpOutputs::of(n->output(0)));
        else
          rewire_readers(ir, ir.next_nodes(n->output(0)), n->output(0), mount_name);
      }
      new_nod->set_input(idx, mount_name);
    }
  }

  // Outputs side and the axis.
  if (is_split && plan.need_gather && !plan.gather_before) {
    const std::string in =
        g.op("Gather", {new_nod->input(0), plan.gather_index}, {}, std::nullopt, std::nullopt, {{"axis", plan.gather_axis}})
            .name;
    new_nod->set_input(0, in);
  }
  // Ownership moves to the graph's list, but the node itself stays where it is in memory, so
  // new_nod remains valid for the edits below.
  g.nodes.push_back(std::move(owned));
  for (int idx = 0; idx < nod->output_size(); ++idx) {
    std::string out = nod->output(idx);
    const IntShape src_shape = *known_ishape(ir, out);
    const IntShape new_shape = fill_undifined_shape(src_shape, str);
    const std::vector<NodeProto*> next_nods = ir.next_nodes(out);
    // For "merge_rs" this is the whole change: the op writes the new layout under the old name and
    // the Reshape behind it reads that. The other cases put the old shape back when the name goes
    // on carrying the old layout.
    ir.set_shape(out, to_shape(new_shape));
    const std::string& type = plan.outputs_process_type[static_cast<size_t>(idx)];
    if (type == "insert_rs") {
      ir.set_shape(out, to_shape(src_shape));
      // Built from the back: the Gather writes the old output name, and `out` becomes the name of
      // its still unwritten input, which the Reshape below then writes. Data runs from the Concat
      // through the Reshape and the Gather to the old name.
      if (!is_split && plan.need_gather && !plan.gather_before)
        out = g.op("Gather", {Absent{}, plan.gather_index}, OpOutputs::of(out), std::nullopt, std::nullopt,
                   {{"axis", plan.gather_axis}})
                  .name;
      const std::string new_out = g.op("Reshape", {Absent{}, src_shape}, OpOutputs::of(out)).name;
      new_nod->set_output(idx, new_out);
    } else if (starts_with_mount(type)) {
      const std::string mount_name = type.substr(6);
      bool need_insert_rs = false;
      // Matching Reshapes are removed, including the one that wrote the mount, since the axis op
      // writes that name from now on. Any other kind of reader needs the old layout back.
      for (NodeProto* n : next_nods) {
        if (n->op_type() != "Reshape" || n->input(0) != out || known_ishape(ir, n->output(0)) != new_shape) {
          need_insert_rs = true;
          continue;
        }
        rm_ops.push_back(n);
        const auto& outs = n->output();
        if (std::find(outs.begin(), outs.end(), mount_name) != outs.end()) continue;
        if (is_model_output(ir, n->output(0)))
          g.op("Identity", {mount_name}, OpOutputs::of(n->output(0)));
        else
          rewire_readers(ir, ir.next_nodes(n->output(0)), n->output(0), mount_name);
      }
      // Rebuilds the old output, under its own name and shape, from the mount.
      if (need_insert_rs || is_model_output(ir, out)) {
        ir.set_shape(out, to_shape(src_shape));
        g.op("Reshape", {mount_name, src_shape}, OpOutputs::of(out));
      }
      new_nod->set_output(idx, mount_name);
    }
  }
  // Comes after the output loop because that loop may rename output 0. The Gather takes over
  // whatever name is there, and the Concat writes a fresh tensor ahead of it.
  if (!is_split && plan.need_gather && plan.gather_before) {
    const std::string fresh = g.op("Gather", {Absent{}, plan.gather_index}, OpOutputs::of(new_nod->output(0)),
                                   std::nullopt, std::nullopt, {{"axis", plan.gather_axis}})
                                  .name;
    new_nod->set_output(0, fresh);
  }
  ir.set_attr(*new_nod, "axis", static_cast<int64_t>(plan.new_axis));

  RuleResult res;
  // A branch read in two slots (Concat(r, r)) names its Reshape twice; it goes once.
  for (NodeProto* rm : rm_ops)
    if (std::find(res.nodes_rm.begin(), res.nodes_rm.end(), rm) == res.nodes_rm.end()) res.nodes_rm.push_back(rm);
  res.nodes_rm.push_back(nod);
  res.nodes_add = producers_first(std::move(g.nodes));
  return res;
}

}  // namespace vexo::rules_reduce
