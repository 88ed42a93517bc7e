// A fingerprint of everything a copy of the graph is made from, so that a caller that keeps
// work derived from the graph (the simulator's layer plan) can tell soundly when to redo it.
#pragma once

#include <cstdint>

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

// A 64-bit hash of a quantisation table: its order and every field the core reads of an
// entry. The extras are taken by key only (the core never opens them), and the caller's
// spelling of `qcoeff` and order of fields (`qcoeff_raw`, `key_order`) not at all: tables
// that differ only there compute the same.
uint64_t quant_tab_fingerprint(const QuantTab& tab);

}  // namespace vexo
