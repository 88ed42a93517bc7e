// The Python face of the normalisation operations: clean-up, batch expansion, float32
// conversion and the dynamic-shape sets.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/model_net/local_inference.h"
#include "common/py/bridge.h"

namespace vexo::model_net_py {

using namespace nb::literals;

namespace {

// {name: [shape, ...]} from any mapping of sequences; the graph keeps its own copy.
DynamicShapes shapes_from_py(nb::handle obj) {
  DynamicShapes m;
  nb::object items = obj.attr("items")();
  for (nb::handle item : items) {
    nb::object key = item[0];
    std::vector<Shape> shapes;
    for (nb::handle s : item[1]) shapes.push_back(shape_from_py(s));
    m[py::key_arg(key, "shapes")] = std::move(shapes);
  }
  return m;
}

}  // namespace

void bind_norm(nb::module_& m, GraphClass& cls) {
  // Test hooks of the fusion pass's local shape inference: its check mode (every local run
  // also run whole, stopping at the first difference) and its counts.
  m.def("_set_local_inference_check", [](bool on) { return set_local_inference_check(on); }, "on"_a);
  m.def("_local_inference_counts", [] {
    const LocalInferenceCounts c = local_inference_counts();
    nb::dict d;
    d["local"] = c.local;
    d["whole"] = c.whole;
    d["nodes_sent"] = c.nodes_sent;
    d["chunked"] = c.chunked;
    return d;
  });
  cls.def(
      "_clean_model",
      [](IRGraph& g, nb::handle clean_shape, nb::handle clean_node) {
        bool shape = py::truthy(clean_shape), node = py::truthy(clean_node);
        nb::gil_scoped_release nogil;
        return g._clean_model(shape, node);
      },
      "clean_shape"_a.none(), "clean_node"_a.none() = false);
  cls.def(
      "expand_batch",
      [](IRGraph& g, int64_t batch_size) {
        nb::gil_scoped_release nogil;
        return g.expand_batch(batch_size);
      },
      "batch_size"_a);
  cls.def("convert_to_fp32", [](IRGraph& g) {
    nb::gil_scoped_release nogil;
    return g.convert_to_fp32();
  });
  cls.def(
      "update_dynamic_shapes",
      [](IRGraph& g, nb::handle shapes, bool log) {
        std::optional<DynamicShapes> installed;
        if (!shapes.is_none() && py::truthy(shapes)) installed = shapes_from_py(shapes);
        nb::gil_scoped_release nogil;
        g.update_dynamic_shapes(installed ? &*installed : nullptr, log);
      },
      "shapes"_a.none() = nb::none(), "log"_a = false);
  cls.def(
      "set_dynamic_idx",
      [](IRGraph& g, std::optional<int64_t> idx, nb::handle update_set) {
        bool apply = py::truthy(update_set);
        nb::gil_scoped_release nogil;
        g.set_dynamic_idx(idx, apply);
      },
      "idx"_a.none(), "update_set"_a.none() = false);
  cls.def(
      "save_onnx",
      [](const IRGraph& g, nb::handle path, nb::handle save_large) {
        std::string file = py::fspath(path);
        bool large = py::truthy(save_large);
        nb::gil_scoped_release nogil;
        g.save_onnx(file, large);
      },
      "path"_a, "save_large"_a.none() = false);
}

}  // namespace vexo::model_net_py
