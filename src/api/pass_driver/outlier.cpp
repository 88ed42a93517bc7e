/*
 * Each Conv weight held as a constant gets a softmax over its magnitudes, and elements whose share
 * passes a size-dependent limit count as outliers. The report gathers the weights in node order,
 * lets several threads claim them through one atomic counter, and formats the results only after
 * the threads have joined. Its text is empty when no weight has an outlier, and the logging step
 * relies on that to stay silent.
 */
#include "api/pass_driver/outlier.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {

namespace {

constexpr int64_t kMinNumel = 200;

template <class T>
OutlierResult outliers(const Tensor& t) {
  const int64_t numel = t.numel();
  const T* w = t.data<T>();
  // The product numel * limit_rate doubles with each tenfold growth in size, so the limit halves.
  // With 2000 elements the rate is 0.2 * 0.005 = 0.001 and the limit 1 / 2 = 0.5; with 20000 the
  // rate is 0.0002 and the limit 0.25.
  const double limit_rate = std::pow(0.2, std::log(static_cast<double>(numel) / 200.0) / std::log(10.0)) * 0.005;
  const T limit_energy = static_cast<T>(1.0 / (static_cast<double>(numel) * limit_rate));
  // The magnitudes are taken afresh where needed: a copy of them would be one more pass of
  // the weight's size through memory.
  T x_max = std::abs(w[0]);
  for (int64_t i = 0; i < numel; ++i) {
    const T v = std::abs(w[i]);
    if (std::isnan(v)) {  // as numpy's max: NaN wins, and then no share compares true
      x_max = v;
      break;
    }
    if (v > x_max) x_max = v;
  }
  std::vector<T> energy(static_cast<size_t>(numel));
  T s = 0;
  // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow, and the
  // largest element contributes exactly 1, which keeps the sum away from zero.
  for (size_t i = 0; i < energy.size(); ++i) s += (energy[i] = std::exp(std::abs(w[i]) - x_max));
  for (T& e : energy) e /= s;

  std::vector<T> out;
  double sum = 0, sq = 0;
  size_t n_rest = 0;
  for (size_t i = 0; i < energy.size(); ++i) {
    // A NaN share fails both comparisons, so such a weight leaves the outlier list empty and
    // returns as not found.
    if (energy[i] > limit_energy) {
      out.push_back(w[i]);
    } else if (energy[i] <= limit_energy) {
      sum += std::abs(w[i]);
      ++n_rest;
    }
  }
  if (out.empty()) return {};
  // The shares add up to 1, so only a few elements can exceed the limit (one at 2000 elements,
  // where it is 0.5), and n_rest is not zero here.
  const double mean = sum / static_cast<double>(n_rest);
  for (size_t i = 0; i < energy.size(); ++i)
    if (energy[i] <= limit_energy) sq += (std::abs(w[i]) - mean) * (std::abs(w[i]) - mean);
  // Signs are kept and equal magnitudes stay in weight order. The cut to five comes after the
  // statistics, so dropped outliers do not enter the mean or deviation.
  std::stable_sort(out.begin(), out.end(), [](T a, T b) { return std::abs(a) > std::abs(b); });
  if (out.size() > 5) out.resize(5);
  OutlierResult r;
  r.found = true;
  const int64_t n_out = static_cast<int64_t>(out.size());
  r.values = Tensor(Tensor::Shape{n_out}, out);
  r.abs_mean = mean;
  r.abs_std = std::sqrt(sq / static_cast<double>(n_rest));
  return r;
}

std::string printf_text(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string ljust(const std::string& s, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so padding counts code points
  // rather than bytes.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

OutlierResult _outlier_value_in_tensor(const std::optional<Tensor>& tensor) {
  // A tensor of exactly 200 elements is still skipped.
  if (!tensor || tensor->numel() <= kMinNumel) return {};
  // Read where it lies: the check writes nothing.
  switch (tensor->dtype()) {
    case DType::FLOAT: return outliers<float>(*tensor);
    case DType::DOUBLE: return outliers<double>(*tensor);
    default: throw TypeError("the outlier check reads float32 or float64 weights only");
  }
}

std::string outlier_report(const IRGraph& ir) {
  std::vector<std::pair<std::string, std::optional<Tensor>>> weights;
  for (const auto& n : ir.model.graph().node())
    if (n.op_type() == "Conv" && n.input_size() >= 2) weights.push_back({n.input(1), ir.get_const(n.input(1))});
  // Each weight's check is its own (an exp per element, over all of a model's weights): they
  // are shared out over the usable cores, the rows kept in the nodes' order, and a failure is
  // that of the first weight that fails, as in turn.
  std::vector<OutlierResult> results(weights.size());
  std::vector<std::exception_ptr> failed(weights.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread, which writes only that index's slots, so no lock
    // is needed.
    for (size_t k; (k = next.fetch_add(1)) < weights.size();) try {
        results[k] = _outlier_value_in_tensor(weights[k].second);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is stored
        // for the calling thread.
        failed[k] = std::current_exception();
      }
  };
  std::vector<std::jthread> pool;
  // Counting starts at 1 because the calling thread also works; a single weight starts no extra
  // thread.
  for (size_t t = 1; t < std::min<size_t>(addon::nd::usable_cores(), weights.size()); ++t) pool.emplace_back(work);
  work();
  // Destroying the jthreads joins them, which must happen before failed and results are read.
  pool.clear();
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  std::vector<std::vector<std::string>> rows;
  for (size_t k = 0; k < weights.size(); ++k) {
    const std::string& name = weights[k].first;
    const OutlierResult& r = results[k];
    if (!r.found) continue;
    std::string vals;
    const Tensor& v = *r.values;
    for (int64_t i = 0; i < v.numel(); ++i) {
      const double x = v.dtype() == DType::FLOAT ? v.data<float>()[i] : v.data<double>()[i];
      vals += (i ? ", " : "") + printf_text("%.3f", x);
    }
    rows.push_back({name, printf_text("%.2f", *r.abs_mean), printf_text("%.2f", *r.abs_std), vals});
  }
  // This test must precede the header row, which would otherwise make the report non-empty.
  if (rows.empty()) return {};
  size_t longest = 0;
  for (const auto& row : rows) {
    size_t chars = 0;
    for (unsigned char c : row[0]) chars += (c & 0xC0) != 0x80;
    longest = std::max(longest, chars);
  }
  const size_t indent_keep = 12;
  rows.insert(rows.begin(), {"const name", "abs_mean", "abs_std", "outlier value"});
  std::string str = "found outlier value, this may affect quantization accuracy";
  for (const auto& row : rows) {
    str += "\n" + std::string(24, ' ') + ljust(row[0], longest + indent_keep / 2);
    for (size_t k = 1; k < row.size(); ++k) str += ljust(row[k], indent_keep);
  }
  return str;
}

void _check_outlier_value(const IRGraph& ir) {
  const std::string report = outlier_report(ir);
  if (!report.empty()) VEXOLog::w(report);
}

}  // namespace vexo
