/*
 * Lets Python tests drive the core's inference, shape inference and model checking services.
 * Arguments are converted to core types while the GIL is held, the service call runs with it
 * released, and results become Python objects once it is held again. An opened session stays
 * inside a wrapper object that Python keeps and runs.
 */
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/services.h"

namespace nb = nanobind;

namespace {

// A layer session as the core holds one, for tests to open and run.
struct LayerSession {
  // Sole owner of the session, so the struct can only be moved, and the session ends with the
  // Python object that holds it.
  std::unique_ptr<vexo::InferenceSession> sess;
};

nb::list names(const std::vector<std::string>& v) {
  nb::list out;
  for (const std::string& s : v) out.append(nb::str(s.data(), s.size()));
  return out;
}

}  // namespace

// Runs the core's services from Python, the way core code calls them.
void bind_services_probe(nb::module_& m) {
  nb::class_<LayerSession>(m, "LayerSession")
      .def_prop_ro("inputs", [](const LayerSession& s) { return names(s.sess->input_names()); })
      .def_prop_ro("outputs", [](const LayerSession& s) { return names(s.sess->output_names()); })
      .def_prop_ro("node0", [](const LayerSession& s) { return s.sess->node0_name(); })
      .def("run", [](LayerSession& s, nb::dict feed) {
        vexo::InferenceFeed f;
        for (auto [k, v] : feed) f.push_back({nb::cast<std::string>(k), vexo::py::from_numpy(v)});
        nb::list out;
        // Declared outside the block so that the results outlive the GIL release; building the
        // list below needs the GIL back.
        std::vector<std::optional<vexo::Tensor>> row;
        {
          nb::gil_scoped_release release;  // the session takes the GIL itself
          row = s.sess->run(f);
        }
        // An output without a value becomes None instead of being skipped, so list positions still
        // match the session's row.
        for (auto& t : row) out.append(t ? vexo::py::to_numpy(*t) : nb::none());
        return out;
      });
  m.def("open_layer_session", [](nb::handle ir, nb::bytes model) {
    const vexo::IRGraph& g = nb::cast<const vexo::IRGraph&>(ir);
    // Copied with its explicit size, since a serialized model may contain zero bytes.
    std::string bytes(model.c_str(), model.size());
    nb::gil_scoped_release release;
    return LayerSession{vexo::Services::inference().open(g, bytes, false)};
  });
  m.def("infer_shapes", [](nb::handle model) {
    auto proto = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "a model");
    vexo::onnx::ModelProto out;
    {
      nb::gil_scoped_release release;  // the service must take the GIL itself
      out = vexo::Services::shape_inference().infer_shapes(proto);
    }
    return vexo::py::to_py_message(out, "ModelProto");
  });
  m.def("check_model", [](nb::handle model) {
    auto proto = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "a model");
    // If the check throws, unwinding retakes the GIL before nanobind turns the exception into a
    // Python one.
    nb::gil_scoped_release release;
    vexo::Services::model_checker().check_model(proto);
  });
}
