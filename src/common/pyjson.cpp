#include "common/pyjson.h"

#include <cstdio>

namespace vexo::pyjson {
namespace {

// The code point starting at s[i], advancing i past it.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A stray continuation byte or a lead of 0xf8 and up gives 0, which ends in the single-byte
  // fallback, as ASCII does.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len > 1 && i + len <= s.size()) {
    uint32_t cp = b0 & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len && ok; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b >> 6) == 0x2;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Rejects overlong forms: C0 80 would decode to 0, below the two-byte minimum 0x80.
    static constexpr uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && cp >= min_cp[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff)) {
      i += len;
      return cp;
    }
  }
  // Advancing one byte only lets the bytes after a broken lead be decoded afresh.
  ++i;
  return b0;
}

void append_u(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out += static_cast<char>(cp);
    } else if (cp > 0xffff) {
      const uint32_t v = cp - 0x10000;
      append_u(out, 0xd800 | (v >> 10));
      append_u(out, 0xdc00 | (v & 0x3ff));
    } else {
      append_u(out, cp);
    }
  }
  return out + "\"";
}

std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    out += quote(members[i].first);
    out += ": ";
    out += members[i].second;
  }
  return out + "}";
}

}  // namespace vexo::pyjson
