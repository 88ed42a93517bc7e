/*
 * Reads files whole, replaces them through a temporary sibling and a rename, and checks a call's
 * outputs against its inputs. An atomic write first settles the real target, then gives the
 * sibling its mode and data and closes it before the rename puts it under the target's name. The
 * guard turns each path into an entry with its resolved form and, where the file exists, its
 * device and inode; inputs must be registered before the outputs that are checked against them.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

void refuse_non_regular_file(const std::string& path) {
  struct stat st;
  // A failed stat passes too, so that the open that follows reports the errno.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;
  const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
  throw Error(pytext::format("The file '{}' is {}, not a regular file: it is not read.", {path, kind}));
}

std::string read_file(const std::string& path) {
  // Looked at before it is opened: opening a FIFO waits for a writer that may never come.
  refuse_non_regular_file(path);
  auto close = [](FILE* fp) { std::fclose(fp); };
  std::unique_ptr<FILE, decltype(close)> f(std::fopen(path.c_str(), "rb"), close);
  if (!f) throw FileError(errno, path);
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  // fread gives 0 at the end and on failure alike; only ferror tells a broken read from a whole
  // file.
  if (std::ferror(f.get())) throw FileError(errno ? errno : EIO, path);
  return data;
}

unsigned new_file_mode() {
  // The umask is read, not set and restored: umask() would change it for other threads.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // Six characters are the label; stoul skips the blanks after it and reads octal, so 0022
        // gives 0666 & ~022 = 0644.
        return 0666u & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644u;  // 022, the usual mask
}

int open_temp_sibling(const std::string& target, std::string& tmp) {
  const std::filesystem::path t(target);
  // The sibling shares the target's folder because rename can't cross file systems. mkstemp fills
  // in the X's in place: m.onnx becomes .m.onnx. plus six characters.
  std::string tmpl = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw FileError(errno, target);
  tmp = tmpl;
  return fd;
}

std::string write_target(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  return resolved_path(path);
}

bool is_special_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

namespace {

// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal before any byte was written is no failure; a short write moves `done` on and the
      // rest is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

unsigned replacing_file_mode(const std::string& target) {
  struct stat old_file;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return ::stat(target.c_str(), &old_file) == 0 ? (old_file.st_mode & 07777) : new_file_mode();
}

void write_through(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path);
  if (const int err = write_all(fd, data)) {
    ::close(fd);
    throw FileError(err, path);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) throw FileError(errno, path);
}

void write_file_atomic(const std::string& path, std::string_view data) {
  const std::string target = write_target(path);
  if (is_special_file(target)) return write_through(target, data);
  std::string tmp;
  int fd = open_temp_sibling(target, tmp);
  // Takes the errno by value, since close and unlink may change it before the throw.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw FileError(err, tmp);
  };
  // mkstemp makes the file private; it gets the mode of the file it replaces, or the one a
  // plain creation would give.
  if (::fchmod(fd, static_cast<mode_t>(replacing_file_mode(target))) != 0) fail(errno);
  if (const int err = write_all(fd, data)) fail(err);
  const int rc = ::close(fd);
  // The descriptor is given up even when close fails, so `fail` must not close the number again:
  // another thread may hold it by then.
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FileError(err, path);
  }
}

std::string resolved_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) p = path;
  // A final link to nothing would be created where it leads; the loop bounds a cycle.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link is read from its own folder: /a/l leading to ../b/f gives /a/../b/f, which
    // is normalised below.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path real = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : real).string();
}

WriteGuard::Entry WriteGuard::entry(const std::string& path, const std::string& what) {
  Entry e{path, resolved_path(path), what};
  struct stat st;
  if (::stat(e.resolved.c_str(), &st) == 0) {
    e.exists = true;
    e.dev = static_cast<unsigned long>(st.st_dev);
    e.ino = static_cast<unsigned long>(st.st_ino);
  }
  return e;
}

void WriteGuard::Entries::add(Entry e) {
  const size_t at = list.size();
  // emplace keeps the index already there, so a file entered twice is found by its first entry.
  by_path.emplace(e.resolved, at);
  if (e.exists) by_id.emplace(std::make_pair(e.dev, e.ino), at);
  list.push_back(std::move(e));
}

const WriteGuard::Entry* WriteGuard::Entries::first_same(const Entry& e) const {
  // The list's size stands for no match; with a hit in both maps the earlier entry wins.
  size_t first = list.size();
  if (auto it = by_path.find(e.resolved); it != by_path.end()) first = it->second;
  if (e.exists)
    if (auto it = by_id.find({e.dev, e.ino}); it != by_id.end()) first = std::min(first, it->second);
  return first < list.size() ? &list[first] : nullptr;
}

void WriteGuard::reads(const std::string& path, const std::string& what) { reads_.add(entry(path, what)); }

std::optional<std::string> WriteGuard::refusal(const std::string& path, const std::string& what) {
  try {
    // A path that is taken is also recorded, so later outputs are checked against it.
    writes(path, what);
  } catch (const Error& e) {
    return e.message();
  }
  return std::nullopt;
}

void WriteGuard::writes(const std::string& path, const std::string& what) {
  Entry out = entry(path, what);
  if (const Entry* in = reads_.first_same(out))
    throw Error(pytext::format("The path '{}' of {} resolves to '{}', {}: nothing is written over a file that is "
                               "read, so nothing was written.",
                               {path, what, in->resolved, in->what}));
  if (const Entry* other = writes_.first_same(out))
    throw Error(pytext::format("The path '{}' of {} resolves to '{}', the path of {} as well: one file cannot take "
                               "both, so nothing was written.",
                               {path, what, out.resolved, other->what}));
  // Reached only when neither check threw: a refused path leaves no entry.
  writes_.add(std::move(out));
}

}  // namespace vexo
