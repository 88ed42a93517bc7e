#include "api/quantizer/kl_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>

#include <emmintrin.h>

#include "api/vexo_utils/numeric.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/log.h"
#include "common/run_parts.h"
#include "common/pytext.h"

namespace vexo {

namespace {

std::mutex g_kernel_mu;
std::function<CalcKlKernel()> g_kernel_source;

CalcKlKernel calc_kl_kernel() {
  std::function<CalcKlKernel()> source;
  {
    std::lock_guard<std::mutex> lock(g_kernel_mu);
    source = g_kernel_source;
  }
  CalcKlKernel k = source ? source() : nullptr;
  if (!k) throw Error("the KL search needs libnmath's calc_kl: import vexo.api.quantizer to load it");
  return k;
}

// The elements as float32 for a float32 tensor, as float64 otherwise: the types NumPy's
// arithmetic on them runs in.
template <class F>
auto with_values(const Tensor& t, const char* what, F&& f) {
  const auto n = static_cast<size_t>(t.numel());
  if (t.dtype() == DType::FLOAT) return f(std::span<const float>(t.data<float>(), n));
  if (t.dtype() == DType::DOUBLE) return f(std::span<const double>(t.data<double>(), n));
  utils_num::require_real(t.dtype(), what);
  std::vector<double> v = utils_num::to_doubles(t);
  return f(std::span<const double>(v.data(), v.size()));
}

template <class T>
std::pair<T, T> min_max(std::span<const T> x) {
  if (x.empty()) throw Error("zero-size array to reduction operation minimum which has no identity");
  T lo = x[0], hi = x[0];
  for (T v : x) {
    if (std::isnan(v)) return {v, v};  // NumPy's min and max propagate NaN
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

// numpy.isclose with its default tolerances: an infinity is close only to itself (the
// tolerance test alone would take any number as close to one), NaN to nothing.
bool is_close(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-08 + 1e-05 * std::fabs(b);
}

// A histogram over an infinite or NaN extent has no bins to search: the range would come
// back infinite, or the search would fail somewhere far from its cause.
void require_finite_range(double t_min, double t_max, std::string_view what) {
  if (std::isfinite(t_min) && std::isfinite(t_max)) return;
  throw Error(pytext::format("The KL threshold search of {} got a range that is not finite: t_min={}, t_max={}; "
                             "its calibration values hold NaN or infinity",
                             {std::string(what), pytext::repr(t_min), pytext::repr(t_max)}));
}

// 2^(bit_width - 1) levels must be a count the searches can hold.
void check_bit_width(int bit_width) {
  if (bit_width < 1 || bit_width > 31)
    throw Error("bit_width must be from 1 to 31, got " + std::to_string(bit_width));
}

template <class T>
std::vector<int64_t> hist_uniform(const std::vector<std::span<const T>>& xs, bool take_abs, int64_t nbins, T first,
                                  T last, bool range_given) {
  if (nbins < 1) throw Error("`bins` must be positive, when an integer");
  if (range_given && first > last) throw Error("max must be larger than min in range parameter.");
  if (!std::isfinite(first) || !std::isfinite(last))
    throw Error(std::string(range_given ? "supplied" : "autodetected") + " range of [" +
                pytext::repr(static_cast<double>(first)) + ", " + pytext::repr(static_cast<double>(last)) +
                "] is not finite");
  if (first == last) {
    first -= T(0.5);
    last += T(0.5);
  }
  // The edges as numpy.linspace lays them in T: i * step + first, the last one exact.
  const T delta = last - first, step = delta / static_cast<T>(nbins);
  std::vector<T> edges(static_cast<size_t>(nbins + 1));
  for (int64_t i = 0; i <= nbins; ++i) {
    T y = static_cast<T>(i);
    y = step == 0 ? y / static_cast<T>(nbins) * delta : y * step;
    edges[i] = y + first;
  }
  edges[nbins] = last;
  for (int64_t i = 0; i < nbins; ++i)
    if (!(edges[i] < edges[i + 1]))
      throw Error("Too many bins for data range. Cannot create " + std::to_string(nbins) + " finite-sized bins.");
  const T denom = last - first, numer = static_cast<T>(nbins);
  // Four tallies taken in turn: runs of values in one bin (a Relu's zeros) would otherwise
  // wait on the previous increment of the same counter. Slot nbins takes the values out of
  // range, so the loop has no branch on them.
  constexpr size_t kTallies = 4;
  const auto width = static_cast<size_t>(nbins + 1);
  // NumPy's one-ulp corrections against the edges of a first guess of the index (NumPy's
  // own, or the packed loop's equal one); slot nbins outside the range.
  auto bin_from = [&](T v, int64_t idx) -> size_t {
    v = take_abs ? std::fabs(v) : v;
    if (!(v >= first && v <= last)) return static_cast<size_t>(nbins);
    if (idx == nbins) --idx;
    if (v < edges[idx])
      --idx;
    else if (idx != nbins - 1 && v >= edges[idx + 1])
      ++idx;
    return static_cast<size_t>(idx);
  };
  // NumPy's index; computed for values in the range only.
  auto bin_of = [&](T v) -> size_t {
    const T a = take_abs ? std::fabs(v) : v;
    if (!(a >= first && a <= last)) return static_cast<size_t>(nbins);
    return bin_from(v, static_cast<int64_t>(static_cast<T>(static_cast<T>(a - first) / denom) * numer));
  };
  auto count = [&](const T* x, size_t n, std::vector<int64_t>& tallies) {
    int64_t* t = tallies.data();
    size_t k = 0;
    if constexpr (std::is_same_v<T, float>) {
      // Float32 bins four at a time: the packed guess rounds as the scalar one, and the
      // edges it is checked against are computed as the edge list computes them (i * step +
      // first, in float32). Out of range (and NaN) lanes get slot nbins; lane j counts into
      // tally j.
      if (nbins < (int64_t{1} << 24) && step != 0) {
        constexpr size_t kBlock = 256;
        alignas(16) int32_t slot[kBlock];
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(take_abs ? 0x7fffffff : -1));
        const __m128 f0 = _mm_set1_ps(first), l0 = _mm_set1_ps(last), d = _mm_set1_ps(denom), m = _mm_set1_ps(numer),
                     st = _mm_set1_ps(step), zero = _mm_setzero_ps();
        const __m128i top = _mm_set1_epi32(static_cast<int32_t>(nbins - 1)), one = _mm_set1_epi32(1),
                      outside = _mm_set1_epi32(static_cast<int32_t>(nbins));
        const auto w = static_cast<int32_t>(width);
        const __m128i lane = _mm_setr_epi32(0, w, 2 * w, 3 * w);
        for (; k + kBlock <= n; k += kBlock) {
          for (size_t j = 0; j < kBlock; j += 4) {
            const __m128 v = _mm_and_ps(_mm_loadu_ps(x + k + j), magnitude);
            __m128 f = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(v, f0), d), m);
            f = _mm_min_ps(_mm_max_ps(f, zero), m);
            __m128i idx = _mm_cvttps_epi32(f);
            // idx = min(idx, nbins - 1)
            const __m128i at_end = _mm_cmpgt_epi32(idx, top);
            idx = _mm_or_si128(_mm_and_si128(at_end, top), _mm_andnot_si128(at_end, idx));
            const __m128 lo = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(idx), st), f0);
            const __m128 hi = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(idx, one)), st), f0);
            const __m128i down = _mm_castps_si128(_mm_cmplt_ps(v, lo));
            const __m128i up = _mm_andnot_si128(
                _mm_or_si128(down, _mm_cmpeq_epi32(idx, top)), _mm_castps_si128(_mm_cmpge_ps(v, hi)));
            idx = _mm_sub_epi32(_mm_add_epi32(idx, down), up);  // masks are -1
            const __m128i in = _mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(v, f0), _mm_cmple_ps(v, l0)));
            idx = _mm_or_si128(_mm_and_si128(in, idx), _mm_andnot_si128(in, outside));
            _mm_store_si128(reinterpret_cast<__m128i*>(slot + j), _mm_add_epi32(idx, lane));
          }
          for (size_t j = 0; j < kBlock; ++j) ++t[slot[j]];
        }
      }
    }
    for (; k < n; ++k) ++t[bin_of(x[k])];
  };
  // A calibration batch can hold tens of millions of values: large ones are split over
  // the usable cores, each part counted apart and the counts added (integers: no order).
  // The arrays are read as one run of values, split anywhere.
  size_t n = 0;
  for (const auto& x : xs) n += x.size();
  const size_t parts =
      n < (size_t{1} << 20) ? 1 : std::min<size_t>({addon::nd::usable_cores(), 16, n >> 18});
  auto count_range = [&](size_t from, size_t to, std::vector<int64_t>& tallies) {
    tallies.assign(kTallies * width, 0);
    size_t at = 0;  // where the current array starts in the run
    for (const auto& x : xs) {
      const size_t b = std::max(from, at), e = std::min(to, at + x.size());
      if (b < e) count(x.data() + (b - at), e - b, tallies);
      at += x.size();
      if (at >= to) break;
    }
  };
  std::vector<std::vector<int64_t>> part_tallies(parts);
  run_parts(static_cast<int64_t>(parts), [&](int64_t t) {
    const size_t k = static_cast<size_t>(t);
    count_range(n * k / parts, n * (k + 1) / parts, part_tallies[k]);
  });
  std::vector<int64_t> counts(static_cast<size_t>(nbins), 0);
  for (const auto& tallies : part_tallies)
    for (size_t j = 0; j < kTallies; ++j)
      for (int64_t i = 0; i < nbins; ++i) counts[i] += tallies[j * width + i];
  return counts;
}

template <class T>
std::vector<int64_t> hist_uniform(std::span<const T> x, bool take_abs, int64_t nbins, T first, T last,
                                  bool range_given) {
  return hist_uniform<T>(std::vector<std::span<const T>>{x}, take_abs, nbins, first, last, range_given);
}

// The smoothing: `hist` receives the float32 values of `src` (it may be `src` itself) with
// every zero entry raised to eps and the others lowered by eps1. False when `src` has no
// non-zero entry; `hist` is then left alone.
template <class S>
bool smooth_into(const S* src, size_t n, float* hist, double eps, bool checks) {
  int64_t zeros = 0;
  for (size_t k = 0; k < n; ++k) zeros += src[k] == 0;
  const int64_t nonzeros = static_cast<int64_t>(n) - zeros;
  if (nonzeros == 0) return false;
  const double eps1 = eps * static_cast<double>(zeros) / static_cast<double>(nonzeros);
  if (checks && !(eps1 < 1.0)) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "n_zeros=%lld, n_nonzeros=%lld, eps1=%.6f", static_cast<long long>(zeros),
                  static_cast<long long>(nonzeros), eps1);
    throw AssertionFailure(msg);
  }
  // As NumPy adds a float32 array of eps and a float64 array of -eps1: the zero entries
  // get eps rounded to float32, the others lose eps1 in double and are rounded after.
  const auto eps_f = static_cast<float>(eps);
  for (size_t k = 0; k < n; ++k) {
    const bool zero = src[k] == 0;
    const auto x = static_cast<float>(src[k]);
    hist[k] = zero ? eps_f : static_cast<float>(static_cast<double>(x) - eps1);
  }
  if (checks)
    for (size_t k = 0; k < n; ++k)
      if (hist[k] <= 0) throw AssertionFailure("");
  return true;
}

// scipy.stats.entropy(p, q): both scaled to sum 1, the sum of rel_entr over the entries.
template <class A, class B>
double relative_entropy(const A& p, const B& q, size_t n) {
  double sp = 0, sq = 0;
  for (size_t k = 0; k < n; ++k) {
    sp += p[k];
    sq += q[k];
  }
  double d = 0;
  for (size_t k = 0; k < n; ++k) {
    const double pk = p[k] / sp, qk = q[k] / sq;
    if (std::isnan(pk) || std::isnan(qk))
      d += std::numeric_limits<double>::quiet_NaN();
    else if (pk > 0 && qk > 0)
      d += pk * std::log(pk / qk);
    else if (!(pk == 0 && qk >= 0))
      d += std::numeric_limits<double>::infinity();
  }
  return d;
}

// Floored equal shares of each group of `n` over its non-empty entries.
void expand_groups(const double* data, int64_t len, int64_t n, double* out) {
  for (int64_t g = 0; g + n <= len; g += n) {
    double sum = 0;
    int64_t nonzero = 0;
    for (int64_t k = g; k < g + n; ++k) {
      sum += data[k];
      nonzero += data[k] != 0;
    }
    const double count = static_cast<double>(std::max<int64_t>(nonzero, 1));
    for (int64_t k = g; k < g + n; ++k) out[k] = data[k] == 0 ? 0.0 : std::floor(sum / count);
  }
}

ThresholdRange search_counts(const std::vector<int64_t>& counts, double t_min, double t_max, double t_abs_max,
                             int64_t nbins, int bit_width);

template <class T>
ThresholdRange search_opt(Tensor& tensor, std::span<const T> values, double t_min, double t_max, int64_t nbins,
                          int bit_width, bool tesor_can_write) {
  if (tesor_can_write) {
    if (tensor.dtype() == DType::FLOAT || tensor.dtype() == DType::DOUBLE) {
      T* w = tensor.data<T>();
      for (int64_t i = 0; i < tensor.numel(); ++i) w[i] = std::fabs(w[i]);
    } else {
      // Other types were read into a copy: their magnitudes are written back apart.
      std::vector<double> a(values.begin(), values.end());
      for (double& v : a) v = std::fabs(v);
      Tensor back = utils_num::from_doubles(a, tensor.shape(), tensor.dtype());
      std::memcpy(tensor.bytes(), back.bytes(), tensor.nbytes());
    }
  }
  const double t_abs_max = t_max > -t_min ? t_max : -t_min;
  // The magnitudes are taken as the values are read (idempotent after the in-place pass):
  // no second array of the tensor's size.
  return search_counts(hist_uniform<T>(values, true, nbins, T(0), static_cast<T>(t_abs_max), true), t_min, t_max,
                       t_abs_max, nbins, bit_width);
}

// The clipping range from the histogram of the magnitudes over [0, t_abs_max].
ThresholdRange search_counts(const std::vector<int64_t>& counts, double t_min, double t_max, double t_abs_max,
                             int64_t nbins, int bit_width) {
  std::vector<float> distribution(counts.begin() + 1, counts.end());
  const int target_bin = 1 << (bit_width - 1);
  ArrayC d{};
  d.ndim = 1;
  d.shape[0] = d.size = static_cast<int32_t>(distribution.size());
  d.dtype = NMATH_FLOAT32;
  d.strides[0] = sizeof(float);
  d.ptr = distribution.data();
  float result[2] = {0, 0};
  ArrayC r{};
  r.ndim = 1;
  r.shape[0] = r.size = 2;
  r.dtype = NMATH_FLOAT32;
  r.strides[0] = sizeof(float);
  r.ptr = result;
  const int st = calc_kl_kernel()(&d, target_bin, &r);
  if (st != NMATH_OK)
    throw Error("nmath.calc_kl failed (status " + std::to_string(st) + ") on " + std::to_string(distribution.size()) +
                " bins with target_bin " + std::to_string(target_bin) + ": nbins must exceed target_bin + 1");
  const double min_kl = result[0];
  if (!(min_kl < 0.1)) return {t_min, t_max, false};
  const auto min_id = static_cast<int64_t>(result[1]) + 1;  // back to a bin of the full histogram
  double max_val = (static_cast<double>(min_id) + 0.5) / static_cast<double>(nbins) * t_abs_max;
  double min_val = -max_val;
  return {std::max(t_min, min_val), std::min(t_max, max_val), true};
}

template <class T>
ThresholdRange search_full(std::span<const T> values, int64_t nbins, int bit_width) {
  auto [t_lo, t_hi] = min_max(values);
  require_finite_range(static_cast<double>(t_lo), static_cast<double>(t_hi), "the tensor");
  if (is_close(static_cast<double>(t_lo), static_cast<double>(t_hi)))
    return {static_cast<double>(t_lo), static_cast<double>(t_hi), false};
  T abs_max = 0;
  for (T v : values) abs_max = std::isnan(abs_max) ? abs_max : std::isnan(v) ? v : std::max(abs_max, std::fabs(v));
  std::vector<int64_t> counts = hist_uniform<T>(values, true, nbins, T(0), abs_max, true);
  const int64_t target_bin = int64_t{1} << (bit_width - 1);
  std::vector<float> distribution(counts.begin() + 1, counts.end());
  const auto length = static_cast<int64_t>(distribution.size());
  if (length - target_bin < 0) throw Error("negative dimensions are not allowed");
  if (length - target_bin == 0) throw Error("attempt to get argmin of an empty sequence");
  double tail = 0;
  for (int64_t k = target_bin; k < length; ++k) tail += distribution[k];
  auto threshold_sum = static_cast<float>(tail);
  std::vector<double> kl(static_cast<size_t>(length - target_bin));
  std::vector<float> p, q;
  std::vector<int64_t> quantized(static_cast<size_t>(target_bin)), nonzero_upto;
  for (int64_t threshold = target_bin; threshold < length; ++threshold) {
    p.assign(distribution.begin(), distribution.begin() + threshold);
    p[threshold - 1] += threshold_sum;
    threshold_sum -= distribution[threshold];
    nonzero_upto.assign(static_cast<size_t>(threshold + 1), 0);
    for (int64_t k = 0; k < threshold; ++k) nonzero_upto[k + 1] = nonzero_upto[k] + (p[k] != 0);
    // Merge the window (without its outliers) into levels; entries past the whole groups
    // join the last level.
    const int64_t merged = threshold / target_bin;
    for (int64_t i = 0; i < target_bin; ++i) {
      double s = 0;
      for (int64_t k = i * merged; k < i * merged + merged; ++k) s += distribution[k];
      quantized[i] = static_cast<int64_t>(s);
    }
    double rest = 0;
    for (int64_t k = target_bin * merged; k < threshold; ++k) rest += distribution[k];
    quantized[target_bin - 1] = static_cast<int64_t>(static_cast<double>(quantized[target_bin - 1]) + rest);
    // Expand; the last level's span stops one entry short of the window's end.
    q.assign(static_cast<size_t>(threshold), 0.0f);
    for (int64_t i = 0; i < target_bin; ++i) {
      const int64_t start = i * merged;
      const int64_t stop = i == target_bin - 1 ? threshold - 1 : start + merged;
      if (start >= stop) continue;
      const int64_t norm = nonzero_upto[stop] - nonzero_upto[start];
      if (norm == 0) continue;
      const auto share = static_cast<float>(static_cast<double>(quantized[i]) / static_cast<double>(norm));
      std::fill(q.begin() + start, q.begin() + stop, share);
    }
    smooth_into(p.data(), p.size(), p.data(), 0.0001, true);
    smooth_into(q.data(), q.size(), q.data(), 0.0001, true);
    kl[threshold - target_bin] = relative_entropy(p, q, static_cast<size_t>(threshold));
  }
  // numpy.argmin: the first smallest, a NaN (the first one) before any number.
  size_t best = 0;
  for (size_t w = 0; w < kl.size(); ++w) {
    if (std::isnan(kl[w])) {
      best = w;
      break;
    }
    if (kl[w] < kl[best]) best = w;
  }
  if (!(kl[best] < 0.1)) return {static_cast<double>(t_lo), static_cast<double>(t_hi), false};
  const auto threshold_value = static_cast<double>(static_cast<int64_t>(best) + target_bin);
  const auto interval = static_cast<double>(abs_max / static_cast<T>(nbins));
  const double t = (threshold_value + 0.5) * interval;
  // The divisor is 127 whatever the bit width.
  const double scale = t / 127;
  const double levels = std::ldexp(1.0, bit_width);
  const double max_val = scale * levels / 2, min_val = -scale * levels / 2;
  return {std::max(static_cast<double>(t_lo), min_val), std::min(static_cast<double>(t_hi), max_val), true};
}

template <class T>
KlDivergenceRange search_kl_divergence(std::span<const T> values, int64_t nbins, int bit_width, double threshold) {
  auto [t_lo, t_hi] = min_max(values);
  require_finite_range(static_cast<double>(t_lo), static_cast<double>(t_hi), "the tensor");
  if (is_close(static_cast<double>(t_lo), static_cast<double>(t_hi)))
    VEXOLog::e("Calibration data is not valid in tensor({}), please change the input sample.");
  std::vector<T> abs_t(values.size());
  const auto floor = static_cast<T>(0.0001);
  for (size_t k = 0; k < values.size(); ++k) {
    const T a = std::fabs(values[k]);
    abs_t[k] = a < floor ? T(0) : a;
  }
  auto [a_lo, a_hi] = min_max(std::span<const T>(abs_t));
  std::vector<int64_t> histogram = hist_uniform<T>(abs_t, false, nbins, a_lo, a_hi, false);
  histogram[0] = 0;
  const int64_t qnt_nbins = int64_t{1} << (bit_width - 1);
  const int64_t start = std::min(std::max<int64_t>(128, qnt_nbins), nbins);
  if (start >= nbins) VEXOLog::e("kl_divergence error, please contact QZ for help.");
  std::vector<double> suffix(static_cast<size_t>(nbins + 1), 0.0);
  for (int64_t k = nbins - 1; k >= 0; --k) suffix[k] = suffix[k + 1] + static_cast<double>(histogram[k]);
  double min_divergence = std::numeric_limits<double>::infinity();
  int64_t min_id = -1;
  std::vector<double> hp, zp, q;
  for (int64_t i = start; i < nbins; ++i) {
    hp.assign(histogram.begin(), histogram.begin() + i);
    zp = hp;
    zp[i - 1] += suffix[i];
    double zsum = 0;
    for (double v : zp) zsum += v;
    for (double& v : zp) v /= zsum;
    const int64_t mods = i % qnt_nbins, slots = i / qnt_nbins;
    q.assign(static_cast<size_t>(i), 0.0);
    if (mods > 0) {
      const int64_t head = (slots + 1) * mods;
      expand_groups(hp.data(), head, slots + 1, q.data());
      expand_groups(hp.data() + head, i - head, slots, q.data() + head);
    } else {
      expand_groups(hp.data(), i, slots, q.data());
    }
    double qsum = 0;
    for (double v : q) qsum += v;
    for (double& v : q) {
      v /= qsum;
      if (v == 0) v = 1e-10;
    }
    const double divergence = relative_entropy(zp, q, static_cast<size_t>(i));
    if (divergence > 0 && min_divergence >= divergence) {
      min_divergence = divergence;
      min_id = i;
    }
  }
  auto real_min = static_cast<float>(t_lo), real_max = static_cast<float>(t_hi);
  if (min_divergence < threshold) {
    const auto bin_width = static_cast<double>(static_cast<T>((a_hi - a_lo) / static_cast<T>(nbins)));
    // Bin min_id counts from the histogram's lower edge, the smallest magnitude: measured from
    // zero, a tensor far from zero (all of [96, 104]) got a clip below its own minimum.
    const T from_edge = static_cast<T>((static_cast<double>(min_id) + 0.5) * bin_width);
    const auto max_val = static_cast<float>(static_cast<T>(a_lo + from_edge));
    // Every magnitude below the floor leaves a clip of 0, which no range of the tensor fits.
    if (max_val > 0) {
      real_max = std::min(real_max, max_val);
      real_min = std::max(real_min, -max_val);
    }
  }
  return {real_min, real_max, min_divergence};
}

}  // namespace

void set_calc_kl_kernel_source(std::function<CalcKlKernel()> source) {
  std::lock_guard<std::mutex> lock(g_kernel_mu);
  g_kernel_source = std::move(source);
}

std::vector<int64_t> histogram_counts(const Tensor& values, int64_t nbins, double first_edge, double last_edge,
                                      bool take_abs) {
  return with_values(values, "histogram values", [&](auto x) {
    using T = typename decltype(x)::value_type;
    using V = std::remove_const_t<T>;
    return hist_uniform<V>(x, take_abs, nbins, static_cast<V>(first_edge), static_cast<V>(last_edge), true);
  });
}

ThresholdRange _threshold_distribution_opt(Tensor& tensor, double t_min, double t_max, int64_t nbins, int bit_width,
                                           bool tesor_can_write, std::string_view what) {
  require_finite_range(t_min, t_max, what);
  if (is_close(t_min, t_max)) return {t_min, t_max, false};
  check_bit_width(bit_width);
  if (nbins - 1 > std::numeric_limits<int32_t>::max())
    throw Error("nbins " + std::to_string(nbins) + " is more than the native KL search takes");
  return with_values(tensor, "the calibration tensor", [&](auto x) {
    using V = std::remove_const_t<typename decltype(x)::value_type>;
    return search_opt<V>(tensor, x, t_min, t_max, nbins, bit_width, tesor_can_write);
  });
}

ThresholdRange threshold_distribution_parts(const std::vector<Tensor>& parts, double t_min, double t_max,
                                           int64_t nbins, int bit_width, std::string_view what) {
  require_finite_range(t_min, t_max, what);
  if (is_close(t_min, t_max)) return {t_min, t_max, false};
  check_bit_width(bit_width);
  if (nbins - 1 > std::numeric_limits<int32_t>::max())
    throw Error("nbins " + std::to_string(nbins) + " is more than the native KL search takes");
  std::vector<std::span<const float>> values;
  values.reserve(parts.size());
  for (const Tensor& t : parts) {
    if (t.dtype() != DType::FLOAT) throw TypeError("the parts of a KL search must be float32 arrays");
    values.emplace_back(t.data<float>(), static_cast<size_t>(t.numel()));
  }
  const double t_abs_max = t_max > -t_min ? t_max : -t_min;
  return search_counts(hist_uniform<float>(values, true, nbins, 0.0f, static_cast<float>(t_abs_max), true), t_min,
                       t_max, t_abs_max, nbins, bit_width);
}

void load_kl_kernel() { calc_kl_kernel(); }

ThresholdRange _threshold_distribution(const Tensor& tensor, int64_t nbins, int bit_width) {
  check_bit_width(bit_width);
  return with_values(tensor, "the tensor", [&](auto x) {
    using V = std::remove_const_t<typename decltype(x)::value_type>;
    return search_full<V>(x, nbins, bit_width);
  });
}

Tensor _compute_distribution(const Tensor& data, int64_t n) {
  const int64_t len = data.numel();
  // As numpy.reshape(data, [-1, n]) refuses the shape.
  if (n < 0) throw Error("can only specify one unknown dimension");
  if (n == 0 || len % n != 0)
    throw Error("cannot reshape array of size " + std::to_string(len) + " into shape (" + std::to_string(n) + ")");
  utils_num::require_real(data.dtype(), "the histogram counts");
  std::vector<double> v = utils_num::to_doubles(data), out(v.size(), 0.0);
  expand_groups(v.data(), len, n, out.data());
  return Tensor({len}, out);
}

Tensor _smooth_distribution(const Tensor& p, double eps, bool checks) {
  utils_num::require_real(p.dtype(), "the distribution");
  // The zero test is on the caller's values, before the float32 conversion.
  std::vector<double> v = utils_num::to_doubles(p);
  std::vector<float> hist(v.size());
  if (!smooth_into(v.data(), v.size(), hist.data(), eps, checks)) return p;
  return Tensor(p.shape(), hist);
}

KlDivergenceRange compute_kl_divergence(const Tensor& tensor, int64_t nbins, int bit_width, double threshold) {
  check_bit_width(bit_width);
  return with_values(tensor, "the calibration tensor", [&](auto x) {
    using V = std::remove_const_t<typename decltype(x)::value_type>;
    return search_kl_divergence<V>(x, nbins, bit_width, threshold);
  });
}

namespace {

template <class T>
double gini(std::span<const T> values) {
  const auto floor = static_cast<T>(0.0001);
  std::vector<double> kept;
  kept.reserve(values.size());
  for (T v : values) {
    const T a = std::fabs(v);
    if (!(a < floor)) kept.push_back(static_cast<double>(a));  // NaN is kept, and spreads
  }
  std::sort(kept.begin(), kept.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  const auto n = static_cast<double>(kept.size());
  double sum = 0, weighted = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    sum += kept[i];
    weighted += (2.0 * static_cast<double>(i + 1) - n - 1) * kept[i];
  }
  if (n * sum == 0) return 0.0;
  return weighted / (n * sum);
}

}  // namespace

double _cal_entropy(const Tensor& tensor) {
  return with_values(tensor, "the tensor", [](auto x) {
    using V = std::remove_const_t<typename decltype(x)::value_type>;
    return gini<V>(x);
  });
}

double _cal_entropy(const std::vector<Tensor>& tensors) {
  if (tensors.empty()) throw Error("need at least one array to concatenate");
  // Only the values count, but the list must join along its first axis as NumPy would.
  auto shape_of = [](const Tensor& t) { return t.ndim() == 0 ? Tensor::Shape{1} : t.shape(); };
  const Tensor::Shape first = shape_of(tensors[0]);
  bool all_float = true;
  for (size_t k = 0; k < tensors.size(); ++k) {
    const Tensor::Shape s = shape_of(tensors[k]);
    if (s.size() != first.size())
      throw Error("all the input arrays must have same number of dimensions, but the array at index 0 has " +
                  std::to_string(first.size()) + " dimension(s) and the array at index " + std::to_string(k) +
                  " has " + std::to_string(s.size()) + " dimension(s)");
    for (size_t d = 1; d < s.size(); ++d)
      if (s[d] != first[d])
        throw Error("all the input array dimensions except for the concatenation axis must match exactly, but along "
                    "dimension " +
                    std::to_string(d) + ", the array at index 0 has size " + std::to_string(first[d]) +
                    " and the array at index " + std::to_string(k) + " has size " + std::to_string(s[d]));
    all_float = all_float && tensors[k].dtype() == DType::FLOAT;
  }
  // A list of float32 arrays joins as float32 (the magnitude floor then compares in float32).
  if (all_float) {
    std::vector<float> joined;
    for (const Tensor& t : tensors) joined.insert(joined.end(), t.data<float>(), t.data<float>() + t.numel());
    return gini<float>(std::span<const float>(joined));
  }
  std::vector<double> joined;
  for (const Tensor& t : tensors) {
    utils_num::require_real(t.dtype(), "the tensor");
    std::vector<double> v = utils_num::to_doubles(t);
    joined.insert(joined.end(), v.begin(), v.end());
  }
  return gini<double>(std::span<const double>(joined));
}

}  // namespace vexo
