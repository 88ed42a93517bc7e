/*
 * Builds the message texts of the two exceptions that carry more than a message, so that what()
 * already reads as the host's own error while the parts stay available through the getters.
 */
#include "common/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexo {

namespace {

// Appended piece by piece: GCC 12 warns (wrongly) about the chain of operator+ here.
std::string file_error_text(int err, const std::string& path) {
  std::string text = "[Errno ";
  text.append(std::to_string(err)).append("] ").append(std::strerror(err)).append(": '").append(path).append("'");
  return text;
}

// The host's own text of a decoding error.
std::string decode_error_text(const std::string& encoding, const std::string& object, size_t start, size_t end,
                              const std::string& reason) {
  std::string text = "'" + encoding + "' codec can't decode ";
  // The byte is quoted only for a one-byte range that lies inside the object: start 3, end 4 gives
  // "byte 0xff in position 3".
  if (end == start + 1 && start < object.size()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(object[start]));
    text.append("byte ").append(byte).append(" in position ").append(std::to_string(start));
  } else {
    // The end is exclusive, the printed range is not: start 3, end 5 gives 3-4.
    text.append("bytes in position ").append(std::to_string(start)).append("-").append(std::to_string(end - 1));
  }
  text.append(": ").append(reason);
  return text;
}

}  // namespace

// The base is initialised before the members, so the text is made before the strings are moved
// from.
DecodeError::DecodeError(std::string encoding, std::string object, size_t start, size_t end, std::string reason)
    : Error(decode_error_text(encoding, object, start, end, reason)),
      encoding_(std::move(encoding)),
      object_(std::move(object)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

FileError::FileError(int err, std::string path)
    : std::runtime_error(file_error_text(err, path)), err_(err), path_(std::move(path)) {}

std::string FileError::user_reason() const {
  if (err_ == ENOENT) return "The file does not exist.";
  return std::string("The file can not be read: ") + std::strerror(err_) + ".";
}

}  // namespace vexo
