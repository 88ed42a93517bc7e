// Element conversions of the normalisation layer at the edges of the float formats, where
// a plain cast is wrong or undefined.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/model_net/graph_norm_util.h"

namespace vexo {
namespace {

float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(NormConvert, Float16WidensExactly) {
  // 1.5, -0, 65504 (largest), 2^-24 (smallest subnormal), 2^-14 (smallest normal), -inf, NaN
  std::vector<uint16_t> halves{0x3e00, 0x8000, 0x7bff, 0x0001, 0x0400, 0xfc00, 0x7e00};
  Tensor out = norm::to_float32(Tensor(DType::FLOAT16, {7}, halves));
  const float* f = out.data<float>();
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_TRUE(f[1] == 0.0f && std::signbit(f[1]));
  EXPECT_EQ(f[2], 65504.0f);
  EXPECT_EQ(f[3], std::ldexp(1.0f, -24));
  EXPECT_EQ(f[4], std::ldexp(1.0f, -14));
  EXPECT_EQ(f[5], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(f[6]));
}

TEST(NormConvert, Float64RoundsToNearestAndOverflowsToInfinity) {
  const double max = std::numeric_limits<float>::max();
  const double midpoint = 0x1.ffffffp127;  // halfway between the largest float and 2^128
  std::vector<double> values{0.1, max, std::nextafter(midpoint, 0.0), midpoint, -1e300, 1e-50};
  Tensor out = norm::to_float32(Tensor(std::vector<int64_t>{6}, values));
  const float* f = out.data<float>();
  EXPECT_EQ(f[0], 0.1f);
  EXPECT_EQ(f[1], std::numeric_limits<float>::max());
  EXPECT_EQ(f[2], std::numeric_limits<float>::max());
  EXPECT_EQ(f[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[4], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[5], 0.0f);
}

TEST(NormConvert, Bfloat16ReadsAsTheUpperHalfOfAFloat) {
  Tensor t(DType::BFLOAT16, {2}, std::vector<uint16_t>{0x3fc0, 0xc000});
  auto values = norm::as_doubles(t);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0], static_cast<double>(bits_to_float(0x3fc00000u)));
  EXPECT_EQ((*values)[1], -2.0);
}

}  // namespace
}  // namespace vexo
