// The graph's inputs and outputs are what the caller feeds and reads: a pass that renames,
// removes or bypasses tensors keeps their names, element types and ranks. The build takes
// the interface before each such pass and checks it afterwards, so that an output a pass
// loses stops the build by name instead of going missing from the built model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class IRGraph;

// One graph input or output as its declaration gives it; an element type of 0 and an absent
// rank are unknown.
struct GraphPort {
  std::string name;
  int32_t elem_type = 0;
  std::optional<int64_t> rank;
};

struct GraphInterface {
  std::vector<GraphPort> inputs;  // constants listed among the inputs left out
  std::vector<GraphPort> outputs;
};

// Read from the model message, not from the graph's indexes, which a pass may leave stale.
GraphInterface graph_interface(const IRGraph& ir);

// The changes a pass may make because the caller's request or its own contract asks for
// them; everything else is refused.
struct InterfaceLeave {
  bool inputs = false;        // the inputs are replaced (the YUV input block)
  bool ranks = false;         // shapes change (the boundary Reshape removal the user asked for)
  bool int8_as_float = false; // int8 and uint8 are declared float32 (the Q/DQ eliminations)
};

// Raises naming the pass and the first input or output that it dropped, left without a
// writer, or gave another element type or rank.
void check_graph_interface(const IRGraph& ir, const GraphInterface& before, std::string_view pass,
                           const InterfaceLeave& leave = {});

}  // namespace vexo
