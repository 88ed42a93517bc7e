// Dtype tables, the scale and zero point of one range, the range of a scale and zero
// point, and fixed-point multipliers. Compiled without floating-point contraction: the
// results must equal NumPy's double arithmetic bit for bit.
#include <cctype>
#include <cmath>
#include <limits>

#include "api/calib_kit/calib_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

struct NamedRange {
  const char* name;
  CodeRange range;
};

constexpr CodeInt kU64Max = static_cast<CodeInt>(std::numeric_limits<uint64_t>::max());
constexpr CodeInt kI64Min = static_cast<CodeInt>(std::numeric_limits<int64_t>::min());
constexpr CodeInt kI64Max = static_cast<CodeInt>(std::numeric_limits<int64_t>::max());

constexpr NamedRange kDtypeMinMax[] = {
    {"uint4", {0, 15}},
    {"int4", {-8, 7}},
    {"uint8", {0, 255}},
    {"int8", {-128, 127}},
    {"uint16", {0, 65535}},
    {"int16", {-32768, 32767}},
    {"uint32", {0, 4294967295LL}},
    {"int32", {-2147483648LL, 2147483647LL}},
    {"uint64", {0, kU64Max}},
    {"int64", {kI64Min, kI64Max}},
};

const CodeRange* find_range(const std::string& name) {
  for (const auto& e : kDtypeMinMax)
    if (name == e.name) return &e.range;
  return nullptr;
}

// int() of a text as Python reads a decimal: blanks around, an optional sign, digits with
// single underscores between them.
int64_t python_int(const std::string& text) {
  auto bad = [&]() -> Error {
    return Error("invalid literal for int() with base 10: " + pytext::repr(text));
  };
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) throw bad();
  CodeInt v = 0;
  bool last_digit = false;
  for (size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '_' && last_digit && i + 1 < e) {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw bad();
    v = v * 10 + (c - '0');
    if (v > kI64Max + 1) throw Error("the width " + pytext::repr(text) + " is too large");
    last_digit = true;
  }
  if (!last_digit) throw bad();
  if (negative) v = -v;
  if (v > kI64Max) throw Error("the width " + pytext::repr(text) + " is too large");
  return static_cast<int64_t>(v);
}

// A rounded real as a code of [lo, hi], clamped; the real is integral or infinite.
CodeInt clamp_code(double v, CodeInt lo, CodeInt hi) {
  if (std::isnan(v)) throw Error("cannot convert float NaN to integer");
  if (v < -9223372036854775808.0) return lo;  // below every code range
  if (v >= 18446744073709551616.0) return hi;  // above every code range
  CodeInt c = static_cast<CodeInt>(v);
  return c < lo ? lo : c > hi ? hi : c;
}

// Python's max(a, b) and min(a, b): the first argument unless the second is strictly beyond.
double py_max(double a, double b) { return b > a ? b : a; }
double py_min(double a, double b) { return b < a ? b : a; }

template <class ZpAt>
std::pair<std::vector<double>, std::vector<double>> min_max_from(const std::vector<double>& scale, size_t n_zp,
                                                                  ZpAt zp_at, const std::string& dtype,
                                                                  const std::optional<std::string>& qtype,
                                                                  std::string_view tensor) {
  CodeRange r = get_dtype_min_max(dtype);
  if (qtype && *qtype == "sym") r.min = -r.max;
  if (scale.size() != n_zp) {
    std::string msg = pytext::format("Meet error, len(scale) {} != len(zp) {}",
                                     {std::to_string(scale.size()), std::to_string(n_zp)});
    // The lengths alone leave the user searching the model for the record that holds them.
    if (!tensor.empty()) msg += " in the quantization parameters of '" + std::string(tensor) + "'";
    vexoLog::e(msg);
  }
  std::vector<double> mins, maxs;
  mins.reserve(scale.size());
  maxs.reserve(scale.size());
  for (size_t i = 0; i < scale.size(); ++i) {
    mins.push_back(zp_at(r.min, i) * scale[i]);
    maxs.push_back(zp_at(r.max, i) * scale[i]);
  }
  return {std::move(mins), std::move(maxs)};
}

}  // namespace

std::string get_dtype(const std::string& dtype) {
  static const char* const kCodes[][2] = {
      {"u4", "uint4"},   {"i4", "int4"},   {"4", "int4"},   {"u8", "uint8"},   {"i8", "int8"},
      {"8", "int8"},     {"u16", "uint16"}, {"i16", "int16"}, {"16", "int16"},  {"u32", "uint32"},
      {"i32", "int32"},  {"32", "int32"},   {"u64", "uint64"}, {"i64", "int64"}, {"64", "int64"},
  };
  for (const auto& c : kCodes)
    if (dtype == c[0]) return c[1];
  return dtype;
}

int64_t get_dtype_bytes(const std::string& dtype) {
  // "float32" stands at 2 on purpose: the two convolution rules that ask budget their
  // buffers with it.
  static const std::pair<const char*, int64_t> kBytes[] = {{"int8", 1}, {"int16", 2}, {"fp16", 2}, {"float32", 2}};
  for (const auto& [name, bytes] : kBytes)
    if (dtype == name) return bytes;
  vexoLog::w(pytext::format("Get dtype bytes error for {}, use default 2", {dtype}));
  return 2;
}

CodeRange get_dtype_min_max(const std::string& dtype) {
  if (const CodeRange* r = find_range(dtype)) return *r;
  // A short code reaches its range through its name; the 4-bit codes too, since the table
  // knows their ranges.
  const std::string name = get_dtype(dtype);
  if (const CodeRange* r = find_range(name)) return *r;
  throw Error("Invalid integer data type " + pytext::repr(name) + ".");
}

int64_t _get_bit_width(const std::string& dtype) {
  if (dtype.empty()) throw IndexError("string index out of range");
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(dtype[0])));
  return python_int(first == 'i' || first == 'u' ? dtype.substr(1) : dtype);
}

namespace {
// The smallest scale float32 holds at full precision; its inverse still fits float32.
constexpr double kSmallestScale = std::numeric_limits<float>::min();
}  // namespace

ScaleZp _cal_scale_zp_min_max(double min_val, double max_val, const std::string& dtype,
                              const std::optional<std::string>& qtype, bool narrow_range) {
  auto [d_min, d_max] = get_dtype_min_max(dtype);
  if (narrow_range) d_min += 1;
  double max = py_max(max_val, 0.0);
  double min = py_min(min_val, 0.0);
  const std::string q = qtype.value_or("None");

  if (q == "asym") {
    const double span = static_cast<double>(d_max - d_min);
    double s = (max - min) / span;
    CodeInt zp = 0;
    if (s < kSmallestScale) {
      // A scale float32 cannot hold (it would reach the model as 0, every code turning into
      // NaN or 0) quantises like the empty range: the values are zero to any 8- or 16-bit code.
      s = 2.0 / span;
      min = max = 0.0;
    } else {
      zp = clamp_code(std::nearbyint(static_cast<double>(d_min) - min / s), d_min, d_max);
    }
    return {s, zp, min, max};
  }
  if (q == "sym" || q == "dfp") {
    double m = py_max(std::fabs(min), std::fabs(max));
    if (m == 0) m = 1.0;
    if (q == "sym") {
      const double half = static_cast<double>((d_max - d_min) / 2);
      double s = m / half;
      if (s < kSmallestScale) m = 1.0, s = 1.0 / half;  // as the empty range, see above
      return {s, 0, -m, m};
    }
    // 15 - shift fraction bits with shift integer bits; at 2^14 and above no fraction is left.
    if (!(m < 16384.0))
      throw Error("_cal_scale_zp_min_max: the magnitude " + pytext::repr(m) + " is too large for 'dfp'");
    auto dfp_scale = [](double mag) {
      const auto shift = static_cast<int64_t>(std::trunc(std::log2(mag) + 1.0));
      return 1.0 / (std::ldexp(1.0, static_cast<int>(15 - shift)) - 1.0);
    };
    double s = dfp_scale(m);
    if (s < kSmallestScale) m = 1.0, s = dfp_scale(m);  // as the empty range, see above
    return {s, 0, -m, m};
  }
  throw Error("_cal_scale_zp_min_max: unknown qtype " + (qtype ? pytext::repr(*qtype) : std::string("None")) +
              " (asym, sym or dfp)");
}

std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(
    const std::vector<double>& scale, const std::vector<ZeroPoint>& zp, const std::string& dtype,
    const std::optional<std::string>& qtype, std::string_view tensor) {
  return min_max_from(
      scale, zp.size(),
      [&](CodeInt code, size_t i) {
        if (const int64_t* z = std::get_if<int64_t>(&zp[i])) return static_cast<double>(code - *z);
        return static_cast<double>(code) - std::get<double>(zp[i]);
      },
      dtype, qtype, tensor);
}

std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(
    const std::vector<double>& scale, const std::vector<int64_t>& zp, const std::string& dtype,
    const std::optional<std::string>& qtype, std::string_view tensor) {
  return min_max_from(
      scale, zp.size(), [&](CodeInt code, size_t i) { return static_cast<double>(code - zp[i]); }, dtype, qtype,
      tensor);
}

void mirror_negative_scales(std::vector<double>& scale, std::vector<int64_t>& zp, const std::string& dtype) {
  if (scale.size() != zp.size()) return;
  const CodeRange r = get_dtype_min_max(dtype);
  for (size_t i = 0; i < scale.size(); ++i)
    if (scale[i] < 0) {
      scale[i] = -scale[i];
      zp[i] = static_cast<int64_t>(r.min + r.max - zp[i]);
    }
}

QuantMultiplier _quant_multiplier(double value, int64_t bits) {
  if (bits < 2 || bits > 64) throw Error("_quant_multiplier: bits must be 2 to 64, not " + std::to_string(bits));
  if (std::fabs(value) == 0) return {0.0, 0, true};
  if (!std::isfinite(value)) throw Error("_quant_multiplier: " + pytext::repr(value) + " has no multiplier");
  const double e = std::floor(std::log2(std::fabs(value)));
  int64_t shift = -static_cast<int64_t>(e + 1) + (bits - 1);
  if (shift < 0)
    throw Error("_quant_multiplier: " + pytext::repr(value) + " needs a negative shift for " + std::to_string(bits) +
                " bits");
  double multiplier = std::nearbyint(std::ldexp(value, static_cast<int>(shift)));
  const double top = std::ldexp(1.0, static_cast<int>(bits - 1));
  if (multiplier == top || multiplier < -top) {
    // Rounding reached 2^(bits-1), which the signed multiplier cannot hold. At shift 0 (a
    // value just below 2^(bits-1)) halving it needs a left shift, which no caller takes.
    if (shift == 0)
      throw Error("_quant_multiplier: " + pytext::repr(value) + " needs a negative shift for " + std::to_string(bits) +
                  " bits");
    shift -= 1;
    return {static_cast<double>(static_cast<CodeInt>(multiplier) >> 1), shift, true};
  }
  return {multiplier, shift, false};
}

}  // namespace vexo
