/*
 * Drives the logger and compares what reaches the installed sink: exact text with its colour
 * codes, level, order and the running warning count. The fixture puts a fresh Capture in place for
 * each test, and the tests read its records back. Sink and count are static state behind VEXOLog,
 * so SetUp has to replace both before a test logs anything.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "log_capture.h"

namespace vexo {
namespace {

struct Capture : testing::LogRecords {
  Capture() {
    caller = "build";
    version = "1.2.3";
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<Capture>();
    VEXOLog::set_sink(sink);
    VEXOLog::set_n_warn(0);
  }
  void TearDown() override { VEXOLog::set_sink(nullptr); }
  std::shared_ptr<Capture> sink;
};

TEST_F(LogTest, AbortingErrorLogsLineBannerVersionAndThrowsPlainMessage) {
  vexoLog::w("one");
  vexoLog::w("two", false, true);
  try {
    vexoLog::e("bad input");
    FAIL() << "e must throw";
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "bad input");
  }
  ASSERT_EQ(sink->records.size(), 5u);
  EXPECT_EQ(sink->records[0].second, "\x1b[1;33mbuild: one\x1b[0m");
  // The flags drop the caller prefix and turn the colour red, yet the call still counts: the
  // banner below says WARN(2).
  EXPECT_EQ(sink->records[1].second, "\x1b[1;31mtwo\x1b[0m");
  EXPECT_EQ(sink->records[2], std::make_pair(log_level::ERROR, std::string("\x1b[1;31mbuild: bad input\x1b[0m")));
  EXPECT_EQ(sink->records[3], std::make_pair(log_level::WARNING,
                                             std::string("\x1b[1;33mbuild: ===================== WARN(2) "
                                                         "=====================\x1b[0m")));
  EXPECT_EQ(sink->records[4].second, "\x1b[1;31mvexo-zovavud2 version: 1.2.3\x1b[0m");
  // An aborting error sets the count back to zero.
  EXPECT_EQ(VEXOLog::n_warn(), 0);
}

TEST_F(LogTest, BannerWithoutWarningsIsInformationAndVersionMayBeMissing) {
  sink->version = std::nullopt;
  EXPECT_THROW(vexoLog::e("x"), Error);
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[1], std::make_pair(log_level::INFO, std::string("===================== WARN(0) =====================")));
}

// The warnings add up to 2 outside a scope, 4 after "same" and "other" inside build, still 4 on
// the repeat, and 5 once next_build starts with nothing remembered.
TEST_F(LogTest, RepeatedWarningIsGivenOncePerOutermostScope) {
  auto given = [&] { return sink->at(log_level::WARNING).size(); };
  vexoLog::w_once("same");
  vexoLog::w_once("same");
  EXPECT_EQ(given(), 2u);  // no scope: every time
  {
    WarnOnceScope build;
    {
      WarnOnceScope pass;
      vexoLog::w_once("same");
      vexoLog::w_once("other");
    }
    vexoLog::w_once("same");  // an inner scope's end forgets nothing
    EXPECT_EQ(given(), 4u);
  }
  WarnOnceScope next_build;
  vexoLog::w_once("same");
  EXPECT_EQ(given(), 5u);
  EXPECT_EQ(sink->records.back().second, "\x1b[1;33mbuild: same\x1b[0m");
}

TEST_F(LogTest, NonAbortingErrorOnlyLogsAndKeepsCount) {
  vexoLog::w("pending");
  vexoLog::e("soft", false);
  // One warning and one error: without an abort there is no banner or version line, and the count
  // stays.
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(VEXOLog::n_warn(), 1);
}

TEST_F(LogTest, PlainOutputBypassesRecords) {
  vexoLog::p("hello");
  EXPECT_EQ(sink->out, "hello\n");
  EXPECT_TRUE(sink->records.empty());
}

}  // namespace
}  // namespace vexo
