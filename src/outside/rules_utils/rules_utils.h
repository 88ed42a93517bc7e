// What every rewrite rule shares: a builder for the nodes of one rewrite, and small helpers
// for the quantisation table and for Slice and Reshape shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/model_net/attr_value.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"
#include "outside/rules_utils/oper_name_join.h"

namespace vexo {

class IRGraph;

namespace rules {

// One node input as a rule gives it. A name is used as it is ("" is an absent optional
// input); an array, an int list (int64, 1-D) or a number (float32 or int64, 0-d) becomes
// a new constant; `Absent` first, or anywhere with named outputs, is a fresh name that the
// caller makes another node write, and elsewhere an absent input.
struct Absent {};
using OpInput = std::variant<Absent, std::string, Tensor, std::vector<int64_t>, double, int64_t>;

// The outputs of a node: absent gives one fresh name, `names` exactly those (a null entry
// gets a fresh name), `count` that many fresh names.
struct OpOutputs {
  std::optional<std::vector<std::optional<std::string>>> names;
  std::optional<int64_t> count;
  static OpOutputs of(std::vector<std::optional<std::string>> n) { return {std::move(n), std::nullopt}; }
  static OpOutputs of(const std::string& n) { return {std::vector<std::optional<std::string>>{n}, std::nullopt}; }
  static OpOutputs n(int64_t c) { return {std::nullopt, c}; }
};

// A none value writes no attribute; an empty list of any kind gives an empty INTS.
using OpAttrs = std::vector<std::pair<std::string, AttrValue>>;

// With a count of outputs: all fresh names (`list`); else one name: the fresh name of an
// absent input when outputs were named, otherwise output 0.
struct OpResult {
  std::string name;
  std::vector<std::string> names;
  bool list = false;
};

// Builds the nodes of one rewrite without inserting them. The only change to the graph is
// the constants, written at once through set_const so that the checks that run before
// insertion see them. Fresh names depend only on the graph and this builder's own calls,
// so two builders on the same graph make the same nodes.
class Graph {
 public:
  explicit Graph(IRGraph& ir) : ir_(ir) {}
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Makes one node and appends it to `nodes`. `name` is used verbatim (it may be the name
  // of a node the same rewrite removes); absent or empty gives a fresh one. `outputs_ref`,
  // when `outputs` is absent, is only the base of the one fresh output.
  OpResult op(const std::string& op_type, const std::vector<OpInput>& inputs, const OpOutputs& outputs = {},
              const std::optional<std::string>& outputs_ref = std::nullopt,
              const std::optional<std::string>& name = std::nullopt, const OpAttrs& attributes = {});

  // A name that nothing in the graph bears and this builder has not handed out; recorded.
  std::string fresh_name(const std::string& base);

  // Stable addresses: rules keep a node while they build more.
  std::vector<std::unique_ptr<onnx::NodeProto>> nodes;
  // Names handed out so far. Appending is seen by the builder; a caller that replaces or
  // edits earlier entries calls names_assign_changed() before the next op.
  std::vector<std::string> names_assign;
  void names_assign_changed();

 private:
  bool taken(const std::string& n) const;
  // Whether names_assign holds `n`, through a set that follows it, so that a rewrite of
  // thousands of nodes does not search the whole list for every new name.
  bool own(const std::string& n);

  IRGraph& ir_;
  int64_t counter_ = 0;
  std::unordered_set<std::string> own_set_;
  size_t own_seen_ = 0;
};

// `new_name` gets an independent copy of the record of `src_name`, renamed; nothing when
// `src_name` has none.
void copy_par(QuantTab& tab, const std::string& new_name, const std::string& src_name);
// The record of `name`, whose tensor now holds zeros beside its values (padded or added
// channels), takes 0 into its ranges; a scale and zero point made for the old range go.
void take_zero_in(QuantTab& tab, const std::string& name);
// `src`'s record for `dst`, a tensor holding `src`'s values and zeros (padding, added channels).
void copy_par_with_zero(QuantTab& tab, const std::string& dst, const std::string& src);
// Forgets the calibrated range of `name` after its values were rewritten, keeping the
// chosen types so the weight filler can refill it.
void clean_par_range(QPar& par);
void clean_min_max(QuantTab& tab, const std::optional<std::string>& name);

// The positions of a Slice's entries to keep: those whose axis is not taken whole. A
// dimension below 0 is unknown; `steps` null means all 1. Never empty for a non-empty axes.
std::vector<size_t> slice_keep_positions(const std::vector<int64_t>& axes, const std::vector<int64_t>* steps,
                                         const std::vector<int64_t>& in_shape,
                                         const std::vector<int64_t>& out_shape);
// Drops in place, at the same positions of every list given, the entries of whole axes.
void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::vector<int64_t>& in_shape,
                                const std::vector<int64_t>& out_shape);

// Entry i: the ascending axes of `b` that make up axis i of `a`; empty when no map exists.
std::vector<std::vector<int64_t>> calc_map_fuse(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Whether a Reshape between the two shapes costs nothing: the last two of four dimensions
// agree. Symmetric; false for empty lists, entries <= 0 and unequal element counts.
bool reshape_is_bypass(const IRGraph& ir, const std::vector<int64_t>& shape_a, const std::vector<int64_t>& shape_b);

}  // namespace rules
}  // namespace vexo
