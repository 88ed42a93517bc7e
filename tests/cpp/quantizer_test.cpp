#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/model_net/ir_graph.h"
#include "api/quantizer/quantizer.h"
#include "common/error.h"
#include "common/log.h"
#include "common/services.h"
#include "graph_fixture.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

// Keeps the text of ERROR lines for the tests to inspect and drops every other level.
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
  // The first two rows fix the budget between 134 and 135 million elements: 109 * 1,228,800 and
  // 134 * 1,000,000 fit, one sample more does not. A batch never exceeds the dataset (10 lines run
  // as 10, not 134) and never falls below one sample. The last two algorithms accept a feature
  // size of 0 and take the whole dataset at once.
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
  // Each failing call logs exactly one error, in call order; the assert also keeps the indexing
  // below in range.
  ASSERT_EQ(sink->errors.size(), 3u);
  EXPECT_NE(sink->errors[0].find("no sample"), std::string::npos);
  EXPECT_NE(sink->errors[2].find("has elements"), std::string::npos);
}

// Runs the one-node layer models of the test graph (Neg and Add of float32 arrays).
struct TinyInference : Inference {
  // Evaluates only the first node of the model, once per feed, and returns one output per feed in
  // feed order. An op other than Neg is treated as an Add of two equally sized arrays, without
  // broadcasting.
  std::vector<std::vector<std::optional<Tensor>>> run(const IRGraph&, const std::string& model,
                                                      const std::vector<InferenceFeed>& feeds) override {
    onnx::ModelProto m;
    m.ParseFromString(model);
    const onnx::NodeProto& node = m.graph().node(0);
    ++runs;
    samples += static_cast<int>(feeds.size());
    std::vector<std::vector<std::optional<Tensor>>> out;
    for (const auto& feed : feeds) {
      auto value = [&](const std::string& name) {
        for (const auto& [n, t] : feed)
          if (n == name) return t;
        throw Error("no feed for " + name);
      };
      // The loops below write in place, so they work on a clone and leave the fed value as it was.
      Tensor a = value(node.input(0)).clone();
      float* p = a.data<float>();
      if (node.op_type() == "Neg") {
        for (int64_t k = 0; k < a.numel(); ++k) p[k] = -p[k];
      } else {
        const Tensor b = value(node.input(1));
        for (int64_t k = 0; k < a.numel(); ++k) p[k] += b.data<float>()[k];
      }
      out.push_back({a});
    }
    return out;
  }
  // Counts calls and fed samples separately, so a test can tell one call with three feeds from
  // three calls with one.
  int runs = 0, samples = 0;
};

// Writes a version 1.0 .npy file of shape (1, 1, 2, 2), so v must hold four values. The 10 bytes
// before the header, the header and its newline must fill a multiple of 64: the 65-character text
// gets 52 spaces and a newline, 118 bytes in all, and the data starts at byte 128.
void write_npy(const std::filesystem::path& path, const std::vector<float>& v) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1, 2, 2), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  // The length is given because the literal ends in a zero byte that a string write would drop.
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  f.write(reinterpret_cast<const char*>(&len), 2);
  f << header;
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

TEST_F(CalibBatches, LayersRunOncePerBatchAndRangesMatchTheSamples) {
  testing::install_identity_services();
  auto inference = std::make_shared<TinyInference>();
  Services::set_inference(inference);
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Neg", {"x"}, {"a"}, "neg"), testing::make_node("Add", {"a", "x"}, {"y"}, "add")};
  parts.inputs = {{"x", {1, 1, 2, 2}}};
  parts.outputs = {{"y", {1, 1, 2, 2}}};
  parts.value_infos = {testing::make_value_info("a", 1, {1, 1, 2, 2})};
  IRGraph ir(testing::make_model(parts));

  const testing::ScratchDir scratch("vexo_calib");
  const auto& dir = scratch.path();
  // The overall minimum -4 and maximum 7 lie in different samples, so the expected ranges come out
  // only if the samples are merged.
  const std::vector<std::vector<float>> samples = {{1, -2, 3, 0.5f}, {-4, 2, 0, 1}, {0, 7, -1, 2}};
  std::ofstream list(dir / "list.txt");
  for (size_t k = 0; k < samples.size(); ++k) {
    write_npy(dir / (std::to_string(k) + ".npy"), samples[k]);
    list << k << ".npy\n";
  }
  // Closing flushes the list to disk before the quantizer opens it.
  list.close();

  QuantParam p;
  p.dtype_a = "int8", p.dtype_w = "int8", p.qtype = "asym", p.qmethod = "layer", p.qalgorithm = "normal";
  p.dataset = (dir / "list.txt").string();
  p.input_attrs = [](const std::string&) { return CalibInputAttrs{0, "nchw", false, {0.0}, {1.0}, "float32"}; };
  Quantizer q(ir, p);
  // Makes one layer of each node, in graph order, so Neg yields a before Add reads it.
  set_calib_layer_source([](IRGraph& g) {
    std::vector<CalibLayer> layers;
    for (const auto& node : *g.node) {
      CalibLayer l;
      *l.model.mutable_graph()->add_node() = node;
      for (const auto& in : node.input()) l.inputs.push_back({in, {1, 1, 2, 2}});
      for (const auto& out : node.output()) l.outputs.push_back(out);
      layers.push_back(std::move(l));
    }
    return layers;
  });
  EXPECT_EQ(q._get_layer_range(), 0);
  set_calib_layer_source(nullptr);
  Services::set_inference(nullptr);

  EXPECT_EQ(inference->runs, 2);      // one session per layer and batch
  EXPECT_EQ(inference->samples, 6);   // three samples through each
  // The lookups below throw on a missing name, so presence is asserted first.
  ASSERT_TRUE(q.quant_tab.count("x") && q.quant_tab.count("a") && q.quant_tab.count("y"));
  EXPECT_EQ(q.quant_tab.at("x").min, std::vector<double>{-4});
  EXPECT_EQ(q.quant_tab.at("x").max, std::vector<double>{7});
  EXPECT_EQ(q.quant_tab.at("a").min, std::vector<double>{-7});
  EXPECT_EQ(q.quant_tab.at("a").max, std::vector<double>{4});
  // y is -x + x, hence 0 for every element of every sample.
  EXPECT_EQ(q.quant_tab.at("y").min, std::vector<double>{0});
  EXPECT_EQ(*q.quant_tab.at("y").ori_max, std::vector<double>{0});
  // Sorted by name, a would come first; x in front shows that the table keeps the order of entry.
  EXPECT_EQ(q.quant_tab.begin()->first, "x");  // the model input, merged as it is loaded
}

// The extremes as one running value gives them: the first element equal to each, any NaN
// making both NaN.
template <typename T>
std::pair<double, double> sequential_min_max(const std::vector<T>& v) {
  // Needs a non-empty array. The strict comparisons keep the earlier of two equal values: for
  // {-0.0, 0.0} lo stays -0.0.
  T lo = v[0], hi = v[0];
  for (T x : v) {
    if (x != x) return {std::nan(""), std::nan("")};
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

template <typename T>
void expect_same_extremes(const std::vector<T>& v, const std::string& what) {
  const auto [lo, hi] = tensor_min_max(Tensor({static_cast<int64_t>(v.size())}, v));
  const auto [want_lo, want_hi] = sequential_min_max(v);
  // Bit for bit: NaN is NaN, and a zero keeps its sign.
  EXPECT_EQ(std::isnan(lo), std::isnan(want_lo)) << what;
  // NaN equals nothing, itself included, so values are compared only when none is expected. The
  // sign bits need their own check because 0.0 == -0.0.
  if (!std::isnan(want_lo)) {
    EXPECT_EQ(lo, want_lo) << what;
    EXPECT_EQ(hi, want_hi) << what;
    EXPECT_EQ(std::signbit(lo), std::signbit(want_lo)) << what;
    EXPECT_EQ(std::signbit(hi), std::signbit(want_hi)) << what;
  }
}

template <typename T>
void min_max_cases() {
  // A fixed seed gives the same arrays on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::normal_distribution<double> normal;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Short arrays, whole blocks of lanes and ragged tails.
  for (size_t n : {1u, 5u, 63u, 64u, 257u, 1000u, 4099u}) {
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(normal(gen));
    const std::string size = std::to_string(n) + " elements";
    expect_same_extremes(v, size);
    const T inf = std::numeric_limits<T>::infinity();
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::vector<T> w = v;
      w[at] = nan;
      expect_same_extremes(w, size + ", NaN at " + std::to_string(at));
      // Infinities are the extremes, and a NaN still wins over them.
      w = v;
      w[at] = -inf;
      // In the middle of an odd-sized array both positions coincide and +inf replaces -inf: with n
      // = 5 and at = 2, each write goes to index 2.
      w[n - 1 - at] = inf;
      expect_same_extremes(w, size + ", infinities at " + std::to_string(at));
      w[n / 3] = nan;
      expect_same_extremes(w, size + ", infinities and a NaN at " + std::to_string(at));
    }
    // Relu outputs: the minimum is a zero, of either sign, first met anywhere.
    for (size_t at : {size_t{0}, n / 3, n - 1}) {
      std::vector<T> w = v;
      // Lifts every element to at least 1, so the zeros placed next are the minimum. For n = 5 and
      // at = 1, -0 sits at index 1 and +0 at index 2, and the result must be -0.
      for (auto& x : w) x = std::abs(x) + T(1);
      w[at] = T(-0.0);
      for (size_t k = at + 1; k < n; k += 7) w[k] = T(0.0);
      expect_same_extremes(w, size + ", -0 first at " + std::to_string(at));
      // Negation swaps the zeros' signs too, so the first zero met is now +0 and is the maximum.
      for (auto& x : w) x = -x;  // and the maximum
      expect_same_extremes(w, size + ", negated, +0 first at " + std::to_string(at));
    }
  }
}

TEST(TensorMinMax, FloatExtremesMatchOneRunningValue) {
  min_max_cases<float>();
  min_max_cases<double>();
}

}  // namespace
}  // namespace vexo
