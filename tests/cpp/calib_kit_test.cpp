/*
 * Pins the numeric rules of calibration, from dtype names up to whole quantization entries. Early
 * tests cover code ranges, the scale and zero point of a single range and its inverse, and
 * fixed-point multipliers; later ones apply these to QPar entries, with a scale floor per target,
 * fake converts, and weight and bias scales adjusted to each other. Most expected values are
 * written as the formula that yields them and compared exactly, so a change in rounding or in the
 * order of floating-point operations can fail a test. Warnings count as results too and are read
 * from a captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/calib_kit/calib_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "graph_fixture.h"
#include "log_capture.h"

namespace vexo {
namespace {

// GoogleTest builds a new fixture for each test, so a test sees only its own log records. The
// leading colons reach GoogleTest's namespace, as plain testing names the helpers here.
class CalibKit : public ::testing::Test {
 protected:
  bool warned(const std::string& text) const { return sink->logged(log_level::WARNING, text); }
  testing::CapturedLog sink;
};

// The graph itself is a minimal Relu; callers vary only the target, which decides the scale floor
// in cal_scale_zp.
std::unique_ptr<IRGraph> graph(const std::string& npu_target) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "relu")};
  parts.inputs = {{"x", {1, 4}}};
  parts.outputs = {{"y", {1, 4}}};
  IRGraphArgs args;
  args.npu_target = npu_target;
  return std::make_unique<IRGraph>(testing::make_model(parts), args);
}

// Builds an entry with ranges but no scale or zero point, as it stands before cal_scale_zp. The
// name "t" shows up in an expected error message below.
QPar entry(const std::string& dtype, const std::string& qtype, std::vector<double> min, std::vector<double> max,
           const std::string& qmethod = "layer") {
  QPar p;
  p.name = "t";
  p.dtype = dtype;
  p.qtype = qtype;
  p.qmethod = qmethod;
  p.min = std::move(min);
  p.max = std::move(max);
  return p;
}

// Bare digits mean a signed integer, and full names pass through unchanged.
TEST_F(CalibKit, DtypeCodesAndBytes) {
  struct Case {
    const char* in;
    const char* name;
  } names[] = {{"8", "int8"}, {"u4", "uint4"}, {"i16", "int16"}, {"64", "int64"}, {"int8", "int8"}, {"float16", "float16"}};
  for (const auto& c : names) EXPECT_EQ(get_dtype(c.in), c.name) << c.in;

  EXPECT_EQ(get_dtype_bytes("int8"), 1);
  EXPECT_EQ(get_dtype_bytes("float32"), 2);
  EXPECT_EQ(get_dtype_bytes("fp16"), 2);
  // Checked before the next two calls, which fall back to the default and warn; the names above
  // must be known without a warning.
  EXPECT_TRUE(sink->at(log_level::WARNING).empty());
  EXPECT_EQ(get_dtype_bytes("uint8"), 2);
  EXPECT_EQ(get_dtype_bytes("float16"), 2);
  EXPECT_TRUE(warned("Get dtype bytes error for uint8, use default 2"));
  EXPECT_TRUE(warned("Get dtype bytes error for float16, use default 2"));
}

TEST_F(CalibKit, CodeRangesAreExactAndFloatsHaveNone) {
  // CodeInt has to hold both the largest uint64 and the smallest int64, so it needs more than 64
  // bits. The int64 maximum is derived as -(min + 1), that is 2^63 - 1.
  const CodeInt u64 = static_cast<CodeInt>(std::numeric_limits<uint64_t>::max());
  const CodeInt i64 = static_cast<CodeInt>(std::numeric_limits<int64_t>::min());
  struct Case {
    const char* dtype;
    CodeInt min, max;
  } cases[] = {{"int4", -8, 7},     {"uint64", 0, u64},        {"int64", i64, -(i64 + 1)},
               {"u8", 0, 255},      {"i8", -128, 127},         {"i16", -32768, 32767},
               {"32", -2147483648LL, 2147483647LL}, {"u4", 0, 15}, {"4", -8, 7}};
  for (const auto& c : cases) {
    CodeRange r = get_dtype_min_max(c.dtype);
    EXPECT_TRUE(r.min == c.min && r.max == c.max) << c.dtype;
  }
  for (const char* bad : {"float32", "fp16", "float16", "bool"}) EXPECT_THROW(get_dtype_min_max(bad), Error) << bad;
}

// Accepts digits with an optional sign letter in either case. A full dtype name or a letter
// without digits is an Error, while an empty string is an IndexError.
TEST_F(CalibKit, BitWidthOfShortCodes) {
  EXPECT_EQ(_get_bit_width("u16"), 16);
  EXPECT_EQ(_get_bit_width("I8"), 8);
  EXPECT_EQ(_get_bit_width("64"), 64);
  EXPECT_THROW(_get_bit_width("int8"), Error);
  EXPECT_THROW(_get_bit_width("u"), Error);
  EXPECT_THROW(_get_bit_width(""), IndexError);
}

// Asym first widens the range to include zero: [2, 6] becomes [0, 6], with scale 6/255 and zero
// point -128. Sym takes m = max(|lo|, |hi|), giving m/127 for int8 and the range [-m, m]. The dfp
// rows fit 1/(2^(15-n) - 1), where n is log2(m) truncated toward zero, plus 1: 100 gives n = 7 and
// 1/255, 0.3 gives n = 0 and 1/32767. An empty range is scaled as if it reached 1, yet asym still
// reports it as 0.
TEST_F(CalibKit, ScaleAndZeroPointOfOneRange) {
  struct Case {
    double lo, hi;
    const char* dtype;
    const char* qtype;
    bool narrow;
    double scale;
    int64_t zp;
    double min, max;
  } cases[] = {
      {0, 0, "int8", "asym", false, 2.0 / 255, 0, 0.0, 0.0},
      {2, 6, "int8", "asym", false, 6.0 / 255, -128, 0.0, 6.0},
      {-3, -1, "int8", "asym", false, 3.0 / 255, 127, -3.0, 0.0},
      {-1.5, 253.5, "int8", "asym", false, 1.0, -126, -1.5, 253.5},  // -126.5 to even
      {-2.5, 252.5, "int8", "asym", false, 1.0, -126, -2.5, 252.5},  // -125.5 to even
      {-1, 1, "int8", "asym", true, 2.0 / 254, 0, -1.0, 1.0},
      {0, 5, "int8", "asym", true, 5.0 / 254, -127, 0.0, 5.0},       // the lowest code is left out
      {-1, 1, "int4", "asym", false, 2.0 / 15, 0, -1.0, 1.0},
      {-0.5, 2, "int8", "sym", false, 2.0 / 127, 0, -2.0, 2.0},
      {-0.5, 2, "int8", "sym", true, 2.0 / 127, 0, -2.0, 2.0},
      {0, 0, "int8", "sym", false, 1.0 / 127, 0, -1.0, 1.0},
      {-1, 1, "int16", "sym", false, 1.0 / 32767, 0, -1.0, 1.0},
      {0, 1.5, "int16", "dfp", false, 1.0 / 16383, 0, -1.5, 1.5},
      {-0.3, 0.1, "int16", "dfp", false, 1.0 / 32767, 0, -0.3, 0.3},
      {-0.25, 0, "int16", "dfp", false, 1.0 / 65535, 0, -0.25, 0.25},
      {-100, 3, "int16", "dfp", false, 1.0 / 255, 0, -100.0, 100.0},
      {0, 16383.9, "int16", "dfp", false, 1.0, 0, -16383.9, 16383.9},
      {0, 0, "int16", "dfp", false, 1.0 / 16383, 0, -1.0, 1.0},
  };
  for (const auto& c : cases) {
    ScaleZp r = _cal_scale_zp_min_max(c.lo, c.hi, c.dtype, std::string(c.qtype), c.narrow);
    SCOPED_TRACE(std::string(c.qtype) + " " + c.dtype + " [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]");
    EXPECT_EQ(r.scale, c.scale);
    EXPECT_TRUE(r.zero_point == c.zp) << static_cast<int64_t>(r.zero_point);
    EXPECT_EQ(r.min, c.min);
    EXPECT_EQ(r.max, c.max);
  }
  // At 16384 n reaches 15 and the divisor 2^0 - 1 becomes zero, so this is the first dfp range
  // refused; 16383.9 above still fits.
  EXPECT_THROW(_cal_scale_zp_min_max(0, 16384, "int16", std::string("dfp")), Error);
  EXPECT_THROW(_cal_scale_zp_min_max(0, 1, "int8", std::string("pow2")), Error);
  EXPECT_THROW(_cal_scale_zp_min_max(0, 1, "int8", std::nullopt), Error);
  EXPECT_THROW(_cal_scale_zp_min_max(0, 1, "float32", std::string("asym")), Error);
}

TEST_F(CalibKit, RangeOfScaleAndZeroPoint) {
  // Each bound is (code - zero point) * scale: (0 - 3) * 0.5 = -1.5 and (255 - 3) * 0.5 = 126.
  auto [lo, hi] = get_min_max_from_scale_zp({0.5}, std::vector<int64_t>{3}, "uint8");
  EXPECT_EQ(lo, std::vector<double>{-1.5});
  EXPECT_EQ(hi, std::vector<double>{126.0});
  // Sym leaves out the lowest code, so the bound is -127 * 0.25; dfp below keeps -128 and gives
  // -32.
  std::tie(lo, hi) = get_min_max_from_scale_zp({0.25}, std::vector<int64_t>{0}, "int8", "sym");
  EXPECT_EQ(lo, std::vector<double>{-31.75});
  std::tie(lo, hi) = get_min_max_from_scale_zp({0.25, 0.5}, std::vector<int64_t>{0, 0}, "i8", "dfp");
  EXPECT_EQ(lo, (std::vector<double>{-32.0, -64.0}));
  EXPECT_EQ(hi, (std::vector<double>{31.75, 63.5}));
  // A zero point may be fractional and is not rounded first: (-128 - 2.5) * 0.5 = -65.25.
  std::tie(lo, hi) = get_min_max_from_scale_zp({0.5}, std::vector<ZeroPoint>{2.5}, "int8");
  EXPECT_EQ(lo, std::vector<double>{-65.25});
  try {
    get_min_max_from_scale_zp({0.5, 0.5}, std::vector<int64_t>{0}, "int8");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Meet error, len(scale) 2 != len(zp) 1");
  }
  // The dtype is checked even when there is no scale to convert.
  EXPECT_THROW(get_min_max_from_scale_zp({}, std::vector<int64_t>{}, "float32"), Error);
}

TEST_F(CalibKit, FixedPointMultiplier) {
  struct Case {
    double value;
    int64_t bits;
    double multiplier;
    int64_t shift;
  } cases[] = {
      {0, 16, 0, 0},
      {0.5, 16, 16384, 15},
      {1.0, 16, 16384, 14},
      {0.75, 16, 24576, 15},
      {-0.75, 16, -24576, 15},
      {1.0 / 3, 16, 21845, 16},
      {1 - std::ldexp(1.0, -17), 16, 16384, 14},    // 32767.75 rounds to 32768, then halves
      {-(1 - std::ldexp(1.0, -17)), 16, -32768, 15},  // -32768 fits
      {1 + std::ldexp(1.0, -15), 16, 16384, 14},    // tie to even
      {1 + 3 * std::ldexp(1.0, -15), 16, 16386, 14},
      {32767, 16, 32767, 0},
      {16383.9, 16, 16384, 0},
      {1.0 / 255, 16, 16448, 22},
      {1.0 / 255, 8, 64, 14},
  };
  for (const auto& c : cases) {
    QuantMultiplier q = _quant_multiplier(c.value, c.bits);
    EXPECT_EQ(q.multiplier, c.multiplier) << c.value;
    EXPECT_EQ(q.shift, c.shift) << c.value;
  }
  EXPECT_THROW(_quant_multiplier(32768, 16), Error);
  // Rounds to 32768, which does not fit, and halving it would need a negative shift. 16383.9 above
  // can still be halved because its shift starts at 1.
  EXPECT_THROW(_quant_multiplier(32767.6, 16), Error);
  EXPECT_THROW(_quant_multiplier(std::nan(""), 16), Error);
  EXPECT_THROW(_quant_multiplier(INFINITY, 16), Error);
}

// A channel scale may not fall below the entry's largest scale divided by a target's limit: 16384
// for v2, 1024 for lite, none for x9.
TEST_F(CalibKit, EntryScalesWithFloorPerTarget) {
  auto lite = graph("lite"), v2 = graph("v2"), other = graph("x9");
  QPar one = entry("int8", "asym", {-1.0}, {1.0});
  EXPECT_TRUE(cal_scale_zp(*lite, one));
  EXPECT_EQ(one.scale, std::vector<double>{2.0 / 255});
  EXPECT_EQ(one.zero_point, std::vector<int64_t>{0});

  // sym: max scale 0.1 (m = 12.7), a tiny channel and a zero channel (which still counts).
  auto per_channel = [] { return entry("int8", "sym", {-12.7, -1.27e-4, 0}, {12.7, 0, 0}, "channel"); };
  QPar p = per_channel();
  cal_scale_zp(*v2, p);
  const double s_max = 12.7 / 127;
  // The tiny channel alone would get 1e-6, below the floor of 0.1 / 16384, about 6.1e-6. Only its
  // scale is raised; its recorded minimum stays.
  EXPECT_EQ(p.scale, (std::vector<double>{s_max, s_max / 16384, 1.0 / 127}));
  EXPECT_EQ(p.min, (std::vector<double>{-12.7, -1.27e-4, -1.0}));
  p = per_channel();
  cal_scale_zp(*lite, p);
  EXPECT_EQ(p.scale, (std::vector<double>{s_max, s_max / 1024, 1.0 / 127}));
  p = per_channel();
  cal_scale_zp(*other, p);
  EXPECT_EQ(p.scale[1], 1.27e-4 / 127);

  // asym zero channels take the floor and do not set it; all-zero entries get no floor.
  QPar a = entry("int8", "asym", {0, -1}, {0, 1});
  cal_scale_zp(*v2, a);
  EXPECT_EQ(a.scale, (std::vector<double>{(2.0 / 255) / 16384, 2.0 / 255}));
  QPar zeros = entry("int8", "asym", {0, 0}, {0, 0});
  cal_scale_zp(*v2, zeros);
  EXPECT_EQ(zeros.scale, (std::vector<double>{2.0 / 255, 2.0 / 255}));

  // With lists of unequal length only the channels that have both bounds are kept.
  QPar uneven = entry("int8", "asym", {-1, -2, -3}, {1, 2});
  cal_scale_zp(*other, uneven);
  EXPECT_EQ(uneven.min.size(), 2u);
}

TEST_F(CalibKit, EntryDfpLimitAndFakeConverts) {
  auto ir = graph("v2");
  QPar big = entry("int16", "dfp", {0}, {16384.0});
  // A marker value: the failed call must leave the old scale in place.
  big.scale = {7.0};
  try {
    cal_scale_zp(*ir, big);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The 'min/max' of 't' is too large for 'w16a16i_dfp'! Please try other quantized_dtype");
  }
  EXPECT_EQ(big.scale, std::vector<double>{7.0});

  // A float entry keeps its lists; its integer sub-entries are computed from its first range.
  QPar f = entry("float16", "asym", {-1.0}, {3.0});
  f.fake_convert.emplace();
  (*f.fake_convert)["conv"] = FakeConvert{{}, {}, "int8", std::nullopt, std::nullopt, std::nullopt};
  (*f.fake_convert)["cast"] = FakeConvert{{}, {}, "float32", std::nullopt, std::nullopt, std::nullopt};
  // The result is false because the entry itself is float, even though one of its sub-entries was
  // computed.
  EXPECT_FALSE(cal_scale_zp(*ir, f));
  EXPECT_TRUE(f.scale.empty());
  const FakeConvert* conv = _get_fake_cvt(&f, "conv");
  // ASSERT, because the pointer and both optionals are dereferenced below.
  ASSERT_TRUE(conv && conv->scale && conv->zero_point);
  EXPECT_EQ(*conv->scale, std::vector<double>{4.0 / 255});
  EXPECT_EQ(*conv->zero_point, std::vector<int64_t>{-64});  // -128 - (-1 / (4/255)) = -64.25
  EXPECT_FALSE(_get_fake_cvt(&f, "cast")->scale);
  EXPECT_EQ(_get_fake_cvt(&f, "other"), nullptr);
  EXPECT_EQ(_get_fake_cvt(nullptr, "conv"), nullptr);
}

// The factor is 2 to the difference in bit widths, target minus source: 2^(16-8) = 256 and
// 2^(4-16) = 0.000244140625. Unsigned names are not in the table.
TEST_F(CalibKit, DtypeFactor) {
  EXPECT_EQ(_get_dtype_qscale("int8", "int16"), 256.0);
  EXPECT_EQ(_get_dtype_qscale("int16", "int4"), 0.000244140625);
  EXPECT_EQ(_get_dtype_qscale("int4", "int4"), 1.0);
  EXPECT_THROW(_get_dtype_qscale("uint8", "int8"), KeyError);
}

// A weight channel with no range may take a larger scale, so that input scale times weight scale
// reaches the bias scale: 0.5 / 0.01 = 50.
TEST_F(CalibKit, ZeroRangeWeightChannelIsRaisedForItsBias) {
  QPar w = entry("int8", "sym", {0}, {0});
  w.scale = {1.0};
  QPar b = entry("int32", "asym", {-2}, {3});
  b.scale = {0.5};
  _adjust_w_scale(w, 0, b, 0, {0.01}, 1.0);
  EXPECT_EQ(w.scale, std::vector<double>{50.0});
  w.scale = {1.0};
  // The factor divides the target, 50 / 256 = 0.195, which is below the present scale of 1; scales
  // are never lowered.
  _adjust_w_scale(w, 0, b, 0, {0.01}, 256.0);
  EXPECT_EQ(w.scale, std::vector<double>{1.0});

  QPar live = entry("int8", "sym", {-1}, {1});
  live.scale = {1e-9};
  // A channel with a real range keeps its scale however small it is, since raising it would cost
  // the weights precision.
  _adjust_w_scale(live, 0, b, 0, {0.01});
  EXPECT_EQ(live.scale, std::vector<double>{1e-9});
  // A recurrent bias holds two halves per weight channel: lengths differ, nothing changes.
  QPar b2 = entry("int32", "asym", {-2, -2}, {3, 3});
  b2.scale = {0.5, 0.5};
  _adjust_w_scale(w, 0, b2, 0, {0.01});
  EXPECT_EQ(w.scale, std::vector<double>{1.0});
}

// Candidate scales that lie below the bias's own are multiplied by a power of two until they reach
// it, and the channels share the largest power needed.
TEST_F(CalibKit, BiasScaleRaisedByPowersOfTwo) {
  auto bias = [](std::vector<double> scale, const std::string& qmethod = "layer") {
    // The ranges are nonzero so that every channel can demand a raise. They are sized from scale
    // before it is moved into the entry.
    QPar b = entry("int32", "asym", std::vector<double>(scale.size(), -1), std::vector<double>(scale.size(), 1), qmethod);
    b.name = "b";
    b.scale = std::move(scale);
    return b;
  };
  QPar b = bias({0.004, 0.001});
  // Channel 0 needs 0.001 * 4 to reach 0.004 and channel 1 needs nothing, so both are multiplied
  // by 4.
  _set_b_scale(b, {0.001, 0.002});
  EXPECT_EQ(b.scale, (std::vector<double>{0.004, 0.008}));
  EXPECT_EQ(*b.ori_scale, (std::vector<double>{0.004, 0.001}));
  EXPECT_TRUE(warned("Adjust scale of bias 'b'!"));
  // The kept scale is the first one, whatever was stored since.
  _set_b_scale(b, {0.002, 0.001});
  // Against the first scale the power is 1, hence a factor of 2. Measured against the stored 0.008
  // it would have been 8.
  EXPECT_EQ(b.scale, (std::vector<double>{0.004, 0.002}));
  EXPECT_EQ(*b.ori_scale, (std::vector<double>{0.004, 0.001}));

  // Drops the earlier warnings so that the emptiness check below covers only the next two cases.
  sink->records.clear();
  QPar close = bias({1.0, 1.0});
  close.min[1] = close.max[1] = 0;  // a zero channel never raises
  // Falling short by 5e-8 is within tolerance and raises nothing.
  _set_b_scale(close, {1.0 * (1 - 5e-8), 1e-6});
  EXPECT_EQ(close.scale, (std::vector<double>{1.0 * (1 - 5e-8), 1e-6}));
  QPar no_ori = bias({});
  // An empty original scale gives nothing to compare with, so the candidate is taken as it is.
  no_ori.ori_scale = std::vector<double>{};
  _set_b_scale(no_ori, {1e-9});
  EXPECT_EQ(no_ori.scale, std::vector<double>{1e-9});
  EXPECT_TRUE(sink->at(log_level::WARNING).empty());

  QPar shared = bias({1.0, 1.0, 1.0});
  _set_b_scale(shared, {1.0, 0.125, 0.5});  // powers [0, 3, 1]: all by 8
  EXPECT_EQ(shared.scale, (std::vector<double>{8.0, 1.0, 4.0}));

  QPar layer = bias({1.0, 1.0});
  _set_b_scale(layer, {0.5, 1.0}, true);  // per layer: each half its own power, no warning
  EXPECT_EQ(layer.scale, (std::vector<double>{1.0, 1.0}));
  // The one warning is from the shared case above.
  EXPECT_TRUE(sink->at(log_level::WARNING).size() == 1);

  // 2 directions x (2 input-weight + 2 recurrent) columns, powers [0,1,0,0 | 0,0,2,0].
  QPar ch = bias(std::vector<double>(8, 1.0), "channel");
  _set_b_scale(ch, {1.0, 0.5, 1.0, 1.0, 1.0, 1.0, 0.25, 1.0}, true, 2);
  // Input-weight columns of both directions share one power and recurrent columns another: 0, 1, 4
  // and 5 are doubled, while 2, 3, 6 and 7 are multiplied by 4.
  EXPECT_EQ(ch.scale, (std::vector<double>{2.0, 1.0, 4.0, 4.0, 2.0, 2.0, 1.0, 4.0}));
  EXPECT_EQ(sink->at(log_level::WARNING).size(), 2u);

  // Three columns cannot be divided into two directions of two halves each.
  QPar odd = bias(std::vector<double>(3, 1.0), "channel");
  EXPECT_THROW(_set_b_scale(odd, {1.0, 1.0, 1.0}, true, 2), Error);
  // A bias recorded per tensor beside per-channel candidates: its one range and scale hold
  // for every channel. Lists of another length still fail.
  QPar per_tensor = bias({1.0});
  _set_b_scale(per_tensor, {0.5, 2.0});
  // The single bias scale 1.0 is compared with both candidates; 0.5 needs one doubling, which then
  // applies to 2.0 as well.
  EXPECT_EQ(per_tensor.scale, (std::vector<double>{1.0, 4.0}));
  QPar short_min = bias({1.0, 1.0});
  // Only a single recorded range is spread over the channels; two against three candidates is an
  // IndexError.
  EXPECT_THROW(_set_b_scale(short_min, {0.5, 0.5, 0.5}), IndexError);
}

}  // namespace
}  // namespace vexo
