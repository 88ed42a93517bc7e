// Rewiring two neighbouring nodes after they were exchanged.
#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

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

std::string swap_const_input(IRGraph& ir, NodeProto& copy, size_t idx, const std::string& suffix,
                             QuantTab& quant_tab) {
  const std::string shared = copy.input(static_cast<int>(idx));
  const std::string name = rules::rewrite_const_input(ir, copy, idx, suffix, quant_tab);
  bool read_twice = false;
  for (int i = 0; i < copy.input_size(); ++i)
    if (i != static_cast<int>(idx) && copy.input(i) == name) read_twice = true;
  if (!read_twice) return name;
  // One constant read as two of the node's inputs (a Slice's starts and axes): the other
  // input keeps the old values.
  const std::string own = rules::new_const_name(ir, name, suffix);
  copy.set_input(static_cast<int>(idx), own);
  rules::copy_par(quant_tab, own, shared);
  return own;
}

}  // namespace vexo::rules_swap
