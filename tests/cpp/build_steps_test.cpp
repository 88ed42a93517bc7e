/*
 * Checks the helpers that prepare a build: splitting a quantized dtype name into its parts,
 * resolving operator type keys to tensor names, and deleting a working directory. The first two
 * are compared with literal tables, the last acts on a real scratch directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/vexo_base/build_steps.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

TEST(BuildSteps, QuantisedDtypeNamesWeightsActivationsAndScheme) {
  struct Case {
    const char* quantized_dtype;
    const char *w, *a, *qtype, *act;
  };
  const Case cases[] = {
      {"w8a8", "int8", "int8", "asym", "int8"},         {"w8a16", "int8", "float16", "asym", "fp16"},
      {"w4a8", "int4", "int8", "asym", "int8"},         {"w4a16", "int4", "float16", "asym", "fp16"},
      {"w16a16i", "int16", "int16", "asym", "int16"},   {"w16a16i_dfp", "int16", "int16", "dfp", "int16"},
  };
  for (const Case& c : cases) {
    QuantDtypes d = quant_dtypes_of(c.quantized_dtype);
    EXPECT_EQ(d.dtype_w, c.w) << c.quantized_dtype;
    EXPECT_EQ(d.dtype_a, c.a) << c.quantized_dtype;
    EXPECT_EQ(d.qtype, c.qtype) << c.quantized_dtype;
    EXPECT_EQ(act_quant_dtype_of(c.quantized_dtype), c.act) << c.quantized_dtype;
    EXPECT_EQ(qtype_of(c.quantized_dtype), c.qtype);
  }
  // A name without quantization has no activation dtype, which is an empty optional and not an
  // error.
  EXPECT_EQ(act_quant_dtype_of("float"), std::nullopt);
}

TEST(BuildSteps, OpTypeKeysSpreadOverFirstOutputsInNodeOrder) {
  // Each pair is an operator type and its node's first output. "out_1" is no operator type, so it
  // is neither assigned nor expanded. Assignments are grouped by key: b precedes r although its
  // node comes later.
  OpTargetPlan plan = plan_op_target({"Conv", "out_1", "Relu"},
                                     {{"Conv", "a"}, {"Relu", "r"}, {"Conv", "b"}, {"Add", "out_1"}});
  ASSERT_TRUE(plan.applies());
  EXPECT_EQ(plan.assign, (std::vector<std::pair<std::string, std::string>>{{"a", "Conv"}, {"b", "Conv"}, {"r", "Relu"}}));
  EXPECT_EQ(plan.expanded, (std::vector<std::string>{"Conv", "Relu"}));
  EXPECT_FALSE(plan_op_target({"out_1"}, {{"Conv", "a"}}).applies());
}

TEST(BuildSteps, WorkingPathsGoWithTheirContentAndMissingOnesAreNoError) {
  namespace fs = std::filesystem;
  const testing::ScratchDir scratch("vexo_build_steps");
  const fs::path dir = scratch / "work";
  fs::create_directories(dir / "sub");
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // directory is removed.
  std::ofstream(dir / "sub" / "w.npy") << "x";
  remove_working_path(dir.string());
  EXPECT_FALSE(fs::exists(dir));
  remove_working_path(dir.string());
}

}  // namespace
}  // namespace vexo
