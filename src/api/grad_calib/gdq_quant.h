// The GDQ driver: runs the float model layer by layer over the calibration dataset, solves
// the weight codes of every single-group 2-D Conv from its captured inputs, and writes the
// scales, zero points, ranges and codes into the caller's quantisation table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/quantizer/quantizer.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {
class IRGraph;
}

namespace vexo::grad_calib {

struct Layer;

// What the layer step leaves for one weight. `scales` and `zeros` run over groups, then
// output channels (all channels of group 0 first); `zeros` are additive offsets.
struct GdqRecord {
  std::vector<float> scales, zeros;
  Tensor weights;            // int8 codes in the weight's shape
  std::vector<double> loss;  // Hessian-weighted error per output channel
  int64_t groupsize = -1;
  bool sym = false;
};
using GdqResults = ordered_map<std::string, GdqRecord>;
// Tensor name -> its values for every calibration sample, stacked on a new axis 0.
using GdqTensorMap = ordered_map<std::string, Tensor>;

// A layer's session as the driver uses it: the layer model and the names it reads and writes.
struct GdqSession {
  const onnx::ModelProto* model = nullptr;
  std::vector<std::string> inputs, outputs;
};
GdqSession gdq_session(const onnx::ModelProto& model);

// The weight and bias of a layer's first node, as copies of the stored values.
struct GdqWeights {
  std::optional<Tensor> w_np, b_np;
  std::optional<std::string> w_name, b_name;
};

// The results into the table entries of their weights, in the results' order: scales,
// zero points, qtype, ranges, codes, and "channel" where a group method fell back to rows.
void gdq_write_back(QuantTab& quant_tab, const GdqResults& quantizers);

class GdqQuant {
 public:
  // Works on its own copy of `ir`; `param` and `quant_tab` are the caller's and must outlive it.
  GdqQuant(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab);
  ~GdqQuant();

  int run();
  void quantize(Layer& layer, const Tensor& inp, const std::string& w_name, GdqResults& quantizers,
                const std::string& dev, bool print_log);
  void _sess_input(const GdqSession& sess, GdqTensorMap& inputs_data_f);
  void _sess_run(const GdqSession& sess, GdqTensorMap& inputs_data_f);
  GdqWeights _get_w_b(const onnx::ModelProto& model) const;

  std::unique_ptr<IRGraph> ir;
  const QuantParam& param;
  QuantTab& quant_tab;
  std::vector<std::vector<std::string>> input_paths;
};

}  // namespace vexo::grad_calib
