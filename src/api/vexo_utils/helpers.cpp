#include "api/vexo_utils/helpers.h"

#include <numeric>

#include "common/error.h"

namespace vexo {

std::string fetch_vexo_file_extension(VEXOFileType file_type) {
  switch (file_type) {
    case VEXOFileType::model: return ".json";
    case VEXOFileType::data: return ".data";
    case VEXOFileType::quantize: return ".quantize";
    case VEXOFileType::quantize_cfg: return ".quantization.cfg";
  }
  throw TypeError("not a VEXOFileType");
}

std::string file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '.' || c == ':' || c == ';') c = '_';
  return out;
}

int64_t find_gcd(const std::vector<int64_t>& list) {
  if (list.empty()) throw TypeError("reduce() of empty iterable with no initial value");
  int64_t g = list[0];
  for (size_t i = 1; i < list.size(); ++i) g = std::gcd(g, list[i]);
  return g;
}

}  // namespace vexo
