// What one try of a rewrite rule read of the graph through its accessors, so that the fusion
// pass can tell whether a try that declined could decide otherwise now. The accessors note
// the nodes they hand out and the tensor names they are asked about; a query whose answer
// rests on more than those (a memo of walks, the dependency maps, a scan of the list, a name
// the list lacks) marks the record as not to be relied on. While no record is open on the thread, a note
// costs a load and a branch.
//
// The graph's edits, in turn, report the nodes and names they change to a sink, so that
// what was read through them is forgotten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

class IRGraph;

// A try that reads more than this (an anchor among the thousands of siblings of one tensor)
// is not recorded: holding and checking its record would cost what trying again does, and a
// record per sibling makes the pass square in their count.
inline constexpr size_t kReadRecordLimit = 512;

struct ReadRecord {
  const IRGraph* ir = nullptr;
  // The nodes the graph handed out, and those a query was asked about: the latter may be a
  // rule's own copies, gone when the try ends, which only their addresses may tell apart.
  std::vector<const onnx::NodeProto*> nodes;
  std::vector<const onnx::NodeProto*> asked;
  std::vector<std::string> names;
  bool unrecordable = false;
  // Reads past this many mark the record unrecordable.
  size_t limit = kReadRecordLimit;
};

// Told of each node and name an edit of the graph changes (a node: before and after the
// change, its inputs and outputs with it).
class TouchSink {
 public:
  virtual ~TouchSink() = default;
  virtual void touch_node(const onnx::NodeProto& node) = 0;
  virtual void touch_name(const std::string& name) = 0;
  // A node that may be gone by now: only its address is read.
  virtual void touch_address(const onnx::NodeProto* node) = 0;
  // The list was replaced or the records cannot tell what changed: anything may have.
  virtual void touch_all() = 0;
};

// The generations a sink keeps of what it hears: a node's cell moves with every report of the
// node, a name's with every report of the name, and the epoch with every report that anything
// may have changed. A cell, once asked for, stays where it is while the sink lives, so that
// what is computed from a message can be kept with the cell's value and be known to stand
// while the cell and the epoch do.
class TouchGenerations {
 public:
  virtual ~TouchGenerations() = default;
  virtual uint64_t epoch() const = 0;
  virtual const uint32_t* node_cell(const onnx::NodeProto* node) = 0;
  // With the name as the sink keeps it (it lives as long as the cell).
  virtual std::pair<const uint32_t*, const std::string*> name_cell(const std::string& name) = 0;
  // Every name reported since the last mark_names (repeats kept), or null where the sink
  // cannot tell: no mark yet, or a report that anything may have changed came since.
  virtual const std::vector<std::string>* names_since_mark() const { return nullptr; }
  virtual void mark_names() {}
};

namespace read_record_detail {
inline thread_local ReadRecord* t_record = nullptr;
inline thread_local const IRGraph* t_sink_ir = nullptr;
inline thread_local TouchSink* t_sink = nullptr;
}  // namespace read_record_detail

inline ReadRecord* read_record_of(const IRGraph& ir) {
  ReadRecord* r = read_record_detail::t_record;
  return r && r->ir == &ir ? r : nullptr;
}


inline bool read_record_full(ReadRecord& r) {
  if (r.nodes.size() + r.names.size() < r.limit) return false;
  r.unrecordable = true;
  return true;
}

inline void note_read_node(const IRGraph& ir, const onnx::NodeProto* node) {
  if (ReadRecord* r = read_record_of(ir); r && node && !read_record_full(*r)) r->nodes.push_back(node);
}

inline void note_asked_node(const IRGraph& ir, const onnx::NodeProto* node) {
  if (ReadRecord* r = read_record_of(ir); r && node) r->asked.push_back(node);
}

inline void note_read_name(const IRGraph& ir, const std::string& name) {
  if (ReadRecord* r = read_record_of(ir); r && !read_record_full(*r)) r->names.push_back(name);
}

// A read the record cannot hold; any open record, whatever its graph.
inline void note_unrecordable_read() {
  if (ReadRecord* r = read_record_detail::t_record) r->unrecordable = true;
}

// Opens `rec` on this thread while it lives (the one open before comes back after).
class ReadRecording {
 public:
  explicit ReadRecording(ReadRecord& rec) : was_(read_record_detail::t_record) { read_record_detail::t_record = &rec; }
  ~ReadRecording() { read_record_detail::t_record = was_; }
  ReadRecording(const ReadRecording&) = delete;
  ReadRecording& operator=(const ReadRecording&) = delete;

 private:
  ReadRecord* was_;
};

// Lets reads through while it lives go unrecorded: for an accessor whose own answer the
// record already covers in other terms.
class ReadPause {
 public:
  ReadPause() : was_(std::exchange(read_record_detail::t_record, nullptr)) {}
  ~ReadPause() { read_record_detail::t_record = was_; }
  ReadPause(const ReadPause&) = delete;
  ReadPause& operator=(const ReadPause&) = delete;

 private:
  ReadRecord* was_;
};

// Reports the edits of `ir` on this thread to `sink` while it lives.
class TouchReporting {
 public:
  TouchReporting(const IRGraph& ir, TouchSink& sink)
      : was_ir_(read_record_detail::t_sink_ir), was_(read_record_detail::t_sink) {
    read_record_detail::t_sink_ir = &ir;
    read_record_detail::t_sink = &sink;
  }
  ~TouchReporting() {
    read_record_detail::t_sink_ir = was_ir_;
    read_record_detail::t_sink = was_;
    // The sink this one stood in for heard nothing meanwhile.
    if (was_) was_->touch_all();
  }
  TouchReporting(const TouchReporting&) = delete;
  TouchReporting& operator=(const TouchReporting&) = delete;

 private:
  const IRGraph* was_ir_;
  TouchSink* was_;
};

// Whether the edits of `ir` are reported on this thread.
inline bool touch_reporting_to(const IRGraph& ir) {
  return read_record_detail::t_sink && read_record_detail::t_sink_ir == &ir;
}

// Whether they are reported to `sink` itself (not to one standing in for it).
inline bool touch_reporting_to(const IRGraph& ir, const TouchSink* sink) {
  return touch_reporting_to(ir) && read_record_detail::t_sink == sink;
}

inline void report_touched_node(const IRGraph& ir, const onnx::NodeProto& node) {
  if (read_record_detail::t_sink && read_record_detail::t_sink_ir == &ir) read_record_detail::t_sink->touch_node(node);
}

inline void report_touched_address(const IRGraph& ir, const onnx::NodeProto* node) {
  if (read_record_detail::t_sink && read_record_detail::t_sink_ir == &ir) read_record_detail::t_sink->touch_address(node);
}

inline void report_touched_all(const IRGraph& ir) {
  if (read_record_detail::t_sink && read_record_detail::t_sink_ir == &ir) read_record_detail::t_sink->touch_all();
}

inline void report_touched_name(const IRGraph& ir, const std::string& name) {
  if (read_record_detail::t_sink && read_record_detail::t_sink_ir == &ir) read_record_detail::t_sink->touch_name(name);
}

}  // namespace vexo
