// JSON text as Python's json.dumps writes it with its defaults: one line, ", " between
// members and ": " after keys, members in the order given, every character outside
// printable ASCII escaped (\uXXXX, surrogate pairs above the basic plane).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::pyjson {

// A JSON string literal of the UTF-8 text `s`; a byte that starts no valid UTF-8 sequence
// is taken as the code point of the same value.
std::string quote(std::string_view s);
inline std::string number(int64_t v) { return std::to_string(v); }

// An object whose member values are JSON texts already.
std::string object(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace vexo::pyjson
