// The automatic hybrid adjustment: after quantisation, the int8 tensors whose quantised
// feature map strays from the float one move to float16; in a build without quantisation
// the tensors whose range leaves float16 move to int16. The stages here fill the layer map
// of a hybrid configuration; applying it is the driver's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/quantizer/quantizer.h"
#include "api/vexo_utils/input_loading.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;
class ConstRestore;

namespace mix_search {

// The ordered precisions the accuracy stage climbs.
const std::vector<std::string>& LEVEL();

// "zero", "nan", "inf" or "unknow" for an array (all zero, holding NaN, holding an infinity).
std::string tensor_state(const Tensor& t);

// A measure is a number, or a state label ("f_zero", "q_nan" ...) when it could not be made.
using ErrValue = std::variant<double, std::string>;
struct ErrPair {
  // Index 0: the float map against the fully quantised chain; index 1: against the run fed
  // by the float inputs quantised once.
  std::array<ErrValue, 2> cos, euc;
};
// Both in double accumulation over the float32 operands.
double cosine_similarity(const Tensor& u, const Tensor& v);
double euclidean(const Tensor& u, const Tensor& v);
using Measure = std::function<double(const Tensor&, const Tensor&)>;
// The three maps' entries of one tensor, in any shape and type (compared flattened as float32).
// A failing Euclidean step is taken as a failed measure of that index.
ErrPair calc_err(const Tensor& f, const Tensor& q, const Tensor& q_f_in, const Measure& euc = euclidean);
// Flattened float32 working copy.
Tensor flat_f32(const Tensor& t);

// The value range recorded per tensor over the dataset.
struct Range {
  double max = 0, min = 0;
};
using LayerData = ordered_map<std::string, Range>;
// Widens the record of `name` to the arrays; arrays without elements add nothing, and a
// tensor that has seen none gets no record.
void update_layer_data(LayerData& data, const std::string& name, const std::vector<Tensor>& arrays);

struct LayerBatchPlan {
  int64_t run_batch_size = 0;
  int64_t n_batchs = 0;
};
// Samples per batch within 512 MiB of the largest can-free tensor at 4 bytes an element;
// an empty dataset, or no sized tensor, is an error instead of a division by zero.
LayerBatchPlan layer_batch_plan(int64_t n_lines, int64_t max_feature_size);

using InputAttrsFn = std::function<CalibInputAttrs(const std::string&)>;

// The range of every tensor over the whole dataset, batch by batch, layer by layer.
void get_layer_data(IRGraph& ir, const std::string& dataset, const InputAttrsFn& input_attrs, LayerData& data);

// What the overflow scan decided: the tensors moved to int16 (in order of first insertion,
// added to `layers`) and the table entries to empty, in the order met (repeats allowed).
struct OverflowScan {
  std::vector<std::string> emptied;
};
OverflowScan scan_overflow(IRGraph& ir, const LayerData& data, const std::function<bool(const std::string&)>& in_tab,
                           ordered_map<std::string, std::string>& layers);

// One model input prepared for a layer run: loaded, normalised (unless `par` keeps the raw
// data), given a per-sample axis under batch expansion, and with `par` quantised as the
// quantised model sees it. `par` null: the float form.
Tensor prepare_input(const InputSource& img, const std::string& s_layout, const std::vector<int64_t>& inp_shape,
                     const CalibInputAttrs& attr, const QPar* par, const IRGraph& ir);

// Replaces the quantised constants of `model` by their fake-quantised values (through the
// graph, so constants it keeps apart change there) and returns what they held before. On a
// failure the backup made so far goes to `guard` (when given) before the error leaves.
ordered_map<std::string, Tensor> fake_weight_bias(IRGraph& ir, onnx::ModelProto& model, const QuantTab& quant_tab,
                                                  ConstRestore* guard = nullptr);

// An integer tensor holds no NaN and no infinity: a layer output at an integer type whose
// float run gave them (a quotient by a divisor int8 rounded to zero) becomes what the grid
// holds, an infinity the end of the range, a NaN zero. Kept, they would make every later
// measure of a layer-by-layer run no number.
void hold_as_integer(Tensor& t, const QPar& par);

struct AccuracyCfg {
  std::string dataset;
  InputAttrsFn input_attrs;
  double cos_thresh = 0.98;
  std::optional<double> euc_thresh;
  size_t sample = 0;  // the dataset line the run feeds (the stage itself takes the first)
};
// The decision rule for one tensor's measures: whether an entry of `dtype` moves to float16.
bool needs_float16(const ErrPair& err, const std::string& dtype, double cos_thresh, std::optional<double> euc_thresh);
// Runs the graph layer by layer on the first dataset sample, in float and fake-quantised,
// and records in `layers` the int8 tensors that fail the thresholds as "float16". The graph's
// constants are as they were afterwards, whether it succeeds or fails.
// An int8 tensor that fails them and whose float values or calibrated range pass float16's
// goes to int16.
void adjust_accuracy(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg,
                     ordered_map<std::string, std::string>& layers);
// The same run's measure of the whole model, on each of the first `n_samples` samples: the
// cosine of its joined outputs, fake-quantised against float; NaN where it is no number
// (non-finite outputs, a QAT graph).
std::vector<double> output_similarity(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg,
                                      size_t n_samples);
// Whether the adjusted table (`after`, per sample) scores at least the given one (`before`) on
// every sample, a number on one at least; a NaN scores below every number. Says which way
// it went.
bool adjustment_helps(const std::vector<double>& before, const std::vector<double>& after, size_t n_float16,
                      size_t n_int16);
// Both in one pass; `layers` null: the measure only.
double accuracy_walk(IRGraph& ir, const QuantTab& quant_tab, const AccuracyCfg& cfg,
                     ordered_map<std::string, std::string>* layers);

}  // namespace mix_search
}  // namespace vexo
