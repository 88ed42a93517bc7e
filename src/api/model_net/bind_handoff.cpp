// The Python face of what the graph knows of the compiler and of the model's cost: the
// fusion table and its query, the reference-inference layer list, and the counts.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/model_net/compiler_fuse.h"
#include "api/model_net/graph_stats.h"
#include "api/model_net/ir_layers.h"
#include "common/py/bridge.h"

namespace vexo::model_net_py {

using namespace nb::literals;

namespace {

// The caller's table is read where the query looks, entry by entry, so nothing of it is
// converted (or lost) on the way. Core code may ask from a thread without the GIL.
FakeConvertProbe probe_of(nb::handle quant_tab) {
  if (quant_tab.is_none() || nb::len(quant_tab) == 0) return {};
  nb::object tab = nb::borrow(quant_tab);
  return [tab](const std::string& tensor) {
    nb::gil_scoped_acquire gil;
    nb::object entry = tab[py::py_str(tensor)];
    return nb::cast<bool>(entry.attr("__contains__")("fake_convert"));
  };
}

nb::dict fuse_tab_to_py() {
  nb::dict tab;
  for (const CompilerFuseEntry& e : compiler_fuse_tab()) {
    nb::dict entry;
    entry["ops"] = names_to_py(e.ops);
    entry["target"] = names_to_py(e.target);
    tab[py::py_str(e.name)] = entry;
  }
  return tab;
}

}  // namespace

void bind_handoff(nb::module_&, GraphClass& cls) {
  cls.attr("compiler_fuse_tab") = fuse_tab_to_py();
  cls.def(
      "can_fuse",
      [](IRGraph& g, nb::handle node, nb::handle node2, bool relu, nb::handle quant_tab) {
        NodeArg a(g, node), b(g, node2);
        return can_fuse(g, a.get(), b.get(), relu, probe_of(quant_tab));
      },
      "node"_a, "node2"_a, "relu"_a = false, "quant_tab"_a = nb::none());
  cls.def(
      "conv_op_type", [](IRGraph& g, nb::handle node) { return conv_op_type(g, NodeArg(g, node).get()); }, "node"_a);

  cls.def(
      "create_ir_layers",
      [](IRGraph& g, bool fuse_op, nb::handle quant_tab, bool log, std::optional<int64_t> dynamic_idx) {
        const FakeConvertProbe probe = probe_of(quant_tab);
        IRLayers res;
        {
          nb::gil_scoped_release nogil;
          res = create_ir_layers(g, fuse_op, probe, log, dynamic_idx);
        }
        nb::list layers, frees;
        for (const auto& m : res.ir_layers) layers.append(py::to_py_message(m, "ModelProto"));
        for (const auto& f : res.ir_can_frees) frees.append(names_to_py(f));
        nb::dict next_ids;
        for (const auto& [name, ids] : res.ir_next_ids) {
          nb::list l;
          for (int64_t id : ids) l.append(id);
          next_ids[py::py_str(name)] = l;
        }
        return nb::make_tuple(layers, frees, next_ids);
      },
      "fuse_op"_a = false, "quant_tab"_a = nb::none(), "log"_a = true, "dynamic_idx"_a = nb::none());

  cls.def("calc_params_tflops", [](const IRGraph& g) {
    auto [params, tflops] = calc_params_tflops(g);
    return nb::make_tuple(params, tflops);
  });
  cls.def("calc_node_freq", [](const IRGraph& g) {
    nb::dict out;
    for (const auto& [op, n] : calc_node_freq(g)) out[py::py_str(op)] = n;
    return out;
  });
}

}  // namespace vexo::model_net_py
