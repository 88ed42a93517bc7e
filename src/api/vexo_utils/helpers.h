// Small helpers of the utility module: names made safe for files, the gcd of a list,
// subset tests, and the kinds of intermediate file with their extensions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// The kinds of intermediate file.
enum class VEXOFileType : int { model = 1, data = 2, quantize = 3, quantize_cfg = 4 };

// ".json", ".data", ".quantize" or ".quantization.cfg".
std::string fetch_vexo_file_extension(VEXOFileType file_type);

// `name` with every "/", ".", ":" and ";" replaced by "_".
std::string file_name(std::string_view name);

// gcd(gcd(l0, l1), l2) ...; never negative, except that a one-element list gives its
// element unchanged. Throws vexo::TypeError for an empty list.
int64_t find_gcd(const std::vector<int64_t>& list);

// The same fold over the magnitudes, for a list of two or more: the gcd of the smallest
// int64 and 0 is 2^63, which no int64 holds.
uint64_t find_gcd_magnitude(const std::vector<int64_t>& list);

// Whether every element of `set_b` is in `set_a`.
template <class A, class B>
bool is_subset(const A& set_a, const B& set_b) {
  for (const auto& x : set_b)
    if (std::find(std::begin(set_a), std::end(set_a), x) == std::end(set_a)) return false;
  return true;
}

}  // namespace vexo
