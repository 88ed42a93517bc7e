// The labels of node inputs and outputs in the annotation texts: formal schema names, the
// opset-dependent BatchNormalization names, and the positional fallback.
#include <gtest/gtest.h>

#include <string>

#include "api/node_kit/quant_annotation.h"

namespace vexo {
namespace {

// One query and its expected label. The label is stored without the ": " that get_io_type appends;
// the test adds it when comparing.
struct IoCase {
  const char* op;
  bool is_input;
  int64_t idx;
  int64_t opset;
  const char* label;
};

TEST(GetIoType, FormalNamesAndPositionalFallback) {
  // The fallback is X for inputs and Y for outputs, followed by the index unless that is 0: Conv
  // input 3 gives X3, Constant input 0 gives plain X. BatchNormalization shows the opset's effect:
  // input 3 is mean at 12, X3 at 13 and input_mean at 15. For Loop, v_initial names only input 2;
  // input 3 already falls back to X3.
  const IoCase cases[] = {
      {"Conv", true, 1, 13, "W"},
      {"Conv", true, 2, 13, "B"},
      {"Conv", false, 0, 13, "Y"},
      {"Conv", true, 3, 13, "X3"},  // beyond the listed names
      {"Concat", true, 0, 13, "X"},
      {"Concat", true, 1, 13, "X1"},
      {"Concat", false, 0, 13, "Y"},
      {"Concat", false, 2, 13, "Y2"},
      {"BatchNormalization", true, 3, 12, "mean"},
      {"BatchNormalization", false, 3, 12, "saved_mean"},
      {"BatchNormalization", true, 3, 15, "input_mean"},
      {"BatchNormalization", false, 1, 15, "running_mean"},
      {"BatchNormalization", true, 0, 14, "X"},
      {"BatchNormalization", true, 3, 13, "X3"},
      {"BatchNormalization", false, 1, 14, "Y1"},
      {"LayerNormalization", false, 2, 13, "InvStdDev"},
      {"Softplus", true, 0, 13, "input"},
      {"QLinearConv", true, 8, 13, "B"},
      {"exDotProduct", true, 2, 13, "C"},
      {"exStandardize", true, 1, 13, "W"},
      {"Constant", true, 0, 13, "X"},  // no inputs listed
      {"Constant", false, 0, 13, "output"},
      {"Loop", true, 2, 13, "v_initial"},
      {"Loop", true, 3, 13, "X3"},
      {"Loop", false, 0, 13, "v_final_and_scan_outputs"},
      {"Loop", false, 1, 13, "Y1"},
      {"Pad", true, 3, 18, "X3"},
      {"MaxPool", false, 1, 13, "Indices"},
      {"TopK", false, 0, 13, "Values"},
      {"Unique", false, 1, 13, "indices"},
      {"DequantizeLinear", true, 1, 13, "x_scale"},
      {"ConvInteger", false, 0, 13, "y"},
      {"conv", true, 1, 13, "X1"},  // op types compare case-sensitively
      {"Where", true, 0, 13, "condition"},
      {"LSTM", true, 7, 13, "P"},
      {"Reshape", false, 0, 13, "reshaped"},
  };
  // The message spells out operator, direction, index and opset, since one loop checks all rows
  // and a label alone would not identify the failing one.
  for (const IoCase& c : cases)
    EXPECT_EQ(get_io_type(c.op, c.is_input, c.idx, c.opset), std::string(c.label) + ": ")
        << c.op << (c.is_input ? " input " : " output ") << c.idx << " opset " << c.opset;
}

}  // namespace
}  // namespace vexo
