// The quantiser's entropy calibration: KL-divergence threshold searches over the histogram
// of a tensor's magnitudes, their distribution helpers, and the per-tensor spread figure
// that the default hybrid proposal reads. Pure computations on tensors: no table, no log
// except the two reported errors of compute_kl_divergence.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/tensor/tensor.h"
#include "outside/libnmath/nmath.h"

namespace vexo {

// A failed consistency check that the host's assertions make (skipped under python -O);
// the binding raises it as AssertionError.
class AssertionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The native divergence search is found by whoever knows where libnmath lies (the Python
// side); it is asked for at the first search, so loading the quantiser needs no library.
using CalcKlKernel = decltype(&::calc_kl);
void set_calc_kl_kernel_source(std::function<CalcKlKernel()> source);

// numpy.histogram(values, bins=nbins, range=(first_edge, last_edge)) counts, or of their
// absolute values with `take_abs`: equal-width bins, half-open except the last, edges and
// bin indices computed in float32 for float32 values (float64 otherwise) as NumPy does.
std::vector<int64_t> histogram_counts(const Tensor& values, int64_t nbins, double first_edge, double last_edge,
                                      bool take_abs = false);

// A clipping range, and whether the search narrowed the observed one.
struct ThresholdRange {
  double min_val;
  double max_val;
  bool narrowed;
};

// The calibration's search: histogram of the magnitudes over [0, max(t_max, -t_min)], the
// native kernel picks the clipping bin; the range is symmetric about zero and clipped to
// [t_min, t_max], or (t_min, t_max) unnarrowed when the best divergence is not below 0.1.
// With `tesor_can_write` the tensor's elements become their absolute values (unless the
// range is degenerate), sparing a second array. An infinite or NaN t_min or t_max is a
// vexo::Error naming `what` (the tensor).
ThresholdRange _threshold_distribution_opt(Tensor& tensor, double t_min, double t_max, int64_t nbins = 2048,
                                           int bit_width = 8, bool tesor_can_write = false,
                                           std::string_view what = "the tensor");

// `_threshold_distribution_opt` over float32 arrays read as one run of values (as their
// concatenation would be), nothing written: no joined copy of a batch.
ThresholdRange threshold_distribution_parts(const std::vector<Tensor>& parts, double t_min, double t_max,
                                           int64_t nbins = 2048, int bit_width = 8,
                                           std::string_view what = "the tensor");

// Finds the native kernel now. A search on another thread needs it found already: finding
// it takes the interpreter lock, which the thread waiting for the search may hold.
void load_kl_kernel();

// The same family of search run wholly here: every window of 2^(bit_width-1) bins up to one
// short of the end, merged into levels, expanded back and compared (smoothed) with the
// window's reference; the range derived with the divisor 127, bounded by the tensor's own.
ThresholdRange _threshold_distribution(const Tensor& tensor, int64_t nbins = 2048, int bit_width = 8);

// Groups of `n` consecutive bins, each group's sum spread in floored equal shares over its
// non-empty bins; float64 result of the length of `data`.
Tensor _compute_distribution(const Tensor& data, int64_t n);

// Zero entries raised to `eps`, the others lowered evenly so the total stays: a float32
// copy, or `p` itself when it has no non-zero entry. `checks` runs the two assertions.
Tensor _smooth_distribution(const Tensor& p, double eps = 0.0001, bool checks = true);

struct KlDivergenceRange {
  float real_min;
  float real_max;
  double min_divergence;
};
// The search over candidates start..nbins-1 with scaled-to-one distributions, the least
// positive divergence winning (the later among equals).
KlDivergenceRange compute_kl_divergence(const Tensor& tensor, int64_t nbins = 2048, int bit_width = 8,
                                        double threshold = 0.1);

// Gini coefficient of the magnitudes that reach 0.0001 (0.0 when none does); a list is
// joined along its first axis first, zero-dimensional elements counting as one value.
double _cal_entropy(const Tensor& tensor);
double _cal_entropy(const std::vector<Tensor>& tensors);

}  // namespace vexo
