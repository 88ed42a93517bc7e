// The hybrid document's comparison with the table (Python's ==) and its reduction to what
// apply_hybrid_cfg reads.
#include <gtest/gtest.h>

#include "api/calib_kit/compute_param.h"
#include "api/calib_kit/hybrid_doc.h"
#include "common/error.h"

namespace vexo {
namespace {

DocValue L(std::vector<DocValue> v) { return DocValue{std::move(v)}; }

TEST(HybridDoc, ValuesCompareAsPythonDoes) {
  struct Case {
    DocValue a, b;
    bool equal;
  };
  // Near 2^60 neighbouring doubles lie 256 apart, so big and big - 1 both convert to 2^60. A
  // comparison made through double would call them equal.
  const int64_t big = (int64_t{1} << 60) + 1;
  // A bool equals the number it stands for and an int equals the same float, also inside lists. A
  // string never equals a number here, and the empty value equals only itself, not 0 or an empty
  // list.
  const std::vector<Case> cases = {
      {DocValue{int64_t{1}}, DocValue{1.0}, true},
      {DocValue{true}, DocValue{int64_t{1}}, true},
      {DocValue{false}, DocValue{0.0}, true},
      {DocValue{std::string("1")}, DocValue{int64_t{1}}, false},
      {DocValue{}, DocValue{}, true},
      {DocValue{}, DocValue{int64_t{0}}, false},
      {L({DocValue{int64_t{1}}, DocValue{2.5}}), L({DocValue{1.0}, DocValue{2.5}}), true},
      {L({DocValue{1.0}}), L({DocValue{1.0}, DocValue{1.0}}), false},
      {L({}), DocValue{}, false},
      {DocValue{big}, DocValue{big - 1}, false},  // integers beyond a double's 53 bits
      {DocValue{std::string("asym")}, DocValue{std::string("asym")}, true},
  };
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(doc_equal(cases[k].a, cases[k].b), cases[k].equal) << k;
}

// Leaves ori_min and ori_max unset; a test that needs a calibrated range adds them itself.
QPar layer_entry(const std::string& name, std::string qmethod = "layer") {
  QPar p;
  p.name = name;
  p.dtype = "int8";
  p.qtype = "asym";
  p.qmethod = std::move(qmethod);
  p.min = {-1.0};
  p.max = {2.0};
  p.scale = {0.5};
  p.zero_point = {3};
  return p;
}

TEST(HybridDoc, RecordsOfTheFileAndOfTheBuild) {
  QuantTab tab;
  tab["a"] = layer_entry("a");
  tab["a"].ori_min = std::vector<double>{-3.0};
  tab["a"].ori_max = std::vector<double>{4.0};
  tab["w"] = layer_entry("w", "channel");
  tab["g"] = layer_entry("g", "group4");
  const HybridDoc file = hybrid_doc_for_file(tab);
  // Stops the test here if a section is absent, since the lines below dereference
  // quantize_parameters.
  ASSERT_TRUE(file.quantize_parameters && file.custom_quantize_layers);
  std::vector<std::string> names, keys;
  for (const auto& [n, rec] : *file.quantize_parameters) names.push_back(n);
  for (const auto& [k, v] : file.quantize_parameters->at("a")) keys.push_back(k);
  // The channel entry w is left out, while the group entry g is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"qtype", "qmethod", "dtype", "min", "max", "scale", "zero_point",
                                            "ori_min", "ori_max"}));
  // The nine keys of a less ori_min and ori_max, which g does not have.
  EXPECT_EQ(file.quantize_parameters->at("g").size(), 7u);
  // the build's document: layer entries only, each with its calibrated range
  EXPECT_EQ(hybrid_doc_for_build(tab).quantize_parameters->size(), 1u);
  tab["b"] = layer_entry("b");
  // b is a layer entry without ori_min and ori_max, so the build's document cannot be made and the
  // call throws instead of skipping it.
  EXPECT_THROW(hybrid_doc_for_build(tab), KeyError);
}

TEST(HybridDoc, CfgMarksEachFieldAgainstTheTable) {
  QuantTab tab;
  tab["a"] = layer_entry("a");
  HybridDoc doc = hybrid_doc_for_file(tab);
  ParamRecord& rec = doc.quantize_parameters->at("a");
  rec["zero_point"] = L({DocValue{3.0}});     // 3.0 == 3
  rec["qtype"] = DocValue{std::string("sym")};  // an edit
  rec["bits"] = DocValue{int64_t{8}};           // no such field
  // An integer where the table holds doubles; it has to come out as -2.0 in the range checked
  // below.
  rec["min"] = L({DocValue{int64_t{-2}}});
  const HybridCfg cfg = to_hybrid_cfg(doc, tab, true);
  ASSERT_EQ(cfg.params.size(), 1u);
  // A field has three outcomes: known and equal, known but edited, or unknown to the table. Here
  // qtype is the edit and bits the unknown, and zero_point must count as equal although it was
  // written as 3.0. The loop passes over min, whose value is checked after it.
  for (const HybridField& f : cfg.params[0].fields) {
    if (f.field == "qtype") {
      EXPECT_TRUE(f.in_table && !f.equal);
    } else if (f.field == "bits") {
      EXPECT_FALSE(f.in_table);
    } else if (f.field != "min") {
      EXPECT_TRUE(f.in_table && f.equal) << f.field;
    }
  }
  EXPECT_EQ(*cfg.params[0].min, std::vector<double>{-2.0});
  // a document without ranges fails where ranges are applied, not otherwise
  HybridDoc layers_only;
  // Makes the layers section present but empty, which differs from an absent one: the document
  // with neither section throws below even when no ranges are applied.
  layers_only.custom_quantize_layers.emplace();
  EXPECT_THROW(to_hybrid_cfg(layers_only, tab, true), KeyError);
  EXPECT_FALSE(to_hybrid_cfg(layers_only, tab, false).quantize_parameters);
  EXPECT_THROW(to_hybrid_cfg(HybridDoc{}, tab, false), KeyError);
}

}  // namespace
}  // namespace vexo
