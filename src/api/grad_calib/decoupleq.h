// The per-layer solver of gradient-descent quantisation: the input Hessian of one layer
// and the alternation of integer codes and per-group scales and offsets.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "api/grad_calib/grad_calib.h"

namespace vexo::grad_calib {

// One weight layer as the solver sees it. The weight is row-major in `shape`.
struct Layer {
  enum class Kind { Conv2d, Linear, Conv1D } kind = Kind::Conv2d;
  std::vector<double> weight;
  std::vector<int64_t> shape;
  std::array<int64_t, 2> kernel{1, 1}, stride{1, 1}, padding{0, 0}, dilation{1, 1};
  int64_t groups = 1;
};

struct StartquantResult {
  Mat scale_out, zero_out;
  std::vector<int8_t> w_int;  // in the layer's weight shape
  Vec err;
};

class decoupleQ {
 public:
  decoupleQ(Layer& layer, std::string name = "", bool print_log = false);

  // inp: the layer's inputs, row-major in `shape` (N, C, H, W) for a Conv2d, (..., F) else.
  void add_batch(const double* inp, const std::vector<int64_t>& shape, const double* mask = nullptr);
  StartquantResult startquant(int groupsize, bool symmetric, int max_iter_num, int inner_iters_for_round,
                              int iters_before_round, double lr, bool actorder = true,
                              const std::string& round_fn = "gptq", double perdamp = 0.01);
  void free() { h_.reset(); }

  Layer& layer;
  int64_t rows = 0, columns = 0;
  double nsamples = 0;
  bool print_log = false;
  // Shared, so that a caller who assigns a quantiser and then configures it is heard.
  std::shared_ptr<Quantizer> quantizer = std::make_shared<Quantizer>();
  const std::optional<Mat>& H() const { return h_; }

 private:
  Mat weight_matrix() const;
  std::string name_;
  std::optional<Mat> h_;
};

}  // namespace vexo::grad_calib
