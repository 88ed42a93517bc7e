/*
 * Checks range collection end to end on a Neg then Add graph, with a stub that computes both
 * operators in place of real inference. Samples are written as .npy files and named in a list file
 * that get_layer_range reaches through the dataset callback, while a layer source hands out
 * one-node models for the stub to run batch by batch. The stub records the batch sizes, and the
 * ranges and entropy left in the Balance object are compared with values worked out by hand. The
 * inference service and layer source live outside that object, so they are set before the run and
 * cleared after it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/balance/balance.h"
#include "api/model_net/ir_graph.h"
#include "api/quantizer/kl_search.h"
#include "api/quantizer/quantizer.h"
#include "common/error.h"
#include "common/services.h"
#include "graph_fixture.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

// Runs the one-node layer models of the test graph (Neg and Add of float32 arrays).
struct NegAddInference : Inference {
  // The result is indexed by sample, then by output. Only node 0 is evaluated, and an operator
  // other than Neg is computed as Add, so a layer model must hold exactly one of these two.
  std::vector<std::vector<std::optional<Tensor>>> run(const IRGraph&, const std::string& model,
                                                      const std::vector<InferenceFeed>& feeds) override {
    onnx::ModelProto m;
    m.ParseFromString(model);
    const onnx::NodeProto& node = m.graph().node(0);
    // One entry per call, so the list shows both how the samples were split and in what order the
    // layers ran.
    batches.push_back(static_cast<int>(feeds.size()));
    std::vector<std::vector<std::optional<Tensor>>> out;
    for (const auto& feed : feeds) {
      auto value = [&](const std::string& name) {
        for (const auto& [n, t] : feed)
          if (n == name) return t;
        throw Error("no feed for " + name);
      };
      // The arithmetic below works in place, so it runs on a clone and the fed tensor keeps its
      // values.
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
  std::vector<int> batches;
};

// Writes v as a version 1.0 .npy file. The shape is fixed in the header, so v must hold exactly
// four floats. Length and data go out in host byte order, which has to be little-endian to match
// '<f4'.
void write_npy(const std::filesystem::path& path, const std::vector<float>& v) {
  // Ten bytes precede the header: magic, version and length. With the closing newline the total
  // must be a multiple of 64: 10 + 65 + 1 = 76, so 52 spaces bring it to 128.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2, 1, 2), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  // The explicit count is needed because the version ends in a zero byte, where a C string would
  // stop.
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  f.write(reinterpret_cast<const char*>(&len), 2);
  f << header;
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Three samples in batches of two: the declared size of the inner tensor (2^26 elements)
// leaves room for two samples in the memory budget, though the runs see four elements.
TEST(Balance, RangeCollectionKeepsTheColumnsOfEveryBatch) {
  testing::install_identity_services();
  auto inference = std::make_shared<NegAddInference>();
  Services::set_inference(inference);
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Neg", {"x"}, {"a"}, "neg"), testing::make_node("Add", {"a", "x"}, {"y"}, "add")};
  parts.inputs = {{"x", {1, 2, 1, 2}}};
  parts.outputs = {{"y", {1, 2, 1, 2}}};
  parts.value_infos = {testing::make_value_info("a", 1, {1, 1, 8192, 8192})};
  IRGraph ir(testing::make_model(parts));

  const testing::ScratchDir scratch("vexo_balance");
  const auto& dir = scratch.path();
  const std::vector<std::vector<float>> samples = {{1, -2, 3, 0.5f}, {-4, 2, 0, 1}, {0, 7, -1, 2}};
  std::ofstream list(dir / "list.txt");
  for (size_t k = 0; k < samples.size(); ++k) {
    write_npy(dir / (std::to_string(k) + ".npy"), samples[k]);
    list << k << ".npy\n";
  }
  // Closing flushes the list, so the run below reads all three names.
  list.close();

  balance::Balance b(ir, balance::Direction::Flow);
  const std::string list_path = (dir / "list.txt").string();
  b.param.dataset = [list_path] { return list_path; };
  b.param.qalgorithm = [] { return std::string("normal"); };
  // These attributes leave the samples unscaled: the ranges expected below are those of the raw
  // values.
  b.param.input_attrs = [](const std::string&) {
    return CalibInputAttrs{0, "nchw", false, {0.0, 0.0}, {1.0, 1.0}, "float32"};
  };
  set_calib_layer_source([](IRGraph& g) {
    std::vector<CalibLayer> layers;
    // Each node becomes a model of its own, with the real four-element shape for its inputs; the
    // huge shape of "a" is declared in the graph alone.
    for (const auto& node : *g.node) {
      CalibLayer l;
      *l.model.mutable_graph()->add_node() = node;
      for (const auto& in : node.input()) l.inputs.push_back({in, {1, 2, 1, 2}});
      for (const auto& out : node.output()) l.outputs.push_back(out);
      layers.push_back(std::move(l));
    }
    return layers;
  });
  EXPECT_EQ(b.get_layer_range(), 0);
  // Reset before the first ASSERT, which would leave the test early and let later tests see the
  // stub.
  set_calib_layer_source(nullptr);
  Services::set_inference(nullptr);

  EXPECT_EQ(inference->batches, (std::vector<int>{2, 2, 1, 1}));  // two layers, batches of 2 and 1
  // Stops here if a tensor was not collected, since at() below would throw.
  ASSERT_TRUE(b.act.count("a") && b.act.count("y"));
  const Tensor& a = *b.act.at("a");
  ASSERT_EQ(a.shape(), (Tensor::Shape{2, 3}));  // one column per sample, the last batch's too
  const std::vector<float> want = {2, 4, 7,    // channel 0: max |x[0, 0, 0, :]| per sample
                                   3, 1, 2};   // channel 1
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(a.data<float>()[k], want[k]) << k;
  const Tensor& y = *b.act.at("y");  // -x + x
  ASSERT_EQ(y.shape(), (Tensor::Shape{2, 3}));
  for (int64_t k = 0; k < y.numel(); ++k) EXPECT_EQ(y.data<float>()[k], 0.0f);
  // The entropy comes from the first batch alone.
  ASSERT_TRUE(b.entropy && b.entropy->count("a"));
  const std::vector<Tensor> first = {Tensor({1, 2, 1, 2}, std::vector<float>{-1, 2, -3, -0.5f}),
                                     Tensor({1, 2, 1, 2}, std::vector<float>{4, -2, 0, -1})};
  EXPECT_DOUBLE_EQ(b.entropy->at("a"), _cal_entropy(first));
}

}  // namespace
}  // namespace vexo
