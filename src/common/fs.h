// File helpers whose failures carry errno, so the host sees its usual file errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo {

// Throws vexo::Error naming `path` when it is a FIFO, socket or device: such a file is not
// read as data (a FIFO would wait for a writer). Regular files, folders and missing paths pass.
void refuse_non_regular_file(const std::string& path);

// The whole file as bytes; throws vexo::FileError, or vexo::Error for a FIFO, socket or device.
std::string read_file(const std::string& path);

// Writes `data` whole or not at all: into a sibling of a fresh name that then replaces the
// target, so a failed write leaves an earlier file as it was. A link is written through (the
// file it leads to is replaced, the link stays), a replaced file keeps its mode, and a
// device, FIFO or socket is written into, not replaced. Throws vexo::FileError.
void write_file_atomic(const std::string& path, std::string_view data);

// The file a write to `path` lands in: where a link leads, else `path` itself.
std::string write_target(const std::string& path);

// Whether `path` is a device, FIFO or socket (a write goes into it; no file may replace it).
bool is_special_file(const std::string& path);

// Writes `data` into the existing file `path` as it stands. Throws vexo::FileError.
void write_through(const std::string& path, std::string_view data);

// The permission bits a plain creation of a file gives: 0666 less the process's umask.
unsigned new_file_mode();

// The permission bits a file written in place of `target` takes: those of the file there, or
// new_file_mode() when there is none.
unsigned replacing_file_mode(const std::string& target);

// Opens a fresh, private file beside `target` (".<name>.XXXXXX") for a write that is renamed
// over the target once whole, and stores its path in `tmp`; a fixed name would replace a
// file of the user's that happens to bear it. Returns the descriptor.
int open_temp_sibling(const std::string& target, std::string& tmp);

// The path as the system resolves it: absolute, every symbolic link followed as far as
// the path exists (a link to nothing yet, to where it leads), the rest normalised.
std::string resolved_path(const std::string& path);

// What one call reads and what it writes, so that nothing it writes replaces a file it
// reads (the source model, its external data, a dataset) or another of its outputs. Paths
// are compared as they resolve, and by file identity where both exist (hard links).
class WriteGuard {
 public:
  // `what` names the file in a refusal: "the source model", "the external data of 'w'".
  void reads(const std::string& path, const std::string& what);
  // Throws vexo::Error naming `path`, `what` and the file it would replace. Call it for
  // every output before anything is written.
  void writes(const std::string& path, const std::string& what);
  // writes' refusal as a text, nullopt where it takes the path: for an output the caller
  // leaves out with a warning rather than failing.
  std::optional<std::string> refusal(const std::string& path, const std::string& what);

 private:
  struct Entry {
    std::string path, resolved, what;
    bool exists = false;
    unsigned long dev = 0, ino = 0;
  };
  struct IdHash {
    size_t operator()(const std::pair<unsigned long, unsigned long>& id) const {
      return std::hash<unsigned long>()(id.first) * 31 + std::hash<unsigned long>()(id.second);
    }
  };
  // The entries in the order they came, found by resolved path and by file identity: a
  // dataset of many samples checks each output against every file without a walk over all.
  struct Entries {
    std::vector<Entry> list;
    std::unordered_map<std::string, size_t> by_path;
    std::unordered_map<std::pair<unsigned long, unsigned long>, size_t, IdHash> by_id;
    void add(Entry e);
    // The first entry that is `e`'s file, by path or by identity.
    const Entry* first_same(const Entry& e) const;
  };
  static Entry entry(const std::string& path, const std::string& what);
  Entries reads_, writes_;
};

}  // namespace vexo
