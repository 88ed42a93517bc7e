// The Transpose mesh rule's planning: the operator classes a mesh passes through, the
// region search around a seed Transpose, and the planner that votes the region's layout and
// picks the edit at each border tensor. Only reads the graph.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/ordered_map.h"

namespace vexo::rules_reduce {

using Names = std::vector<std::string>;

// The fixed operator classes, one set shared by the region search and the planner.
struct MeshOpTypes {
  Names tp_free_op_type;          // every type a mesh passes through (61)
  Names tp_change_param_op_type;  // those of them whose axis parameters are remapped (12)
  // Listed types a mesh still cannot cross: Hardmax's axis is not remapped, and NonZero's
  // indices name positions in the old axis order.
  Names axis_bound_op_type;
  // Input positions (element 0) and output positions (element 1) that hold parameters.
  ordered_map<std::string, std::vector<size_t>> op_io_ignore_dicts[2];
  // What a search or a plan asks of a type it passes through, at every node it looks at:
  // one lookup answers it all.
  struct Passing {
    std::vector<size_t> params[2];  // its op_io_ignore_dicts entries (empty when none)
    bool changes_params = false;    // in tp_change_param_op_type
  };
  // The types `passes` holds to: the free ones but the axis-bound ones.
  std::unordered_map<std::string, Passing> passing;

  bool passes(const std::string& op_type) const { return passing_of(op_type) != nullptr; }
  // The type's entry, or null when a mesh does not pass it.
  const Passing* passing_of(const std::string& op_type) const;

  // `passing` laid out again for its look-ups, made once the map is filled (lay_out). The
  // search and the planner ask at every reader of every tensor they pass, and a tensor that
  // thousands of nodes read is passed at every try of the rule: hashing each type's name
  // cost more than the rest of the walk. A slot is picked by the name's length and end
  // letters, and the name is compared whole.
  struct Slot {
    std::string type;
    const Passing* passing = nullptr;
  };
  std::vector<Slot> slots;
  void lay_out();
  static size_t slot_of(const std::string& op_type, size_t mask) {
    const size_t n = op_type.size();
    if (n == 0) return 0;
    const auto c = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(op_type[i])); };
    return (n * 131 + c(0) * 31 + c(n - 1) * 7 + (n > 2 ? c(2) : 0)) & mask;
  }
};
const MeshOpTypes& mesh_op_types();

// The nodes of the list whose names `names` holds, each once, in list order. Found through
// the name index, which saves a scan of the whole list per call; the scan stands where the
// index does not plainly match the list (a name it lacks or places elsewhere, or fewer
// entries than nodes, as when two nodes share a name).
std::vector<onnx::NodeProto*> nodes_named(IRGraph& ir, const Names& names);

// The branches a search holds back, by the tensor they branch at, in the order first held
// back: holding one back again replaces its tensors in place. The search takes them from the
// front, which an ordered map does in time of its size.
class HeldBranches {
 public:
  bool empty() const { return surround_.empty(); }
  void hold(const std::string& t, Names surround) {
    auto [it, fresh] = surround_.try_emplace(t);
    if (fresh) order_.push_back(t);
    it->second = std::move(surround);
  }
  // The first branch: its tensor and the tensors around it.
  std::pair<std::string, Names> take_first() {
    std::pair<std::string, Names> out{std::move(order_.front()), {}};
    order_.pop_front();
    auto it = surround_.find(out.first);
    out.second = std::move(it->second);
    surround_.erase(it);
    return out;
  }

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, Names> surround_;
};

// The region state of one search; lists may hold a name twice and are tested by membership.
// The free, block and held-back lists grow only through add_free / add_block /
// add_branch_block, which keep their marks: the search asks membership at every tensor it
// looks at, and a scan of the lists made a large region's search quadratic. One table holds
// the marks, as the search mostly asks whether a tensor holds any.
struct MeshRegion {
  Names tp_free_tensors;
  Names tp_block_tensors;
  std::deque<std::string> candidate_tensors;
  HeldBranches branch_tensors_dict;
  Names branch_block_tensor;
  static constexpr unsigned char kFree = 1, kBlock = 2, kBranchBlock = 4;
  // Kept beside the list marks of each tensor the search walked (all it classified but the
  // constants): whether its producer or a reader is of a type a mesh passes. The planner asks
  // it of every border tensor; the graph does not change in between, and a tensor of
  // thousands of readers was walked again at every try.
  static constexpr unsigned char kWalked = 8, kTouches = 16;
  static constexpr unsigned char kListed = kFree | kBlock | kBranchBlock;
  std::unordered_map<std::string, unsigned char> marks;

  unsigned char marks_of(const std::string& t) const {
    auto it = marks.find(t);
    return it == marks.end() ? 0 : it->second;
  }
  bool is_free(const std::string& t) const { return (marks_of(t) & kFree) != 0; }
  bool is_block(const std::string& t) const { return (marks_of(t) & kBlock) != 0; }
  // Free or block.
  bool is_seen(const std::string& t) const { return (marks_of(t) & (kFree | kBlock)) != 0; }
  // In any of the three lists.
  bool is_listed(const std::string& t) const { return (marks_of(t) & kListed) != 0; }
  void walked(const std::string& t, bool touches) { marks[t] |= kWalked | (touches ? kTouches : 0); }
  // What the search's walk found of `t`, or nullopt where it did not walk it.
  std::optional<bool> touches_of(const std::string& t) const {
    const unsigned char m = marks_of(t);
    if (!(m & kWalked)) return std::nullopt;
    return (m & kTouches) != 0;
  }
  void add_free(const std::string& t) {
    tp_free_tensors.push_back(t);
    marks[t] |= kFree;
  }
  void add_block(const std::string& t) {
    tp_block_tensors.push_back(t);
    marks[t] |= kBlock;
  }
  // Once.
  void add_branch_block(const std::string& t) {
    unsigned char& m = marks[t];
    if (m & kBranchBlock) return;
    m |= kBranchBlock;
    branch_block_tensor.push_back(t);
  }
};

// One step of the search: classifies `t_name` and hands on what lies around it.
void _func_is_tensor_tp_free(IRGraph& ir, const MeshOpTypes& ops, const std::string& t_name, MeshRegion& r);

// The search from the region's candidate tensors on: each in turn, and when only held-back
// branches remain, either the region closes with them on its border (when a plan of that
// already pays) or the first of them joins.
void _func_search_region(IRGraph& ir, const MeshOpTypes& ops, MeshRegion& r);

// (tp_free_pass_op, param_changed_ops): the nodes wholly inside the region, and those of
// them whose parameters follow the layout. A node is listed once per region output.
std::pair<Names, Names> _func_get_tp_pass_op(IRGraph& ir, const MeshOpTypes& ops, const Names& tp_free_tensors,
                                             const Names& tp_block_tensors);

struct MeshPlan {
  std::vector<int64_t> most_perm;
  int64_t tp_num = 0;
  Names change_cross_tp;
  ordered_map<std::string, std::string> t_process_type;  // tensor -> action, in order
};

// The plan for a region, or nullopt. Takes the tensors of crossing Transposes out of the
// caller's `tp_block_tensors` and, when given, marks border Transposes "up"/"down" in `tp_dir`.
// `searched`, where given, is the search that found the lists, on the graph as it stands.
std::optional<MeshPlan> _func_compute_opt_result(IRGraph& ir, const MeshOpTypes& ops, const Names& tp_free_tensors,
                                                 Names& tp_block_tensors,
                                                 ordered_map<std::string, std::string>* tp_dir = nullptr,
                                                 const MeshRegion* searched = nullptr);

// Vote helpers of the planner.
std::string perm_key(const std::vector<int64_t>& perm);
std::vector<int64_t> _get_inverse_perm(const std::vector<int64_t>& perm);
void vote_perm(const std::vector<int64_t>& perm, const std::optional<IntShape>& shape,
               ordered_map<std::string, int64_t>& collect);
bool _all_one_between(const IntShape& in_shape, int64_t axis, int64_t new_axis);
// Whether `most_perm` moves the data of a tensor of `shape` as `perm` does.
bool perm_matches(const std::vector<int64_t>& most_perm, const std::vector<int64_t>& perm,
                  const std::optional<IntShape>& shape);

}  // namespace vexo::rules_reduce
