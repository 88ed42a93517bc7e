// The swap rule tables, in the order the fusion pass tries them. The layout is that of every
// rule module; see the top of src/api/rules/reduce/tables.cpp. The Reshape- and
// Transpose-swap entries come in pairs, one per operator type below: swap_reshape_<S> with
// [Reshape, X], then swap_<S>_reshape with [X, Reshape] (likewise for Transpose), so they
// are written as these two lists. The Reshape-swap entries are generated from the first
// list, the Transpose-swap ones from the second.
#include "api/rules/swap/swap_rules.h"

#include <algorithm>
#include <utility>

#include "api/rules/table_entry.h"

namespace vexo::rules_swap {

using rules::entry;
using rules::limited;
using rules::q_unequal;

namespace {

using OpKey = std::pair<const char*, const char*>;  // operator type, short name in the keys

// The Reshape-swap entries' operator types, in table order.
const std::vector<OpKey> kReshapeSwapOps = {
    {"Add", "add"}, {"Sub", "sub"}, {"Mul", "mul"}, {"Div", "div"}, {"PRelu", "prelu"},
    {"BatchNormalization", "bn"}, {"Softmax", "softmax"}, {"exSoftmax13", "exsoftmax13"},
    {"LogSoftmax", "logsoftmax"}, {"LpNormalization", "lpnorm"}, {"Pad", "pad"}, {"Gather", "gather"},
    {"Slice", "slice"}, {"exDataConvert", "exdataconvert"}, {"Cast", "cast"}, {"Relu", "relu"}, {"Clip", "clip"},
    {"LeakyRelu", "leakyrelu"}, {"exGelu", "exgelu"}, {"exSoftGate", "mish"}, {"exSelfGate", "swish"},
    {"Sigmoid", "sigmoid"}, {"Elu", "elu"}, {"Exp", "exp"}, {"Tanh", "tanh"}, {"Log", "log"}, {"Conv", "conv"},
    {"exGate", "glu"}, {"exStandardize", "norm"},
};

// The Transpose-swap entries' operator types, in table order; the group ends with the one
// unpaired swap_expand_transpose ([Expand, Transpose]).
const std::vector<OpKey> kTransposeSwapOps = {
    {"Slice", "slice"}, {"Add", "add"}, {"Sub", "sub"}, {"Mul", "mul"}, {"Div", "div"}, {"PRelu", "prelu"},
    {"BatchNormalization", "bn"}, {"exDataConvert", "exdataconvert"}, {"Cast", "cast"}, {"Softmax", "softmax"},
    {"exSoftmax13", "exsoftmax13"}, {"LogSoftmax", "logsoftmax"}, {"LpNormalization", "lpnorm"}, {"Pad", "pad"},
    {"Gather", "gather"}, {"Relu", "relu"}, {"Clip", "clip"}, {"LeakyRelu", "leakyrelu"}, {"exGelu", "exgelu"},
    {"exSoftGate", "mish"}, {"exSelfGate", "swish"}, {"Sigmoid", "sigmoid"}, {"exGate", "exgate"}, {"Elu", "elu"},
    {"Exp", "exp"}, {"Tanh", "tanh"}, {"Log", "log"}, {"exDotProduct", "exdotproduct"}, {"Concat", "concat"},
    {"Conv", "conv"}, {"exStandardize", "norm"},
};

// The chains of the framework entries (those of the Reshape- and Transpose-swap rules), in
// table order.
std::vector<std::vector<std::string>> framework_chains() {
  std::vector<std::vector<std::string>> chains;
  for (const auto& [op, _] : kReshapeSwapOps) {
    chains.push_back({"Reshape", op});
    chains.push_back({op, "Reshape"});
  }
  for (const auto& [op, _] : kTransposeSwapOps) {
    chains.push_back({"Transpose", op});
    chains.push_back({op, "Transpose"});
  }
  chains.push_back({"Expand", "Transpose"});
  return chains;
}

}  // namespace

const std::vector<std::string>& SWAP_OPS() {
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> out;
    for (const auto& chain : framework_chains())
      for (const std::string& op : chain) {
        // Both rules carry Conv and exDotProduct under their own conditions; the connected-node
        // search and the swap-up marks must not pass them.
        if (op == "Conv" || op == "exDotProduct") continue;
        if (std::find(out.begin(), out.end(), op) == out.end()) out.push_back(op);
      }
    return out;
  }();
  return ops;
}

namespace {

// The graph's swap-up marks and the connected-node search read the list through swap_ops();
// it is filled when the library loads, not when the tables are first built, so that a
// script that never imports the swap rule module gets the same answers as a fusion pass.
const bool swap_ops_filled = [] {
  swap_ops() = SWAP_OPS();
  return true;
}();

}  // namespace

const RuleTable& fuse_swap() {
  static const RuleTable table = [] {
    (void)swap_ops_filled;
    RuleTable t;
    for (const auto& [op, key] : kReshapeSwapOps) {
      t.emplace_back(std::string("swap_reshape_") + key, entry({"Reshape", op}, _p_swap_reshape));
      t.emplace_back(std::string("swap_") + key + "_reshape", entry({op, "Reshape"}, _p_swap_reshape));
    }
    for (const auto& [op, key] : kTransposeSwapOps) {
      t.emplace_back(std::string("swap_transpose_") + key, entry({"Transpose", op}, _p_swap_transpose));
      t.emplace_back(std::string("swap_") + key + "_transpose", entry({op, "Transpose"}, _p_swap_transpose));
    }
    t.emplace_back("swap_expand_transpose", entry({"Expand", "Transpose"}, _p_swap_transpose));
    t.emplace_back("swap_expand_cast", entry({"Expand", "Cast"}, _p_swap_expand_cast));
    t.emplace_back("swap_cast_expand", entry({"Cast", "Expand"}, _p_swap_expand_cast));
    t.emplace_back("swap_reshape_scatternd", entry({"Reshape", "ScatterND"}, _p_swap_reshape_scatternd));
    t.emplace_back("swap_transpose_reshape", limited({"Transpose", "Reshape"}, _p_swap_transpose_reshape));
    t.emplace_back("swap_reshape_transpose_v2", entry({"Reshape", "Transpose"}, _p_swap_reshape_transpose));
    t.emplace_back("swap_conv_reshape_transpose",
                   q_unequal(entry({"Conv", "Reshape", "Transpose"}, _p_swap_conv_reshape_transpose)));
    t.emplace_back("swap_exdotproduct_transpose_reshape",
                   entry({"exDotProduct", "Transpose", "Reshape"}, _p_swap_exdotproduct_transpose_reshape));
    for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
      std::string key = op;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      t.emplace_back("swap_gather_" + key, entry({"Gather", op}, _p_swap_gather_elementwise));
    }
    for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
      std::string key = op;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      t.emplace_back("swap_" + key + "_gather", entry({op, "Gather"}, _p_swap_gather_elementwise));
    }
    return t;
  }();
  return table;
}

const RuleTable& cvt_swap() {
  static const RuleTable table = {
      {"swap_reshape_branch_elements", entry({"Add"}, _p_swap_reshape_branch_elements)},
  };
  return table;
}

}  // namespace vexo::rules_swap
