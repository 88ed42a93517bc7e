// The Python face of the editing layer. Nodes come back as onnx copies, so a consumer list
// handed to Python is a snapshot rather than the record's own list; node arguments that the
// graph indexes by name stand for the graph's nodes (NodeArg).
#include <bit>
#include <unordered_map>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "common/error.h"

namespace vexo::model_net_py {

using namespace nb::literals;

namespace {

template <class Edit>
void rewire(IRGraph& ir, nb::handle node, Edit&& edit) {
  NodeArg arg(ir, node);
  edit(arg.get());
  arg.write_back();
}

// name -> tuple of the names upstream; keys that share an entry share the tuple.
nb::dict deps_to_py(const DependencyMaps& maps, const std::vector<DependencyMaps::Key>& keys) {
  const std::vector<DependencyMaps::Bits> sets = maps.entry_sets();
  std::vector<nb::object> names(maps.n_names());
  std::vector<nb::object> tuples(sets.size() + 1);  // the last one for kNoEntry
  nb::dict out;
  for (const auto& [key, entry] : keys) {
    nb::object& tuple = tuples[entry < 0 ? sets.size() : static_cast<size_t>(entry)];
    if (!tuple.is_valid()) {
      nb::list items;
      if (entry >= 0) {
        const DependencyMaps::Bits& bits = sets[static_cast<size_t>(entry)];
        for (size_t w = 0; w < bits.size(); ++w) {
          for (uint64_t word = bits[w]; word; word &= word - 1) {
            const size_t id = w * 64 + static_cast<size_t>(std::countr_zero(word));
            if (!names[id].is_valid()) {
              const std::string_view name = maps.name_of(static_cast<uint32_t>(id));
              names[id] = nb::str(name.data(), name.size());
            }
            items.append(names[id]);
          }
        }
      }
      tuple = nb::tuple(items);
    }
    out[nb::str(key.data(), key.size())] = tuple;
  }
  return out;
}

}  // namespace

void bind_edit(nb::module_&, GraphClass& cls) {
  cls.def(
      "next_nodes",
      [](IRGraph& g, nb::handle node_operand) {
        if (nb::isinstance<nb::str>(node_operand))
          return nodes_to_py(g.next_nodes(nb::cast<std::string>(node_operand)));
        NodeArg arg(g, node_operand);
        return nodes_to_py(g.next_nodes(static_cast<const onnx::NodeProto&>(arg.get())));
      },
      "node_operand"_a);
  cls.def(
      "pre_nodes",
      [](IRGraph& g, nb::handle node_operand) {
        if (nb::isinstance<nb::str>(node_operand))
          return nodes_to_py(g.pre_nodes(nb::cast<std::string>(node_operand)));
        NodeArg arg(g, node_operand);
        return nodes_to_py(g.pre_nodes(static_cast<const onnx::NodeProto&>(arg.get())));
      },
      "node_operand"_a);
  cls.def("is_invalid", [](IRGraph& g, const std::string& operand) { return g.is_invalid(operand); }, "operand"_a);
  cls.def(
      "index",
      [](IRGraph& g, nb::handle node) {
        // By name only, so any object with a name will do.
        if (nb::isinstance<nb::str>(node)) return g.index(nb::cast<std::string>(node));
        return g.index(nb::cast<std::string>(node.attr("name")));
      },
      "node"_a);

  cls.def(
      "set_input",
      [](IRGraph& g, nb::handle node, int64_t idx, const std::string& name) {
        rewire(g, node, [&](onnx::NodeProto& n) { g.set_input(n, idx, name); });
      },
      "node"_a, "idx"_a, "name"_a);
  cls.def(
      "set_output",
      [](IRGraph& g, nb::handle node, int64_t idx, const std::string& name) {
        rewire(g, node, [&](onnx::NodeProto& n) { g.set_output(n, idx, name); });
      },
      "node"_a, "idx"_a, "name"_a);

  cls.def(
      "insert_node",
      [](IRGraph& g, int64_t idx, nb::handle node) {
        NodeArg arg(g, node);
        g.insert_node(idx, arg.get());
      },
      "idx"_a, "node"_a);
  cls.def(
      "insert_nodes",
      [](IRGraph& g, nb::handle nodes, nb::handle near_nodes) {
        NodeArgs group(g, nodes);
        NodeArgs near(g, near_nodes);
        return g.insert_nodes(group.ptrs(), near.ptrs());
      },
      "nodes"_a, "near_nodes"_a = nb::list());
  cls.def(
      "_add_new_operands2",
      [](IRGraph& g, nb::handle nodes, nb::handle near_nodes) {
        NodeArgs group(g, nodes);
        NodeArgs near(g, near_nodes);
        g._add_new_operands2(group.ptrs(), near.ptrs());
      },
      "nodes"_a, "near_nodes"_a = nb::list());

  cls.def(
      "remove_node",
      [](IRGraph& g, nb::handle node) {
        NodeArg arg(g, node);
        g.remove_node(arg.ptr());
      },
      "node"_a);
  cls.def(
      "remove_nodes",
      [](IRGraph& g, nb::handle nodes) {
        NodeArgs list(g, nodes);
        return g.remove_nodes(list.ptrs());
      },
      "nodes"_a);
  cls.def(
      "_add_operand",
      [](IRGraph& g, std::optional<std::string> name, nb::handle i_node, nb::handle o_nodes) {
        if (!name) return;  // no name, nothing to register
        std::optional<NodeArg> producer;
        if (!i_node.is_none()) producer.emplace(g, i_node);
        NodeArgs consumers(g, o_nodes);
        const bool searched = consumers.ptrs().empty();
        g._add_operand(*name, producer ? producer->ptr() : nullptr, consumers.ptrs());
        // The caller's empty list receives what the search found.
        if (searched && nb::isinstance<nb::list>(o_nodes)) {
          nb::list target = nb::borrow<nb::list>(o_nodes);
          for (const onnx::NodeProto* n : consumers.ptrs()) target.append(node_to_py(n));
        }
      },
      "name"_a.none(), "i_node"_a.none(), "o_nodes"_a);
  cls.def(
      "_add_new_operands",
      [](IRGraph& g, nb::handle node) {
        NodeArg arg(g, node);
        g._add_new_operands(arg.ptr());
      },
      "node"_a);

  cls.def("update_swap_up", [](IRGraph& g) { g.update_swap_up(); });
  cls.def("set_swap_up", [](IRGraph& g, nb::handle names) { g.set_swap_up(name_list_from_py(names, "set_swap_up(names)")); }, "names"_a);
  cls.def("ban_swap_up", [](IRGraph& g, nb::handle names) { g.ban_swap_up(name_list_from_py(names, "ban_swap_up(names)")); }, "names"_a);

  cls.def("create_tensor_dependency_map", [](IRGraph& g) { g.create_tensor_dependency_map(); });
  cls.def_prop_ro("tensor_dependency_map",
                  [](const IRGraph& g) { return deps_to_py(g.dependency_maps, g.dependency_maps.tensor_keys()); });
  cls.def_prop_ro("node_dependency_map",
                  [](const IRGraph& g) { return deps_to_py(g.dependency_maps, g.dependency_maps.node_keys()); });
}

}  // namespace vexo::model_net_py
