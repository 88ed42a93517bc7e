#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "common/fuse_log.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::FuseLog;

// Stands in for the fusion pass around a rule: the pass leaves its record, runs the
// rule (here `callback`) and counts a failure that leaves it. With `rule` None the pass
// fails before its first rule, so the record stays empty.
void bind_fuse_probe(nb::module_& m) {
  m.def(
      "run_in_fusion_pass",
      [](std::optional<std::string> rule, nb::handle nodes, nb::dict shapes, nb::handle callback) {
        FuseLog::begin();
        if (rule) {
          vexo::FuseLogCache cache{*rule, {}, {}};
          for (nb::handle node : nodes)
            cache.nodes.push_back(vexo::py::from_py_message<vexo::onnx::NodeProto>(node, "a node"));
          for (auto [name, shape] : shapes)
            cache.shapes.emplace_back(nb::cast<std::string>(nb::str(name)), nb::cast<std::string>(nb::str(shape)));
          FuseLog::set(std::move(cache));
        }
        nb::object result;
        try {
          result = callback();
        } catch (...) {
          FuseLog::note_failure();
          throw;
        }
        FuseLog::end();
        return result;
      },
      "rule"_a.none(), "nodes"_a, "shapes"_a, "callback"_a);
  m.def("fuse_log_end", &FuseLog::end);
}
