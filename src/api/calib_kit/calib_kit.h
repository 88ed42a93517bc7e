// The quantisation arithmetic: dtype names and code ranges, the scale and zero point of a
// range, of a table entry and of a bias, fixed-point multipliers and the symmetric reading
// of an entry. Every real is a double; code ranges are exact integers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/onnx_proto.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;

// One type holds every code of int64 and of uint64.
using CodeInt = __int128;

struct CodeRange {
  CodeInt min;
  CodeInt max;
};

// A short dtype code ("u8", "i16", "32") as its dtype name; anything else unchanged.
std::string get_dtype(const std::string& dtype);
// Bytes per element as the table knows them; 2, with a warning, for any other name.
int64_t get_dtype_bytes(const std::string& dtype);
// The integer code range of a dtype name or short code; Error for anything that is no
// integer type.
CodeRange get_dtype_min_max(const std::string& dtype);
// The width written in a short code ("u16" -> 16, "8" -> 8); Error when it is no number,
// IndexError on an empty text.
int64_t _get_bit_width(const std::string& dtype);

struct ScaleZp {
  double scale;
  CodeInt zero_point;
  double min;
  double max;
};
// The scale and zero point of [min_val, max_val] for "asym", "sym" or "dfp", with the range
// they stand for (widened to hold 0, and symmetric for "sym" and "dfp"). Error for another
// qtype and for a "dfp" magnitude of 2^14 or more, which the scheme cannot hold.
ScaleZp _cal_scale_zp_min_max(double min_val, double max_val, const std::string& dtype,
                              const std::optional<std::string>& qtype, bool narrow_range = false);

// The real values the lowest and highest codes stand for, per element. Zero points may be
// integers (exact differences) or reals. `tensor`, when given, is named by the error on lists
// of different lengths.
using ZeroPoint = std::variant<int64_t, double>;
std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(
    const std::vector<double>& scale, const std::vector<ZeroPoint>& zp, const std::string& dtype,
    const std::optional<std::string>& qtype = std::nullopt, std::string_view tensor = {});
std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(
    const std::vector<double>& scale, const std::vector<int64_t>& zp, const std::string& dtype,
    const std::optional<std::string>& qtype = std::nullopt, std::string_view tensor = {});

// A negative scale of a Quantize/Dequantize pair mirrors its codes and stands for the same
// values: (q - z) * s equals (q' - z') * -s with q' = lo + hi - q and z' = lo + hi - z, the
// codes of `dtype` running from lo to hi. Each negative scale becomes its opposite and its
// zero point the mirrored one, so the range from them is not reversed. Lists of different
// lengths stay as they are, for the range computation to report.
void mirror_negative_scales(std::vector<double>& scale, std::vector<int64_t>& zp, const std::string& dtype);

// value ~= multiplier / 2^shift with a signed `bits`-bit multiplier. `integral` tells a
// multiplier made as an integer (zero, or halved after rounding overflowed) from the rounded
// product. Error where no non-negative shift exists (|value| >= 2^(bits-1), NaN, infinity).
struct QuantMultiplier {
  double multiplier;
  int64_t shift;
  bool integral;
};
QuantMultiplier _quant_multiplier(double value, int64_t bits);

// An entry as the table holds it for a tensor without parameters: no field set.
bool par_is_empty(const QPar& par);

// Fills the entry's scale, zero_point, min and max from its ranges (integer dtypes only)
// and the scales of its integer fake-convert sub-entries. True when the four lists were
// replaced.
bool cal_scale_zp(const IRGraph& ir, QPar& par);
// The fake-convert sub-entry of `par` for the consumer `name`, or null.
FakeConvert* _get_fake_cvt(QPar* par, const std::string& name);

// The bias helpers: the factor 2^(bits(dtype_to) - bits(dtype)) between two of int4, int8
// and int16 (KeyError otherwise); the raise of a zero-range weight channel that the bias's
// own scale needs; the storing of candidate bias scales, raised by powers of two where a
// candidate falls below the bias's kept scale.
double _get_dtype_qscale(const std::string& dtype, const std::string& dtype_to);
void _adjust_w_scale(QPar& w_par, int64_t w_i, const QPar& b_par, int64_t b_i, const std::vector<double>& i_scale,
                     double qscale = 1.0);
void _set_b_scale(QPar& b_par, std::vector<double> new_scale, bool is_lstm = false, int64_t n_directions = 1);

// The bias entry of a Conv, ConvTranspose, Gemm or recurrent node from its input and weight
// scales (weight channels of zero range raised where needed). True when the bias entry was
// written.
bool cal_bias(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& quant_tab);
// The input positions whose entries cal_bias may read, and the bias input's name.
std::vector<int> cal_bias_reads(const onnx::NodeProto& node);
std::string cal_bias_target(const onnx::NodeProto& node);

// What a per-layer session is fed for a tensor with entry `par`: fake-quantised
// symmetrically when the entry is read symmetrically by the session's first node
// (`node0_name` asks the session), else the tensor itself (`unchanged`). The entry is not
// changed, fake-convert sub-entries included.
struct SimuResult {
  bool unchanged = true;
  std::optional<Tensor> tensor;  // what fake quantisation gave; nullopt for a dtype it has no form for
};
SimuResult simu_symmetric(const Tensor& q_tensor, const IRGraph& ir, const QPar* par,
                          const std::function<std::string()>& node0_name);

}  // namespace vexo
