// Channel pruning: table operations, tracing, broadcast analysis and group alignment.
#include "api/channel_trim/channel_trim.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "api/channel_trim/trim_internal.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::channel_trim {

namespace {
// The hooks live in a function-local static, so they are constructed on first use and exist even
// when no module has installed any.
TraceSettings& settings() {
  static TraceSettings s;
  return s;
}
}  // namespace

void set_trace_settings(TraceSettings s) { settings() = std::move(s); }

// The hook is called on every query, so a changed setting takes effect at once. Testing the hook
// first matters: calling an empty std::function throws.
bool trace_on() { return settings().chs_change && settings().chs_change(); }

std::vector<std::string> watched() {
  return settings().show_oper_chs ? settings().show_oper_chs() : std::vector<std::string>{};
}

void print_line(const std::string& line) {
  // Flushing after each line keeps the trace visible up to the point where a later step throws.
  std::cout << line << '\n';
  std::cout.flush();
}

void print_header(const std::string& label) {
  if (trace_on()) print_line("--------------- " + label + " --------------- ");
}

std::string chs_text(const Chs& chs) { return chs ? pytext::repr(*chs) : std::string("None"); }

namespace {
std::vector<int64_t> sorted_unique(std::vector<int64_t> v) {
  // std::unique drops only adjacent repeats, so the sort must come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
bool holds(const std::vector<int64_t>& big, const std::vector<int64_t>& small) {
  // An empty `small` is held by every list.
  for (int64_t c : small)
    if (std::find(big.begin(), big.end(), c) == big.end()) return false;
  return true;
}
}  // namespace

// Intersection of two lists, sorted. None on either side gives none, while two lists with nothing
// in common give an empty list, which is still a list.
Chs _list_same(const Chs& l1, const Chs& l2) {
  if (!l1 || !l2) return std::nullopt;
  std::vector<int64_t> out;
  for (int64_t c : *l1)
    if (std::find(l2->begin(), l2->end(), c) != l2->end()) out.push_back(c);
  return sorted_unique(std::move(out));
}

// Union of two lists, where none counts as empty, so the result is never none: {1,3} and {0,3}
// give {0,1,3}.
std::vector<int64_t> _list_merge(const Chs& l1, const Chs& l2) {
  std::vector<int64_t> out;
  if (l1) out.insert(out.end(), l1->begin(), l1->end());
  if (l2) out.insert(out.end(), l2->begin(), l2->end());
  return sorted_unique(std::move(out));
}

// None ranks below every list, even an empty one, and equal lists do not outrank each other.
// {1,2,3} against {1,3} is true, while {1,2} against {1,3} throws.
bool _list_large(const Chs& l1, const Chs& l2, const std::string& name) {
  if (!l1) return false;
  if (!l2) return true;
  bool nested = l1->size() >= l2->size() ? holds(*l1, *l2) : holds(*l2, *l1);
  if (!nested)
    throw Error("channel_trim: the channel lists " + chs_text(l1) + " and " + chs_text(l2) + " of '" + name +
                "' do not hold one another!");
  return l1->size() > l2->size();
}

void _debug_chs_change(const std::string& oper, const Chs& chs, const Chs& chs_new) {
  if (!trace_on() || chs == chs_new) return;
  // None and an empty list both become empty here, so a change between the two prints nothing.
  std::vector<int64_t> old_l = chs.value_or(std::vector<int64_t>{}), new_l = chs_new.value_or(std::vector<int64_t>{});
  std::vector<int64_t> add, rm;
  for (int64_t c : new_l)
    if (std::find(old_l.begin(), old_l.end(), c) == old_l.end()) add.push_back(c);
  for (int64_t c : old_l)
    if (std::find(new_l.begin(), new_l.end(), c) == new_l.end()) rm.push_back(c);
  // A change must only grow or only shrink an entry; one that does both means the sweeps
  // disagree about the tensor, and no deletion may follow from it.
  if (!add.empty() && !rm.empty())
    throw Error("channel_trim: the change of '" + oper + "' from " + chs_text(chs) + " to " + chs_text(chs_new) +
                " both adds and removes channels!");
  auto n = [](const std::vector<int64_t>& v) { return std::to_string(v.size()); };
  if (!add.empty()) print_line(oper + ": " + n(old_l) + " + " + pytext::repr(add) + " = " + n(new_l));
  if (!rm.empty()) print_line(oper + ": " + n(old_l) + " - " + pytext::repr(rm) + " = " + n(new_l));
}

void _debug_show_oper_chs(const std::string& step, const ZeroChs& zero_chs) {
  for (const std::string& oper : watched()) {
    auto it = zero_chs.find(oper);
    if (it == zero_chs.end()) {
      print_line(step + "  " + oper + " not in zero_chs!");
      continue;
    }
    const Chs& chs = it->second;
    // A count of 0 stands for none as well as for an empty list; the text after it tells them
    // apart.
    print_line(step + "  " + oper + "[" + std::to_string(chs ? chs->size() : 0) + "]: " + chs_text(chs));
  }
}

// Returns whether the table changed, which is what the sweep loops repeat on. A name without an
// entry counts as a change even when it is set to none.
bool _set_zero_chs(ZeroChs& zero_chs, const std::string& name, const Chs& chs_new) {
  Chs old;
  if (auto it = zero_chs.find(name); it != zero_chs.end()) {
    // None is final: once a tensor keeps all its channels, no later sweep can list some again.
    if (!it->second) return false;
    if (it->second == chs_new) return false;
    old = it->second;
  }
  // This runs before the write, so if it throws the old entry stands.
  _debug_chs_change(name, old, chs_new);
  zero_chs[name] = chs_new;
  return true;
}

// Visits every input and output without stopping at the first change, and returns false once all
// of them are already none.
bool _set_none(const onnx::NodeProto& nod, ZeroChs& zero_chs) {
  bool updated = false;
  for (const std::string& name : nod.input())
    if (_set_zero_chs(zero_chs, name, std::nullopt)) updated = true;
  for (const std::string& name : nod.output())
    if (_set_zero_chs(zero_chs, name, std::nullopt)) updated = true;
  return updated;
}

// Keeps only whole groups whose input and output channels are all listed. With group 2 and a Conv
// weight [4,3,...], group 1 spans inputs 3..5 and outputs 2..3; lists {0,3,4,5} and {2,3} come
// back as {3,4,5} and {2,3}, since input 0 alone does not fill group 0.
std::pair<Chs, Chs> _list_same_group(const Chs& i_chs, const Chs& o_chs, int64_t group,
                                     const std::vector<int64_t>& w_shape, bool is_conv) {
  if (!i_chs || !o_chs) return {std::nullopt, std::nullopt};
  std::vector<int64_t> i_new, o_new;
  std::set<int64_t> i_set(i_chs->begin(), i_chs->end()), o_set(o_chs->begin(), o_chs->end());
  if (group >= 1 && w_shape.size() < 2) throw IndexError("channel_trim: weight shape " + pytext::repr(w_shape) +
                                                         " has no channel dimensions");
  for (int64_t g = 0; g < group; ++g) {
    // A ConvTranspose weight is [IC, OC / group, ...]: the two counts change places.
    int64_t i_g = is_conv ? w_shape[1] : static_cast<int64_t>(static_cast<double>(w_shape[0]) / group);
    int64_t o_g = is_conv ? static_cast<int64_t>(static_cast<double>(w_shape[0]) / group) : w_shape[1];
    bool i_zero = true, o_zero = true;
    for (int64_t c = g * i_g; c < (g + 1) * i_g; ++c) i_zero = i_zero && i_set.count(c);
    for (int64_t c = g * o_g; c < (g + 1) * o_g; ++c) o_zero = o_zero && o_set.count(c);
    if (i_zero && o_zero) {
      for (int64_t c = g * i_g; c < (g + 1) * i_g; ++c) i_new.push_back(c);
      for (int64_t c = g * o_g; c < (g + 1) * o_g; ++c) o_new.push_back(c);
    }
  }
  return {i_new, o_new};
}

// Tells which shape is broadcast along the channel axis: 1 for the first, 2 for the second, 0 for
// neither.
int _which_broadcast(const std::vector<int64_t>& s1, const std::vector<int64_t>& s2) {
  // The sizes are made signed because the index computed below can be negative.
  const int64_t n1 = static_cast<int64_t>(s1.size()), n2 = static_cast<int64_t>(s2.size());
  int ret = 0;
  if (n1 > n2) {
    // Shapes align from the right, so this is where axis 1 of the longer shape falls in the
    // shorter. For [1,64,8,8] and [64,1,1] it is 0, the size there is 64 and the result stays 0;
    // for [8,8] it is -1, so the second has no channel axis and the result is 2.
    int64_t idx = n2 - n1 + 1;
    if (!(idx >= 0 && idx < n2 && s2[idx] != 1)) ret = 2;
  } else if (n1 < n2) {
    int64_t idx = n1 - n2 + 1;
    if (!(idx >= 0 && idx < n1 && s1[idx] != 1)) ret = 1;
  } else if (n1 >= 2 && s1[1] != s2[1]) {
    if (s1[1] == 1) ret = 1;
    if (s2[1] == 1) ret = 2;
  }
  return ret;
}

}  // namespace vexo::channel_trim
