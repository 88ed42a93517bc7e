// The working state of one constant-folding call, shared by its phases (private to the
// folding sources).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/pass_driver/fold_constant.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/services.h"

namespace vexo {

class GraphOptimizer;

namespace fold {

// One value per shape set; nullopt for a result that is no tensor.
using Values = std::vector<std::optional<Tensor>>;

// How a value that is no tensor (a sequence) was computed: the evaluation graph that gave it
// and its feeds, one per shape set. Such a value cannot be fed, so a node that reads it is
// evaluated together with this graph.
struct Recipe {
  onnx::GraphProto graph;
  std::vector<InferenceFeed> feeds;
};

// A folded If node's selected branch, which takes the node's place.
struct Branch {
  std::vector<onnx::NodeProto> nodes;
  std::vector<onnx::ValueInfoProto> inputs;
  std::vector<onnx::TensorProto> initial;
};

bool has_name(const std::vector<std::string>& names, const std::string& name);
onnx::ValueInfoProto make_info(const std::string& name, int32_t elem_type, const std::vector<int64_t>* dims);

class Folder {
 public:
  Folder(GraphOptimizer& opt, QatInf* qat, bool check_disable, bool dynamic_enable);
  void run();

 private:
  void setup();
  void own_reshape_shapes();
  void mark(size_t i, const onnx::NodeProto& node, std::vector<std::string>& need_add_const);
  void qat_record(const onnx::NodeProto& node);
  void inline_outer_reads(size_t i, const onnx::NodeProto& node, onnx::NodeProto& copy,
                          std::vector<std::string>& need_add_const);
  void build_graph(size_t i, const onnx::NodeProto& node, onnx::GraphProto& graph,
                   std::vector<std::string>& need_add_const, bool& use_out_opers);
  Branch extract_branch(const onnx::NodeProto& node, const onnx::GraphProto& sub,
                        const std::vector<std::string>& consts, const std::vector<std::string>& consts_append);
  bool complete_graph(size_t i, const onnx::NodeProto& node, onnx::GraphProto& graph,
                      const std::vector<std::string>& need_add_const, bool use_out_opers);
  void make_const(const std::string& inp, const onnx::ValueInfoProto& inf, const Values& list);
  void keep_producers(const std::string& name);
  // fold_eval.cpp
  void evaluate(size_t i, const onnx::NodeProto& node, const onnx::GraphProto& graph, bool check,
                std::vector<std::string>& add_const_names);
  Tensor feed_value(const std::string& name, int64_t it);
  void blame_shape_set(const onnx::NodeProto& node, const std::string& model, const std::vector<InferenceFeed>& feeds,
                       const std::exception& e);
  void blame_shape_set(const onnx::NodeProto& node, size_t n_sets, const std::function<bool(size_t)>& runs,
                       const std::exception& e);
  // `eval` with the outer values embedded in the bodies of its last node (the node's copy)
  // taken from shape set `it`; false when no embedded value differs from the first set's.
  bool embed_set_values(onnx::GraphProto& eval, int64_t it) const;
  bool runnable_in_run(const onnx::NodeProto& node) const;
  void evaluate_run(size_t first);
  void write_back(size_t i, const std::string& name, const Tensor& o, bool follows_data, bool empty_in_every_set,
                  std::vector<std::string>& add_const_names);
  bool keeps_input(size_t i) const;
  void end_node(size_t i, const std::vector<std::string>& add_const_names, const std::vector<std::string>& can_free);
  void splice_recipes(onnx::GraphProto& g, const std::vector<std::string>& feed_names);
  void free_branch_names();
  void remove_folded();
  // Inputs whose data the configuration gives and that staying nodes still read.
  void fix_configured_inputs();
  // fold_finish.cpp
  void finish();
  bool has_invalid_node();
  // Whether a name is a graph input or output: the folding asks for each node and tensor, so
  // by name rather than along the lists, which it leaves as they are until its rebuild.
  bool is_input(const std::string& name) const { return input_names_.count(name) > 0; }
  bool is_output(const std::string& name) const { return output_names_.count(name) > 0; }
  bool dead_ends_hold_input();
  void check_inputs(const std::vector<std::string>& inputs_ori);

  bool marked(const onnx::NodeProto* n) const;
  void set_mark(const onnx::NodeProto* n, bool value);

  GraphOptimizer& opt_;
  IRGraph& ir_;
  FoldHost* host_;
  QatInf* qat_;
  bool check_disable_;
  bool dynamic_enable_;
  std::string pre_;
  int64_t n_sets_ = 1;
  bool runs_ok_ = false;
  // A second pass over the branches put in the place of their If keeps the per-set values
  // the first recorded, which its constants hold.
  bool keep_diff_ = false;
  // The model outputs of the If nodes such a pass follows: the branch's results, which stay
  // computed as the If's were (no constants in the model's interface).
  std::unordered_set<std::string> keep_made_;

  std::unordered_map<std::string, FoldAttr> attrs_;
  std::unordered_map<std::string, Values> inputs_data_;
  std::unordered_map<std::string, onnx::ValueInfoProto*> values_info_;
  std::unordered_set<std::string> input_names_, output_names_;  // as setup found them
  std::deque<onnx::ValueInfoProto> own_infos_;
  // Outputs whose own record holds a guessed element type until the first run gives theirs.
  std::unordered_set<std::string> typed_by_run_;
  std::vector<char> removes_;
  ordered_map<std::string, IntShape> update_shapes_;
  // Kept tensors whose size follows the data (a NonZero's result and what is computed from
  // it without a recorded size): their size on the folding's inputs is no size of the model.
  std::unordered_set<std::string> data_sized_;
  // Tensors whose size follows the data, folded or kept (a NonZero's result of the data and
  // what is computed from it): empty on the folding's inputs is no size of the model.
  std::unordered_set<std::string> follows_data_;
  // The graph inputs fed at run time that node i reads last in the node list, each with every
  // node that reads it (branches and bodies included).
  std::unordered_map<size_t, std::vector<std::string>> last_read_of_;
  std::unordered_map<std::string, std::vector<size_t>> fed_readers_;
  // Whether some graph input is fed at run time: without one, nothing at run time tells the
  // shape sets apart, and every output is a constant whatever its values in the sets.
  bool any_fed_input_ = false;
  bool need_optimize_ = false;
  std::map<size_t, Branch> extract_graphs_;
  // The outer tensors whose values the current node's copy carries in its bodies (first
  // shape set's values), by the attribute that holds the body: each set's run takes its own.
  std::vector<std::pair<std::string, std::string>> embedded_;
  std::vector<std::string> names_rm_;
  std::unordered_set<std::string> empty_done_;
  std::unordered_map<std::string, Recipe> recipes_;  // by the name of the value that is no tensor

  // Results a run of nodes evaluated together computed ahead of the node loop, by tensor.
  std::unordered_map<std::string, Values> ahead_;
  size_t ahead_end_ = 0;   // nodes before this position had their run evaluated
  size_t no_run_end_ = 0;  // nodes before this position are evaluated one by one
};

}  // namespace fold
}  // namespace vexo
