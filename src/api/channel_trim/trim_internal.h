// What the sources of the channel pruning share among themselves.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/channel_trim/channel_trim.h"
#include "api/model_net/ir_graph.h"
#include "common/tensor/tensor.h"

namespace vexo::channel_trim {

bool trace_on();
void print_line(const std::string& line);
void print_header(const std::string& label);
std::string chs_text(const Chs& chs);
void _debug_show_oper_chs(const std::string& step, const ZeroChs& zero_chs);
bool _set_none(const onnx::NodeProto& nod, ZeroChs& zero_chs);

// ---- graph reads ----
// Sizes of a tensor's shape, symbolic dimensions as -1; an unknown shape is an error.
std::vector<int64_t> shape_of(const IRGraph& ir, const std::string& name);
// Dimension `i` of a shape that must be known there.
int64_t dim_of(const std::vector<int64_t>& shape, size_t i, const std::string& name);
// The entry of a name that must have one.
const Chs& entry(const ZeroChs& zero_chs, const std::string& name);
// The entry, or none when the name has none yet.
Chs entry_or_none(const ZeroChs& zero_chs, const std::string& name);
bool _can_broadcast(IRGraph& ir, const onnx::NodeProto& nod);
int64_t group_of(const IRGraph& ir, const onnx::NodeProto& nod);
// The `axis` of a Concat or Split; 0 when the node has none.
int64_t axis_of(const IRGraph& ir, const onnx::NodeProto& nod);
// Appends the names that the graphs nested in `nod` (branches, loop and scan bodies, at any
// depth) read or give out.
void nested_reads(const onnx::NodeProto& nod, std::vector<std::string>& out);

// ---- arrays ----
// |x| <= 1e-8; NaN and infinities are never zero.
bool is_zero(double x);
std::vector<double> values(const Tensor& t);
bool all_zero(const Tensor& t);
// The indices k along `axis` whose every element is zero (an empty slice counts as zero).
std::vector<int64_t> zero_slices(const Tensor& t, size_t axis);
// NumPy delete: the slices at `chs` along `axis` removed, the rest in order, a new array.
Tensor delete_axis(const Tensor& t, const std::vector<int64_t>& chs, size_t axis);

bool is_conv_op(const std::string& op);
bool in_broadcast_op(const std::string& op);
bool in_broadcast_op_back(const std::string& op);
bool in_broadcast_op_limit(const std::string& op);
bool in_pointwise_op(const std::string& op);

// One sweep's working state: every write is made, and its report folded in.
struct Sweep {
  IRGraph& ir;
  ZeroChs& zero_chs;
  const std::string& mode;
  bool group_narrow_enable;
  bool updated = false;
  void set(const std::string& name, const Chs& chs) {
    if (_set_zero_chs(zero_chs, name, chs)) updated = true;
  }
  void none(const onnx::NodeProto& nod) {
    if (_set_none(nod, zero_chs)) updated = true;
  }
  bool expand() const { return mode == "expand"; }
  bool narrow() const { return mode == "narrow"; }
  // Each constant's one reading node, null when several read it: found once per sweep.
  std::optional<std::unordered_map<std::string, const onnx::NodeProto*>> const_reader = std::nullopt;
};

}  // namespace vexo::channel_trim
