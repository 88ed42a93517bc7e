/*
 * Turns a dataset list file into one list of paths per sample and checks that those samples suit a
 * model. get_input_paths reads the file as bytes, cuts it into lines, has add_sample split and
 * resolve each line against the list file's real folder, and can record line numbers alongside.
 * check_sample_entries reads the list through it and uses those numbers to point its refusals at a
 * line.
 */
#include "api/vexo_utils/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/text_util.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

std::string current_dir() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) throw FileError(errno, ".");
  return cwd.get();
}

// os.path.dirname
std::string dir_part(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string head = path.substr(0, slash + 1);
  // Trailing slashes go unless the head is nothing but slashes: "data/list.txt" gives "data",
  // while "/list.txt" keeps "/".
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

// The folder the entries are relative to, as the system names it once it is the working
// directory: absolute, every symbolic link resolved.
std::string base_dir(const std::string& dataset) {
  std::string dir = dir_part(dataset);
  if (dir.empty()) dir = current_dir();
  // Links are resolved before entries are joined because normpath cancels ".." by text alone: with
  // /a/link pointing to /data/x, the entry "../y.npy" becomes /data/y.npy, not /a/y.npy.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) throw FileError(errno, dir);
  return real.get();
}

// Blank lines add no sample, and a run of spaces yields empty pieces that are dropped. With base
// "/data", the line "a.npy  /d/b.npy" becomes {"/data/a.npy", "/d/b.npy"}. Only the space
// character separates entries.
void add_sample(std::string_view line, const std::string& base, std::vector<std::vector<std::string>>& out) {
  std::string_view trimmed = utils_text::strip(line);
  if (trimmed.empty()) return;
  std::vector<std::string> sample;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find(' ', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view entry = utils_text::strip(trimmed.substr(start, end - start));
    if (!entry.empty())
      sample.push_back(normpath(entry.front() == '/' ? std::string(entry) : base + "/" + std::string(entry)));
    start = end + 1;
  }
  out.push_back(std::move(sample));
}

}  // namespace

std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own; three or
  // more count as one, so "//a" stays and "///a" becomes "/a".
  if (path[0] == '/') initial = (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) ? 2 : 1;
  std::vector<std::string> comps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept where a relative path has nothing left to cancel, and dropped at the root:
    // "a/../../b" gives "../b", "/../b" gives "/b".
    if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::vector<std::string>> get_input_paths(const std::string& dataset, std::vector<size_t>* line_numbers) {
  refuse_non_regular_file(dataset);  // a FIFO would hang the read
  auto close = [](FILE* fp) { std::fclose(fp); };
  std::unique_ptr<FILE, decltype(close)> f(std::fopen(dataset.c_str(), "rb"), close);
  if (!f) throw FileError(errno, dataset);
  std::string base = base_dir(dataset);

  std::vector<std::vector<std::string>> out;
  std::string line;
  size_t line_no = 0;
  auto end_line = [&](bool more_follows) {
    ++line_no;
    size_t bad;
    if (!utils_text::valid_utf8(line, &bad)) {
      // The host's decoding error, positions within the line, the file named in the reason.
      utils_text::Utf8Failure why = utils_text::utf8_failure(line, bad, more_follows);
      throw DecodeError("utf-8", line, bad, why.end,
                        pytext::format("{} (line {} of the dataset list file {})",
                                       {why.reason, std::to_string(line_no), pytext::repr(dataset)}));
    }
    const size_t before = out.size();
    add_sample(line, base, out);
    if (line_numbers && out.size() > before) line_numbers->push_back(line_no);
    line.clear();
  };
  // Line ends as the host's text files have them: "\n", "\r\n" and a lone "\r".
  bool after_cr = false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    for (size_t i = 0; i < n; ++i) {
      char c = buf[i];
      // The flag outlives the buffer, so a "\r\n" split between two reads still ends one line, not
      // two.
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        end_line(true);
        after_cr = c == '\r';
      } else {
        line += c;
      }
    }
  }
  // fread returns 0 for an error as well as at the end of the file, so this test keeps a partly
  // read list from being returned as complete.
  if (std::ferror(f.get())) throw FileError(errno ? errno : EIO, dataset);
  if (!line.empty()) end_line(false);
  return out;
}

std::string line_reading_note(const std::string& where, const std::string& dataset,
                              const std::vector<std::string>& paths) {
  return " A line of the dataset list holds one path per model input, separated by blanks (so no path may hold "
         "one): " + where + " of " + pytext::repr(dataset) + " reads as the paths " + pytext::repr(paths) + ".";
}

void check_line_length(const std::string& dataset, const std::vector<std::string>& line, size_t line_no,
                       size_t n_inputs) {
  if (line.size() >= n_inputs) return;
  vexoLog::e(pytext::format("Line {} of the dataset list {} has {} entries, but the model has {} inputs!",
                            {std::to_string(line_no), pytext::repr(dataset), std::to_string(line.size()),
                             std::to_string(n_inputs)}));
}

const std::string& sample_file(const std::vector<std::string>& line, int64_t idx) {
  // idx counts from 0 and a negative one is refused, not taken from the end. The returned
  // reference points into line and lives no longer than it.
  if (idx >= 0 && idx < static_cast<int64_t>(line.size())) return line[static_cast<size_t>(idx)];
  std::string files;
  for (const std::string& f : line) files += (files.empty() ? "'" : ", '") + f + "'";
  throw IndexError(pytext::format(
      "The dataset line [{}] holds {} file(s), but the model input of idx {} needs file number {}: give one "
      "file per model input on every line of the dataset list!",
      {files, std::to_string(line.size()), std::to_string(idx), std::to_string(idx + 1)}));
}

void check_sample_entries(const std::string& dataset, size_t n_inputs) {
  std::vector<size_t> lines;
  const auto samples = get_input_paths(dataset, &lines);
  for (size_t k = 0; k < samples.size(); ++k) {
    // The loops below index the sample up to n_inputs, so they rely on a short line not getting
    // past this check.
    check_line_length(dataset, samples[k], lines[k], n_inputs);
    // A path holding a blank comes apart into entries the loader cannot read; the loader
    // would name only the first piece, a file that is not in the list.
    if (samples[k].size() < 2) continue;
    for (size_t i = 0; i < n_inputs; ++i) {
      const std::string ext = file_ext(samples[k][i]);
      if (ext == ".npy" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png") continue;
      vexoLog::e("Unsupport file " + samples[k][i] + "!" +
                 line_reading_note("line " + std::to_string(lines[k]), dataset, samples[k]));
    }
    // Pieces that each look like a file name may still be one path cut at its blanks: the
    // loader would name only the missing piece, not the line it came from.
    for (size_t i = 0; i < n_inputs; ++i) {
      struct stat st;
      // Only ENOENT and ENOTDIR mean that the name leads to no file; other failures, such as a
      // folder without search permission, are not refused here.
      if (::stat(samples[k][i].c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
      vexoLog::e("The file " + samples[k][i] + " is not found!" +
                 line_reading_note("line " + std::to_string(lines[k]), dataset, samples[k]));
    }
  }
}

}  // namespace vexo
