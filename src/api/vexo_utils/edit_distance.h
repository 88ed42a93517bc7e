// Levenshtein distance: the least number of single-element insertions, deletions and
// substitutions that turn one sequence into the other. The configuration check ranks
// option names with it to suggest the one a user most likely meant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexo {

// Distance between sequences of n1 and n2 elements, where same(i1, i2) tells whether
// element i1 of the first equals element i2 of the second. Two rows of the shorter
// length + 1: the shorter sequence is the inner one.
template <class Same>
int64_t edit_distance_by(size_t n1, size_t n2, Same same) {
  bool swapped = n1 > n2;
  size_t inner = swapped ? n2 : n1;
  size_t outer = swapped ? n1 : n2;
  std::vector<int64_t> distances(inner + 1);
  for (size_t i = 0; i <= inner; ++i) distances[i] = static_cast<int64_t>(i);
  std::vector<int64_t> next(inner + 1);
  for (size_t i2 = 0; i2 < outer; ++i2) {
    next[0] = static_cast<int64_t>(i2) + 1;
    for (size_t i1 = 0; i1 < inner; ++i1) {
      bool equal = swapped ? same(i2, i1) : same(i1, i2);
      next[i1 + 1] = equal ? distances[i1] : 1 + std::min({distances[i1], distances[i1 + 1], next[i1]});
    }
    distances.swap(next);
  }
  return distances[inner];
}

// Any two random-access sequences whose elements compare with ==.
template <class Seq1, class Seq2>
int64_t calculate_edit_distance_seq(const Seq1& word1, const Seq2& word2) {
  return edit_distance_by(std::size(word1), std::size(word2),
                          [&](size_t i1, size_t i2) { return word1[i1] == word2[i2]; });
}

// Texts in UTF-8, compared character by character (code points, not bytes), case-sensitive.
int64_t calculate_edit_distance(std::string_view word1, std::string_view word2);

// The code points of a UTF-8 text; a malformed byte stands for itself.
std::vector<char32_t> utf8_code_points(std::string_view text);

}  // namespace vexo
