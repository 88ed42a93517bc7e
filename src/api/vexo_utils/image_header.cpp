#include "api/vexo_utils/image_header.h"

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo::image {

namespace {

uint64_t be16(std::string_view b, size_t at) {
  return (static_cast<uint64_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint64_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

uint64_t le16(std::string_view b, size_t at) {
  return (static_cast<uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8) | static_cast<unsigned char>(b[at]);
}

uint64_t le32(std::string_view b, size_t at) { return (le16(b, at + 2) << 16) | le16(b, at); }

// A BMP size field is signed: a negative height stores the rows top down.
uint64_t magnitude32(uint64_t v) {
  const auto s = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  return static_cast<uint64_t>(s < 0 ? -s : s);
}

std::optional<ImageHeader> png(std::string_view b) {
  // The signature, then IHDR, which must come first: its length, its name, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageHeader{ImageFormat::png, be32(b, 16), be32(b, 20)};
}

std::optional<ImageHeader> jpeg(std::string_view b) {
  // The markers after the start of the image as the decoder finds them: bytes up to the
  // next 0xFF are skipped, as are fill bytes and a stuffed 0xFF 0x00; a segment (an
  // embedded thumbnail too) is skipped by its length. The first frame header gives the size.
  size_t at = 2;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  while (true) {
    while (at < b.size() && byte(at) != 0xFF) ++at;
    while (at < b.size() && byte(at) == 0xFF) ++at;
    if (at >= b.size()) return std::nullopt;
    const unsigned marker = byte(at++);
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before these
    if (at + 2 > b.size()) return std::nullopt;
    const uint64_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8 || at + 7 > b.size()) return std::nullopt;
      return ImageHeader{ImageFormat::jpeg, be16(b, at + 5), be16(b, at + 3)};
    }
    at += length;
  }
}

std::optional<ImageHeader> bmp(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  const uint64_t info = le32(b, 14);
  if (info == 12) {  // the OS/2 header: unsigned 16-bit sizes
    if (b.size() < 22) return std::nullopt;
    return ImageHeader{ImageFormat::bmp, le16(b, 18), le16(b, 20)};
  }
  if (info < 16 || b.size() < 26) return std::nullopt;
  return ImageHeader{ImageFormat::bmp, magnitude32(le32(b, 18)), magnitude32(le32(b, 22))};
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
  // The signatures by which the decoder picks its reader.
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png(bytes);
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return jpeg(bytes);
  if (bytes.substr(0, 2) == "BM") return bmp(bytes);
  return std::nullopt;
}

uint64_t max_image_pixels() {
  const char* v = std::getenv("VEXO_MAX_IMAGE_PIXELS");
  if (!v || !*v) return uint64_t{1} << 26;
  uint64_t n = 0;
  for (const char* c = v; *c; ++c)
    if (*c < '0' || *c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, *c - '0', &n) ||
        n > (uint64_t{1} << 40)) {
      n = 0;
      break;
    }
  if (n == 0) throw Error(pytext::format("VEXO_MAX_IMAGE_PIXELS is '{}', not a count of pixels from 1 to 2^40", {v}));
  return n;
}

}  // namespace vexo::image
