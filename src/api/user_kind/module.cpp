// The attribute reader offered to user-defined operator types, whose methods get the bare
// ONNX node without the model graph and its default attributes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(user_kind, m) {
  vexo::py::init_bridge();
  nb::module_ onnx = nb::module_::import_("onnx");
  m.attr("onnx") = onnx;
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");

  // The first attribute of that name, decoded as ONNX decodes it, a single STRING as text;
  // None when the node has none.
  m.def("get_node_attr", [](nb::handle node, const std::string& name) -> nb::object {
    nb::module_ helper = nb::module_::import_("onnx.helper");
    const int string_type = nb::cast<int>(nb::module_::import_("onnx").attr("AttributeProto").attr("STRING"));
    for (nb::handle attr : node.attr("attribute")) {
      if (nb::cast<std::string>(attr.attr("name")) != name) continue;
      if (nb::cast<int>(attr.attr("type")) == string_type) return attr.attr("s").attr("decode")("utf-8");
      return helper.attr("get_attribute_value")(attr);
    }
    return nb::none();
  }, "node"_a, "name"_a);
}
