// What the model file load reads of a compiled model file without the FlatBuffers reader:
// its header, and the configuration text of a mini-runtime file's export block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexo {

struct VexoHeader {
  enum class Kind { ok, encrypted, wrong_magic, wrong_version };
  Kind kind = Kind::wrong_magic;
  bool is_mini_rt_fmt = false;
  uint64_t version = 0;           // the format version (the mini mark taken off)
  uint64_t export_data_size = 0;  // length of the mini format's export block
  size_t offset = 0;              // where the body begins
};

// Header fields past the end of `file` read as zero bytes.
VexoHeader read_vexo_header(std::string_view file);

// The base64-decoded configuration text of a mini-runtime export block (the block's first
// 4 bytes give its length; it starts at byte 64 of the block). Characters outside the
// standard alphabet are skipped. Throws vexo::Error when the block cannot hold it.
std::string mini_config_text(std::string_view file, const VexoHeader& header);

// The ending test of the intermediate file: the last six characters are "vexoir".
inline bool is_vexoir_path(std::string_view path) { return path.ends_with("vexoir"); }

// The path without its last extension; dots at the start of the last component do not count.
std::string path_stem(std::string_view path);

}  // namespace vexo
