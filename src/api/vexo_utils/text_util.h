// Text rules of the host language that several utilities share: its white space, its
// strict UTF-8 decoding and its tuple notation. Private to this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::utils_text {

// Whether `s` is valid UTF-8 as the host's strict decoder sees it (no surrogates, no
// overlong forms, nothing above U+10FFFF). `bad_at` receives the offset of the first
// byte that fails.
bool valid_utf8(std::string_view s, size_t* bad_at = nullptr);

// Why the strict decoder stops at `bad` (an offset valid_utf8 gave) and where the failing
// bytes end, in the host decoder's words: "invalid start byte", "invalid continuation
// byte", or "unexpected end of data" when `s` ends inside the character and nothing
// follows it.
struct Utf8Failure {
  size_t end;
  const char* reason;
};
Utf8Failure utf8_failure(std::string_view s, size_t bad, bool more_follows = false);

// `s` (valid UTF-8) without the leading and trailing characters that the host's text
// type counts as white space: the ASCII ones, U+001C to U+001F, U+0085, U+00A0 and the
// Unicode space separators. A byte-order mark is not white space.
std::string_view strip(std::string_view s);

// GBK bytes as UTF-8 text, or nothing when they are not valid GBK.
std::optional<std::string> gbk_to_utf8(std::string_view s);

// (1, 3, 224, 224); (3,) for one element; () for none.
std::string tuple_text(const std::vector<int64_t>& v);

}  // namespace vexo::utils_text
