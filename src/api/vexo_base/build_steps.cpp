#include "api/vexo_base/build_steps.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "api/calib_kit/calib_kit.h"

namespace vexo {

std::optional<std::string> act_quant_dtype_of(std::string_view quantized_dtype) {
  if (quantized_dtype.find("a8") != std::string_view::npos) return "int8";
  if (quantized_dtype.find("a16i") != std::string_view::npos) return "int16";
  if (quantized_dtype.find("a16") != std::string_view::npos) return "fp16";
  return std::nullopt;
}

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string qtype_of(const std::string& quantized_dtype) {
  std::vector<std::string> pieces = split(quantized_dtype, '_');
  return pieces.size() > 1 ? pieces[1] : "asym";
}

QuantDtypes quant_dtypes_of(const std::string& quantized_dtype) {
  std::vector<std::string> pieces = split(quantized_dtype, '_');
  std::vector<std::string> wa = split(pieces[0], 'a');
  std::string w = wa[0].empty() ? "" : wa[0].substr(1);
  std::string a = wa.size() > 1 ? wa[1] : "";
  // "16" alone is weight-only quantisation (float16 activations), "16i" the 16-bit integer.
  if (a == "16")
    a = "float16";
  else if (a == "16i")
    a = "16";
  return {get_dtype(w), get_dtype(a), pieces.size() > 1 ? pieces[1] : "asym"};
}

OpTargetPlan plan_op_target(const std::vector<std::string>& keys,
                            const std::vector<std::pair<std::string, std::string>>& nodes) {
  std::set<std::string> op_types;
  for (const auto& [op, out] : nodes) op_types.insert(op);
  OpTargetPlan plan;
  for (const std::string& key : keys) {
    if (!op_types.count(key)) continue;
    for (const auto& [op, out] : nodes)
      if (op == key) plan.assign.emplace_back(out, key);
    plan.expanded.push_back(key);
  }
  return plan;
}

void remove_working_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vexo
