// Applying the quantisation table to tensors and to the graph's weights: fake quantisation
// with its native and dump hooks, constant ranges, weights to integer codes and back,
// tensors to codes and back, and the fake-quantisation dumps.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/calib_kit/fake_tensor.h"
#include "common/ordered_map.h"

namespace vexo {

// What a caller of fake_tensor adds beyond the entry. `native` runs the integer road's
// kernel (tensor, shaped scale, zero point of the scale's shape, bounds); without it that
// road stays in the core's loops, which give the same values. `dump` writes one array to a
// path; it is called only when `dump_path` is set.
struct FakeHooks {
  const Tensor* w_int = nullptr;
  std::function<Tensor(const Tensor&, const ShapedParam&, const ShapedParam&, int64_t, int64_t)> native;
  std::function<void(const std::string&, const Tensor&)> dump;
  std::optional<std::string> dump_path;
  // The fold road's lists as the caller gave them (numbers, not only whole ones).
  std::optional<std::vector<double>> multipliers, offsets;
  // Where set, a float16 tensor out of range is handed here (its smallest and largest
  // elements) instead of warned about: a caller that runs a whole graph reports it in the
  // model's own terms, once per tensor.
  std::function<void(double, double)> fp16_out_of_range;
};
std::optional<Tensor> fake_tensor(const Tensor& tensor, const QPar* par, const onnx::NodeProto* node,
                                  const IRGraph* ir, double a, const FakeHooks& hooks);

// "dump_q/simulator/<safe name>.npy", both folders made when missing.
std::string _get_dump_q_path(const std::string& name);
// The dump path of a call allowed to dump: set only while DUMP_Q is "1" and the name is
// non-empty (the folders are made then).
std::optional<std::string> dump_q_path_for(const std::string& name, bool can_dump);

// The ranges of constant `inp` of `node`, per layer, channel or group, and the method applied.
struct ConstRange {
  std::vector<double> min_v, max_v;
  std::string qmethod;
};
ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             const std::string& qmethod, const Tensor* constant = nullptr);


// One table entry as set_weight reads it; `qcoeff` is the mark "1".
struct WeightPar {
  QPar par;
  bool qcoeff = false;
};
using WeightTab = ordered_map<std::string, WeightPar>;

// Replaces the node's integer-typed constants by their codes (to_float false; the entry is
// marked) or restores marked ones to float values (to_float true). Returns the names marked.
std::vector<std::string> set_weight(IRGraph& ir, WeightTab& tab, const onnx::NodeProto& node, bool to_float);

// One entry's fields as the report prints them.
struct ReportPar {
  using Num = std::variant<int64_t, double>;
  std::string dtype, qmethod;
  std::vector<Num> min, max, scale, zero_point;
};
void print_quant_tab(std::ostream& out, const ordered_map<std::string, ReportPar>& tab);
void print_node(std::ostream& out, const IRGraph& ir, const onnx::NodeProto& node, size_t pos);

// Float values to the codes of `d_dtype` ("int8", "int16", "uint8", "uint16") or a float16 /
// float32 copy; codes back to float16 / float32 values.
Tensor quant_tensor(const Tensor& f_tensor, const ShapedParam& scale, const ShapedParam& zp,
                    const std::string& s_dtype, const std::string& d_dtype);
Tensor dequant_tensor(const Tensor& q_tensor, const ShapedParam& scale, const ShapedParam& zp,
                      const std::string& s_dtype, const std::string& d_dtype, const std::string& ori_dtype);

}  // namespace vexo
