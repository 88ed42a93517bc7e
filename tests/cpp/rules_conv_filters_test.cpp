// The up-sampling kernels of the Resize-to-deconvolution conversion.
#include <gtest/gtest.h>

#include "api/rules/conv/conv_rules.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {
namespace {

using rules_conv::_get_bilinear_filter;
using rules_conv::_get_nearest_filter;

TEST(UpsamplingFilter, BilinearIsTheOuterProductOfTheTent) {
  struct Case {
    int64_t f;
    const char* mode;
    std::vector<double> tent;
  };
  // Each tap i is 1 - |i - c| / f, where c is f - 0.5 for the half-pixel modes and f - 1 for
  // asymmetric and for the odd factor. With f = 2 and half_pixel, c is 1.5: tap 0 gives 1 - 1.5 /
  // 2 = 0.25 and tap 4 gives 1 - 2.5 / 2 = -0.25.
  const std::vector<Case> cases = {
      {2, "asymmetric", {0.5, 1, 0.5, 0}},
      {2, "half_pixel", {0.25, 0.75, 0.75, 0.25}},
      {2, "pytorch_half_pixel", {0.25, 0.75, 0.75, 0.25}},
      {4, "asymmetric", {0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25, 0}},
      {4, "half_pixel", {0.125, 0.375, 0.625, 0.875, 0.875, 0.625, 0.375, 0.125}},
      // an odd factor takes any mode text
      {3, "whatever", {1 - 2.0 / 3, 1 - 1.0 / 3, 1, 1 - 1.0 / 3, 1 - 2.0 / 3}},
      // taps beyond the kernel size follow the formula unclipped
      {2, "half_pixel", {0.25, 0.75, 0.75, 0.25, -0.25, -0.75}},
  };
  for (const Case& c : cases) {
    // The tent's length doubles as the side of the square kernel.
    const int64_t k = static_cast<int64_t>(c.tent.size());
    const rules_conv::Filter2d got = _get_bilinear_filter({k, k, 1, 1}, c.f, c.mode);
    ASSERT_EQ(got.rows, k);
    ASSERT_EQ(got.cols, k);
    // The values are stored row by row and compared exactly, which is why the thirds above are
    // spelled as 1 - 2.0 / 3 and not as rounded decimals.
    for (int64_t x = 0; x < k; ++x)
      for (int64_t y = 0; y < k; ++y)
        EXPECT_EQ(got.v[static_cast<size_t>(x * k + y)], c.tent[static_cast<size_t>(x)] * c.tent[static_cast<size_t>(y)])
            << c.f << " " << c.mode << " [" << x << "," << y << "]";
  }
}

// For factor 2 the ones fill rows and columns 1 and 2 of the 4x4 kernel, at flat indices 5, 6, 9
// and 10.
TEST(UpsamplingFilter, NearestIsTheCentralBlock) {
  const rules_conv::Filter2d got = _get_nearest_filter({4, 4, 1, 1}, 2, "asymmetric");
  const std::vector<double> want = {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(got.v, want);
}

// Keeps the error lines the failing calls log out of the test output.
struct Quiet : LogSink {
  void log(int, const std::string&) override {}
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

TEST(UpsamplingFilter, BadModeOrShapeIsAClearError) {
  VEXOLog::set_sink(std::make_shared<Quiet>());
  // The unary plus turns both lambdas into plain function pointers, giving the list a single
  // element type. Mode names are case-sensitive, and the factor is even because an odd one takes
  // any text in the bilinear filter.
  for (auto call : {+[] { _get_bilinear_filter({4, 4, 1, 1}, 2, "Half_pixel"); },
                    +[] { _get_nearest_filter({4, 4, 1, 1}, 2, "align_corners"); }}) {
    try {
      call();
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Not support mode='"), std::string::npos);
    }
  }
  // The mode is one accepted above, so only the 2x4 shape can cause this error.
  try {
    _get_nearest_filter({2, 4, 1, 1}, 2, "asymmetric");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("3x3"), std::string::npos);
  }
  VEXOLog::set_sink(nullptr);
}

}  // namespace
}  // namespace vexo
