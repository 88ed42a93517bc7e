// Rewiring two neighbouring nodes after they were exchanged.
#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/oper_name_join.h"

namespace vexo::rules_swap {

namespace {

void set_first_input(NodeProto& node, const std::string& from, const std::string& to) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == from) {
      node.set_input(i, to);
      return;
    }
}

}  // namespace

// Before:  inp -> A -> mid -> B -> out
// After:   inp -> B' -> mid_sw -> A' -> out        (B', A' the copies, in nodes[0], nodes[1])
std::string _link_swap_nodes(IRGraph& ir, const std::vector<NodeProto*>& nodes, const std::string& inp,
                             const std::string& mid, const std::string& out) {
  NodeProto& first = *nodes[0];
  NodeProto& second = *nodes[1];
  set_first_input(first, mid, inp);
  const std::string mid_new = oper_name_join(ir, mid, "_sw");
  first.set_output(0, mid_new);
  set_first_input(second, inp, mid_new);
  second.set_output(0, out);
  return mid_new;
}

}  // namespace vexo::rules_swap
