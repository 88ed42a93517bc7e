/*
 * Checks the parts of the mixed-precision search that need no model: measuring the error of two
 * candidates against a reference, deciding from it whether a layer climbs to float16, and
 * splitting the dataset into batches that fit a memory budget. An error value is either a number
 * or a label saying why there is none, and the tests cover both. Only the batch tests install a
 * silent sink, which they remove again afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/mix_search/mix_search.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {
namespace {

struct Silent : LogSink {
  void log(int, const std::string&) override {}
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

Tensor f32(std::vector<float> v) {
  const auto n = static_cast<int64_t>(v.size());
  return Tensor({n}, v);
}

std::string label(const mix_search::ErrValue& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "number";
}

// A distance that fails for the operand of index 0 only, as a library error would.
TEST(MixSearchErr, FailingEuclideanStepLabelsThatIndexOnly) {
  const Tensor f = f32({1, 2, 3}), q = f32({1, 2, 4}), qf = f32({1, 2, 3.5});
  auto failing = [&](const Tensor&, const Tensor& other) -> double {
    // The third element tells the operands apart: q holds 4 there and qf 3.5, so only index 0
    // throws.
    if (other.data<float>()[2] == 4.0f) throw Error("distance failed");
    return 0.5;
  };
  const mix_search::ErrPair e = mix_search::calc_err(f, q, qf, failing);
  // The cosine at index 0 is labelled too, although only the Euclidean step failed.
  EXPECT_EQ(label(e.cos[0]), "q_unknow");
  EXPECT_EQ(label(e.euc[0]), "q_unknow");
  EXPECT_EQ(label(e.cos[1]), "number");
  EXPECT_DOUBLE_EQ(std::get<double>(e.euc[1]), 0.5);
}

TEST(MixSearchErr, DecisionRuleIsStrictAndOnlyClimbsInt8) {
  // Both indices get the same values, so the outcome does not depend on which one the rule reads.
  auto err = [](double c, double e) {
    mix_search::ErrPair p;
    p.cos = {c, c};
    p.euc = {e, e};
    return p;
  };
  using mix_search::needs_float16;
  EXPECT_TRUE(needs_float16(err(0.97, 1), "int8", 0.98, std::nullopt));
  EXPECT_FALSE(needs_float16(err(0.99, 1), "int8", 0.98, std::nullopt));
  // A cosine equal to the threshold does not climb, nor does a distance equal to its own limit
  // below.
  EXPECT_FALSE(needs_float16(err(0.98, 1), "int8", 0.98, std::nullopt));
  EXPECT_TRUE(needs_float16(err(0.99, 2), "int8", 0.98, 1.0));
  EXPECT_FALSE(needs_float16(err(0.99, 1), "int8", 0.98, 1.0));
  EXPECT_TRUE(needs_float16(err(0.99, 0.1), "int8", 0.98, 0.0));  // 0 is a threshold, not "none"
  for (const char* t : {"int16", "uint8", "float16"}) EXPECT_FALSE(needs_float16(err(0.5, 9), t, 0.98, std::nullopt));
  mix_search::ErrPair labelled;
  labelled.cos = {std::string("f_zero"), std::string("f_zero")};
  labelled.euc = labelled.cos;
  // Labels are not numbers to compare, so they never trigger the climb here.
  EXPECT_FALSE(needs_float16(labelled, "int8", 0.98, std::nullopt));
}

class MixSearchBatches : public ::testing::Test {
 protected:
  void SetUp() override { VEXOLog::set_sink(std::make_shared<Silent>()); }
  void TearDown() override {
    VEXOLog::set_sink(nullptr);
    // The warning count is static and would otherwise carry over into later tests.
    VEXOLog::set_n_warn(0);
  }
};

TEST_F(MixSearchBatches, BudgetSizesBatches) {
  // 4 samples of the largest tensor fit 512 MiB: 10 lines make batches of 4, 4 and 2.
  auto p = mix_search::layer_batch_plan(10, 0x20000000 / 16);
  EXPECT_EQ(p.run_batch_size, 4);
  EXPECT_EQ(p.n_batchs, 3);
  // A tensor above the whole budget still runs one sample at a time.
  p = mix_search::layer_batch_plan(10, 0x20000000 / 4 + 1);
  EXPECT_EQ(p.run_batch_size, 1);
  EXPECT_EQ(p.n_batchs, 10);
  // The batch is capped at the number of lines, although far more of these small samples would
  // fit.
  p = mix_search::layer_batch_plan(3, 16);
  EXPECT_EQ(p.run_batch_size, 3);
  EXPECT_EQ(p.n_batchs, 1);
  EXPECT_THROW(mix_search::layer_batch_plan(0, 16), Error);
  EXPECT_THROW(mix_search::layer_batch_plan(5, 0), Error);
}

}  // namespace
}  // namespace vexo
