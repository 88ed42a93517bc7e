// vexo.base.convertor.opset_convertor.version_bridge: the opset converter. The graph comes
// from vexo.api.model_net; a node argument is a name or an onnx NodeProto, and a converter's
// edit is written back into the caller's message.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::model_net_py::NodeArg;
namespace oc = vexo::opset_convertor;

namespace {

// The converter is a template argument, so each instantiation is a plain function with the same
// Python-facing signature and no stored pointer.
template <bool (*Fn)(IRGraph&, vexo::onnx::NodeProto&, const std::string&, int64_t)>
bool run_converter(IRGraph& ir, nb::handle node, const std::string& node_name, int64_t opset) {
  NodeArg arg(ir, node);
  const bool ret = Fn(ir, arg.get(), node_name, opset);
  // The edit reaches the caller's message only here; when Fn throws, this line is not reached.
  arg.write_back();
  return ret;
}

}  // namespace

NB_MODULE(version_bridge, m) {
  // The bridge is started before the first module is required through it.
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("onnx") = nb::module_::import_("onnx");
  // Python gets the value as it stands at import; rebinding the attribute there does not change
  // what the C++ converters test.
  m.attr("USE_EX_SOFTMAX13") = oc::USE_EX_SOFTMAX13;

  // The default of 12 stays below the steps at opset 13 and later, so Softmax reshaping and
  // Squeeze axes inputs need an explicit opset.
  m.def("opset_convert", &oc::opset_convert, "ir"_a, "opset"_a = 12);

  // The single converters are callable on their own: each edits one node and returns whether it
  // changed, while the opset recorded in ir stays as it was. Only opset_convert moves that on.
  m.def("_convert_bn", &run_converter<oc::_convert_bn>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_clip", &run_converter<oc::_convert_clip>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_resize", &run_converter<oc::_convert_resize>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_pad", &run_converter<oc::_convert_pad>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_slice", &run_converter<oc::_convert_slice>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_dropout", &run_converter<oc::_convert_dropout>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_topk", &run_converter<oc::_convert_topk>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_reducesum", &run_converter<oc::_convert_reducesum>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_split", &run_converter<oc::_convert_split>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_squeeze", &run_converter<oc::_convert_squeeze>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_remove_ex", &run_converter<oc::_convert_remove_ex>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_scatter", &run_converter<oc::_convert_scatter>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  m.def("_convert_roialign", &run_converter<oc::_convert_roialign>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  // Goes through opset_convert again for each branch graph, so nested nodes are converted as well.
  m.def("_convert_if", &run_converter<oc::_convert_if>, "ir"_a, "node"_a, "node_name"_a, "opset"_a);
  // Needs its own wrapper because the converter also returns the Reshape and Shape nodes it made.
  // They are not in the graph yet: the caller has to insert them, as opset_convert does after its
  // walk, or the rewired node reads a tensor that nothing produces.
  m.def(
      "_convert_softmax",
      [](IRGraph& ir, nb::handle node, const std::string& node_name, int64_t opset) {
        NodeArg arg(ir, node);
        auto [ret, nods] = oc::_convert_softmax(ir, arg.get(), node_name, opset);
        arg.write_back();
        nb::list out;
        for (const auto& n : nods) out.append(vexo::model_net_py::node_to_py(&n));
        return nb::make_tuple(ret, out);
      },
      "ir"_a, "node"_a, "node_name"_a, "opset"_a);
}
