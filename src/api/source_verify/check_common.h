// What every framework check shares: the check inputs, the run of the converted graph,
// the comparison and the result files. The checks are Python-facing by nature (they feed
// frameworks and the reference Session), so these work on Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace vexo::source_verify_py {

namespace nb = nanobind;

// Binds the names and constants the module holds at load (vexoLog, Session,
// print_check_results, file_name, caffe_root, USE_QZ_CAFFE, GEN_DATASET, ...) and keeps
// the module, whose attributes the calls below read afresh each time.
void init_check_common(nb::module_& m);

// The module `source_verify` itself.
nb::module_ verify_module();

// create_random_data(attr, shape_new=None, it=0, name=None): the pair (array fed to the
// converted graph and the source framework, the same data in source form) for one input
// record. Random data is made only up to kMaxRandomElements elements: past that the input
// (`name`, or its index) is refused with its shape and size.
constexpr int64_t kMaxRandomElements = int64_t{1} << 26;
nb::tuple create_random_data(nb::handle attr, nb::handle shape_new = nb::none(), nb::handle it = nb::int_(0),
                             nb::handle name = nb::none());

// _save_inputs_and_outputs: the check result files in the working directory. A null
// `qat_inf` handle stands for the argument's default (the module's shared empty dict).
void save_inputs_and_outputs(nb::handle onnx_inputs, nb::handle ori_outputs, nb::handle ori_inputs = nb::none(),
                             nb::handle qat_inf = nb::handle());

// One create_random_data pair per input record of inputs_meta["attrs"] (records whose
// `is_output` is true are skipped), keyed by name in the order of that dict.
struct CheckInputs {
  nb::dict onnx_inputs;
  nb::dict ori_inputs;
};
CheckInputs make_check_inputs(nb::handle inputs_meta);

// The module's `Session` made on `ir` alone and the result of its one `run`.
struct GraphRun {
  nb::object session;
  nb::object outputs;
};
GraphRun run_graph(nb::handle ir, nb::handle onnx_inputs);

// The comparison labels: the `name` of get_outputs()[j] for j < count, get_outputs
// called anew for every position.
nb::list output_names(nb::handle session, size_t count);

// print_check_results(prefix, names, outs_truth, outs[, torch_outputs]) through the
// module's bound function, the rest at their defaults; its check flag.
bool compare_outputs(const char* prefix, nb::handle names, nb::handle outs_truth, nb::handle outs,
                     nb::handle torch_outputs = nb::none());

}  // namespace vexo::source_verify_py
