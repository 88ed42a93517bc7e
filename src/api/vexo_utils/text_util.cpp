/*
 * Works on raw bytes and keeps nothing between calls. valid_utf8 finds the first character that
 * fails, and utf8_failure takes that offset and works out the reason and the end of the bad bytes.
 * strip decodes without checking, so its text must have passed valid_utf8 or be known valid by
 * other means. gbk_to_utf8 checks the byte structure itself before it hands the text to iconv.
 */
#include "api/vexo_utils/text_util.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace vexo::utils_text {

namespace {

// Decodes the code point at `s[i]` (known valid); sets `len` to its byte count.
uint32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return (c & 0x1Fu) << 6 | (b(1) & 0x3Fu); }
  // The bytes E3 80 80 give 3 << 12 with nothing added, which is U+3000. No bounds are checked
  // here, so a truncated character would read past the view.
  if (c < 0xF0) { len = 3; return (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu); }
  len = 4;
  return (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
}

bool is_space(uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, so a zero-width space is not stripped.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Start of the code point that ends just before `end`.
size_t prev_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool valid_utf8(std::string_view s, size_t* bad_at) {
  size_t i = 0, n = s.size();
  auto fail = [&] {
    // `i` moves on only after a whole character has passed, so the offset reported is that of the
    // lead byte, which utf8_failure expects.
    if (bad_at) *bad_at = i;
    return false;
  };
  // The bounds test comes first, so a character cut off by the end of the text fails like one with
  // a wrong byte.
  auto cont = [&](size_t k) { return i + k < n && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) { ++i; continue; }
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the final
    // failure, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return fail();
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return fail();
      uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return fail();  // overlong, surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return fail();
      uint8_t c1 = static_cast<uint8_t>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return fail();  // overlong, > U+10FFFF
      i += 4;
    } else {
      return fail();
    }
  }
  return true;
}

// `bad` must lie inside `s`, since the lead byte is read at once. The lead byte fixes how many
// continuation bytes are needed and narrows the first of them, matching the limits in valid_utf8.
Utf8Failure utf8_failure(std::string_view s, size_t bad, bool more_follows) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[bad + k]); };
  const uint8_t c = at(0);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {bad + 1, "invalid start byte"};
  }
  size_t k = 1;
  for (; k <= need && bad + k < s.size(); ++k) {
    const uint8_t d = at(k);
    const bool ok = k == 1 ? d >= lo && d <= hi : (d & 0xC0) == 0x80;
    // The end excludes the offending byte, which may itself start a character: for E2 41 just the
    // E2 is counted as bad.
    if (!ok) return {bad + k, "invalid continuation byte"};
  }
  // The text ended before the character did. E2 82 at the end passes its one continuation byte and
  // lands here, with the end at the size of `s`.
  return {s.size(), more_follows ? "invalid continuation byte" : "unexpected end of data"};
}

// Steps by code point because a continuation byte can look like white space: "à" is C3 A0, and
// cutting single bytes would take its A0 for U+00A0. The result is a view into the caller's bytes
// and lives no longer than they do.
std::string_view strip(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t len;
    if (!is_space(code_point_at(s, begin, len))) break;
    begin += len;
  }
  // Stops at `begin`, so a text of white space alone comes out empty.
  while (end > begin) {
    size_t start = prev_start(s, end), len;
    if (!is_space(code_point_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> gbk_to_utf8(std::string_view s) {
  // The host's GBK decoder takes single bytes below 0x80 only, and lead bytes 0x81-0xFE
  // with a trail byte; iconv would also map a lone 0x80, so the structure is checked here
  // and iconv only maps the pairs.
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) continue;
    if (c == 0x80 || c == 0xFF || i + 1 >= s.size()) return std::nullopt;
    // Steps over the trail byte as well, since trail bytes from 0x40 to 0x7E would otherwise be
    // taken for ASCII.
    uint8_t t = static_cast<uint8_t>(s[++i]);
    if (t < 0x40 || t == 0x7F || t == 0xFF) return std::nullopt;
  }
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out(s.size() * 2 + 4, '\0');
  char* in_p = const_cast<char*>(s.data());
  size_t in_left = s.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1)) break;
    // E2BIG means the output is full; other errors mean that iconv cannot map the input.
    if (errno != E2BIG) return std::nullopt;
    // Growing may move the buffer, so the write position is rebuilt from the bytes already used.
    // iconv has advanced `in_p` and `in_left`, and the next round continues from there.
    size_t used = out.size() - out_left;
    out.resize(out.size() * 2);
    out_p = out.data() + used;
    out_left = out.size() - used;
  }
  out.resize(out.size() - out_left);
  return out;
}

std::string tuple_text(const std::vector<int64_t>& v) {
  std::string out = "(";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  if (v.size() == 1) out += ",";
  return out + ")";
}

}  // namespace vexo::utils_text
