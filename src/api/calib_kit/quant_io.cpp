// Tensors to the integer codes of a named dtype and codes back to float values, for the
// outputs and inputs that cross to and from the device in their stored types.
#include <cmath>
#include <limits>

#include "api/calib_kit/broadcast.h"
#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using calib_detail::Broadcast;

// NumPy's cast of a float to an integer type: truncation; NaN and values outside the type
// give the type's smallest value, as on this platform.
template <class I>
I to_code(double v) {
  if (!(v > static_cast<double>(std::numeric_limits<I>::min()) - 1.0 &&
        v < static_cast<double>(std::numeric_limits<I>::max()) + 1.0))
    return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

template <class I>
Tensor codes_of(const std::vector<double>& q, const std::vector<int64_t>& shape) {
  std::vector<I> v(q.size());
  for (size_t i = 0; i < q.size(); ++i) v[i] = to_code<I>(q[i]);
  return Tensor(shape, v);
}

// rint(x / scale) + zp clipped, in the precision of the division (float32, or float64 for
// float64 and integer tensors); the values are exact in double for the cast after.
template <class T>
std::vector<double> codes(const std::vector<T>& x, const Tensor& t, const ShapedParam& scale, const ShapedParam& zp,
                          float zp_add, double d_min, double d_max, std::vector<int64_t>& shape) {
  Broadcast bc({t.shape(), scale.shape, zp.shape});
  std::vector<double> out;
  out.reserve(static_cast<size_t>(bc.size()));
  const T lo = static_cast<T>(d_min), hi = static_cast<T>(d_max);
  bc.run([&](const int64_t* off) {
    const T s = static_cast<T>(scale.values[static_cast<size_t>(off[1])]);
    const T z = static_cast<T>(zp.values[static_cast<size_t>(off[2])] + zp_add);
    const T q = std::nearbyint(x[static_cast<size_t>(off[0])] / s) + z;
    out.push_back(static_cast<double>(std::min(std::max(q, lo), hi)));
  });
  shape = bc.shape();
  return out;
}

bool computes_in_float(DType dt) { return dt == DType::FLOAT || dt == DType::FLOAT16 || dt == DType::BFLOAT16; }

Tensor float_copy(const Tensor& t, const std::string& d_dtype, const char* what) {
  return addon::from_floats(addon::to_floats(t, what), t.shape(), d_dtype == "float16" ? DType::FLOAT16 : DType::FLOAT);
}

}  // namespace

Tensor quant_tensor(const Tensor& f_tensor, const ShapedParam& scale, const ShapedParam& zp,
                    const std::string& s_dtype, const std::string& d_dtype) {
  const bool sign = d_dtype == "int8" || d_dtype == "int16";
  const bool unsign = d_dtype == "uint8" || d_dtype == "uint16";
  if (sign || unsign) {
    if (s_dtype != (sign ? d_dtype : d_dtype.substr(1)))
      VEXOLog::e(pytext::format("Convert {} to {} is not support!", {s_dtype, d_dtype}));
    const CodeRange r = get_dtype_min_max(d_dtype);
    const float zp_add = d_dtype == "uint8" ? 128.0f : d_dtype == "uint16" ? 32768.0f : 0.0f;
    std::vector<int64_t> shape;
    std::vector<double> q =
        computes_in_float(f_tensor.dtype())
            ? codes(addon::to_floats(f_tensor, "quant_tensor"), f_tensor, scale, zp, zp_add,
                    static_cast<double>(r.min), static_cast<double>(r.max), shape)
            : codes(addon::to_doubles(f_tensor, "quant_tensor"), f_tensor, scale, zp, zp_add,
                    static_cast<double>(r.min), static_cast<double>(r.max), shape);
    if (d_dtype == "int8") return codes_of<int8_t>(q, shape);
    if (d_dtype == "int16") return codes_of<int16_t>(q, shape);
    if (d_dtype == "uint8") return codes_of<uint8_t>(q, shape);
    return codes_of<uint16_t>(q, shape);
  }
  if (d_dtype == "float16" || d_dtype == "float32") return float_copy(f_tensor, d_dtype, "quant_tensor");
  VEXOLog::e(pytext::format("Not support d_dtype = {}!", {d_dtype}));
  throw Error("unreachable");
}

Tensor dequant_tensor(const Tensor& q_tensor, const ShapedParam& scale, const ShapedParam& zp,
                      const std::string& s_dtype, const std::string& d_dtype, const std::string& ori_dtype) {
  if (d_dtype != "float16" && d_dtype != "float32") VEXOLog::e(pytext::format("Not support d_dtype = {}!", {d_dtype}));
  if (s_dtype != "int8" && s_dtype != "int16")
    VEXOLog::e(pytext::format("Not support s_par['dtype'] = {}!", {s_dtype}));
  std::vector<double> c = addon::to_doubles(q_tensor, "dequant_tensor");
  DType code_type = q_tensor.dtype();
  if (ori_dtype == "uint8") {
    // uint8 data carry int8 codes plus 128: int32, minus 128, int8 (wrapping).
    for (double& v : c) {
      const int32_t w = to_code<int32_t>(v) - 128;
      v = static_cast<double>(static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(w) & 0xFFu)));
    }
    code_type = DType::INT8;
  }
  // NumPy's promotion with float32: float32 for codes of up to 16 bits, float64 beyond.
  const bool narrow = code_type == DType::INT8 || code_type == DType::UINT8 || code_type == DType::INT16 ||
                      code_type == DType::UINT16 || code_type == DType::BOOL || computes_in_float(code_type);
  Broadcast bc({q_tensor.shape(), zp.shape, scale.shape});
  std::vector<float> out;
  out.reserve(static_cast<size_t>(bc.size()));
  bc.run([&](const int64_t* off) {
    const double x = c[static_cast<size_t>(off[0])];
    const float z = zp.values[static_cast<size_t>(off[1])], s = scale.values[static_cast<size_t>(off[2])];
    if (narrow)
      out.push_back((static_cast<float>(x) - z) * s);
    else
      out.push_back(static_cast<float>((x - static_cast<double>(z)) * static_cast<double>(s)));
  });
  return addon::from_floats(out, bc.shape(), d_dtype == "float16" ? DType::FLOAT16 : DType::FLOAT);
}

}  // namespace vexo
