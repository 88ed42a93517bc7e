// The per-channel interval arithmetic of weight sparsification, on hand-computed cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "api/zero_mask/zero_mask.h"
#include "common/error.h"
#include "common/log.h"

namespace zm = vexo::zero_mask;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::pair<float, float> plain_sum(const float* d, int64_t n) {
  float p = 0, q = 0;
  for (int64_t i = 0; i < n; ++i) (d[i] > 0 ? p : q) += d[i] > 0 || d[i] < 0 ? d[i] : 0;
  return {p, q};
}

// One output channel over K inputs of a matrix layer.
struct Layer {
  std::vector<float> w, bias, i_lo, i_hi, o_lo, o_hi;
  zm::ChannelFlags run(bool has_pads = false) {
    zm::WeightView v{w.data(), 1, static_cast<int64_t>(w.size()), 1, static_cast<int64_t>(w.size()), 1, 1, false};
    return zm::_range_channel(v, bias.data(), {i_lo.data(), i_hi.data(), static_cast<int64_t>(i_lo.size())},
                              {o_lo.data(), o_hi.data(), 1}, false, has_pads, "n", false, plain_sum);
  }
};

}  // namespace

TEST(ZeroMaskTest, IscloseIsEqualityFirstThenRelativeToTheSecondValue) {
  EXPECT_TRUE(zm::_isclose(1.0, 1.0));
  EXPECT_TRUE(zm::_isclose(INFINITY, INFINITY));
  EXPECT_FALSE(zm::_isclose(INFINITY, 1e308));
  EXPECT_FALSE(zm::_isclose(1e308, INFINITY));
  EXPECT_TRUE(zm::_isclose(-INFINITY, -INFINITY));
  EXPECT_FALSE(zm::_isclose(5.0, -INFINITY));
  EXPECT_FALSE(zm::_isclose(-INFINITY, 5.0));
  EXPECT_TRUE(zm::_isclose(0.0, 5e-09));
  EXPECT_FALSE(zm::_isclose(0.0, 2e-08));
  EXPECT_TRUE(zm::_isclose(1000.0, 1000.0005));
  EXPECT_FALSE(zm::_isclose(1000.0, 1000.002));
  EXPECT_FALSE(zm::_isclose(NAN, NAN));
}

TEST(ZeroMaskTest, OutputIntervalFromTheWeightSums) {
  struct Case {
    float i_lo, i_hi, bias, r_lo, r_hi;
  };
  // A non-negative input interval is widened down to 0.
  for (Case c : {Case{2, 3, 0, -3, 3}, Case{-1, 2, 0.5f, -2.5f, 3.5f}}) {
    Layer l{{1, -1}, {c.bias}, {c.i_lo}, {c.i_hi}, {-kInf}, {kInf}};
    zm::ChannelFlags f = l.run();
    EXPECT_FLOAT_EQ(l.o_lo[0], c.r_lo);
    EXPECT_FLOAT_EQ(l.o_hi[0], c.r_hi);
    EXPECT_FALSE(f.w_updated || f.b_updated || f.in_updated);
  }
  // Stored bounds clamp the computed ones.
  Layer l{{0.25f, -5}, {0}, {0}, {1}, {0}, {1}};
  l.run();
  EXPECT_EQ(l.o_lo[0], 0);
  EXPECT_EQ(l.o_hi[0], 0.25f);
}

TEST(ZeroMaskTest, InfiniteBoundsTimesAZeroSumContributeNothing) {
  Layer l{{1, 2}, {0}, {-kInf}, {kInf}, {-kInf}, {kInf}};
  l.run();
  EXPECT_EQ(l.o_lo[0], -kInf);
  EXPECT_EQ(l.o_hi[0], kInf);
}

TEST(ZeroMaskTest, CollapsedOutputErasesTheChannelIntoTheBias) {
  Layer l{{1, -2}, {0.5f}, {-1}, {1}, {0}, {0}};
  zm::ChannelFlags f = l.run();
  EXPECT_EQ(l.w, (std::vector<float>{0, 0}));
  EXPECT_EQ(l.bias[0], 0);
  EXPECT_TRUE(f.w_updated && f.b_updated);
  // An all-zero channel gets its bias as bounds and no flags.
  Layer z{{0, 0}, {0.5f}, {-1}, {1}, {-kInf}, {kInf}};
  f = z.run();
  EXPECT_EQ(z.o_lo[0], 0.5f);
  EXPECT_EQ(z.o_hi[0], 0.5f);
  EXPECT_FALSE(f.w_updated || f.b_updated);
}

TEST(ZeroMaskTest, ConstantInputFoldsOnlyWithoutPads) {
  for (bool pads : {false, true}) {
    Layer l{{1, -3}, {1}, {2, 2}, {2, 2}, {-kInf}, {kInf}};
    zm::ChannelFlags f = l.run(pads);
    EXPECT_EQ(f.w_updated, !pads);
    if (!pads) {
      EXPECT_EQ(l.bias[0], 1 + 2 * 1 + 2 * -3);
      EXPECT_EQ(l.o_lo[0], l.bias[0]);
      EXPECT_EQ(l.o_hi[0], l.bias[0]);
    }
  }
}

TEST(ZeroMaskTest, ConvInputChannelsThatAreConstant) {
  // weight [O=2, I=2, 1, 1]; input channel 0 is the constant 3, channel 1 varies.
  for (bool pads : {false, true}) {
    std::vector<float> w{1, 1, 2, -1}, bias{0, 0}, i_lo{3, -1}, i_hi{3, 1}, o_lo(2, -kInf), o_hi(2, kInf);
    zm::WeightView v{w.data(), 2, 2, 1, 2, 1, 1, true};
    zm::ChannelFlags f = zm::_range_channel(v, bias.data(), {i_lo.data(), i_hi.data(), 2}, {o_lo.data(), o_hi.data(), 2},
                                            false, pads, "c", false, plain_sum);
    EXPECT_EQ(f.w_updated, !pads);
    EXPECT_EQ(bias, pads ? (std::vector<float>{0, 0}) : (std::vector<float>{3, 6}));
    EXPECT_EQ(w, pads ? (std::vector<float>{1, 1, 2, -1}) : (std::vector<float>{0, 1, 0, -1}));
  }
  // A constant-zero input channel is erased even with pads, the bias untouched.
  std::vector<float> w{1, 1, 2, -1}, bias{0, 0}, i_lo{0, -1}, i_hi{0, 1}, o_lo(2, -kInf), o_hi(2, kInf);
  zm::WeightView v{w.data(), 2, 2, 1, 2, 1, 1, true};
  zm::_range_channel(v, bias.data(), {i_lo.data(), i_hi.data(), 2}, {o_lo.data(), o_hi.data(), 2}, false, true, "c",
                     false, plain_sum);
  EXPECT_EQ(w, (std::vector<float>{0, 1, 0, -1}));
  EXPECT_EQ(bias, (std::vector<float>{0, 0}));
}

TEST(ZeroMaskTest, DepthwiseErasureZeroesTheFeedingInputUnlessDisabled) {
  for (bool disable : {false, true}) {
    std::vector<float> w{1, -1}, bias{0, 0}, i_lo{-1, -1}, i_hi{1, 1}, o_lo{0, -kInf}, o_hi{0, kInf};
    zm::WeightView v{w.data(), 2, 1, 1, 1, 1, 1, true};
    zm::ChannelFlags f = zm::_range_channel(v, bias.data(), {i_lo.data(), i_hi.data(), 2}, {o_lo.data(), o_hi.data(), 2},
                                            true, false, "d", disable, plain_sum);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(f.in_updated, !disable);
    EXPECT_EQ(i_lo[0], disable ? -1 : 0);
    EXPECT_EQ(i_lo[1], -1);
  }
}

struct Errors : vexo::LogSink {
  std::vector<std::string> texts;
  void log(int level, const std::string& text) override {
    if (level == vexo::log_level::ERROR) texts.push_back(text);
  }
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

TEST(ZeroMaskTest, CrossedInputBoundsAreAnError) {
  auto sink = std::make_shared<Errors>();
  vexo::VEXOLog::set_sink(sink);
  Layer l{{1}, {0}, {1}, {0}, {-kInf}, {kInf}};
  EXPECT_THROW(l.run(), vexo::Error);
  vexo::VEXOLog::set_sink(nullptr);
  ASSERT_EQ(sink->texts.size(), 1u);
  EXPECT_NE(sink->texts[0].find("n 0: i_min_ 1.0 > i_max_ 0.0 !"), std::string::npos);
}
