// A fingerprint of everything a copy of the graph is made from, so that a caller that keeps
// work derived from the graph (the simulator's layer plan) can tell soundly when to redo it.
#pragma once

#include <cstdint>

namespace vexo {

class IRGraph;

// A 64-bit hash of the model's bytes (deterministic serialization), of the arrays held
// outside it (`initializer_dat`: names, types, shapes, values) and of the settings
// IRGraph::deepcopy carries over. Equal graphs give equal fingerprints; any edit of what a
// deep copy sees changes it, barring a 2^-64 accident.
uint64_t graph_fingerprint(const IRGraph& ir);

}  // namespace vexo
