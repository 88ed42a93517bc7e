// A fingerprint of everything a copy of the graph is made from, so that a caller that keeps
// work derived from the graph (the simulator's layer plan) can tell soundly when to redo it.
#pragma once

#include <cstdint>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/model_net/read_record.h"
#include "common/onnx_proto.h"

#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// A 64-bit hash of the model's bytes (deterministic serialization; its long byte fields, a
// model's own weights, read where they lie), of the arrays held outside it
// (`initializer_dat`: names, types, shapes, values) and of the settings IRGraph::deepcopy
// carries over; the long fields and the held values are digested in parallel. Equal graphs
// give equal fingerprints; any edit of what a deep copy sees changes it, barring a 2^-64
// accident.
uint64_t graph_fingerprint(const IRGraph& ir);

// A 64-bit hash of what the graph computes, leaving out the names of its nodes and of the
// tensors inside it: the nodes in list order (op type, domain, attributes), each input as the
// node and output slot that make it, a graph input by its name, a constant by its type, shape
// and values (and its values per shape set); then the graph's outputs by name and maker.
// Graphs that differ only in such names, as a rewrite undone and made again under new names
// leaves them, give the same hash.
uint64_t graph_structure_fingerprint(const IRGraph& ir);

// graph_structure_fingerprint of a graph that changes a few nodes at a time (the fusion
// pass's sweeps): each constant's digest, and the digests of the constants each node reads,
// are kept from one call to the next, and the makers of the inputs come from the rebuild's
// links, so that a call hashes each node once and looks up no name of a node kept.
class StructureFingerprint {
 public:
  // What changed since the last call: every node of the list whose inputs were written, every
  // node placed or removed and every node freed (whose memory another may take); the names
  // whose constants were written.
  struct Changes {
    const std::vector<const onnx::NodeProto*>* nodes = nullptr;
    const std::vector<std::string>* names = nullptr;
    // The record's generations of the nodes, where every write of a node moves its cell: a
    // kept node whose cell has not moved keeps its own part too.
    TouchGenerations* gens = nullptr;
  };
  // The graph's graph_structure_fingerprint. Without `changes` (not known) every part is
  // taken again. The makers of the inputs come from the rebuild's links where they stand for
  // the list.
  uint64_t of(const IRGraph& ir, const Changes* changes);
  // The constants' digests worked out so far (those kept are not counted).
  uint64_t constants_taken() const { return constants_taken_; }
  // For an audit that found the kept form wrong: the first node whose kept own part, or
  // constant read whose kept digest, is not its own now (empty when none).
  std::string stale_part(const IRGraph& ir) const;

  // A constant's digest, with where its values lay when it was taken and the last walk that
  // read it.
  struct Constant {
    std::array<uint64_t, 4> where{};
    uint64_t digest = 0;
    uint64_t walk = 0;
  };

 private:
  std::vector<const onnx::NodeProto*> nodes_;
  // Each node's own part (op, domain, outputs named, attributes), with its cell and the
  // generation it was taken at, by place in nodes_; kept while the epoch is.
  std::vector<uint64_t> own_;
  std::vector<const uint32_t*> own_cell_;
  std::vector<uint32_t> own_gen_;
  uint64_t own_epoch_ = ~uint64_t{0};
  // The digests of each node's constant reads, by input slot (see of()).
  std::vector<uint64_t> reads_;
  std::vector<size_t> reads_at_;
  bool reads_kept_ = false;
  std::unordered_map<std::string, Constant> constants_;
  uint64_t constants_taken_ = 0;
};

// A 64-bit hash of a quantisation table: its order and every field the core reads of an
// entry. The extras are taken by key only (the core never opens them), and the caller's
// spelling of `qcoeff` and order of fields (`qcoeff_raw`, `key_order`) not at all: tables
// that differ only there compute the same.
uint64_t quant_tab_fingerprint(const QuantTab& tab);

}  // namespace vexo
