// Just enough of the zip format to list an archive's members in central-directory order
// and read one of them (stored or deflated, zip64 included). Private to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo {

struct ZipMember {
  std::string name;
  uint16_t method = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
};

class ZipReader {
 public:
  // Reads the central directory; throws vexo::FileError when the file cannot be read and
  // vexo::Error "File is not a zip file" when it is no archive.
  explicit ZipReader(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipMember>& members() const { return members_; }
  // The member's uncompressed bytes.
  std::string read(const ZipMember& member);

 private:
  std::string read_at(uint64_t offset, size_t n);

  std::string path_;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::vector<ZipMember> members_;
};

}  // namespace vexo
