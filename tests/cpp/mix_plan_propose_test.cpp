// The proposal as the configuration writer calls it from C++: a two-layer graph (Relu, Neg)
// whose Relu output lost most of its range, run through a stand-in inference service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/mix_plan/proposal.h"
#include "api/model_net/ir_graph.h"
#include "common/log.h"
#include "common/services.h"
#include "graph_fixture.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

struct Quiet : LogSink {
  void log(int, const std::string&) override {}
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

// Relu and Neg layers of float32 arrays.
struct TwoOps : Inference {
  // Looks only at node 0 of the serialized model, so it answers correctly just for single-node
  // models. Each feed gives one output list holding one tensor.
  std::vector<std::vector<std::optional<Tensor>>> run(const IRGraph&, const std::string& model,
                                                      const std::vector<InferenceFeed>& feeds) override {
    onnx::ModelProto m;
    m.ParseFromString(model);
    const onnx::NodeProto& node = m.graph().node(0);
    std::vector<std::vector<std::optional<Tensor>>> out;
    for (const auto& feed : feeds) {
      // Cloned because the loop below writes in place, and the feed's own tensor must keep its
      // values for the caller.
      Tensor a = feed.at(0).second.clone();
      float* p = a.data<float>();
      // Any operator other than Relu is treated as Neg.
      for (int64_t k = 0; k < a.numel(); ++k) p[k] = node.op_type() == "Relu" ? std::max(p[k], 0.0f) : -p[k];
      out.push_back({a});
    }
    // Counts calls, not feeds; the test only needs to see that inference was reached.
    ++runs;
    return out;
  }
  int runs = 0;
};

// Every tensor of the element-wise graph has the input's shape.
struct SameShape : ShapeInference {
  // Copies the first input's value info under the name of each node output. A name that is a graph
  // output replaces that entry in place, the others become value infos, so no tensor is described
  // twice.
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool, bool, bool) override {
    onnx::ModelProto m = model;
    auto* g = m.mutable_graph();
    const onnx::ValueInfoProto in = g->input(0);
    // Old entries go first, or a tensor that already had a value info would get a second one.
    g->clear_value_info();
    for (const auto& n : model.graph().node())
      for (const auto& o : n.output()) {
        onnx::ValueInfoProto vi = in;
        vi.set_name(o);
        bool is_output = false;
        for (auto& go : *g->mutable_output())
          if (go.name() == o) {
            go = vi;
            is_output = true;
          }
        if (!is_output) *g->add_value_info() = vi;
      }
    return m;
  }
};

// Writes a version 1.0 .npy file by hand. The shape in the header is fixed, so v must hold exactly
// four values.
void write_npy(const std::filesystem::path& path, const std::vector<float>& v) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1, 2, 2), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  // The 10 bytes before the header, the header and this newline together fill a multiple of 64:
  // the 65 character text gives 76, so 52 spaces bring it to 128 and the stored length is 118.
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  // The length is explicit because the version ends in a zero byte, which would end a C string
  // early.
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  f.write(reinterpret_cast<const char*>(&len), 2);
  f << header;
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

QPar entry(const std::string& name, double lo, double hi) {
  QPar p;
  p.name = name, p.dtype = "int8", p.qtype = "asym", p.qmethod = "layer";
  // Fills the original range and the current one with the same bound, so the record by itself
  // shows no difference between the two.
  p.min = p.ori_min.emplace() = {lo};
  p.max = p.ori_max.emplace() = {hi};
  return p;
}

TEST(MixPlanPropose, RaisesTheLayerWhoseRangeWasCut) {
  VEXOLog::set_sink(std::make_shared<Quiet>());
  testing::install_identity_services();
  // Set after the identity services so that SameShape is the one in force.
  Services::set_shape_inference(std::make_shared<SameShape>());
  auto inference = std::make_shared<TwoOps>();
  Services::set_inference(inference);
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"a"}, "relu"), testing::make_node("Neg", {"a"}, {"y"}, "neg")};
  parts.inputs = {{"x", {1, 1, 2, 2}}};
  parts.outputs = {{"y", {1, 1, 2, 2}}};
  parts.value_infos = {testing::make_value_info("a", 1, {1, 1, 2, 2})};
  IRGraph ir(testing::make_model(parts));
  const std::string before = ir.model.SerializeAsString();

  const testing::ScratchDir scratch("vexo_mix_plan");
  const auto& dir = scratch.path();
  std::ofstream list(dir / "list.txt");
  // The values span -4 to 7, so Relu yields 0 to 7 and Neg -7 to 0. The records for x and y below
  // match that; only the one for a does not.
  const std::vector<std::vector<float>> samples = {{1, -2, 3, 0.5f}, {-4, 2, 0.25f, 1}, {0, 7, -1, 2}};
  for (size_t k = 0; k < samples.size(); ++k) {
    write_npy(dir / (std::to_string(k) + ".npy"), samples[k]);
    list << k << ".npy\n";
  }
  // Closing flushes the list to disk before propose reads it through p.dataset.
  list.close();

  QuantParam p;
  p.dtype_a = "int8", p.dtype_w = "int8", p.qalgorithm = "normal";
  p.dataset = (dir / "list.txt").string();
  p.input_attrs = [](const std::string&) { return CalibInputAttrs{0, "nchw", false, {0.0}, {1.0}, "float32"}; };
  p.input_meta = [](const std::string&) { return InputMeta{{1, 1, 2, 2}, [] { return std::vector<double>{0.0}; },
                                                           [] { return std::vector<double>{1.0}; }}; };
  QuantTab tab;
  tab.insert({"x", entry("x", -4, 7)});
  tab.insert({"a", entry("a", 0, 0.7)});  // a tenth of the measured range
  tab.insert({"y", entry("y", -7, 0)});
  HybridDoc doc;
  doc.custom_quantize_layers.emplace();
  doc.quantize_parameters.emplace();
  // Each tensor of the table gets an entry in the document, and both optional sections are engaged
  // before the call.
  for (const auto& [name, par] : tab) (*doc.quantize_parameters)[name] = {};
  const QuantTab tab_before = tab;

  LayerMap result = mix_plan::propose(ir, p, tab, doc, 2);
  // The global services and the sink are put back before the assertions, since a failing ASSERT
  // leaves the test at once and would skip any later cleanup.
  Services::set_inference(nullptr);
  testing::install_identity_services();
  VEXOLog::set_sink(nullptr);

  // The fully quantised model is far off; raising the Relu layer is the first step.
  ASSERT_TRUE(result.comment.has_value());
  EXPECT_LT(std::stod(*result.comment), 0.999765);
  ASSERT_FALSE(result.layers.empty());
  // Layers are keyed by output tensor, so the Relu node shows up as "a" and not as "relu".
  EXPECT_EQ(result.layers.begin()->first, "a");
  for (const auto& [name, dtype] : result.layers) EXPECT_EQ(dtype, "float16") << name;
  EXPECT_TRUE(result.comments.count("a"));
  // propose also writes its result into the document it was given, while the model must come back
  // byte for byte.
  EXPECT_EQ(doc.custom_quantize_layers->layers, result.layers);
  EXPECT_EQ(ir.model.SerializeAsString(), before);
  EXPECT_EQ(tab.size(), tab_before.size());
  EXPECT_GT(inference->runs, 0);
}

}  // namespace
}  // namespace vexo
