// The readers (and writers) of each tensor name while a fusion pass runs, so that a rule
// asking whether a constant it is about to rewrite has another reader, or an edit looking
// for the writer of a name the records do not know, looks at a few nodes instead of the
// whole graph.
//
// Rules write node inputs straight into the messages, so the index cannot follow every
// write. It relies on where writes can happen: inside a firing (the rule's run and the
// pass's placement of its result), only on the nodes the firing holds (its matched nodes,
// the nodes placed or rewired through the graph since it began, and the nodes a rule
// writes through rewrite_held). A query looks at those nodes directly; the index itself is
// brought up to date from them when the firing ends. The audit (set_fuse_audit) checks the
// premise: it compares every node of the list (inputs and outputs) before and after each
// firing and throws at a change outside the held nodes.
//
// Outside a fusion pass there is no index, and the callers scan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/quant_tab.h"

namespace vexo {

class ReaderIndex;

// Keeps an index of the readers of `ir` while it lives (one fusion pass); built on the
// first query, made again on the first query after each rebuild.
class ReaderScope {
 public:
  explicit ReaderScope(IRGraph& ir);
  ~ReaderScope();
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;

 private:
  std::unique_ptr<ReaderIndex> index_;
};

// One firing of rule `rule` on `matched`: the nodes it holds are gathered while it lives.
// end() brings the index up to date (and, with the audit on, checks the list); a firing left
// by an exception only lets go of its nodes.
class FiringScope {
 public:
  FiringScope(IRGraph& ir, IRGraph::NodeSpan matched, const std::string& rule);
  ~FiringScope();
  FiringScope(const FiringScope&) = delete;
  FiringScope& operator=(const FiringScope&) = delete;
  void end();

 private:
  ReaderIndex* index_;
};

// Whether some node of the graph's list for which `reads` holds might read `name`, when the
// graph has an index: every node of the list that reads `name` (directly or in a subgraph)
// is offered to `reads`, and others may be too; nullopt when there is no index.
std::optional<bool> any_reader(const IRGraph& ir, const std::string& name,
                               const std::function<bool(const onnx::NodeProto&)>& reads);

// The node of the graph's list that writes `name`, when the graph has an index and it can
// tell: nullptr when no node of the list writes it, the node when exactly one does; nullopt
// when there is no index or several nodes write it (a scan finds the first).
std::optional<onnx::NodeProto*> only_writer(const IRGraph& ir, const std::string& name);
// only_writer of each name in turn, the nodes a firing holds looked through once for all of
// them: a firing that rewired the thousand readers of a tensor holds them all.
std::vector<std::optional<onnx::NodeProto*>> only_writers(const IRGraph& ir, const std::vector<std::string>& names);

// The nodes of the graph's list that read `name` as an input now: from the index in a fusion
// pass, by a scan elsewhere. Within a sweep the Operand records miss what earlier firings
// rewired in place, so a rule that renames a tensor for all its readers asks this.
std::vector<onnx::NodeProto*> readers_of(IRGraph& ir, const std::string& name);

// ---- readers at any depth
// A rule or pass that replaces, removes or renames a tensor asks these: the graph's own
// reader lists hold an If branch's nodes but not what deeper graphs read (a Loop or Scan
// body, an If inside a branch), which stands with the node of the list that holds the graph.

// The nodes of the graph's list whose If branches or Loop and Scan bodies read `name` at any
// depth (norm::body_reads), in list order.
std::vector<onnx::NodeProto*> body_readers(const IRGraph& ir, const std::string& name);
// Whether `node` is a node of the graph's list itself: the reader lists also hold the nodes of
// If branches, which a rule may rewire but never remove or place, and a look-up of their
// names in the list finds nothing (or another node of that name).
bool in_node_list(const IRGraph& ir, const onnx::NodeProto& node);
// Whether any graph nested in a node of the list reads `name`.
bool read_in_body(const IRGraph& ir, const std::string& name);
// Whether some node of the graph's list holds an If branch or a Loop or Scan body: where
// none does, body_readers and read_in_body find nothing for any name.
bool holds_bodies(const IRGraph& ir);
// Every reader of `name` at any depth, as the nodes of the graph's list that make the reads:
// those reading it as an input, then those whose nested graphs read it (a node doing both
// once), in list order within each part.
std::vector<onnx::NodeProto*> every_reader(IRGraph& ir, const std::string& name);
// Whether every read of `from` inside a nested graph can become a read of `to`: not where a
// graph on the way declares `to` itself (norm::body_can_read). A rewrite that replaces `from`
// by `to` asks this before its first edit and declines on false.
bool bodies_can_read(const IRGraph& ir, const std::string& from, const std::string& to);
// The reads of `from` inside the nested graphs of the list's nodes become reads of `to`; each
// node whose graphs change is written as a firing's held node (rewrite_held), so that the
// pass records and can undo it. vexo::Error, before any write, where bodies_can_read is false.
void rewire_body_reads(IRGraph& ir, const std::string& from, const std::string& to);
// Every reader of `from` at any depth reads `to`: the inputs of the list's nodes through
// set_input (but those of the nodes `except`), the nested graphs as rewire_body_reads does.
// An edit, it lives with the graph's edits (graph_edit.cpp), which ask this index; the index
// asks no edit.
void rewire_every_reader(IRGraph& ir, const std::string& from, const std::string& to,
                         IRGraph::NodeSpan except = {});

// One node a rewrite changed in place: its state before, and the node.
struct ChangedNode {
  const onnx::NodeProto* before;
  onnx::NodeProto* now;
};
// After a rewrite, before its nodes are placed: a tensor that the nodes `changed` (as they
// were) or `removed` wrote, that neither a node of the list nor one of `added` writes now and
// that a nested graph still reads, is read there as the list read it: where the list's nodes
// that read it before read one other tensor in its slots now (or its writer writes it under
// one other name), the nested graphs read that tensor (rewire_body_reads). One with no single
// successor, or whose successor a body declares itself, is left: the fusion pass then
// refuses the firing by name.
void follow_into_bodies(IRGraph& ir, const std::vector<ChangedNode>& changed, IRGraph::NodeSpan removed,
                        const std::vector<const onnx::NodeProto*>& added);

// The graph input that has no reader left once the nodes `gone` read nothing and the names
// `dropped` lose the reads a rewrite takes away: read by none of the other nodes, directly
// or through a producer whose results then feed nothing (a later clean-up drops such nodes,
// and the input with them). The names `kept` count as read: the nodes that take the place
// of `gone` read them. nullopt when every graph input the walk reaches keeps a reader. The
// callers of a model feed its inputs: a rewrite that leaves one unread loses it.
std::optional<std::string> graph_input_left_unread(IRGraph& ir, const std::vector<std::string>& dropped,
                                                   const std::vector<const onnx::NodeProto*>& gone,
                                                   const std::vector<std::string>& kept = {});

// A write into a node that is neither one of the matched nodes nor made through the graph's
// own edits: `write` changes `node`, which the firing running on this thread (if any) then
// holds. Where that firing records the nodes it changes (one tried under several shape sets,
// which a later set may undo), the node's state before the write goes into the record, so
// that an undone firing puts the node back.
void rewrite_held(onnx::NodeProto& node, const std::function<void(onnx::NodeProto&)>& write);

// ---- a memo of walks up the writers
// What a walk from a tensor up through the writers in front of it decided (whether a
// non-finite constant reaches it: rules::no_non_finite_const_reaches), kept while a fusion
// pass's index lives, so that the rules of a long chain do not walk its whole front at each
// node. An entry names what its walk passed: the tensor, each writer (whose inputs it read)
// and each input it stepped into or passed over. It goes, with every entry decided through
// it, when one of those is touched: a node the current firing holds (a rule writes those in
// place, so they are forgotten before each walk inside a firing and when it ends), a node an
// edit places, removes or rewires, and a name whose constant or shape is written. A rebuild
// empties it. A walk under a shape set reads that set's constants: the pass keeps one memo for
// each set a question came under (and one for none), and every edit and written name reaches
// them all.
class WalkMemo {
 public:
  std::optional<bool> value(const std::string& name) const;
  uint32_t id(const std::string& name);
  void put(uint32_t id, bool value);
  // The entry `dependent` was decided through the name, or through the node's inputs.
  void depends_on_name(const std::string& name, uint32_t dependent);
  void depends_on_node(const onnx::NodeProto* node, uint32_t dependent);
  // Drops what was decided through the name (through the node: the walks that read its
  // inputs, and its outputs). Its inputs keep their readers' entries: editing this node
  // changes neither what writes them (an edit of a writer reaches that writer) nor what the
  // other readers compute, and what this node computes goes through the node itself. A
  // tensor that every block of a long chain reads (one Split sizes list, one shared input)
  // would otherwise drop the whole memo.
  void forget_name(const std::string& name);
  void forget_node(const onnx::NodeProto& node);
  void clear();

 private:
  void forget_id(uint32_t id);
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<int8_t> values_;  // -1: no entry
  std::vector<std::vector<uint32_t>> dependents_;
  std::unordered_map<const onnx::NodeProto*, std::vector<uint32_t>> by_node_;
  std::vector<uint32_t> todo_;
  size_t entries_ = 0;
};

// The memo of the pass running on this thread on `ir` for the shape set in force (or none),
// with what the current firing holds forgotten; null outside a pass.
WalkMemo* walk_memo(const IRGraph& ir);
// A constant's values or a tensor's shape or type written under `name`, in the graph's own
// data or in a set's records (the records of a set dropped count as written too).
void walk_memo_touched(const IRGraph& ir, const std::string& name);
// The per-set constants or shapes replaced wholesale (dynamic_diff, dynamic_shapes): what the
// memos decided under a set goes. Those decided under none read neither.
void walk_memo_sets_replaced(const IRGraph& ir);

// ---- a memo of readers alike
// A rule that looks among the readers of a tensor for nodes computing what one of them does
// gives each node a key, its own summary of the node: two nodes it could find alike have one
// key. While a fusion pass's index lives, the memo counts the readers of each tensor asked
// about (next_nodes) by key, so that a rule at each of a tensor's thousand readers does not
// compare it with all the others. A node's key is taken again once it is touched (a node the
// current firing holds that is no longer as it was keyed, or any it holds where a key read a
// quantisation entry, one an edit places, removes or rewires, one reading or writing a name
// whose constant or shape is written); a rebuild empties the memo. A key under a shape set
// reads that set's constants and shapes: there is one memo for each set, as for the walks. A count may over-state (a node
// that has stopped reading the tensor), never under-state.
// A key may also read the quantisation table's entries of what the node writes (not of what
// it reads: a tensor's thousand readers would all be taken again at each firing that holds
// one of them). Those entries are written by the firings whose nodes read or write the
// name, so a key is taken again too once a node reading or writing one of its node's
// outputs is touched; the audit's fresh look reads the table as it stands.
using AlikeKey = uint64_t (*)(IRGraph& ir, const onnx::NodeProto& node, const QuantTab* quant_tab);
// How many readers of `name` other than `node` have the key `want` (node's own, or one the
// caller derives from it); nullopt outside a pass (the caller compares them itself). With
// the pass's audit on, a count below that of a fresh look at the readers throws.
std::optional<size_t> readers_alike(IRGraph& ir, const std::string& name, const onnx::NodeProto& node, AlikeKey key,
                                    uint64_t want, const QuantTab* quant_tab = nullptr);

// ---- names that lost a reader or a writer
// The fusion pass checks after each firing that no graph input lost its last reader and no
// graph output its writer. Each holds when the one before was checked, and only a node
// written since can break it: the index records what each such node read and wrote before
// its write (a matched node that reads as it did when its firing began writes nothing).
struct NamesLeft {
  std::unordered_set<std::string> reads, writes;
};
// The names that may have lost a reader (`reads`) or a writer (`writes`) of the list since
// the last call; nullopt where the index cannot tell (no pass, the first call of the pass,
// a rebuild, a node holding a graph written or removed, an inner pass on the graph since):
// every name may have.
std::optional<NamesLeft> names_left_since_asked(IRGraph& ir);

// ---- nodes touched
// For a caller that keeps what it derived from the nodes' inputs from one sweep to the next
// (the fusion pass's came-back fingerprint): what may read otherwise since it last asked.
// The index's premise (above) holds for it: a node's inputs change only where a firing holds
// it or through the graph's edits; a try that placed and removed nothing and whose matched
// nodes read and write what they did is taken to have left their inputs (what else it wrote
// of them, their attributes, is no part of the record); the rebuild lets go of the nodes the
// list lost (readers_letting_go), whose memory a later node may take. Constants and shapes
// are written through the graph, which tells (walk_memo_touched).
struct Touched {
  // The nodes written, placed, rewired or removed since the last call, and those let go of,
  // repeats kept.
  std::vector<const onnx::NodeProto*> nodes;
  // The names whose constant values or shapes were written.
  std::vector<std::string> names;
};
// nullopt where the record cannot tell (no pass, the first call, an inner pass on the graph
// since, a list replaced wholesale): anything may differ, and a pointer may stand for
// another node than it did.
std::optional<Touched> touched_since_asked(IRGraph& ir);
// The nodes are about to be freed.
void readers_letting_go(IRGraph& ir, const std::vector<std::unique_ptr<onnx::NodeProto>>& nodes);
// The list's nodes were replaced or written over other than through the graph's edits (the
// model assigned from Python, a graph the pass goes back to): the index and its memos are made
// again at the next question, and the record tells nothing until asked again.
void readers_list_replaced(IRGraph& ir);

// The graph's edits tell the index what they did (readers_rewiring before the write).
void readers_rewiring(IRGraph& ir, const onnx::NodeProto& node);
void readers_placed(IRGraph& ir, onnx::NodeProto& node);
void readers_removed(IRGraph& ir, const onnx::NodeProto& node);
void readers_rewired(IRGraph& ir, onnx::NodeProto& node);
void readers_rebuilt(IRGraph& ir);
// A node the rule built and rewired that goes before its firing ends (a later shape set's
// run, a run the pass drops): what was decided through it goes now, while it can be read.
void readers_released(IRGraph& ir, const onnx::NodeProto& node);

// The audit of the firings' writes (tests); returns the setting it replaces. With it on, the
// walk memo's answers are checked against a fresh walk too.
bool set_fuse_audit(bool on);
bool fuse_audit_enabled();

}  // namespace vexo
