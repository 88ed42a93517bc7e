#include "common/fs.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/error.h"

namespace vexo {

std::string read_file(const std::string& path) {
  auto close = [](FILE* fp) { std::fclose(fp); };
  std::unique_ptr<FILE, decltype(close)> f(std::fopen(path.c_str(), "rb"), close);
  if (!f) throw FileError(errno, path);
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  if (std::ferror(f.get())) throw FileError(errno ? errno : EIO, path);
  return data;
}

void write_file_atomic(const std::string& path, std::string_view data) {
  namespace fs = std::filesystem;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw FileError(errno ? errno : EACCES, tmp);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw FileError(errno ? errno : EIO, tmp);
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw FileError(ec.value(), path);
  }
}

}  // namespace vexo
