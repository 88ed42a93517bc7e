// The compiler hand-off as the binding calls it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "api/vexo_base/vexo_base.h"

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// What the hand-off reads of the object's host fields (inputs_meta, quantizer.param,
// args, verbose) and of the process (the working directory); the inputs as the graph `ir`
// handed to the compiler takes them.
VEXOBase::BuildVexoInput build_vexo_input(nb::handle self, const IRGraph& ir);

// `_build_vexo` as Python sees it: the compiler's result, or None after a failed
// supervised compile. For callers of the binding layer (the build request, the export of
// part of a graph, which names its annotated ONNX file and its model file).
nb::object call_build_vexo(nb::handle self, const IRGraph& ir, const QuantTab& quant_tab,
                           const std::string& onnx_file = {}, const std::string& vexo_file = {});

void bind_build_vexo(nb::module_& m);

}  // namespace vexo::vexo_base_py
