/*
 * Pairs reference outputs with results by position, flattens both to float32 values and logs their
 * cosine and Euclidean figures. A uint8 reference with a callback is measured twice, on the raw
 * integers and on the dequantised values. Infinities and NaNs are collected before the distances,
 * since they decide whether a Euclidean distance is computed and whether the line becomes a
 * warning.
 */
#include "api/vexo_utils/check_report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/vexo_utils/numeric.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using utils_num::to_doubles;

// Flattened and converted to float32, as the report compares them.
std::vector<double> as_float32(const Tensor& t) {
  // Rounding both sides to float precision keeps a double reference from differing from a float
  // result by digits float32 cannot hold.
  std::vector<double> v = to_doubles(t);
  for (double& x : v) x = static_cast<double>(static_cast<float>(x));
  return v;
}

bool has_nan(const Tensor& t) {
  if (t.dtype() != DType::FLOAT && t.dtype() != DType::DOUBLE && t.dtype() != DType::FLOAT16) return false;
  std::vector<double> v = to_doubles(t);
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// The callers index the second vector by the first one's length, so a mismatch has to throw before
// their loops start.
void require_same_length(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size())
    throw Error(pytext::format("shapes ({},) and ({},) not aligned: {} (dim 0) != {} (dim 0)",
                               {std::to_string(u.size()), std::to_string(v.size()), std::to_string(u.size()),
                                std::to_string(v.size())}));
}

// (x - zp) * scale, element by element; one value or one per element of x.
std::vector<double> dequantize(const std::vector<double>& x, const Tensor& scale_t, const Tensor& zp_t) {
  std::vector<double> scale = to_doubles(scale_t), zp = to_doubles(zp_t);
  for (const auto* p : {&scale, &zp})
    if (p->size() != 1 && p->size() != x.size())
      throw Error(pytext::format("operands could not be broadcast together with shapes ({},) ({},) ",
                                 {std::to_string(x.size()), std::to_string(p->size())}));
  std::vector<double> out(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    // A single scale or zero point is reused at index 0 for the whole vector: x = {130, 126} with
    // zp 128 and scale 0.5 gives {1, -1}.
    double d = (x[k] - zp[zp.size() == 1 ? 0 : k]) * scale[scale.size() == 1 ? 0 : k];
    out[k] = static_cast<double>(static_cast<float>(d));
  }
  return out;
}

// Each kind is listed once, in the fixed order inf, -inf, nan, however often it occurs; an empty
// result means that every value is finite.
std::vector<std::string> special_values(const std::vector<double>& v) {
  bool pos = false, neg = false, nan = false;
  for (double x : v) {
    if (std::isnan(x)) nan = true;
    else if (std::isinf(x)) (x > 0 ? pos : neg) = true;
  }
  std::vector<std::string> out;
  if (pos) out.push_back("inf");
  if (neg) out.push_back("-inf");
  if (nan) out.push_back("nan");
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "/" : "") + items[i];
  return out;
}

}  // namespace

double cosine_similarity(const std::vector<double>& u, const std::vector<double>& v) {
  require_same_length(u, v);
  double uv = 0, uu = 0, vv = 0;
  for (size_t k = 0; k < u.size(); ++k) {
    uv += u[k] * v[k];
    uu += u[k] * u[k];
    vv += v[k] * v[k];
  }
  // One root of the product, so identical vectors give exactly 1; two roots where the
  // product of large or tiny norms would overflow or vanish.
  double prod = uu * vv;
  // With uu = vv = 1e-200 the product underflows to 0 although neither norm is zero, so the two
  // roots are taken and give 1e-200. A true zero norm stays on the single root, where 0 / 0 yields
  // the NaN that print_check_results tests for.
  bool exact = std::isfinite(prod) && (prod > 0 || uu == 0 || vv == 0);
  double dist = 1.0 - uv / (exact ? std::sqrt(prod) : std::sqrt(uu) * std::sqrt(vv));
  // Rounding can leave the distance slightly below 0, which would report a similarity above 1; the
  // clamp holds the result to [-1, 1] and a NaN passes through.
  if (!std::isnan(dist)) dist = std::clamp(dist, 0.0, 2.0);
  return 1.0 - dist;
}

double euclidean_distance(const std::vector<double>& u, const std::vector<double>& v) {
  require_same_length(u, v);
  double sum = 0;
  for (size_t k = 0; k < u.size(); ++k) {
    double d = u[k] - v[k];
    sum += d * d;
  }
  return std::sqrt(sum);
}

bool print_check_results(const std::string& prefix, const std::vector<std::string>& names,
                         const std::vector<std::optional<Tensor>>& outs_truth,
                         const std::vector<std::optional<Tensor>>& outs,
                         const std::function<QuantizedOutput(size_t)>& torch_outputs,
                         const std::function<QuantParam(size_t)>& quant_params, double cos_threshold) {
  vexoLog::d(pytext::format("{} check results:", {prefix}));
  for (size_t j = 0; j < outs_truth.size(); ++j) {
    // The bounds are tested before absent outputs are skipped, so names and outs need an entry
    // even for a position that is not compared.
    if (j >= names.size() || j >= outs.size()) throw IndexError("list index out of range");
    const std::string& name = names[j];
    const std::optional<Tensor>& o_truth = outs_truth[j];
    const std::optional<Tensor>& o = outs[j];
    if (!o_truth || !o) continue;
    if (o_truth->numel() == 0 || o->numel() == 0) {
      vexoLog::w(pytext::format("    \"{}\": array size = 0, maybe it is a dynamic graph!", {name}), false);
      continue;
    }
    // Only a NaN that is new in the result ends the report; when both sides hold one, the
    // comparison goes on and the line marks both.
    if (has_nan(*o) && !has_nan(*o_truth)) {
      vexoLog::w(pytext::format("NAN should not be in {}th output, check will be ignored, which may result in a loss in "
                                "accuracy!",
                                {std::to_string(j)}));
      return false;
    }
    std::vector<double> o_truth_f = as_float32(*o_truth), o_f = as_float32(*o);
    bool quantized = o_truth->dtype() == DType::UINT8 && (torch_outputs || quant_params);
    std::vector<double> o_truth_u8, o_u8;
    if (quantized) {
      // The integer values are kept before the float vectors are overwritten, because the log line
      // shows figures for both.
      o_truth_u8 = o_truth_f;
      o_u8 = o_f;
      if (torch_outputs) {
        QuantizedOutput t = torch_outputs(j);
        o_truth_f = as_float32(t.dequantized);
        o_f = dequantize(o_u8, Tensor({}, std::vector<double>{t.scale}), Tensor({}, std::vector<double>{static_cast<double>(t.zero_point)}));
      } else {
        QuantParam p = quant_params(j);
        o_truth_f = dequantize(o_truth_u8, p.scale, p.zero_point);
        o_f = dequantize(o_u8, p.scale, p.zero_point);
      }
    }

    std::string inf_nan;
    for (auto [key, vec] : {std::pair<const char*, const std::vector<double>*>{"truth", &o_truth_f}, {"out", &o_f}}) {
      std::vector<std::string> found = special_values(*vec);
      if (found.empty()) continue;
      inf_nan += inf_nan.empty() ? "  (" : ", ";
      inf_nan += std::string(key) + ": " + joined(found);
    }
    if (!inf_nan.empty()) inf_nan += ")";

    double cos = cosine_similarity(o_f, o_truth_f);
    std::optional<double> euc;  // none: the text "nan"
    if (inf_nan.empty()) euc = euclidean_distance(o_f, o_truth_f);
    std::string cos_text = pytext::repr(cos), euc_text = euc ? pytext::repr(*euc) : "nan";

    if (quantized) {
      double cos_u8 = cosine_similarity(o_u8, o_truth_u8), euc_u8 = euclidean_distance(o_u8, o_truth_u8);
      std::vector<std::string> vals = {name, pytext::repr(cos_u8), pytext::repr(euc_u8), cos_text, euc_text};
      // No similarity at all (one side all zeros) is no agreement.
      if (cos < cos_threshold || std::isnan(cos) || !inf_nan.empty()) {
        vals.push_back(inf_nan);
        vexoLog::w(pytext::format("    \"{}\": cosine = {},  euclidean = {}, cosine_f = {},  euclidean_f = {}{}", vals),
                   false);
      } else {
        vexoLog::d(pytext::format("    \"{}\": cosine = {},  euclidean = {}, cosine_f = {},  euclidean_f = {}", vals));
      }
      continue;
    }
    // Two all-zero arrays give a NaN cosine and a distance of 0. This case has to come before the
    // threshold test, which would take the NaN for a plain mismatch.
    if ((cos > 1.0 || std::isnan(cos)) && euc && *euc == 0.0) {
      inf_nan = "  (array maybe all zeros)";
      vexoLog::w(pytext::format("    \"{}\": cosine = {},  euclidean = {}{}", {name, cos_text, euc_text, inf_nan}), false);
    } else if (cos < cos_threshold || std::isnan(cos) || !inf_nan.empty()) {
      vexoLog::w(pytext::format("    \"{}\": cosine = {},  euclidean = {}{}", {name, cos_text, euc_text, inf_nan}), false);
    } else {
      vexoLog::d(pytext::format("    \"{}\": cosine = {},  euclidean = {}", {name, cos_text, euc_text}));
    }
  }
  // True means the report ran to its end, not that the outputs agree: a cosine under the threshold
  // is only logged as a warning.
  return true;
}

}  // namespace vexo
