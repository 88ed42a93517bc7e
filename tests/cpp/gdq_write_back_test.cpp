/*
 * Runs gdq_write_back on a table with one weight entry and a result map keyed by the same name,
 * then reads the entry back. One test follows the numbers, from a record's scales and offsets to
 * the entry's zero points and ranges. The other follows the labels, where groupsize and sym settle
 * qmethod and qtype. Each case builds a fresh table, so none sees what another wrote.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/grad_calib/gdq_quant.h"

namespace vexo::grad_calib {
namespace {

QPar weight_entry(const std::string& name, const std::string& qmethod, const std::string& qtype) {
  QPar p;
  p.name = name;
  p.dtype = "int4";
  p.qmethod = qmethod;
  p.qtype = qtype;
  p.min = {-1.0};
  p.max = {1.0};
  return p;
}

GdqRecord record(std::vector<float> scales, std::vector<float> zeros, int64_t groupsize, bool sym) {
  GdqRecord r;
  r.scales = std::move(scales);
  r.zeros = std::move(zeros);
  // Two rows of one code each, to go with the two scales of a case; -8 and 7 are the ends of the
  // int4 range.
  r.weights = Tensor(DType::INT8, {2, 1, 1, 1}, std::vector<int8_t>{-8, 7});
  r.groupsize = groupsize;
  r.sym = sym;
  return r;
}

TEST(GdqWriteBack, OffsetsBecomeZeroPointsRoundedHalfToEvenAndAZeroScaleGivesZero) {
  struct Case {
    std::vector<float> scales, zeros;
    std::vector<int64_t> zp;
  };
  // The zero point is -zero / scale: 1.25 / 0.5 = 2.5 is a tie and goes to the even 2.
  const std::vector<Case> cases = {
      {{0.5f, 0.0f}, {-1.25f, 3.0f}, {2, 0}},   // 2.5 -> 2; no zero point for a zero scale
      {{1.0f, 1.0f}, {-3.5f, 2.5f}, {4, -2}},   // 3.5 -> 4, -2.5 -> -2
      {{0.25f, 2.0f}, {0.0f, -0.0f}, {0, 0}},
  };
  for (const Case& c : cases) {
    QuantTab tab;
    tab.insert({"w", weight_entry("w", "channel", "sym")});
    GdqResults res;
    res["w"] = record(c.scales, c.zeros, -1, false);
    gdq_write_back(tab, res);
    const QPar& e = tab.at("w");
    EXPECT_EQ(e.zero_point, c.zp);
    EXPECT_EQ(e.scale, std::vector<double>(c.scales.begin(), c.scales.end()));
    EXPECT_EQ(e.qtype, "asym");
    // int4 codes -8..7 around the zero point.
    for (size_t j = 0; j < c.scales.size(); ++j) {
      // In the first case (-8 - 2) * 0.5 = -5 and (7 - 2) * 0.5 = 2.5; a zero scale shrinks the
      // range to 0.
      EXPECT_DOUBLE_EQ(e.min[j], double(-8 - c.zp[j]) * double(c.scales[j]));
      EXPECT_DOUBLE_EQ(e.max[j], double(7 - c.zp[j]) * double(c.scales[j]));
    }
    ASSERT_TRUE(e.w_int);
    EXPECT_EQ(e.w_int->data<int8_t>()[0], -8);
  }
}

TEST(GdqWriteBack, SymmetryAndGroupFallbackRewriteTheEntry) {
  struct Case {
    std::string qmethod, qtype;
    int64_t groupsize;
    bool sym;
    std::string want_qmethod, want_qtype;
  };
  // At groupsize -1 a group method gives way to channel, while layer stays layer.
  const std::vector<Case> cases = {
      {"group32", "asym", -1, true, "channel", "sym"},  // grouping fell back to one group per row
      {"group32", "asym", 288, true, "group32", "sym"},
      {"channel", "sym", -1, false, "channel", "asym"},
      {"layer", "sym", -1, true, "layer", "sym"},
  };
  for (const Case& c : cases) {
    QuantTab tab;
    tab.insert({"w", weight_entry("w", c.qmethod, c.qtype)});
    QPar::Extra old{"w_int", nullptr};
    tab.at("w").extra.push_back(old);
    GdqResults res;
    res["w"] = record({0.5f, 0.25f}, {0.0f, 0.0f}, c.groupsize, c.sym);
    // A result whose name the table lacks must add no entry, which the size check below holds.
    res["not_in_table"] = record({1.0f}, {0.0f}, -1, true);
    gdq_write_back(tab, res);
    const QPar& e = tab.at("w");
    EXPECT_EQ(e.qmethod, c.want_qmethod);
    EXPECT_EQ(e.qtype, c.want_qtype);
    EXPECT_TRUE(e.extra.empty());  // the typed codes replace a caller's own field
    if (c.sym) {
      EXPECT_EQ(e.min, (std::vector<double>{-3.5, -1.75}));  // symmetric: -7 .. 7
      EXPECT_EQ(e.max, (std::vector<double>{3.5, 1.75}));
    }
    EXPECT_EQ(tab.size(), 1u);
  }
}

}  // namespace
}  // namespace vexo::grad_calib
