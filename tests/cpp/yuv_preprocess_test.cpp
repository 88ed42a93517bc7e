// The channel count of the YUV block's colour conversion on inputs the Python tests cannot
// build (one channel), with the debug note of a widened count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/node_kit/yuv_preprocess.h"
#include "common/log.h"
#include "graph_fixture.h"
#include "log_capture.h"

namespace vexo {
namespace {

using testing::LogRecords;

// `x` read by one node whose output has `out_shape`.
int64_t channels(const IntShape& i_shape, const IntShape& out_shape, LogRecords& sink) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "n")};
  parts.inputs = {{"x", i_shape}};
  parts.outputs = {{"y", out_shape}};
  IRGraph ir(testing::make_model(parts));
  sink.records.clear();
  return yuv_conversion_channels(ir, i_shape, "x", ir.next_nodes("x"));
}

TEST(YuvChannels, OneChannelInputWidensOnlyWhenThePeakDoesNotGrow) {
  testing::CapturedLog sink;
  EXPECT_EQ(channels({1, 1, 4, 4}, {1, 32, 2, 2}, *sink), 64);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_NE(sink->records[0].second.find("For optimize memory reuse, xyuv2rgb use channel 64 instead of 48"),
            std::string::npos);
  EXPECT_EQ(channels({1, 1, 4, 4}, {1, 48, 3, 3}, *sink), 48);
  EXPECT_TRUE(sink->records.empty());
  // The three-channel worked value, silent.
  EXPECT_EQ(channels({1, 3, 4, 4}, {1, 64, 2, 2}, *sink), 176);
  EXPECT_TRUE(sink->records.empty());
}

}  // namespace
}  // namespace vexo
