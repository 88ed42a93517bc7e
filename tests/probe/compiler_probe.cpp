// The model compiler's transpose query answered by a fixed value, so that tests can take
// both layouts of the Gemm-to-convolution rule.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "api/rules/matmul/compiler_query.h"

namespace nb = nanobind;

namespace {

class FixedAnswer : public vexo::rules_matmul::VEXOCompiler {
 public:
  explicit FixedAnswer(bool answer) : answer_(answer) {}
  bool if_insert_tp_for_conv(const vexo::rules_matmul::VEXOConvShape&) const override { return answer_; }

 private:
  bool answer_;
};

}  // namespace

void bind_compiler_probe(nb::module_& m) {
  // None restores the default query.
  m.def("set_conv_transpose_answer", [](std::optional<bool> answer) {
    vexo::rules_matmul::VEXOCompiler::install(answer ? std::make_shared<FixedAnswer>(*answer) : nullptr);
  });
}
