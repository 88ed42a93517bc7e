/*
 * Opens an archive, finds its end record from the back, and turns the central directory into the
 * member list in the constructor. read() then follows a member's offset to its local header and
 * from there to the data, which it copies or inflates. Both fetch bytes through read_at, which
 * uses absolute offsets and so depends on no file position. It may return fewer bytes than asked;
 * le() turns a short structure into an error, and read() compares the length of the data itself.
 * The descriptor stays open for the life of the object.
 */
#include "api/vexo_utils/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"

namespace vexo {

namespace {

// The signatures are written as le() reads them: the bytes 50 4B 05 06 in the file become
// 0x06054b50.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kMaxDeflateRatio = 1032;

[[noreturn]] void not_zip() { throw Error("File is not a zip file"); }

// Reads `n` bytes, at most 8, with the lowest first: 34 12 gives 0x1234. Its bounds check is what
// stops parsing of a truncated record, so header fields should be read through it.
uint64_t le(const std::string& b, size_t at, int n) {
  if (at + n > b.size()) not_zip();
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

ZipReader::ZipReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw FileError(errno, path);
  // The destructor does not run for an object whose constructor throws, so the descriptor must be
  // closed in the handler below.
  try {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw FileError(errno, path);
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    file_size_ = static_cast<uint64_t>(st.st_size);

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    uint64_t tail_len = std::min<uint64_t>(file_size_, 22 + 0xFFFF);
    uint64_t tail_at = file_size_ - tail_len;
    std::string tail = read_at(tail_at, tail_len);
    // Also keeps the subtraction in the loop below from wrapping around.
    if (tail.size() < 22) not_zip();
    size_t end_pos = std::string::npos;
    // Searches backwards and takes the last signature. `i` is unsigned, so it is tested before it
    // is decremented; a tail of exactly 22 bytes tests position 0 alone.
    for (size_t i = tail.size() - 22 + 1; i-- > 0;)
      if (le(tail, i, 4) == kEndSig) {
        end_pos = i;
        break;
      }
    if (end_pos == std::string::npos) not_zip();
    uint64_t count = le(tail, end_pos + 10, 2);
    uint64_t dir_size = le(tail, end_pos + 12, 4);
    uint64_t dir_at = le(tail, end_pos + 16, 4);
    // Fields filled with ones mean that the real values are in the zip64 end record. Its locator
    // is 20 bytes long and sits directly before the end record; without one the values are used as
    // they stand.
    if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF) && end_pos >= 20 &&
        le(tail, end_pos - 20, 4) == kEnd64LocatorSig) {
      std::string end64 = read_at(le(tail, end_pos - 20 + 8, 8), 56);
      if (le(end64, 0, 4) != kEnd64Sig) not_zip();
      count = le(end64, 32, 8);
      dir_size = le(end64, 40, 8);
      dir_at = le(end64, 48, 8);
    }
    // Written as a subtraction because `dir_at + dir_size` could wrap around with 64-bit values.
    if (dir_at > file_size_ || dir_size > file_size_ - dir_at) not_zip();
    std::string dir = read_at(dir_at, dir_size);
    size_t p = 0;
    // `count` comes from the archive, but a count that is too high ends in le() once the directory
    // is used up.
    for (uint64_t k = 0; k < count; ++k) {
      if (le(dir, p, 4) != kCentralSig) not_zip();
      ZipMember m;
      m.method = static_cast<uint16_t>(le(dir, p + 10, 2));
      m.compressed_size = le(dir, p + 20, 4);
      m.size = le(dir, p + 24, 4);
      size_t name_len = le(dir, p + 28, 2), extra_len = le(dir, p + 30, 2), comment_len = le(dir, p + 32, 2);
      m.local_header_offset = le(dir, p + 42, 4);
      if (p + 46 + name_len + extra_len > dir.size()) not_zip();
      m.name = dir.substr(p + 46, name_len);
      // Sizes and offset that do not fit 32 bits move, in this order, to the zip64 field.
      size_t e = p + 46 + name_len, e_end = e + extra_len;
      while (e + 4 <= e_end) {
        uint64_t id = le(dir, e, 2), len = le(dir, e + 2, 2);
        if (id == 0x0001) {
          size_t q = e + 4;
          // The field holds values just for the entries that were filled with ones, so `q`
          // advances only past those present.
          if (m.size == 0xFFFFFFFF) m.size = le(dir, q, 8), q += 8;
          if (m.compressed_size == 0xFFFFFFFF) m.compressed_size = le(dir, q, 8), q += 8;
          if (m.local_header_offset == 0xFFFFFFFF) m.local_header_offset = le(dir, q, 8);
        }
        e += 4 + len;
      }
      // Keeps the directory order, on which pt_version_check relies when it takes the last member.
      members_.push_back(std::move(m));
      p += 46 + name_len + extra_len + comment_len;
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Never more than the file holds past `offset`: sizes come from the archive's own fields.
std::string ZipReader::read_at(uint64_t offset, size_t n) {
  if (offset >= file_size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, file_size_ - offset));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path_);
    }
    // The file has become shorter since its size was taken; the result is cut to what was read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string ZipReader::read(const ZipMember& m) {
  std::string local = read_at(m.local_header_offset, 30);
  if (le(local, 0, 4) != kLocalSig) throw Error("Bad magic number for file header");
  // The name and extra lengths come from the local header, since its extra field may differ from
  // the one in the central directory. With 14 and 20 bytes, the data starts 64 bytes after the
  // header's offset.
  uint64_t data_at = m.local_header_offset + 30 + le(local, 26, 2) + le(local, 28, 2);
  std::string raw = read_at(data_at, m.compressed_size);
  if (raw.size() != m.compressed_size) throw Error("Truncated file header");
  if (m.method == 0) return raw;
  if (m.method != 8) throw Error("That compression method is not supported");
  // Deflate cannot expand data by more than 1032 to 1; a larger size field is a damaged
  // archive, and it must not size the output buffer.
  if (m.size / kMaxDeflateRatio > raw.size()) throw Error("Error -3 while decompressing data");
  std::string out(m.size, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate, as zip data carries no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw Error("Error -3 while decompressing data");
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  // The output buffer has exactly the declared size, so one call must reach the end of the stream
  // and fill it; longer or shorter data is refused.
  if (rc != Z_STREAM_END || zs.total_out != m.size) throw Error("Error -3 while decompressing data");
  return out;
}

}  // namespace vexo
