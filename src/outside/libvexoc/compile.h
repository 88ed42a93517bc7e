// The compiler's work behind the C entry points: checking the ONNX inputs, gathering what
// the model file carries, the cost estimate, and writing the file whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexoc {

// A refused request: `code` is one of the VEXOC_E* results.
class CompileError : public std::runtime_error {
 public:
  CompileError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

struct BuildRequest {
  std::string target, request_type, vexo_path, dump_dir;
  std::string channel_means, channel_stds, channel_orders, optimize_options;
  std::string external_data_dir, model_type;
  int verbose_level = 0;
  std::vector<std::string> onnx_paths;    // one per shape set
  std::optional<std::string> all_shapes;  // a dynamic-shape build's shapes text
};

// Checks the request and its models and writes the model file; throws CompileError.
void compile(const BuildRequest& request);

// "1,3,224,224@1,3,320,320#1,10@1,20" -> per input, per shape set, the dims. Throws
// CompileError for a dimension that is not a whole number within 32 bits.
std::vector<std::vector<std::vector<int64_t>>> parse_all_shapes(std::string_view text);

// A flat JSON object of string members, as the toolkit's metadata writes it
// ({"a": "b", ...}, \u escapes); throws CompileError for anything else.
std::vector<std::pair<std::string, std::string>> parse_string_map(std::string_view json);

std::string base64(std::string_view bytes);

// The target code of "DEVED <code>", or nothing when the text names no NPU generation.
std::optional<std::string> target_code(std::string_view target);

}  // namespace vexoc
