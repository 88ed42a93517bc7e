// The model graph: one ONNX model and the name indexes over it that rules, passes and
// tools use instead of scanning the message lists. The model is the only storage; every
// index is derived from it by rebuild() and kept in step by the single-node edits.
//
// Nodes are handled as pointers to the elements of the model's node list. They stay valid
// while the node is in the list; a removed node is kept alive by the graph until the next
// rebuild, so callers may still read what they removed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "api/ground_kit/ground_kit.h"
#include "api/model_net/attr_value.h"
#include "api/model_net/reader_list.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/tensor/tensor.h"

namespace vexo {

struct InferMemo;

// A shape as the graph records it: sizes, and the names of symbolic dimensions.
using Shape = std::vector<ShapeDim>;
using IntShape = std::vector<int64_t>;

Shape to_shape(std::span<const int64_t> dims);
bool is_int_shape(const Shape& shape);
// The sizes of `shape`; throws vexo::TypeError naming `what` at a symbolic dimension.
IntShape int_shape(const Shape& shape, std::string_view what = "shape");

// The array dtype the onnx table gives for an element type, as a DType (bfloat16 and the
// float8 types read as float32, the 4-bit ones as 8-bit, strings as STRING); throws
// vexo::KeyError for a type the table lacks.
DType np_dtype(int elem_type);

// Node equality as message equality: the same node, or one equal to it field by field.
bool node_equal(const onnx::NodeProto& a, const onnx::NodeProto& b);

// The load's refusal of a model the libraries a build hands it to (in the user's process)
// would read out of bounds: a node with fewer inputs than its schema asks, or an empty name
// in a slot that is not optional (in bodies too), and an initializer name listed twice.
// vexo::Error naming the node or the name.
void refuse_unreadable_model(const onnx::ModelProto& model, int64_t opset);

// The first read of the main node list that comes before the node writing the name (the list
// is then not in topological order, which every run of the graph in list order needs): the
// reading node's position and the name. Reads of names no node writes are not judged here.
std::optional<std::pair<int, std::string>> first_read_before_write(const onnx::GraphProto& g);
// Puts the main node list in topological order, each node as early as its writers allow and
// ties kept in list order (a list already in order stays as it is); false, the list left as
// it was, where the reads go round in a cycle.
bool order_nodes_stably(onnx::GraphProto& g);

// The most elements one tensor may hold in a run the build makes of the graph (calibration,
// constant folding): a few bytes of a model (a OneHot of a large depth) can ask for
// gigabytes. 2^28 elements, a gigabyte of float32, leaves room for large activations (64
// channels of a 1080p frame take half of it).
constexpr int64_t kMaxRunElements = int64_t{1} << 28;
// Whether a new constant of the product of `dims` elements fits a run (a negative size or an
// overflow does not): a rule's weight that grows with the square of an axis asks for
// gigabytes from a small model.
inline bool fits_a_run(std::initializer_list<int64_t> dims) {
  int64_t n = 1;
  for (const int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return false;
  return n <= kMaxRunElements;
}
class IRGraph;
// vexo::Error naming the tensor and its shape where the size the graph records for `name`
// passes kMaxRunElements; nothing where the size is not known.
void refuse_oversized_tensor(const IRGraph& ir, const std::string& name);
// The same for every tensor of the graph, before a run of the whole of it.
void refuse_oversized_tensors(const IRGraph& ir);

// One non-constant tensor of the graph.
struct Operand {
  onnx::NodeProto* input = nullptr;        // the producer
  ReaderList outputs;                      // the consumers, in discovery order
  Shape shape;                             // from the tensor's value info
  std::optional<DType> dtype;              // the array dtype of its element type
  int64_t used_cnt = 0;                    // liveness counter of _create_can_frees
  int swap_up = 0;                         // 1 when marked for swap-up
  // Scratch of one walk over the list (the structure fingerprint's): the place and output
  // slot of the first node of the list that writes it, as of walk number `walk`.
  uint64_t walk = 0;
  int64_t made_at = 0, made_slot = 0;
};

// The edit request of the model loader: the tensors that become the graph's inputs (with
// their shapes and optional initial values) and outputs.
struct EditPar {
  std::optional<std::vector<std::string>> inputs;
  std::vector<IntShape> shapes;
  std::optional<std::vector<std::optional<Tensor>>> values;
  std::optional<std::vector<std::string>> outputs;
};

using InitializerDat = ordered_map<std::string, Tensor>;
using DynamicShapes = ordered_map<std::string, std::vector<Shape>>;
using DynamicDiff = ordered_map<std::string, std::vector<Tensor>>;

// The first state of a node changed while the change record is open, and the node.
struct NodeChange {
  onnx::NodeProto before;
  onnx::NodeProto* node = nullptr;
};

// Everything upstream of each tensor and node of the node list as it stood when the maps
// were made. The maps keep a copy of the list's names and reads (one entry per node) and a
// query walks up from its entry: sets made for every entry at once would grow with nodes
// times tensors, and the fusion pass asks about a few nodes per sweep.
class DependencyMaps {
 public:
  using Bits = std::vector<uint64_t>;
  // The entry of a tensor no node of the list makes (graph inputs, constants): nothing is
  // upstream of it.
  static constexpr int32_t kNoEntry = -1;
  struct Key {
    std::string_view name;  // valid until the maps are made again or cleared
    int32_t entry;
  };

  void clear();
  // Whether `dep` is upstream of the tensor / node; false when either is unknown.
  bool tensor_depends_on(const std::string& tensor, const std::string& dep) const;
  bool node_depends_on(const std::string& node, const std::string& dep) const;
  // Whether node_depends_on(members[a].first, members[b].second) for some a != b: one walk
  // up from each node instead of one per pair.
  bool one_depends_on_another(const std::vector<std::pair<std::string, std::string>>& members) const;
  // The names upstream of a tensor / node, in no given order; nullopt when it has no entry.
  std::optional<std::vector<std::string>> tensor_deps(const std::string& tensor) const;
  std::optional<std::vector<std::string>> node_deps(const std::string& node) const;

  // The keys of the tensor map (inputs, constants, node outputs) and of the node map in the
  // order they were made, each with its entry: a node and its outputs share one.
  std::vector<Key> tensor_keys() const;
  std::vector<Key> node_keys() const;
  // The set of every entry at once, as bits over name_of's ids (a walk per entry would cover
  // the shared upstream again for each).
  std::vector<Bits> entry_sets() const;
  std::string_view name_of(uint32_t id) const;
  size_t n_names() const { return read_syms_.size(); }

 private:
  friend class IRGraph;
  static constexpr int32_t kAbsent = -2;
  struct Sym {
    uint32_t off = 0, len = 0;        // the name in text_
    int32_t id = -1;                  // order of first read by a node, or -1
    int32_t first_reader = -1;        // the first entry that reads it
    int32_t tensor = kAbsent;         // its entry in the tensor map
    int32_t node = kAbsent;           // its entry in the node map
  };
  struct Read {
    uint32_t sym;
    int32_t above;  // the entry that had made the name when it was read, or kNoEntry
  };
  // Made by IRGraph::create_tensor_dependency_map.
  uint32_t intern(std::string_view name);
  void add_tensor(std::string_view name, int32_t entry);
  void add_node(std::string_view name, int32_t entry);
  void add_read(std::string_view name, int32_t entry);
  void end_entry() { read_end_.push_back(static_cast<uint32_t>(reads_.size())); }

  const Sym* find(std::string_view name) const;
  std::string_view text(const Sym& s) const { return std::string_view(text_).substr(s.off, s.len); }
  bool reaches(int32_t entry, const Sym& dep) const;
  std::vector<std::string> upstream(int32_t entry) const;

  std::string text_;                 // every name, back to back
  std::vector<Sym> syms_;
  std::vector<uint32_t> slots_;      // open addressing over syms_: index + 1, 0 when free
  std::vector<uint32_t> read_syms_;  // the sym of each id
  std::vector<Read> reads_;          // every entry's reads, entry after entry
  std::vector<uint32_t> read_end_;   // where each entry's reads end in reads_
  std::vector<uint32_t> tensor_order_, node_order_;
};

// The settings a graph is built with, after the model itself; the fields keep the order of
// the constructor's parameters.
struct IRGraphArgs {
  int64_t opt_level = 3;
  bool check = false;
  bool verbose = false;
  bool qat = false;
  std::string npu_target = "lite";
  std::optional<DynamicShapes> dynamic_shapes;
  // Shared with the caller; null switches the external-data handling of rebuild off.
  std::shared_ptr<InitializerDat> initializer_dat;
  std::optional<EditPar> edit_par;
  std::optional<std::string> ori_model_path;
  std::optional<ordered_map<std::string, std::string>> op_target;
  std::optional<std::vector<std::string>> share_weights;
  std::optional<DynamicDiff> dynamic_diff;
  std::optional<std::vector<std::string>> weights_for_align;
};

class IRGraph {
 public:
  using NodeList = google::protobuf::RepeatedPtrField<onnx::NodeProto>;
  using NodeSpan = std::span<onnx::NodeProto* const>;

  // Sets the fields, then rebuilds with the edit request. Throws what rebuild throws; a
  // model without opset imports is refused before that.
  explicit IRGraph(onnx::ModelProto onnx_model, IRGraphArgs args = {});
  IRGraph(const IRGraph&) = delete;
  IRGraph& operator=(const IRGraph&) = delete;

  // ---- fields, in the order the constructor sets them ----
  onnx::ModelProto model;
  ordered_map<std::string, Operand> operands;
  std::vector<std::string> inputs;
  ordered_map<std::string, int64_t> inputs_with_const;
  ordered_map<std::string, int64_t> consts;
  std::vector<std::string> outputs;
  ordered_map<std::string, int64_t> nodes;
  std::vector<std::vector<std::string>> can_frees;
  bool has_addon_kind = false;
  onnx::GraphProto* graph = nullptr;
  NodeList* node = nullptr;
  std::shared_ptr<InitializerDat> initializer_dat;
  int64_t n_bytes = 0;
  std::optional<std::string> ori_model_path;
  // The files the model's external data was read from (or was to be read from), as their
  // locations name them: what nothing the toolkit writes may replace.
  std::vector<std::string> external_files;
  int64_t opset = 0;
  std::optional<DynamicShapes> dynamic_shapes;
  std::optional<DynamicDiff> dynamic_diff;
  int64_t n_dynamic = 0;
  std::optional<int64_t> dynamic_idx;
  ordered_map<std::string, std::vector<std::optional<Tensor>>> dynamic_diff_set;
  ordered_map<std::string, std::vector<std::optional<Shape>>> dynamic_shapes_set;
  ordered_map<std::string, std::vector<std::optional<DType>>> dynamic_dtypes_set;
  // Tensors whose shape a rule recorded under a set without the element-count check.
  std::unordered_set<std::string> dynamic_unchecked_set;
  std::optional<ordered_map<std::string, NodeChange>> nodes_chg;
  std::vector<std::string> node_swap_up;
  std::vector<std::string> node_ban_swap_up;
  int64_t opt_level = 3;
  bool check = false;
  bool verbose = false;
  bool qat = false;
  std::string npu_target = "lite";
  ordered_map<std::string, ordered_map<std::string, std::string>> op_convert_history;
  std::vector<std::string> op_convert_stop;
  ordered_map<std::string, std::vector<std::string>> op_ruler_pause;
  int64_t expand_batch_size = 1;
  ordered_map<std::string, std::vector<std::string>> const_share_tab;
  std::vector<std::string> weights_for_align;
  std::optional<std::vector<std::string>> share_weights;
  std::optional<ordered_map<std::string, std::string>> op_target;
  std::optional<bool> do_quantization;
  std::string unsqueeze_2d_mode = "1A1B";
  std::optional<std::string> act_quant_dtype;
  // What the ONNX checker refused at the last rebuild that ran it (the rebuild only warns, a
  // caller that hands the model on reports it); empty when it passed.
  std::string check_failure;
  // Filled by create_tensor_dependency_map.
  DependencyMaps dependency_maps;

  // ---- core: rebuild, order, liveness, shapes, re-export ----
  void rebuild(bool clean_shape = false, bool sort_nodes = false, const EditPar* edit_par = nullptr,
               bool clean_node = false);
  void _sort_nodes();
  void _create_can_frees();
  // ONNX inference over `model`, then the extended operators' value infos, then the
  // checker where the Parts allow it. Large initializers travel to the inference as
  // declarations only.
  onnx::ModelProto infer_shapes(onnx::ModelProto model, bool check = true, bool dynamic = false);
  // The same over `model` in place, for a caller handing over a model it must not lose:
  // whatever throws, `model` is still a model of all its nodes (typed as far as the work got),
  // and a checker refusal (CheckRefused, without a model of its own) leaves the model there.
  void infer_shapes_in_place(onnx::ModelProto& model, bool check = true, bool dynamic = false);
  // `others`: imports of other domains the model carries after the default one, so that the
  // check knows their nodes (also those inside branches and bodies).
  onnx::ModelProto make_model(onnx::GraphProto graph, int64_t opset = 12, bool check = true,
                              const std::vector<onnx::OperatorSetIdProto>& others = {});
  // Writes the model to `path` with the held weights put back (only the basic graph, with a
  // warning, when they reach max_onnx_weight and `save_large` is false). The file appears
  // whole or not at all.
  void save_onnx(const std::string& path, bool save_large = false) const;
  // A check or verbose dump under its fixed name in the working folder. A user may keep the
  // source model or its external data under that name: then the dump is left out, with a
  // warning, instead of replacing them. Returns whether it was written.
  bool save_check_onnx(const std::string& name) const;
  // Whether such a dump may be written under `name` (a warning says when not).
  bool check_dump_allowed(const std::string& name) const;
  std::unique_ptr<IRGraph> deepcopy(bool share_initializer_dat = true, const EditPar* edit_par = nullptr,
                                    bool keep_dynamic = true) const;

  // ---- tensor and attribute access ----
  std::optional<Shape> get_shape(const std::string& name, bool from_set = true) const;
  // get_shape with sizes only: throws vexo::TypeError at a symbolic dimension.
  std::optional<IntShape> get_ishape(const std::string& name, bool from_set = true) const;
  std::optional<int64_t> get_size(const std::string& name) const;
  std::optional<DType> get_dtype(const std::string& name) const;

  // The value of an initializer (null gives nullopt). `ref` false gives a private copy.
  std::optional<Tensor> get_array(const onnx::TensorProto* t, bool ref = true) const;
  // The value of a message handed in from outside the graph (a copy made by a caller, a
  // tensor of another model): read as the graph's initializer of its name, type and dims
  // when it carries no values or that initializer's own; any other values as they stand.
  std::optional<Tensor> get_array_of_message(const onnx::TensorProto& t, bool ref = true) const;
  // The value a session over a model of this graph (a layer, an evaluation model) computes
  // with for one of its records: the graph's initializer of its name, type and dims stands
  // for it, so that values the graph holds now (fake-quantised weights) reach a model made
  // before; any other record is read as get_array reads it.
  std::optional<Tensor> get_array_for_record(const onnx::TensorProto& t, bool ref = true) const;
  // Writes `arr` where `t` keeps its data; false (nothing changed) when shape or type differ.
  bool set_array(onnx::TensorProto& t, const Tensor& arr, bool ref = true);
  // Writes `arr` into a message that is none of the graph's (a tensor of another model):
  // into its own data fields only, never into the graph's store of that name.
  static bool set_array_of_message(onnx::TensorProto& t, const Tensor& arr);
  std::optional<Tensor> get_const(const std::string& name, bool ref = true, bool from_set = true) const;
  // The element count of what get_const(name) gives, with the same checks of its data and
  // without a copy of it; nullopt where get_const gives nothing.
  std::optional<int64_t> const_numel(const std::string& name) const;
  // The initializer message itself (the form with to_array false), or null.
  onnx::TensorProto* get_const_proto(const std::string& name);
  // The value the active shape set holds for a constant (what get_const serves first), if any.
  std::optional<Tensor> get_const_set_value(const std::string& name, bool from_set = true) const;
  // Creates or replaces a constant; `model` non-null writes a copy of the graph's model.
  void set_const(const std::string& name, const Tensor& arr, bool ref = true, onnx::ModelProto* model = nullptr);

  std::optional<Tensor> get_constant(const std::string& name);
  void constant_to_initializer();

  bool set_shape(const std::string& name, const Shape& shape, bool check_size = true, bool update_operands = true,
                 std::optional<DType> dtype = std::nullopt);

  // The constant at input `idx` of `node`, or the ONNX default when it is left out.
  std::optional<Tensor> get_const_optional(const onnx::NodeProto& node, size_t idx, bool ref = false) const;

  AttrValue get_attr(const onnx::NodeProto& node, const std::string& name, bool ret_def_attr = true) const;
  void set_attr(onnx::NodeProto& node, const std::string& name, const AttrValue& val);
  void remove_attr(onnx::NodeProto& node, const std::string& name);
  bool same_attr(const onnx::NodeProto& node_0, const onnx::NodeProto& node_1) const;

  std::string get_quant_ann(const std::string& name, const std::string& attr_name) const;

  // ---- editing ----
  // The Operand's own consumer list (an empty list for an unknown name).
  ReaderList& next_nodes(const std::string& name);
  std::vector<onnx::NodeProto*> next_nodes(const onnx::NodeProto& node) const;
  // next_nodes(node) when it holds at most one node, without making the list: that node, or
  // null for none; nullopt when there are more.
  std::optional<onnx::NodeProto*> only_next_node(const onnx::NodeProto& node) const;
  std::vector<onnx::NodeProto*> pre_nodes(const std::string& name) const;
  std::vector<onnx::NodeProto*> pre_nodes(const onnx::NodeProto& node) const;
  bool is_invalid(const std::string& name);
  int64_t index(const onnx::NodeProto& node) const;
  int64_t index(const std::string& node_name) const;

  void set_input(onnx::NodeProto& node, int64_t idx, const std::string& name);
  void set_output(onnx::NodeProto& node, int64_t idx, const std::string& name);

  // Stores a copy of `node` at `idx` and returns the stored node.
  onnx::NodeProto* insert_node(int64_t idx, const onnx::NodeProto& node);
  int64_t insert_nodes(NodeSpan nodes, NodeSpan near_nodes = {});
  void _add_new_operands2(NodeSpan nodes, NodeSpan near_nodes = {});

  void remove_node(onnx::NodeProto* node);
  int64_t remove_nodes(NodeSpan nodes);
  void _add_operand(const std::string& name, onnx::NodeProto* i_node, std::vector<onnx::NodeProto*>& o_nodes);
  void _add_new_operands(onnx::NodeProto* node);

  // `just_rebuilt`: called right after rebuild returned, before any edit (as the fusion pass
  // does), so the operands the rebuild linked each node with are taken instead of found again.
  void update_swap_up(bool just_rebuilt = false);
  // Right after a rebuild, before any edit: whether its links stand for the list, and the
  // operands it linked node i of the list with (its outputs, then its inputs, null for an
  // empty name and a constant that is no graph input).
  bool links_stand() const;
  std::span<Operand* const> linked(size_t i) const;
  void set_swap_up(const std::vector<std::string>& names);
  void ban_swap_up(const std::vector<std::string>& names);

  void create_tensor_dependency_map();

  // ---- normalisation ----
  int _clean_model(bool clean_shape, bool clean_node = false);
  void load_nested_external_data();
  bool expand_batch(int64_t batch_size);
  bool convert_to_fp32();
  void update_dynamic_shapes(const DynamicShapes* shapes = nullptr, bool log = false);
  void set_dynamic_idx(std::optional<int64_t> idx, bool update_set = false);

  // Whether `name` is one of `inputs` / `outputs` as the last rebuild set them: rules and
  // passes ask for every node they look at, so a graph of thousands of outputs is not
  // scanned each time.
  bool is_graph_input(const std::string& name) const;
  bool is_graph_output(const std::string& name) const;

  // Nodes taken out of the list since the last rebuild, kept readable for their callers.
  std::vector<std::unique_ptr<onnx::NodeProto>> removed_nodes;
  // While set (the fusion pass sets it for its rebuilds), infer_shapes sends onnx only the
  // nodes whose inference can differ from what the model holds; see local_inference.h.
  std::shared_ptr<InferMemo> infer_memo;

 private:
  // The operands the last rebuild linked each main-list node with: node i's outputs, then
  // its inputs, from linked_at_[i] on (null for a read it did not link). Valid only until the
  // next edit; read by update_swap_up(true) alone.
  std::vector<Operand*> linked_ops_;
  std::vector<size_t> linked_at_;
  // update_swap_up's marks of each node's outputs at its last call while a record of the
  // edits listened, by node address (sorted): the record hears of the outputs whose marks
  // moved since, not of every name.
  std::vector<std::pair<const onnx::NodeProto*, uint64_t>> swap_masks_;
  // `inputs` and `outputs` as sets, filled by rebuild where the lists are long.
  std::unordered_set<std::string> input_set_, output_set_;
  // The sorts that moved a node, and their count when the clean-up last took a mark of the
  // record's names: the clean-up from the heard names holds while no sort moved one since.
  uint64_t sorts_moved_ = 0;
  uint64_t sorts_moved_at_mark_ = ~uint64_t{0};
  // The clean-up's shape inference and the repairs after it.
  int infer_after_clean();
  // Records the node's first state in nodes_chg while the record is open.
  void record_change(onnx::NodeProto& node);
  const onnx::TensorProto* initializer_like(const onnx::TensorProto& t) const;
};

// Operator lists other modules import by name.
extern const std::vector<std::string> REDUCE_OPS;
extern const std::vector<std::string> ELEMENTWISE_ALU_OPS;
extern const std::vector<std::string> ACTIVATION_OPS;

// The default attribute table. A flat entry maps attribute names to defaults; a versioned
// one maps opset versions (ascending) to the sets valid from that version on.
using AttrSet = ordered_map<std::string, AttrValue>;
using VersionedAttrs = std::vector<std::pair<int64_t, AttrSet>>;
struct DefAttrEntry {
  std::optional<AttrSet> flat;
  std::shared_ptr<const VersionedAttrs> versions;  // set when the entry is versioned
};
const ordered_map<std::string, DefAttrEntry>& def_attr();
// The sets nine Reduce entries share (the same object as their entries' `versions`).
const std::shared_ptr<const VersionedAttrs>& reduce_attr();

// The operator types the swap rules handle; the swap rules fill it when they load.
std::vector<std::string>& swap_ops();

}  // namespace vexo
