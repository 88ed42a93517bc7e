#include "common/fs.h"

#include <cerrno>
#include <cstdio>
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

}  // namespace vexo
