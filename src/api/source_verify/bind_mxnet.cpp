// The MXNet check: the converted graph and MXNet's own run of the symbol and parameter
// files on the same generated input. MXNet lives in an interpreter of its own, so its run
// goes through the converter layer, imported only when the check gets there.
#include <nanobind/stl/string.h>

#include "api/source_verify/bind_checks.h"
#include "api/source_verify/check_common.h"
#include "common/log.h"
#include "common/py/bridge.h"

namespace vexo::source_verify_py {
namespace {

using namespace nb::literals;
using vexo::py::truthy;

nb::tuple mxnet_check(nb::handle ir, nb::handle symbol, nb::handle params, nb::handle inputs_meta,
                      nb::handle work_dir) {
  VEXOLog::d("mxnet check ...");
  nb::module_ sv = verify_module();
  nb::dict onnx_inputs, ori_inputs;
  nb::object input_name = nb::none();
  for (auto [name, rec] : nb::borrow<nb::dict>(inputs_meta["attrs"])) {
    if (truthy(rec["is_output"])) continue;
    nb::object pair = sv.attr("create_random_data")(rec, "name"_a = name);
    onnx_inputs[name] = pair[0];
    ori_inputs[name] = pair[1];
    if (!input_name.is_none()) VEXOLog::e("MXNet model currently only support single input model! ");
    input_name = nb::borrow(name);
  }
  GraphRun run = run_graph(ir, onnx_inputs);

  nb::module_ mxnet = nb::module_::import_("vexo.base.convertor.mxnet2onnx");
  // The block's one input is the symbol's variable "data", whatever the graph calls it.
  nb::object mx_outputs = mxnet.attr("run_symbol_block")(symbol, params, onnx_inputs[input_name], work_dir);
  nb::list outs_truth;
  outs_truth.append(mx_outputs);

  nb::list names = output_names(run.session, nb::len(run.outputs));
  compare_outputs("mxnet", names, outs_truth, run.outputs);
  VEXOLog::d("");
  save_inputs_and_outputs(onnx_inputs, outs_truth, ori_inputs);
  return nb::make_tuple(onnx_inputs, outs_truth);
}

}  // namespace

void bind_mxnet(nb::module_& m) {
  // work_dir: where the arrays cross to MXNet's interpreter (the importer passes its
  // temporary directory); a private temporary directory when None.
  m.def("mxnet_check", &mxnet_check, "ir"_a.none(), "symbol"_a.none(), "params"_a.none(), "inputs_meta"_a.none(),
        nb::kw_only(), "work_dir"_a.none() = nb::none());
}

}  // namespace vexo::source_verify_py
