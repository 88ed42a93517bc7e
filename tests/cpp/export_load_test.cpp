/*
 * Checks path stem cutting, header parsing and the extraction of the mini format's config text.
 * The inputs are built in memory: header() makes the bytes, read_vexo_header classifies them, and
 * mini_config_text takes both the file and the parsed header.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/vexo_base/export_load.h"
#include "common/error.h"

namespace vexo {
namespace {

TEST(ExportLoad, PathStem) {
  // Only a dot in the last path component counts, and leading dots start no suffix: "..x.y" loses
  // ".y", while ".hidden" stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"out/net.vexoir", "out/net"}, {"netvexoir", "netvexoir"}, {"a.b/c", "a.b/c"},
      {"dir/.hidden", "dir/.hidden"}, {"..x.y", "..x"},          {"cut.tar.vexo", "cut.tar"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(path_stem(path), stem) << path;
}

// Eight bytes of magic, then raw version and size as little-endian 64-bit numbers at offsets 8 and
// 16, then zero filler from offset 24.
std::string header(uint64_t raw, uint64_t size, size_t body = 64) {
  std::string h("VEXO\0\0\0\0", 8);
  for (uint64_t v : {raw, size})
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  h.resize(24 + body, '\0');
  return h;
}

TEST(ExportLoad, HeaderVersionRules) {
  struct Case {
    uint64_t raw;
    bool mini;
    uint64_t version;
    // Raw values above 4096 mean the mini format with 4096 added to the version, so 4098 is mini
    // version 2, while 4096 itself is an ordinary version. Version 1 data starts at 24, later ones
    // at 64.
    size_t offset;
  } cases[] = {{1, false, 1, 24}, {2, false, 2, 64}, {4096, false, 4096, 64}, {4097, true, 1, 24}, {4098, true, 2, 64}};
  for (const Case& c : cases) {
    const VexoHeader h = read_vexo_header(header(c.raw, 0));
    EXPECT_EQ(h.kind, VexoHeader::Kind::ok) << c.raw;
    EXPECT_EQ(h.is_mini_rt_fmt, c.mini) << c.raw;
    EXPECT_EQ(h.version, c.version) << c.raw;
    EXPECT_EQ(h.offset, c.offset) << c.raw;
  }
  EXPECT_EQ(read_vexo_header(header(0, 0)).kind, VexoHeader::Kind::wrong_version);
  // Fields past the end read as zero: the bare magic is version 0; fewer bytes fail the magic.
  EXPECT_EQ(read_vexo_header(std::string("VEXO\0\0\0\0", 8)).kind, VexoHeader::Kind::wrong_version);
  EXPECT_EQ(read_vexo_header("VEXO").kind, VexoHeader::Kind::wrong_magic);
  EXPECT_EQ(read_vexo_header(std::string("CYPTVEXO\1\0\0\0", 12)).kind, VexoHeader::Kind::encrypted);
  EXPECT_EQ(read_vexo_header(std::string("CYPTVEXO\1\0\0", 11)).kind, VexoHeader::Kind::wrong_magic);
}

TEST(ExportLoad, MiniConfigText) {
  const std::string text = "eyJhIjog\nMX0=";  // {"a": 1}, a line break inside
  std::string block(4, '\0');
  // The length is 13, so the low byte of the 4-byte field is enough. The text follows at byte 64
  // of the block.
  block[0] = static_cast<char>(text.size());
  block.resize(64, '\0');
  block += text;
  // A body of 40 puts the block at 24 + 40 = 64, the offset of version 2.
  std::string file = header(4098, block.size(), 40) + block;
  const VexoHeader h = read_vexo_header(file);
  EXPECT_EQ(mini_config_text(file, h), "{\"a\": 1}");
  // A length past the block is refused, not read past the file.
  file[64] = static_cast<char>(0x7f);
  EXPECT_THROW(mini_config_text(file, h), Error);
}

}  // namespace
}  // namespace vexo
