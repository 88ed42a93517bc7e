// The element types of the constants the convolution rules build, and the values a fold
// takes.
#include <cmath>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

bool float_data(const IRGraph& ir, const std::string& name) {
  // A name with no recorded type gives false, the same as a type outside these two.
  const std::optional<DType> t = ir.get_dtype(name);
  return t && (*t == DType::FLOAT16 || *t == DType::FLOAT);
}

Tensor weight_like(const IRGraph& ir, const std::string& data, Tensor::Shape shape, const std::vector<double>& values) {
  return const_like(ir, data, std::move(shape), values);
}

bool read_at_one_slot(const NodeProto& node, int idx) {
  // Slots are compared by tensor name: inputs (W, W, b) with `idx` 1 match at slot 0 and give
  // false. `idx` must be below input_size().
  for (int i = 0; i < node.input_size(); ++i)
    if (i != idx && node.input(i) == node.input(idx)) return false;
  return true;
}

bool indices_read(IRGraph& ir, const NodeProto& pool) {
  // ONNX leaves out an optional output by omitting its slot or naming it "".
  if (pool.output_size() < 2 || pool.output(1).empty()) return false;
  // A model output can have no reading node, so next_nodes alone would miss it.
  return is_model_output(ir, pool.output(1)) || !ir.next_nodes(pool.output(1)).empty();
}

}  // namespace vexo::rules_conv
