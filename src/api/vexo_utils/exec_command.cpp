#include "api/vexo_utils/exec_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <variant>

#include "api/vexo_utils/text_util.h"
#include "common/error.h"
#include "common/pytext.h"

extern char** environ;

namespace vexo {

namespace {

// An fd closed when the holder goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Moves `fd` above the standard streams, so the child's dup2 onto 0-2 cannot clobber it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw FileError(err, "fcntl");
  return moved;
}

// Where the temporary file may go, in the host's order: the variables first, then the
// usual folders and the current one. A variable that names a missing or read-only folder
// is passed over, as the host's own temporary files pass it over.
std::vector<std::string> temp_dirs() {
  std::vector<std::string> dirs;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    if (const char* v = std::getenv(name); v && *v) dirs.emplace_back(v);
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp", "."}) dirs.emplace_back(dir);
  return dirs;
}

// An unnamed file in the first usable temporary folder: it is gone from the file system at
// once and its storage goes with the last descriptor.
int unnamed_temp_file() {
  std::vector<std::string> dirs = temp_dirs();
  int first_err = 0;
  for (const std::string& dir : dirs) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return above_stdio(fd);
    std::string templ = dir + "/vexo_cmd_XXXXXX";
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(templ.c_str());
      return above_stdio(fd);
    }
    if (!first_err) first_err = errno;
  }
  throw FileError(first_err, dirs.front());
}

// The paths execvp would try for `prog`, computed before the fork so the child only calls
// functions that are safe there.
std::vector<std::string> exec_candidates(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return {prog};
  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.assign(n, '\0');
    ::confstr(_CS_PATH, path.data(), n);
    path.resize(n ? n - 1 : 0);
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + prog);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string decode_output(const std::string& bytes) {
  if (utils_text::valid_utf8(bytes)) return bytes;
  if (auto text = utils_text::gbk_to_utf8(bytes)) return *text;
  throw Error("Execute command decode returncode error");
}

ssize_t write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

struct SpawnFailure {
  int err;
};

// Runs argv to its end. A failed start comes back as the errno of the exec.
std::variant<CommandResult, SpawnFailure> run(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("The command is empty: there is no program to run");
  // The program gets its arguments as C strings: one cut at a NUL would run another command.
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos)
      throw Error("A command argument cannot hold a NUL character: " + pytext::repr(a));
  std::vector<std::string> candidates = exec_candidates(argv[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd err_file(unnamed_temp_file());
  int out_pipe[2], status_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw FileError(errno, "pipe");
  Fd out_r(above_stdio(out_pipe[0])), out_w(above_stdio(out_pipe[1]));
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw FileError(errno, "pipe");
  Fd status_r(above_stdio(status_pipe[0])), status_w(above_stdio(status_pipe[1]));

  pid_t pid = ::fork();
  if (pid < 0) throw FileError(errno, argv[0]);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(out_w.fd, 1);
    ::dup2(err_file.fd, 2);
    ::signal(SIGPIPE, SIG_DFL);  // the host ignores it; the program gets the usual default
    // Nothing of the parent's beyond the standard streams and the status pipe (which
    // closes itself at exec) reaches the program.
    ::close_range(3, static_cast<unsigned>(status_w.fd) - 1, 0);
    ::close_range(static_cast<unsigned>(status_w.fd) + 1, ~0u, 0);
    int saved = 0;
    for (const std::string& c : candidates) {
      ::execve(c.c_str(), args.data(), environ);
      if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
    }
    int err = saved ? saved : errno;
    write_all(status_w.fd, &err, sizeof err);
    ::_exit(255);
  }
  out_w.reset();
  status_w.reset();

  int exec_err = 0;
  ssize_t got;
  do got = ::read(status_r.fd, &exec_err, sizeof exec_err);
  while (got < 0 && errno == EINTR);

  std::string out;
  if (got != sizeof exec_err) {
    char buf[1 << 16];
    while (true) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_err) return SpawnFailure{exec_err};

  int status = WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
  if (status == 0) return CommandResult{0, decode_output(out)};
  std::string err;
  char buf[1 << 16];
  ::lseek(err_file.fd, 0, SEEK_SET);
  while (true) {
    ssize_t r = ::read(err_file.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    err.append(buf, static_cast<size_t>(r));
  }
  return CommandResult{status, decode_output(err)};
}

}  // namespace

std::vector<std::string> split_command_blanks(std::string_view cmd) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= cmd.size()) {
    size_t end = cmd.find(' ', start);
    if (end == std::string_view::npos) end = cmd.size();
    if (end > start) out.emplace_back(cmd.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string shell_quote(std::string_view value) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  };
  if (!value.empty() && std::all_of(value.begin(), value.end(), safe)) return std::string(value);
  // The command line ends at a NUL when it is handed to the program; whatever follows
  // would be lost, and with it the closing quote.
  if (value.find('\0') != std::string_view::npos)
    throw Error("A command argument cannot hold a NUL character: " + pytext::repr(std::string(value)));
  // Inside single quotes nothing is special; a quote itself ends the run, is given
  // escaped, and a new run begins.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

CommandResult exec_command(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (auto* failure = std::get_if<SpawnFailure>(&r)) throw FileError(failure->err, argv[0]);
  return std::get<CommandResult>(r);
}

CommandResult exec_command_as_shell(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (auto* failure = std::get_if<SpawnFailure>(&r)) {
    // The words of Debian's /bin/sh for the same line.
    const bool missing = failure->err == ENOENT || failure->err == ENOTDIR;
    return CommandResult{missing ? 127 : 126,
                         "/bin/sh: 1: " + argv[0] + ": " + (missing ? "not found" : std::strerror(failure->err)) + "\n"};
  }
  return std::get<CommandResult>(r);
}

CommandResult exec_command(std::string_view cmd, bool use_shell) {
  if (!use_shell) return exec_command(split_command_blanks(cmd));
  return exec_command(std::vector<std::string>{"/bin/sh", "-c", std::string(cmd)});
}

}  // namespace vexo
