// The channel count of the YUV block's colour conversion on inputs the Python tests cannot
// build (one channel), with the debug note of a widened count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/node_kit/yuv_preprocess.h"
#include "common/log.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

struct Capture : LogSink {
  std::vector<std::pair<int, std::string>> records;
  void log(int level, const std::string& text) override { records.emplace_back(level, text); }
  void plain(const std::string&) override {}
  std::string caller_name() override { return "t"; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

// `x` read by one node whose output has `out_shape`.
int64_t channels(const IntShape& i_shape, const IntShape& out_shape, Capture& sink) {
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
  auto sink = std::make_shared<Capture>();
  VEXOLog::set_sink(sink);
  EXPECT_EQ(channels({1, 1, 4, 4}, {1, 32, 2, 2}, *sink), 64);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_NE(sink->records[0].second.find("For optimize memory reuse, xyuv2rgb use channel 64 instead of 48"),
            std::string::npos);
  EXPECT_EQ(channels({1, 1, 4, 4}, {1, 48, 3, 3}, *sink), 48);
  EXPECT_TRUE(sink->records.empty());
  // The three-channel worked value, silent.
  EXPECT_EQ(channels({1, 3, 4, 4}, {1, 64, 2, 2}, *sink), 176);
  EXPECT_TRUE(sink->records.empty());
  VEXOLog::set_sink(nullptr);
}

}  // namespace
}  // namespace vexo
