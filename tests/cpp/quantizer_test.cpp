#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/quantizer/quantizer.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {
namespace {

struct Silent : LogSink {
  std::vector<std::string> errors;
  void log(int level, const std::string& text) override {
    if (level == log_level::ERROR) errors.push_back(text);
  }
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

class CalibBatches : public ::testing::Test {
 protected:
  void SetUp() override { VEXOLog::set_sink(sink); }
  void TearDown() override {
    VEXOLog::set_sink(nullptr);
    VEXOLog::set_n_warn(0);
  }
  std::shared_ptr<Silent> sink = std::make_shared<Silent>();
};

TEST_F(CalibBatches, MemoryBudgetSetsTheBatchSize) {
  struct Case {
    int64_t n_lines, max_feature_size;
    const char* alg;
    int64_t max_run, run, n_batchs;
  };
  const Case cases[] = {
      {250, 1 * 3 * 640 * 640, "normal", 109, 109, 3},  // batches of 109, 109 and 32
      {10, 1000000, "normal", 134, 10, 1},
      {7, 200000000, "normal", 1, 1, 7},  // the quotient is below 1
      {1000, 0, "kl_divergence", 1000, 1000, 1},
      {1000, 0, "mmse", 1000, 1000, 1},
  };
  for (const Case& c : cases) {
    BatchPlan p = calib_batch_plan(c.n_lines, c.max_feature_size, c.alg);
    EXPECT_EQ(p.max_run_batch_size, c.max_run) << c.n_lines << " " << c.alg;
    EXPECT_EQ(p.run_batch_size, c.run) << c.n_lines << " " << c.alg;
    EXPECT_EQ(p.n_batchs, c.n_batchs) << c.n_lines << " " << c.alg;
  }
}

TEST_F(CalibBatches, EmptyDatasetAndSizelessGraphAreReportedUpFront) {
  EXPECT_THROW(calib_batch_plan(0, 100, "normal"), Error);
  EXPECT_THROW(calib_batch_plan(0, 0, "kl_divergence"), Error);
  EXPECT_THROW(calib_batch_plan(5, 0, "normal"), Error);
  ASSERT_EQ(sink->errors.size(), 3u);
  EXPECT_NE(sink->errors[0].find("no sample"), std::string::npos);
  EXPECT_NE(sink->errors[2].find("has elements"), std::string::npos);
}

}  // namespace
}  // namespace vexo
