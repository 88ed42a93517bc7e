// The quantiser's calibration driver: builds the quantisation table of a float graph by
// calibration over a dataset, as a float table, or from the parameters a quantisation-aware
// trained model brings, and hands it to range alignment and table finishing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/calib_kit/hybrid_doc.h"
#include "api/quantizer/fp16_lists.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;

// What calibration reads of one model input's metadata (`inputs_meta['attrs'][name]`).
struct CalibInputAttrs {
  int64_t idx = 0;
  std::string layout;
  bool rgb2bgr = false;
  std::vector<double> mean, std;
  std::string dtype;
};

// The keys of the quantiser's configuration that the driver reads; an absent key is the
// missing-key error of the step that first needs it.
struct QuantParam {
  std::optional<std::string> dtype_a, dtype_w, qtype, qmethod, qalgorithm;
  std::optional<int64_t> qnbins;
  bool sparse_infer = false;
  std::optional<std::string> dataset;  // `inputs_meta['dataset']`, the dataset list file
  bool has_inputs_meta = true;         // false: `param` has no `inputs_meta` at all
  std::function<CalibInputAttrs(const std::string&)> input_attrs;
  // `inputs_meta['attrs']` as table finishing reads it.
  InputMetaFn input_meta;
  // The first zero point and scale of a model input's metadata, when it has both.
  std::function<std::optional<std::pair<int64_t, double>>(const std::string&)> input_zp_scale;
  // The caller's own record, held opaque for the services that hand it to Python-only code
  // (the MMSE search).
  std::shared_ptr<void> host;
};

// A configuration key a step needs and `param` lacks (`dataset` and `attrs` are looked for in
// `inputs_meta`): a key error naming the key, what holds it and what it should hold, as the
// bare key names neither.
[[noreturn]] void missing_param_key(const QuantParam& param, const std::string& key);
// What such a key holds ("inputs_meta" and any other key: the input metadata), and where it
// is looked for ("param['inputs_meta']" for `dataset` and `attrs`).
std::string param_key_meaning(const std::string& key);
std::string param_key_holder(const std::string& key);
// The value of a text key of the configuration, or that error.
const std::string& need_param(const QuantParam& param, const std::optional<std::string>& v, const std::string& key);

// What the float16 islands read of one model tensor's metadata (`input_meta['attrs']`, in
// the map's order).
struct IoMeta {
  std::string name;
  bool is_output = false;
  std::string dtype;
};
using IoMetas = std::vector<IoMeta>;

// The hooks `apply_hybrid_cfg` needs, served by the core: the chip names of a target and the
// fusion pass's data-convert clean-up.
HybridHooks hybrid_hooks(IRGraph& ir);

// One element of a user's custom hybrid pair: a text, or the printed form of another value
// (`falsy`: None, zero and the like, which fail as unknown names).
struct CustomName {
  std::string value;
  bool is_str = true;
  bool falsy = false;
};
struct CustomPair {
  std::vector<CustomName> names;
  std::string printed;  // the pair as Python prints it
};
// The checks `_hybrid_custom` makes of every pair (names, types, a reader and a writer in
// `ir`), without the walk: step 1 runs them on the optimised graph before its calibration.
// `path` is the configuration file the messages point beside; as no file is written yet,
// they say how to get the model whose names a pair must use.
void check_custom_pairs(const IRGraph& ir, const std::string& path, const std::vector<CustomPair>& custom_hybrid);

// One layer of the reference inference, as calibration runs it: a model of its own, the
// descriptors of its inputs (name and shape) and its output names, in the model's order.
struct CalibLayer {
  onnx::ModelProto model;
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  std::vector<std::string> outputs;
  // The names to let go after the layer, where it says: else the graph's can-free list at
  // the layer's index.
  std::optional<std::vector<std::string>> frees;
};
// The layer list: the graph's own (create_ir_layers, with the layers a value other than a
// tensor passes between joined) unless another source is installed (tests run fakes
// through it), index-aligned with the graph's can-free lists where it gives no frees.
using CalibLayerSource = std::function<std::vector<CalibLayer>(IRGraph&)>;
void set_calib_layer_source(CalibLayerSource source);
// The layer list calibration runs: the installed source's, else the graph's own.
std::vector<CalibLayer> calib_layers(IRGraph& ir);
// Runs `work` so that threads it starts may call the reference inference while the caller
// waits for them (the Python bridge lets go of the interpreter's lock around it). Until one
// is installed, calibration runs its samples on the calling thread, layer by layer.
using CalibUnlocked = std::function<void(const std::function<void()>& work)>;
void set_calib_unlocked(CalibUnlocked run);
// The nodes after which the min/max collection's joined model starts a new piece at the
// next layer (2048; tests cut small models into several pieces). Returns the one before.
size_t set_joined_piece_nodes(size_t nodes);
// Sample `line` of a calibration input, read at its `idx` and pre-processed as its record
// says, in `shape`; an `idx` outside the line is an index error.
Tensor load_calib_sample(const CalibInputAttrs& a, const std::vector<std::string>& line,
                         const std::vector<int64_t>& shape);

// One record of a quantisation-aware-trained model's parameters.
struct QatRecord {
  std::optional<std::string> dtype;
  std::optional<std::vector<double>> min, max, scale;
  std::optional<std::vector<int64_t>> zero_point;
  std::optional<bool> narrow_range;
  std::optional<std::string> qmethod;
  std::optional<bool> qcoeff;
  std::shared_ptr<void> qcoeff_raw;  // the mark as written, handed on to the entry
};
using QatInf = ordered_map<std::string, QatRecord>;

// How many samples one calibration batch holds and how many batches there are.
struct BatchPlan {
  int64_t max_run_batch_size = 0;
  int64_t run_batch_size = 0;
  int64_t n_batchs = 0;
};
// `max_feature_size` is the largest element count among the graph's can-free tensors; it is
// read only for algorithms that batch by memory.
BatchPlan calib_batch_plan(int64_t n_lines, int64_t max_feature_size, const std::string& qalgorithm);

class Quantizer {
 public:
  Quantizer(IRGraph& ir, QuantParam param, bool cal_entropy = false);

  int run(const IoMetas& input_meta = {}, bool disable_fp16_hybrid = false);
  int load_qat_inf(QatInf& qat_inf, const IoMetas& input_meta = {});

  // Hybrid precision: float16 islands, default and custom hybrid layers, the configuration
  // file's writer and loader.
  int _set_fp16_hybrid(const IoMetas& input_meta);
  // nullopt when no entropies were gathered.
  std::optional<LayerMap> _hybrid_default() const;
  LayerMap _hybrid_custom(const std::string& path, const std::vector<CustomPair>& custom_hybrid) const;
  HybridDoc save_hybrid_cfg(const std::string& path, bool proposal = false, int64_t proposal_dataset_size = 1,
                            const std::vector<CustomPair>& custom_hybrid = {});
  void load_hybrid_cfg(const std::string& path);
  void load_hybrid_cfg(const HybridDoc& doc);

  // `tensors` holds one array, or (`is_list`) the arrays of a batch.
  void _update_quant_tab(QuantTab& quant_tab, const std::string& name, const std::vector<Tensor>& tensors,
                         bool is_list);
  int _get_layer_range();
  std::string _get_const_quant_dtype(const onnx::NodeProto& node) const;
  int _get_const_range(bool calc_range = true);
  void _gen_quant_tab(QatInf& qat_inf);
  int _optimize_param();
  int _gen_float_tab();
  void _opt_two_conv(const onnx::NodeProto& node, const ordered_map<std::string, std::vector<Tensor>>& inputs_data);

  IRGraph& ir;
  QuantParam param;
  QuantTab quant_tab;
  std::optional<ordered_map<std::string, double>> entropy;
  std::optional<ordered_map<std::string, double>> entropy_w;

 private:
  // The islands of `run`, over the metadata `run` was given.
  void _set_fp16_hybrid() { _set_fp16_hybrid(run_input_meta_); }
  void _mmse_refine();
  void _restore_fp32_boundary(const IoMetas& input_meta);
  IoMetas run_input_meta_;
  // Adds one range to the entry of `name` in `tab`, making the entry when missing.
  void _merge_range(QuantTab& tab, const std::string& name, std::vector<double> min_val, std::vector<double> max_val,
                    std::vector<double> min_val_ori, std::vector<double> max_val_ori);
};

// The extremes of an array as 64-bit floats; NaN when it holds one. Every real dtype.
std::pair<double, double> tensor_min_max(const Tensor& t);

}  // namespace vexo
