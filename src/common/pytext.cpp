/*
 * Renders C++ values as Python-style text and fills "{}" templates with texts already rendered.
 * The repr overloads here are the leaves that the header's container templates call for each
 * element. None of the functions keeps state between calls.
 */
#include "common/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vexo::pytext {

std::string repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Text holding both kinds of quote stays in single quotes, so only its single quotes get a
  // backslash.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned matters: as negative chars, UTF-8 bytes would pass the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // UTF-8 bytes of printable text pass unchanged
        }
    }
  }
  out += quote;
  return out;
}

std::string repr(int64_t v) { return std::to_string(v); }

std::string repr(std::nullopt_t) { return "None"; }

std::string repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then laid out the way Python's float repr does: plain
  // notation for exponents -4 <= e < 16, scientific with a two-digit exponent otherwise.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, so 1500.0
  // becomes "1.5e+03": digits "15", exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e_pos = sci.find('e');
  std::string mant = sci.substr(0, e_pos);
  int exp = std::stoi(sci.substr(e_pos + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  // The sign is set aside so that only digits are laid out; negative zero still ends as "-0.0".
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp >= -4 && exp < 16) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      // 0.001 has digits "1" and point -2, giving "0." + "00" + "1".
      out.assign("0.").append(static_cast<size_t>(-point), '0').append(digits);
    } else if (static_cast<size_t>(point) >= digits.size()) {
      // 1500.0 has point 4 and two digits, so two zeros are padded before ".0".
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(point));
      out.append(".").append(digits, static_cast<size_t>(point));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    char ebuf[16];
    // Two digits are a minimum: 1e100 keeps all three.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  // Built by append: GCC 12 warns (wrongly) about chains of + on temporaries.
  return neg ? std::string("-").append(out) : out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Doubled braces yield one literal brace, a lone brace is copied as it is, and surplus arguments
// are ignored. Inserted texts are not scanned again, so braces inside an argument survive.
std::string format(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // Tested before the doubled braces, yet "{{}}" still gives "{}", since each pair is consumed
    // whole from the left.
    if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      if (next >= args.size()) throw std::out_of_range("format: too few arguments");
      out += args[next++];
      ++i;
    } else if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (fmt[i] == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out += '}';
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

}  // namespace vexo::pytext
