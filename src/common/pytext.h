// Texts in the host language's own notation: messages, reports and metadata that users
// compare with what a Python program prints (list literals, quoted names, float repr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::pytext {

// 'name', or "it's" when the text holds a single quote and no double quote.
std::string repr(std::string_view s);
std::string repr(int64_t v);
inline std::string repr(int v) { return repr(static_cast<int64_t>(v)); }
inline std::string repr(bool v) { return v ? "True" : "False"; }
// The shortest text that reads back as the same double: 1.0, 1e-05, 0.1, inf, nan.
std::string repr(double v);
inline std::string repr(float v) = delete;  // widen explicitly: the float32 value's repr differs
std::string repr(std::nullopt_t);

template <class T>
std::string repr(const std::optional<T>& v) {
  return v ? repr(*v) : std::string("None");
}
template <class... T>
std::string repr(const std::variant<T...>& v) {
  return std::visit([](const auto& x) { return repr(x); }, v);
}
template <class T>
std::string repr(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  return out + "]";
}
inline std::string repr(const char* s) { return repr(std::string_view(s)); }
inline std::string repr(const std::string& s) { return repr(std::string_view(s)); }

// str() of a value: text as it stands, everything else as repr.
inline std::string str(std::string_view s) { return std::string(s); }
template <class T>
std::string str(const T& v) {
  return repr(v);
}

// Python's str.format for plain "{}" fields, filled in order with the texts given.
std::string format(std::string_view fmt, const std::vector<std::string>& args);

// str.lower of ASCII text (chip, device and machine names): other bytes stay as they are.
std::string lower(std::string s);

}  // namespace vexo::pytext
