// Where add_fw_inf_to_ir puts the weights held beside the model: back into it below 1 GiB
// or on request, else one .npy file per weight (per-set constants always in the model),
// and the per-set rule list of the dynamic-shape export.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/calib_kit/calib_kit.h"
#include "api/node_kit/model_meta.h"
#include "api/node_kit/quant_annotation.h"
#include "api/node_kit/node_kit.h"
#include "api/vexo_utils/npy_reader.h"
#include "common/tensor/tensor_proto.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using testing::make_node;
using testing::ModelParts;

// Runs each test in a fresh working directory, since the weight folder is relative to it.
class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // Process id and test name keep parallel runs out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vexo_meta_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, because the tests assert
    // that files do not exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Steps out of the folder before deleting it; the working directory belongs to the whole
    // process, so later tests depend on this too.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Three constants added to x: two whose names flatten to the same file name, one per-set.
  std::unique_ptr<IRGraph> graph(bool with_store = true) {
    // Builds x + names[0] = t0, t0 + names[1] = t1, t1 + names[2] = y, with prev carrying each
    // output into the next Add.
    testing::install_identity_services();
    ModelParts desc;
    const std::vector<std::string> outs = {"t0", "t1", "y"}, nodes = {"add0", "add1", "add2"};
    std::string prev = "x";
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& out = outs[i];
      desc.nodes.push_back(make_node("Add", {prev, names[i]}, {out}, nodes[i]));
      desc.initializers.push_back(tensor_to_proto(Tensor({2}, std::vector<float>{0, 0}), names[i]));
      prev = out;
    }
    desc.inputs = {{"x", {2}}};
    desc.outputs = {{"y", {2}}};
    auto ir = std::make_unique<IRGraph>(testing::make_model(desc));
    // The records without their data, as the graph keeps them while the store holds it.
    for (auto& rec : *ir->model.mutable_graph()->mutable_initializer()) rec.clear_raw_data();
    // Without a store the records simply stay empty, which is the case NoStoreDoesNothing needs.
    if (with_store) {
      ir->initializer_dat = std::make_shared<InitializerDat>();
      // Weight i holds {i, i + 0.5}, so the values alone tell which weight ended up where: {0,
      // 0.5}, {1, 1.5} and {2, 2.5}.
      for (size_t i = 0; i < names.size(); ++i)
        (*ir->initializer_dat)[names[i]] = Tensor({2}, std::vector<float>{float(i), float(i) + 0.5f});
    }
    DynamicDiff diff;
    // The key marks this constant as per-set. Its {7, 7} differs from the stored {2, 2.5}, so a
    // test can see that the model's record is filled from the store and not from here.
    diff["per_set"] = {Tensor({2}, std::vector<float>{7, 7})};
    ir->dynamic_diff = diff;
    return ir;
  }

  std::vector<float> record_values(IRGraph& ir, const std::string& name) {
    // The name must exist in the graph, as the result is dereferenced unchecked. The values are
    // copied out, so they outlive the tensor.
    Tensor t = tensor_from_proto(*ir.get_const_proto(name));
    return {t.data<float>(), t.data<float>() + t.numel()};
  }

  // Slash and dot both turn into an underscore in file names, so the first two collide as
  // blk_conv_w.
  const std::vector<std::string> names = {"blk/conv.w", "blk.conv/w", "per_set"};
  fs::path old_, dir_;
};

TEST_F(Placement, NoStoreDoesNothing) {
  auto ir = graph(false);
  ordered_map<std::string, std::string> props;
  place_initializers(*ir, false, props);
  EXPECT_TRUE(props.empty());
  EXPECT_FALSE(fs::exists(external_data_dir));
}

TEST_F(Placement, BelowOneGiBOrOnRequestTheWeightsGoBackIntoTheModel) {
  // One byte under the limit needs no request, while twice the limit goes back into the model only
  // because restore is set.
  for (auto [n_bytes, restore] : {std::pair{max_onnx_weight - 1, false}, std::pair{max_onnx_weight * 2, true}}) {
    // A new graph for each case, since placing the weights drops the store.
    auto ir = graph();
    ir->n_bytes = n_bytes;
    ordered_map<std::string, std::string> props;
    place_initializers(*ir, restore, props);
    EXPECT_TRUE(props.empty());
    EXPECT_FALSE(fs::exists(external_data_dir));
    // The store is released once the records hold the data again, so the weights are not kept
    // twice.
    EXPECT_EQ(ir->initializer_dat, nullptr);
    EXPECT_EQ(record_values(*ir, "blk.conv/w"), (std::vector<float>{1, 1.5}));
    EXPECT_EQ(record_values(*ir, "per_set"), (std::vector<float>{2, 2.5}));
  }
}

TEST_F(Placement, FromOneGiBOnEachWeightGetsItsOwnFile) {
  auto ir = graph();
  // The limit itself already counts as too large: exactly max_onnx_weight goes to files, one byte
  // less does not.
  ir->n_bytes = max_onnx_weight;
  ordered_map<std::string, std::string> props;
  place_initializers(*ir, false, props);
  // Both names flatten to blk_conv_w: the second gets a file of its own.
  EXPECT_EQ(props.at("external_data"), R"({"blk/conv.w": "blk_conv_w.npy", "blk.conv/w": "blk_conv_w_1.npy"})");
  auto first = read_npy(std::string(external_data_dir) + "/blk_conv_w.npy");
  auto second = read_npy(std::string(external_data_dir) + "/blk_conv_w_1.npy");
  // Both reads must have succeeded before the results are dereferenced below.
  ASSERT_TRUE(first && second);
  // The second elements differ, 0.5 against 1.5, which shows that the suffixed file did not
  // overwrite the first or receive its data.
  EXPECT_EQ(first->data<float>()[1], 0.5f);
  EXPECT_EQ(second->data<float>()[1], 1.5f);
  EXPECT_EQ(record_values(*ir, "per_set"), (std::vector<float>{2, 2.5}));
  EXPECT_FALSE(fs::exists(std::string(external_data_dir) + "/per_set.npy"));
  EXPECT_EQ(ir->initializer_dat, nullptr);
}

// The nested folder does not exist beforehand, so placing the weights has to create the whole
// path, and the default folder must stay absent.
TEST_F(Placement, AGivenFolderTakesTheFiles) {
  auto ir = graph();
  ir->n_bytes = max_onnx_weight;
  ordered_map<std::string, std::string> props;
  place_initializers(*ir, false, props, "private/check_external_data");
  EXPECT_TRUE(read_npy("private/check_external_data/blk_conv_w_1.npy"));
  EXPECT_FALSE(fs::exists(external_data_dir));
}

TEST_F(Placement, AnEmptyStoreAtTheLimitStillMakesTheFolder) {
  auto ir = graph();
  // An empty store is not the same as none: it still takes the file branch, leaving an empty JSON
  // object and an empty folder.
  ir->initializer_dat = std::make_shared<InitializerDat>();
  ir->n_bytes = max_onnx_weight;
  ordered_map<std::string, std::string> props;
  place_initializers(*ir, false, props);
  EXPECT_EQ(props.at("external_data"), "{}");
  EXPECT_TRUE(fs::is_directory(external_data_dir));
}

TEST(DynShapePasses, FollowTheOperatorsOfTheGraph) {
  testing::install_identity_services();
  // Inputs and outputs are the same for each graph, so only the operator type can change the list
  // of passes.
  auto build = [](std::vector<onnx::NodeProto> nodes) {
    ModelParts desc;
    desc.nodes = std::move(nodes);
    desc.inputs = {{"x", {1, 2, 2, 2}}};
    desc.outputs = {{"y", {1, 2, 1, 1}}};
    return std::make_unique<IRGraph>(testing::make_model(desc));
  };
  auto gap = build({make_node("GlobalAveragePool", {"x"}, {"y"})});
  // The whole list is compared, so a pooling graph must not pick up the reshape or transpose
  // passes either.
  EXPECT_EQ(dyn_shape_passes(*gap), std::vector<std::string>{"convert_global_avgpool_to_conv"});
  auto relu = build({make_node("Relu", {"x"}, {"y"})});
  EXPECT_TRUE(dyn_shape_passes(*relu).empty());
  auto tp = build({make_node("Transpose", {"x"}, {"y"})});
  std::vector<std::string> passes = dyn_shape_passes(*tp);
  for (const char* key : {"remove_reshape_after_add", "fuse_reshape_tp_reshape_to_exTaper", "fuse_two_transpose"})
    EXPECT_NE(std::find(passes.begin(), passes.end(), key), passes.end()) << key;
  // The pooling rule stays out when the graph has no GlobalAveragePool.
  EXPECT_EQ(std::find(passes.begin(), passes.end(), "convert_global_avgpool_to_conv"), passes.end());
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// Leaves the scale unset, so a scale found later must have been computed by the code under test.
QPar rec(const std::string& name, std::vector<double> min, std::vector<double> max, const std::string& dtype = "int8") {
  QPar p;
  p.name = name;
  p.dtype = dtype;
  p.qtype = "asym";
  p.qmethod = "layer";
  p.min = std::move(min);
  p.max = std::move(max);
  return p;
}

// A rule made the Conv's weight and bias: they get scales, and the bias its product scale
// from the input and weight records, although the input and output records are not new.
TEST(QuantiseNewTensors, NewWeightAndBiasOfAConvAreQuantised) {
  testing::install_identity_services();
  ModelParts desc;
  desc.nodes = {testing::make_node("Conv", {"x", "w", "b"}, {"y"}, "conv"), testing::make_node("Relu", {"y"}, {"z"})};
  desc.inputs = {{"x", {1, 1, 2, 2}}};
  desc.outputs = {{"z", {1, 1, 2, 2}}};
  desc.initializers = {tensor_to_proto(Tensor({1, 1, 1, 1}, std::vector<float>{0.5f}), "w"),
                       tensor_to_proto(Tensor({1}, std::vector<float>{0.25f}), "b")};
  desc.value_infos = {testing::make_value_info("y", 1, {1, 1, 2, 2})};
  IRGraph ir(testing::make_model(desc));

  // base stands for the table before the rule ran, and work is a copy that gains the new records.
  // What is in work but not in base is what counts as new.
  QuantTab base;
  base["x"] = rec("x", {-1.0}, {1.0});
  base["y"] = rec("y", {0.0}, {2.0});
  base["z"] = rec("z", {0.0}, {2.0});
  QPar x_before = base["x"];
  QuantTab work = base;
  // x and y get their scales up front in work only; the bias needs the scale of x, and base must
  // remain without it.
  cal_scale_zp(ir, work["x"]);
  cal_scale_zp(ir, work["y"]);
  work["w"] = rec("w", {-0.5}, {0.5});
  work["b"] = rec("b", {0.0}, {0.25});
  // Two edge cases: a float16 record, which loses its qmethod, and one with an empty range, which
  // passes through without a scale.
  work["h"] = rec("h", {-1.0}, {1.0}, "float16");
  work["e"] = rec("e", {}, {});

  QuantTab added = quantise_new_tensors(ir, work, base);
  std::vector<std::string> names;
  for (const auto& [n, p] : added) names.push_back(n);
  // Only the four added names come back, in the order they were inserted, without x, y or z.
  EXPECT_EQ(names, (std::vector<std::string>{"w", "b", "h", "e"}));
  ASSERT_EQ(work.at("w").scale.size(), 1u);
  EXPECT_GT(work.at("w").scale[0], 0.0);
  // The bias came in as int8 and is widened to int32, matching its product scale.
  EXPECT_EQ(work.at("b").dtype, "int32");
  EXPECT_DOUBLE_EQ(work.at("b").scale.at(0), work.at("x").scale.at(0) * work.at("w").scale.at(0));
  EXPECT_EQ(work.at("h").qmethod, "");
  EXPECT_TRUE(work.at("e").scale.empty());
  // The returned records carry the finished values, so they can be exported without going back to
  // work.
  EXPECT_EQ(added.at("b").scale, work.at("b").scale);
  EXPECT_EQ(base.at("x").scale, x_before.scale);  // the quantiser's table is not touched

  // The export then annotates exactly those records, from the core's table form.
  AnnotTab annot = annot_tab_from(added);
  AnnotOptions options;
  options.rm_dataconvert = false;
  options.adjust_float = false;
  add_quant_to_ir(ir, annot, options, AnnotHooks{});
  std::vector<std::string> annotated;
  for (const auto& a : ir.model.graph().quantization_annotation()) annotated.push_back(a.tensor_name());
  // h and e are annotated although they have no tensor in the graph.
  EXPECT_EQ(annotated, (std::vector<std::string>{"w", "b", "h", "e"}));
  // Without this flag the loop would pass silently if the scale initializer had never been
  // written.
  bool found = false;
  for (const auto& t : ir.model.graph().initializer())
    if (t.name() == "b_quant_scale") {
      found = true;
      ASSERT_EQ(t.float_data_size(), 1);
      // The exported scale is a float, so the double is narrowed the same way before the exact
      // comparison.
      EXPECT_EQ(t.float_data(0), static_cast<float>(work.at("b").scale.at(0)));
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexo
