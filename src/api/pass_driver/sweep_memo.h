// The fusion pass's record of the nodes whose every candidate rule declined at their last
// visit, with what those tries read: the nodes they were handed (with every input and output
// name of theirs), the names they asked about, and the list's nodes that a chain by list
// positions read after the node. Each node and name the record rests on has a generation,
// bumped by every edit the graph reports (read_record.h) and, after a rebuild, for every name
// whose producer, readers, shape, type, constant or place among the graph's inputs and
// outputs reads otherwise. A record holds while every generation it took is still current: a
// sweep passes such a node by without trying its rules again. The tries also compare places
// in the list, which keep their order within a sweep: a rebuild that orders the kept nodes
// otherwise drops every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/model_net/read_record.h"

namespace vexo {

class SweepMemo final : public TouchSink, public TouchGenerations {
 public:
  // What a visit did with the rules' pause lists: each try that appended to them (a declined
  // region plan holds back the tries at its border), in turn, with what it appended to each
  // list, and the tries a list held back, by rule key and matched node names. A passed
  // node's additions are made again where its tries would make them: each try held back must
  // be held back still, and one that appended must still run (no list holds it back, and a
  // sweep past its first firing still makes it: some rules are tried only before it).
  struct Appended {
    std::string rule;
    std::vector<std::string> matched;
    bool clean_only = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    bool operator==(const Appended&) const = default;
  };
  struct Pauses {
    std::vector<Appended> added;
    std::vector<std::pair<std::string, std::vector<std::string>>> held;
  };

  // The pause notes of `node`'s record when, standing at `pos` of `list`, it declined every
  // rule of `rules` at its last visit and nothing that visit read changed since; null
  // otherwise. A record made while a sweep had fired (the rules tried only before a sweep's
  // first firing were left out) holds only in such a sweep again (`clean` false).
  const Pauses* holds(const onnx::NodeProto* node, const void* rules, bool clean,
                      const google::protobuf::RepeatedPtrField<onnx::NodeProto>& list, int pos) const;
  // The visit of `node` declined every rule of `rules`, having read `rec`, the chains in
  // `matched` and, after the node's place in the list, the nodes `after` (offset, node).
  void put(const IRGraph& ir, const onnx::NodeProto* node, const void* rules, bool clean, const ReadRecord& rec,
           const std::vector<const onnx::NodeProto*>& matched,
           const std::vector<std::pair<int, const onnx::NodeProto*>>& after, Pauses pauses);
  void drop(const onnx::NodeProto* node) { records_.erase(node); }
  // The nodes the record of `node` rests on (the audit compares them around the tries).
  std::vector<const onnx::NodeProto*> nodes_of(const onnx::NodeProto* node) const;

  void touch_node(const onnx::NodeProto& node) override;
  void touch_name(const std::string& name) override;
  void touch_address(const onnx::NodeProto* node) override;
  void touch_all() override;
  uint64_t epoch() const override { return epoch_; }
  const uint32_t* node_cell(const onnx::NodeProto* node) override { return &node_gen_.try_emplace(node, 0).first->second; }
  std::pair<const uint32_t*, const std::string*> name_cell(const std::string& name) override;
  const std::vector<std::string>* names_since_mark() const override {
    return marked_ && mark_epoch_ == epoch_ ? &names_log_ : nullptr;
  }
  void mark_names() override {
    marked_ = true;
    mark_epoch_ = epoch_;
    names_log_.clear();
  }
  // The graph was made again: every name a record rests on that reads otherwise now counts as
  // touched. Only the names heard of since the last call are compared (what a name's signature
  // reads changes only through reported edits, the rebuild's and update_swap_up's included),
  // unless anything may have changed; with `audit`, every name is, and one that reads
  // otherwise unheard of throws.
  void after_rebuild(const IRGraph& ir, bool audit = false);
  // Every node of the graph's lists of swap marks whose membership changed since the last
  // call counts as touched (the swap rules read the marks by node name).
  void swap_marks(const IRGraph& ir);
  // Edits reported so far: a visit during which one came wrote something.
  uint64_t touches() const { return touches_; }
  // The tries compare places, which stay in order within a sweep. note_order takes the
  // order at a sweep's end; check_order, at the next one's start, drops every record where
  // the nodes kept since stand in another order (a rebuild's sort). The list is first walked
  // beside the one noted, by address: nearly always it is that one with nodes taken out.
  // What the rebuild writes of the nodes themselves (a domain cleared, a node named, an input
  // emptied) it reports; with `audit`, a kept node whose name, operator, domain or counts of
  // inputs, outputs and attributes differ while its cell has not moved throws.
  void note_order(const google::protobuf::RepeatedPtrField<onnx::NodeProto>& list, bool audit = false);
  void check_order(const google::protobuf::RepeatedPtrField<onnx::NodeProto>& list, bool audit = false);

  // For the audit: every node address and name the edits reported since `listen` (or that
  // anything may have changed). Not kept unless asked for.
  struct Heard {
    std::unordered_set<const onnx::NodeProto*> nodes;
    std::unordered_set<std::string> names;
    bool all = false;
  };
  void listen();
  const Heard* heard() const { return heard_ ? &*heard_ : nullptr; }

  // What the edits touched from begin_sweep (after the rebuild) to end_sweep: a plan made
  // after the sweep's first firing stands only where nothing it read is among it. A name's
  // readers are among what the rebuild alone makes again, so a read of one the sweep touched
  // may be stale.
  void begin_sweep();
  void end_sweep();
  // Whether something `rec` read was touched since begin_sweep (or anything may have been);
  // the first such node or name goes to `what` for the audit's message.
  bool touched_in_sweep(const ReadRecord& rec, std::string* what = nullptr) const;

 private:
  struct Dep {
    const uint32_t* cell;
    uint32_t gen;
  };
  struct Record {
    const void* rules = nullptr;
    bool clean = false;
    uint64_t epoch = 0;
    std::vector<Dep> deps;
    std::vector<std::pair<int, const onnx::NodeProto*>> after;
    Pauses pauses;
    std::vector<const onnx::NodeProto*> nodes;
  };
  struct NameCell {
    uint32_t gen = 0;
    uint64_t sig = 0;
    const std::string* name = nullptr;
    // On the list of those compared at the next rebuild.
    bool checked = false;
    // Whether `sig` was taken (a cell made for name_cell has none until a record takes it).
    bool signed_up = false;
  };
  // A name goes on the list of those compared after the next rebuild when a record first
  // takes it or an edit touches it, and off it once compared.
  void check_later(NameCell& cell);
  static uint64_t name_sig(const IRGraph& ir, const std::string& name);

  uint64_t epoch_ = 0;
  uint64_t touches_ = 0;
  // The cells live in node-based maps: a record holds their addresses.
  std::unordered_map<const onnx::NodeProto*, uint32_t> node_gen_;
  std::unordered_map<std::string, NameCell> name_gen_;
  std::vector<NameCell*> check_;
  // Every cell a record took, for the whole compare: after anything may have changed, and in
  // the audit. A name the graph lacks (signature 0) comes back only through an edit that
  // names it, so only those with a signature are compared there.
  std::vector<NameCell*> signed_;
  // The epoch at the last compare: a move since means anything may have changed.
  uint64_t checked_epoch_ = ~uint64_t{0};
  std::unordered_map<const onnx::NodeProto*, Record> records_;
  std::unordered_set<std::string> swap_up_, ban_swap_up_;
  struct Kept {
    uint64_t form;
    const uint32_t* cell;
    uint32_t gen;
  };
  static uint64_t form_of(const onnx::NodeProto& n);
  // The list at note_order, and (with the audit) each node's form and cell.
  std::vector<const onnx::NodeProto*> noted_;
  std::unordered_map<const onnx::NodeProto*, Kept> order_;
  std::optional<Heard> heard_;
  bool sweeping_ = false;
  Heard in_sweep_;
  // The names reported since mark_names, for the rebuild's clean-up.
  bool marked_ = false;
  uint64_t mark_epoch_ = 0;
  std::vector<std::string> names_log_;
  // Scratch of put.
  std::vector<const onnx::NodeProto*> nodes_;
  std::vector<const std::string*> names_;
};

// The audit of the record: the graph's nodes (by address), value infos, graph inputs and
// outputs and initializers (by name, with the values held apart) copied by value at one
// point, compared with the graph at a later one. Whatever differs must be what the record
// heard of between the two, or `check` throws naming it.
class WriteAudit {
 public:
  void take(const IRGraph& ir);
  // `between` says what ran since `take` (the rules that fired), for the error.
  void check(const IRGraph& ir, const SweepMemo::Heard& heard, const std::string& between) const;
  bool taken() const { return taken_; }

 private:
  static void names_of(const IRGraph& ir, std::unordered_map<std::string, std::string>& out);
  bool taken_ = false;
  std::unordered_map<const onnx::NodeProto*, std::string> nodes_;
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace vexo
