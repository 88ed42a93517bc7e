// The layer walk that the table refinements share (MMSE, bias correction): per-layer session
// runs over the calibration samples, the float and quantised input streams, the skip test,
// weight and bias lookup, and the worker thread the walk runs on. They work on the caller's
// own Python objects (table records, layer models, sessions), so only extension modules use
// them; each links bind_layer_run.cpp into itself.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

namespace vexo::layer_run {

namespace nb = nanobind;

// The "wb_names" default: one list for every call, never written, as a Python default.
nb::list& default_wb_names();

// Shallow copies of the table entries of the node's inputs; their lists stay shared.
nb::dict copy_node_tab(nb::handle quant_tab, nb::handle node);

// Replaces each fed tensor whose entry asks for symmetric re-quantisation at this session's
// first node, in `inputs`.
void requantise_inputs(nb::handle ir, nb::handle quant_tab, nb::handle sess, nb::dict inputs);

// Runs a layer session over a feed. With `quant`, a fed tensor whose entry asks for symmetric
// re-quantisation at this session's first node is replaced in `inputs` first. batch_size 0:
// one run with the whole feed, its result returned as it is; else one run per sample (the
// names in `wb_names` fed whole) and the outputs stacked along a new first axis.
nb::object sess_run(nb::handle ir, nb::handle quant_tab, int64_t batch_size, nb::handle sess, nb::dict inputs,
                    nb::handle wb_names, bool quant);

// Whether a group of consumers of `i_name` is left alone: a graph input, a consumer that is not
// ready, or consumers that only move data. `multi_input_skips`: a consumer session with more
// than one input skips the group as well (the MMSE search cannot measure such a group).
bool can_skip(nb::handle ir, nb::handle i_name, nb::handle sesses, nb::handle sesses_id, nb::handle ir_layers,
              nb::handle next_ids, bool multi_input_skips);

// The weight and bias constants of a layer model's first node, found in a deep copy of it:
// (w, w_np, w_name, b, b_np, b_name), none where absent. `bias_copy`: the bias values are a
// private copy the caller may change; the weight's come as the graph holds them.
nb::tuple get_w_b(nb::handle ir, nb::handle model, bool bias_copy);

// The entry's quantised type; a "replace" entry counts by its "qmode_dtype".
std::string entry_dtype(nb::handle par);

nb::list output_names(nb::handle sess);

// Feeds a layer session from the float stream `f`, loading graph inputs it has not seen yet
// from the dataset into both streams, runs it in float and stores its outputs in `f`. False,
// without a run, when an input is neither in `f` nor a graph input. An empty dataset is an
// error naming the dataset list.
bool update_inputs_data(nb::handle ir, nb::handle param, nb::handle quant_tab, int64_t batch_size, nb::handle sess,
                        nb::dict f, nb::dict q, nb::handle input_paths);

// Puts every record of the table back as `saved` holds it, keeping the caller's record objects.
void restore_table(nb::handle tab, nb::dict saved);

// Runs `fn` on a worker thread that takes the GIL, the caller's GIL released for the join.
// Returns the failure as "Type: message" (empty when it ended normally); it is not re-raised.
std::string run_on_worker(const std::function<void()>& fn);

}  // namespace vexo::layer_run
