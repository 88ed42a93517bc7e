/*
 * Decodes both words from UTF-8 and hands the code points to calculate_edit_distance_seq, so a
 * multi-byte character counts as one unit.
 */
#include "api/vexo_utils/edit_distance.h"

namespace vexo {

std::vector<char32_t> utf8_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (!ok) {
      out.push_back(0xdc00 + c);  // as Python's surrogateescape would keep it
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte: for C3 A9, 0x7f >> 2 is 0x1f, which
    // leaves 3, and the loop makes it 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

int64_t calculate_edit_distance(std::string_view word1, std::string_view word2) {
  return calculate_edit_distance_seq(utf8_code_points(word1), utf8_code_points(word2));
}

}  // namespace vexo
