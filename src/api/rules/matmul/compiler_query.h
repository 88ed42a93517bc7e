// What the matrix-multiplication rules ask of the model compiler: whether a convolution
// needs Transposes around it on the target. The compiler binding installs the library's
// answer as the default when it loads; until then the answer is that none are needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::rules_matmul {

// One convolution as the compiler's query describes it.
struct VEXOConvShape {
  std::string target;
  std::string conv_dtype;
  std::vector<int64_t> input_shape, output_shape;
  int64_t group = 1;
  std::vector<int64_t> kernel_size, strides, dilations, pads;
};

class VEXOCompiler {
 public:
  virtual ~VEXOCompiler() = default;
  virtual bool if_insert_tp_for_conv(const VEXOConvShape& conv) const = 0;

  // The installed query; a null `query` restores the default.
  static const VEXOCompiler& get();
  static void install(std::shared_ptr<const VEXOCompiler> query);
  // Makes `query` the default (the compiler layer's own answer) and installs it.
  static void install_default(std::shared_ptr<const VEXOCompiler> query);
};

}  // namespace vexo::rules_matmul
