// The toolkit's door to the model compiler libvexoc: the option records a compile takes,
// the texts that cross the C interface, the static and dynamic-shape builds and the two
// convolution queries. The library is opened once per process and never closed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "outside/libnmath/nmath.h"

namespace vexo {
class Tensor;
}

namespace vexo::compiler {

// A value of a normalisation list: integers print as digits, floats as Python's repr, and
// anything else as the host printed it.
using NormNumber = std::variant<int64_t, double, std::string>;
using NormLists = std::vector<std::vector<NormNumber>>;
// Per model input, per shape set, the dims.
using ShapeRange = std::vector<std::vector<std::vector<int64_t>>>;

// A compile that the library refused: the host's plain Exception, not a ValueError.
class BuildFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VEXOConfig {
  std::string target;
  std::string request_type;
  std::string optimize_options;
  std::string dump_dir;
  int verbose_level = 0;
  std::string external_data_dir;
  std::string model_type;
};

struct VEXONormalize {
  VEXONormalize() = default;
  VEXONormalize(const NormLists& channel_means, const NormLists& channel_stds, const NormLists& channel_orders);
  // Each entry's numbers joined by ",", the entries by "#".
  static std::string serializeToString(const NormLists& channel_values);

  std::string channel_means;
  std::string channel_stds;
  std::string channel_orders;
};

struct VEXOConvShape {
  std::string target;
  std::string conv_dtype;
  std::vector<int64_t> input_shape, output_shape;
  int64_t group = 1;
  std::vector<int64_t> kernel_size, strides, dilations, pads;
};

// Opens the library at `path` unless one is open; throws vexo::Error naming the loader's
// reason. Installs the transpose query for the matrix-multiplication rules.
void open_library(const std::string& path);
// The path the library was opened from ("" before) and its loader handle.
const std::string& vexoc_lib_path();
void* vexoc_handle();

// "1,3,224,224@1,3,320,320#1,10@1,20".
std::string shapes_text(const ShapeRange& dyn_shape_range);
// A tensor as the record the sparse query takes (its own memory, C order).
ArrayC describe(const Tensor& tensor);

struct VEXOCompiler {
  // Results below 0 throw BuildFailed "VEXOCompiler_build failed. Error code: {}".
  static int build(const std::string& onnx_path, const VEXOConfig& config, const VEXONormalize& normalize,
                   const std::string& vexo_path);
  static int build_dynshape(const ShapeRange& dyn_shape_range, const std::vector<std::string>& onnx_paths,
                            const VEXOConfig& config, const VEXONormalize& normalize, const std::string& vexo_path);
  // Throws vexo::Error for lists shorter than the library reads (4 entries for the shapes
  // and pads, 2 for the others) and for values outside 32 bits.
  static bool if_insert_tp_for_conv(const VEXOConvShape& conv_shape);
  static int if_sparse_infer_for_conv(const std::string& target, const std::string& request_type,
                                      const ArrayC& weight, int group);
};

}  // namespace vexo::compiler
