// The build request and the steps it shares with the two hybrid steps, on the Python API
// object: the object's state (graph, metadata, configuration, quantiser) is the host's.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// The quantisation step: makes the object's `quantizer` and its table; returns 0.
int quantize(nb::handle self, bool do_quant, nb::handle qat_inf, nb::handle quant_alg, bool cal_entropy);
// Weight sparsification, then channel pruning when the configuration asks for it, over the
// optimiser's graph; after each the graph must have kept its inputs and outputs.
void sparsify_and_trim(nb::handle graph_opt, nb::handle args, bool do_quantization);
// Writes the compiler's input from copies of the graph and the table and compiles it; the
// compiler's result code.
nb::object generate_vexo(nb::handle self);
// The graph's `act_quant_dtype` from the configured `quantized_dtype` (left alone when it
// names no known activation type).
void set_act_quant_dtype(nb::handle ir, nb::handle args);
// The configuration option `name`, none when the record lacks it; `kwargs[key]` likewise.
nb::object option(nb::handle args, const char* name);
nb::object extra_option(nb::handle args, const char* key, nb::object fallback);
// The configured `optimization_level` as the model graph takes it. `config` lets a level
// between the whole ones pass as given; it is refused here, by name, before a graph is made.
nb::object graph_level(nb::handle args);
bool path_exists(nb::handle path);
// The refusal of a dataset that is not a path (a list of sample files given in its place),
// or empty text for a path.
std::string dataset_not_a_path(nb::handle dataset);
// The dataset list as it is recorded in inputs_meta: its path as text (None stays None).
// A path object would be pickled as itself into the intermediate file, which the load
// refuses, and the checks that read the recorded list take text.
nb::object dataset_record(nb::handle dataset);
// Whether the object's graph `ir` has been optimised and quantised on this object already
// (by a build, a hybrid step or the annotated-model road): its quantiser holds that very
// graph. A model imported since is a new graph object.
bool quantised_here(nb::handle self, nb::handle ir);
// onnx.save(ir.model, path) for a path ending in ".onnx": the graph's own message written
// straight to the file where onnx.save would write just its bytes.
void save_ir_onnx(nb::handle ir, const std::string& path);

void bind_build(nb::module_& m);
void bind_hybrid(nb::module_& m);

}  // namespace vexo::vexo_base_py
