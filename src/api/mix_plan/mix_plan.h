// The hybrid quantisation proposal: which layers of an int8 or int4 model to keep at a
// higher precision, chosen by how far each layer alone moves the outputs from the float
// model's, measured on a few calibration samples, layer session by layer session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/calib_kit/hybrid_doc.h"
#include "api/model_net/ir_graph.h"
#include "api/quantizer/quantizer.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"
#include "common/services.h"
#include "common/tensor/tensor.h"

namespace vexo::mix_plan {

// The entry as node `name` reads the tensor: a copy with the data type, scale and zero
// point of its fake conversion record, named "<tensor>__<dtype>"; nullopt without a record.
std::optional<QPar> _get_fake_par(const QPar* par, const std::string& name);
// Puts the custom layers of `hybrid_cfg` at their data types in `quant_tab`, records where a
// node reads a tensor of another type, and empties the computed fields for the finishing.
QuantTab& _add_fake_convert(IRGraph& ir, QuantTab& quant_tab, const HybridDoc& hybrid_cfg);

// Two records compare as Python compares the dicts (a NaN kept by copying equals itself).
bool same_record(const QPar& a, const QPar& b);

// One candidate: the first layers of the sensitivity order kept at higher precision.
struct SolutionEntry {
  double compression_ratio = 0;
  std::vector<int64_t> layer_ids;
  std::optional<int64_t> lid_new_add;
  std::optional<double> similarity;  // only on the entries the search evaluated
};

// 1 - u.v / (|u| |v|) in double, clipped to [0, 2] as SciPy's cosine distance (NaN stays).
double cosine_distance(const std::vector<double>& u, const std::vector<double>& v);

class HybridProposal {
 public:
  using TensorStore = std::unordered_map<std::string, Tensor>;

  HybridProposal(const IRGraph& ir, const QuantParam& param, const QuantTab& quant_tab, HybridDoc& hybrid_cfg);

  std::unique_ptr<IRGraph> ir;
  const QuantParam& param;
  const QuantTab& quant_tab;
  HybridDoc& hybrid_cfg;
  std::unordered_map<std::string, std::vector<Tensor>> input_imgs;
  std::unordered_map<std::string, std::optional<QPar>> input_pars;
  std::vector<std::vector<std::string>> input_paths;
  int64_t n_lines = 0;
  // Set where the graph cannot take the samples as one batch: every pass then runs sample
  // after sample, `sample` naming the one a layer run feeds.
  bool one_by_one = false;
  int64_t sample = 0;
  // The layers whose run at the higher type turns finite inputs into an infinity or a NaN:
  // they are raised to `kOverflowType` instead (see `_calc_sensitivity`).
  std::vector<size_t> no_raise;
  static constexpr const char* kOverflowType = "int16";
  // The layers whose raise made the search's finite outputs non-finite (see `_calc_solution`).
  std::unordered_set<int64_t> rejected_lids;
  std::vector<onnx::ModelProto> ir_layers;
  std::vector<std::vector<std::string>> can_frees;
  // Layer sessions by their model's bytes, for the proposal's life (see `_gen_sess`).
  std::unordered_map<std::string, std::shared_ptr<InferenceSession>> shared_sessions;
  size_t shared_bytes = 0;

  // A session over layer model `m` with the constants `tab` quantises faked; `m` is left
  // as it was.
  std::unique_ptr<InferenceSession> _gen_sess(onnx::ModelProto& m, const QuantTab& tab, bool forbit_release = false);
  void _infer_by_sess(InferenceSession& sess, TensorStore& inputs_data, std::vector<std::vector<double>>& outputs_data,
                      const std::vector<std::string>& can_free, const QuantTab& tab = {});
  LayerMap _get_custom_layers(const onnx::ModelProto& m, const std::string& dtype) const;
  // The type a raise gives layer `lid`: int16 for a layer whose float16 run overflows.
  std::string raised_type(int64_t lid, const std::string& higher_bit) const;
  std::vector<double> _calc_sensitivity(const std::string& higher_bit, const std::vector<double>& outputs_data_f);
  std::vector<SolutionEntry> _gen_solution(const std::vector<int64_t>& sorted_lids) const;
  std::vector<SolutionEntry> _calc_solution(const std::vector<double>& sensitivity, const std::string& higher_bit,
                                            const std::vector<double>& outputs_data_f);
  LayerMap proposal(int64_t dataset_size = 1);
  // One pass of `sess_list` under `tab`: the layers, not yet in `no_raise`, that turn finite
  // inputs into a float16 output holding an infinity or a NaN.
  std::vector<size_t> overflowing_layers(std::vector<std::unique_ptr<InferenceSession>>& sess_list, const QuantTab& tab);

 private:
  // Whether a layer output can stand in a custom-layer map: quantised, and listed in the
  // document's parameters when it has that section (the applying rules refuse it else).
  bool listable(const std::string& name) const;
};

}  // namespace vexo::mix_plan
