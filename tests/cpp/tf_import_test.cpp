#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/vexo_base/tf_import.h"
#include "common/error.h"

namespace vexo::tf_import {
namespace {

using Moves = std::vector<std::pair<std::string, std::string>>;

TEST(TfImportReorder, FollowsTheNamesAndKeepsOnlyWhatTheyName) {
  struct Case {
    std::vector<std::string> entries, names;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "b", "a"}, {2, 1, 0}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}},
      {{"a", "w", "b"}, {"b", "a"}, {2, 0}},      // an entry no name selects is dropped
      {{"a", "b"}, {"a", "a"}, {0, 0}},           // a name given twice selects twice
      {{"a", "x", "a"}, {"a"}, {2, 0}},           // same-named entries, later ones first
      {{"a", "b"}, {}, {}},
      {{"a"}, {"nope"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(reorder_io(c.entries, c.names), c.order);
}

TEST(TfImportRekey, MovesEachRecordToItsConvWeightInMapOrder) {
  // The longest key inside the weight wins: "conv1" also lies inside "conv10/w:0". Once
  // "conv10" has moved, "conv1" is the one left inside "b/conv10/w".
  Rekeying r = update_weight_quant_info({"conv10/w:0", "b/conv10/w"}, {"conv1", "conv10"});
  EXPECT_EQ(r.moves, (Moves{{"conv10", "conv10/w:0"}, {"conv1", "b/conv10/w"}}));
  EXPECT_FALSE(r.unmatched);

  // A scope ending with another's name keeps its own key, whichever Conv comes first.
  r = update_weight_quant_info({"res_conv/w:0", "conv/w:0"}, {"conv", "res_conv"});
  EXPECT_EQ(r.moves, (Moves{{"res_conv", "res_conv/w:0"}, {"conv", "conv/w:0"}}));

  // Two Conv nodes sharing a weight: the second finds the record already under its name.
  r = update_weight_quant_info({"c/w:0", "c/w:0"}, {"c/w"});
  EXPECT_EQ(r.moves, (Moves{{"c/w", "c/w:0"}, {"c/w:0", "c/w:0"}}));

  // A key an earlier weight took ("b:0") serves another weight only where no key of the
  // graph lies inside it, however long.
  r = update_weight_quant_info({"b:0", "ab:0"}, {"b", "a"});
  EXPECT_EQ(r.moves, (Moves{{"b", "b:0"}, {"a", "ab:0"}}));
  r = update_weight_quant_info({"b:0", "xb:0"}, {"b", "a"});
  EXPECT_EQ(r.moves, (Moves{{"b", "b:0"}, {"b:0", "xb:0"}}));

  // A weight named as a key takes that key; a later weight holding it and shorter keys
  // takes the shorter ones, the earliest of one length first.
  r = update_weight_quant_info({"a/w:0", "za/w:0"}, {"a", "a/w:0", "z"});
  EXPECT_EQ(r.moves, (Moves{{"a/w:0", "a/w:0"}, {"a", "za/w:0"}}));

  r = update_weight_quant_info({"k/w:0", "other:0", "k/w:0"}, {"k/w"});
  EXPECT_EQ(r.moves, (Moves{{"k/w", "k/w:0"}}));
  EXPECT_EQ(r.unmatched, std::optional<std::string>("other:0"));  // stops there, earlier moves kept

  r = update_weight_quant_info({}, {"k"});
  EXPECT_TRUE(r.moves.empty());
  EXPECT_FALSE(r.unmatched);
}

GraphNode node(std::string name, std::string op, std::vector<std::string> inputs = {}) {
  return GraphNode{std::move(name), std::move(op), std::move(inputs), 8, false};
}

TEST(TfImportQat, RecordsConvWeightsReadFromConstants) {
  std::vector<GraphNode> nodes = {
      node("c1/w", "Const"), node("c1/w/read", "Identity", {"c1/w"}),
      node("c1/weights_quant/min", "Const"), node("c1/weights_quant/max", "Const"),
      node("c1/weights_quant/FakeQuantWithMinMaxVars", "FakeQuantWithMinMaxVars",
           {"c1/w/read", "c1/weights_quant/min/read", "c1/weights_quant/max/read"}),
      node("c1/Conv2D", "Conv2D", {"x", "c1/weights_quant/FakeQuantWithMinMaxVars"}),
      node("c2/fq", "FakeQuantWithMinMaxVars", {"c2/w/read", "r/min/read", "r/max/read"}),
      node("c2/w/read", "Mul"), node("r/min", "Const"), node("r/max", "Const"),
      node("c2/dw", "DepthwiseConv2dNative", {"y", "c2/fq"}),
      // fed by an activation: no record, but the graph is quantisation-aware all the same
      node("act", "Relu"), node("c3/fq", "FakeQuantWithMinMaxVars", {"act", "r/min/read", "r/max/read"}),
      node("c3/Conv2D", "Conv2D", {"z", "c3/fq"}),
  };
  nodes[6].num_bits = 4;
  nodes[6].narrow_range = true;
  std::vector<size_t> asked;
  QatInfo info = gen_qat_conv_weight_inf(nodes, [&](size_t i) {
    asked.push_back(i);
    return std::vector<float>{static_cast<float>(i), -1.5f};
  });
  EXPECT_TRUE(info.is_qat);
  ASSERT_EQ(info.weights.size(), 2u);
  EXPECT_EQ(info.weights[0].key, "c1/weights_quant/FakeQuantWithMinMaxVars");
  EXPECT_EQ(info.weights[0].min, (std::vector<float>{2.0f, -1.5f}));
  EXPECT_EQ(info.weights[0].max, (std::vector<float>{3.0f, -1.5f}));
  EXPECT_EQ(info.weights[0].dtype, "int8");
  EXPECT_EQ(info.weights[1].key, "c2/w/read");
  EXPECT_EQ(info.weights[1].dtype, "int4");
  EXPECT_TRUE(info.weights[1].narrow_range);
  // The constant walk stops once both ranges are read.
  EXPECT_EQ(asked, (std::vector<size_t>{2, 3, 8, 9}));
}

TEST(TfImportQat, NoRecordWithoutADirectConvolutionReader) {
  std::vector<GraphNode> nodes = {
      node("fq", "FakeQuantWithMinMaxVars", {"w/read", "m/min/read", "m/max/read"}),
      node("id", "Identity", {"fq"}), node("conv", "Conv2D", {"x", "id"}),
      node("other", "FakeQuantWithMinMaxVars", {"w/read:0", "m/min/read", "m/max/read"}),
      node("bias", "BiasAdd", {"x", "other"}),
  };
  QatInfo info = gen_qat_conv_weight_inf(nodes, [](size_t) { return std::vector<float>{}; });
  EXPECT_TRUE(info.is_qat);
  EXPECT_TRUE(info.weights.empty());
  EXPECT_FALSE(gen_qat_conv_weight_inf({node("conv", "Conv2D", {"x", "w"})}, nullptr).is_qat);
}

TEST(TfImportQat, RepeatedKeyKeepsItsPlaceAndTheLaterRecord) {
  std::vector<GraphNode> nodes = {
      node("a/min", "Const"), node("a/max", "Const"),
      node("fq1", "FakeQuantWithMinMaxVars", {"w/read", "a/min/read", "a/max/read"}),
      node("fq2", "FakeQuantWithMinMaxVars", {"v/read", "a/min/read", "a/max/read"}),
      node("fq3", "FakeQuantWithMinMaxVars", {"w/read", "a/min/read", "a/max/read"}),
      node("c1", "Conv2D", {"x", "fq1"}), node("c2", "Conv2D", {"x", "fq2"}), node("c3", "Conv2D", {"x", "fq3"}),
  };
  nodes[4].num_bits = 5;
  QatInfo info = gen_qat_conv_weight_inf(nodes, [](size_t) { return std::vector<float>{1.0f}; });
  ASSERT_EQ(info.weights.size(), 2u);
  EXPECT_EQ(info.weights[0].key, "w/read");
  EXPECT_EQ(info.weights[0].dtype, "int5");
  EXPECT_EQ(info.weights[1].key, "v/read");
}

TEST(TfImportQat, MissingRangeConstantIsAnError) {
  std::vector<GraphNode> nodes = {
      node("a/min", "Const"),
      node("fq", "FakeQuantWithMinMaxVars", {"w/read", "a/min/read", "gone/max/read"}),
      node("c", "Conv2D", {"x", "fq"}),
  };
  try {
    gen_qat_conv_weight_inf(nodes, [](size_t) { return std::vector<float>{1.0f}; });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The range constant 'gone/max' of the fake-quantisation node 'fq' is not in the graph!");
  }
}

TEST(TfImportVersion, RangeWarningBeforeBandWarning) {
  struct Case {
    const char* version;
    const char* upper;
    int kind;  // 0 none, 1 range, 2 band
  };
  const Case cases[] = {
      {"1.12.0", "2.16.0rc0", 0}, {"2.16.0rc0", "2.16.0rc0", 0}, {"2.16.0", "2.16.0rc0", 0},
      {"2.16.0rc1", "2.16.0rc0", 1}, {"2.16.1", "2.16.0rc0", 1}, {"1.11.0", "2.16.0rc0", 1},
      {"2.8.2", "2.16.0rc0", 2}, {"2.10.0", "2.16.0rc0", 2}, {"2.11.1", "2.16.0rc0", 2},
      {"2.8.1", "2.16.0rc0", 0}, {"2.11.2", "2.16.0rc0", 0}, {"2.9.0", "2.8.1", 1},
  };
  for (const Case& c : cases) {
    std::optional<std::string> w = tf_version_warning(c.version, "1.12.0", c.upper);
    int kind = !w ? 0 : w->find("not in the range") != std::string::npos ? 1 : 2;
    EXPECT_EQ(kind, c.kind) << c.version << " vs " << c.upper;
  }
  EXPECT_EQ(*tf_version_warning("1.11.0", "1.12.0", "2.14.0"),
            "The installed TensorFlow version 1.11.0 is not in the range of 1.12.0 ~ 2.14.0.\n"
            "                It is recommended to be within this range, otherwise the model conversion may fail.");
  EXPECT_EQ(*tf_version_warning("2.9.0", "1.12.0", "2.14.0"),
            "The installed TensorFlow version 2.9.0 may cause exceptions!\n"
            "                Please avoid installing versions between 2.8.2 ~ 2.11.1!");
  // A local build tag cannot be ordered: the error names the version it could not read.
  try {
    tf_version_warning("2.21.0+local", "1.12.0", "2.14.0");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "The installed TensorFlow version '2.21.0+local' cannot be compared with '1.12.0': invalid literal "
                 "for int() with base 10: ''");
  }
}

}  // namespace
}  // namespace vexo::tf_import
