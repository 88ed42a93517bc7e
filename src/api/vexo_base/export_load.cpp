/*
 * Classifies a compiled model file by its leading bytes and decodes the base64 configuration text
 * embedded in a mini-runtime file. The header reader reports a bad file through `kind` rather than
 * by throwing, and its `offset` and `export_data_size` then locate the block for the decoder. The
 * path helper is independent of both.
 */
#include "api/vexo_base/export_load.h"

#include <algorithm>

#include "common/error.h"

namespace vexo {
namespace {

// The explicit length keeps the trailing zero bytes in the comparison.
constexpr std::string_view kMagic("VEXO\0\0\0\0", 8);
constexpr std::string_view kEncrypted("CYPTVEXO\x01\0\0\0", 12);
constexpr uint64_t kMiniMark = 4096;

uint64_t read_le(std::string_view data, size_t pos, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    if (pos + i < data.size()) v |= static_cast<uint64_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
  return v;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

VexoHeader read_vexo_header(std::string_view file) {
  VexoHeader h;
  if (file.substr(0, 12) == kEncrypted) {
    h.kind = VexoHeader::Kind::encrypted;
    return h;
  }
  if (file.size() < 8 || file.substr(0, 8) != kMagic) return h;
  const uint64_t raw = read_le(file, 8, 8);
  h.export_data_size = read_le(file, 16, 8);
  // A raw value of 4098 means mini format, version 2; exactly 4096 still counts as a plain
  // version.
  h.is_mini_rt_fmt = raw > kMiniMark;
  h.version = h.is_mini_rt_fmt ? raw - kMiniMark : raw;
  // Also reached when the file ends right after the magic, since the missing field reads as 0.
  if (h.version == 0) {
    h.kind = VexoHeader::Kind::wrong_version;
    return h;
  }
  h.offset = h.version > 1 ? 64 : 24;
  h.kind = VexoHeader::Kind::ok;
  return h;
}

std::string mini_config_text(std::string_view file, const VexoHeader& header) {
  if (header.offset > file.size()) throw Error("the export block lies past the end of the model file");
  const std::string_view block = file.substr(header.offset, std::min<uint64_t>(header.export_data_size, file.size()));
  const uint64_t size = read_le(block, 0, 4);
  // The length test comes first so that the unsigned subtraction cannot wrap.
  if (block.size() < 64 || size > block.size() - 64) throw Error("the export block cannot hold its configuration");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : block.substr(64, size)) {
    const int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TW" (19, 22) the accumulator holds 1238 in 12 bits: 1238 >> 4 gives 77, 'M', and 4 bits
    // wait for the next character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string path_stem(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t first = path.find_first_not_of('.', start);
  const size_t dot = path.find_last_of('.');
  // In "a.b/model" the last dot precedes the file name, so the path returns whole.
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return std::string(path);
  return std::string(path.substr(0, dot));
}

}  // namespace vexo
