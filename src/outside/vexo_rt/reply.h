// Decoding the board server's replies: one frame (a little-endian u32 length and the
// payload) read from any byte source, the i32 return code split off, and the fields each
// operation's reply carries. The bytes are outside input: every length is checked against
// what was received, and memory grows only as bytes arrive, never by a length alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::rt {

// Fields in order; a field past the end leaves `ok` false and reads as zero or empty.
struct Reader {
  std::string_view buf;
  size_t at = 0;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (!ok || sizeof(T) > buf.size() - at) {
      ok = false;
      return v;
    }
    std::memcpy(&v, buf.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  // A u64 length and that many bytes.
  std::string bytes() {
    auto n = get<uint64_t>();
    if (!ok || n > buf.size() - at) {
      ok = false;
      return {};
    }
    std::string out(buf.substr(at, static_cast<size_t>(n)));
    at += static_cast<size_t>(n);
    return out;
  }
};

// One frame's payload from `read(char* p, size_t n)`, which fills all n bytes or fails.
// A length far beyond what the peer sends costs at most one chunk more than it sent.
template <class ReadFn>
bool read_frame(ReadFn&& read, std::string* body) {
  uint32_t len = 0;
  if (!read(reinterpret_cast<char*>(&len), sizeof(len))) return false;
  constexpr size_t kChunk = size_t{1} << 16;
  body->clear();
  while (body->size() < len) {
    size_t at = body->size();
    size_t n = std::min<size_t>(kChunk, len - at);
    body->resize(at + n);
    if (!read(body->data() + at, n)) return false;
  }
  return true;
}

// The return code and the rest of a reply; false when the payload has no code.
inline bool split_reply(std::string_view body, int32_t* code, std::string* rest) {
  if (body.size() < sizeof(int32_t)) return false;
  std::memcpy(code, body.data(), sizeof(int32_t));
  if (rest) rest->assign(body.substr(sizeof(int32_t)));
  return true;
}

// The outputs reply: the frame id, the count (at least `n`) and one buffer per output.
inline bool read_outputs(std::string_view rest, uint32_t n, uint64_t* frame, std::vector<std::string>* bufs) {
  Reader r{rest};
  *frame = r.get<uint64_t>();
  auto count = r.get<uint32_t>();
  if (!r.ok || count < n) return false;
  bufs->clear();
  // Each buffer takes at least its 8-byte length: a count beyond that cannot be honest.
  if (count > (rest.size() - r.at) / sizeof(uint64_t)) return false;
  bufs->reserve(count);
  for (uint32_t i = 0; i < count && r.ok; ++i) bufs->push_back(r.bytes());
  return r.ok;
}

// The reason a refusal carries after its code (a u64 length and the text), or empty text
// when it carries none or a malformed one.
inline std::string read_reason(std::string_view rest) {
  Reader r{rest};
  std::string text = r.bytes();
  return r.ok ? text : std::string();
}

// The SDK version reply: the API text and the driver text.
inline bool read_versions(std::string_view rest, std::string* api, std::string* drv) {
  Reader r{rest};
  *api = r.bytes();
  *drv = r.bytes();
  return r.ok;
}

}  // namespace vexo::rt
