#include "api/vexo_utils/helpers.h"

#include <cstdint>
#include <cstdio>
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
  // A file system takes names of at most 255 bytes, and callers add suffixes: a longer name
  // keeps its head and ends in a hash of the whole name, so long names stay apart.
  constexpr size_t kMaxStem = 200;
  if (out.size() <= kMaxStem) return out;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char tail[18];
  std::snprintf(tail, sizeof tail, "_%016llx", static_cast<unsigned long long>(h));
  size_t keep = kMaxStem - (sizeof tail - 1);
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  return out.substr(0, keep) + tail;
}

int64_t find_gcd(const std::vector<int64_t>& list) {
  if (list.empty()) throw TypeError("reduce() of empty iterable with no initial value");
  int64_t g = list[0];
  for (size_t i = 1; i < list.size(); ++i) g = std::gcd(g, list[i]);
  return g;
}

uint64_t find_gcd_magnitude(const std::vector<int64_t>& list) {
  if (list.empty()) throw TypeError("reduce() of empty iterable with no initial value");
  auto magnitude = [](int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
  uint64_t g = magnitude(list[0]);
  for (size_t i = 1; i < list.size(); ++i) g = std::gcd(g, magnitude(list[i]));
  return g;
}

}  // namespace vexo
