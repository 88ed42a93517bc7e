// Model saving: the graph's model as one ONNX file, with the weights the graph holds apart
// put back into a copy first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/model_net/ir_graph.h"
#include "api/model_net/model_write.h"
#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/tensor/tensor.h"

namespace vexo {

void write_model_atomically(const onnx::ModelProto& model, const std::string& path) {
  // Protobuf refuses messages from 2 GiB on; say so before creating anything.
  const size_t size = model.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX))
    throw Error(pytext::format("The model ({} MiB) is too large for one ONNX file, it is not saved to '{}'!",
                               {std::to_string(size / 1024 / 1024), path}));

  // A link is written through, as opening the path would; a device (a null sink) is written
  // into, not replaced.
  const std::filesystem::path target(write_target(path));
  if (std::filesystem::is_directory(target)) throw FileError(EISDIR, path);
  if (is_special_file(target.string())) {
    std::string bytes;
    if (!model.SerializeToString(&bytes)) throw FileError(EIO, path);
    write_through(target.string(), bytes);
    return;
  }
  std::string tmp;
  int fd = open_temp_sibling(target.string(), tmp);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw FileError(err, path);
  };
  // mkstemp makes the file private; give it the mode of the file it replaces, or the one a
  // plain creation would.
  if (::fchmod(fd, static_cast<mode_t>(replacing_file_mode(target.string()))) != 0) fail(errno);
  errno = 0;
  if (!model.SerializeToFileDescriptor(fd)) fail(errno ? errno : EIO);
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
}

void IRGraph::save_onnx(const std::string& path, bool save_large) const {
  if (!initializer_dat) {
    write_model_atomically(model, path);
    return;
  }
  if (!save_large && n_bytes >= max_onnx_weight) {
    // The held arrays stay out: their records reach the file as type and dims only.
    VEXOLog::w(pytext::format("The weight ({} MiB) of the model is too large, only the basic graph is saved to '{}'!",
                              {std::to_string(n_bytes / 1024 / 1024), path}));
    write_model_atomically(model, path);
    return;
  }
  onnx::ModelProto full = model;
  for (auto& t : *full.mutable_graph()->mutable_initializer()) {
    auto it = initializer_dat->find(t.name());
    if (it == initializer_dat->end()) continue;
    const Tensor& arr = it->second;
    // Bytes of another element type would make a record no reader decodes as its values.
    if (static_cast<DType>(t.data_type()) != arr.dtype())
      throw Error(pytext::format(
          "The held array of initializer '{}' is {}, its record is {}; the model is not saved to '{}'!",
          {t.name(), dtype_name(arr.dtype()), dtype_name(np_dtype(t.data_type())), path}));
    // The held array is the value: a typed field the record still carries would give it two.
    t.clear_float_data();
    t.clear_int32_data();
    t.clear_int64_data();
    t.clear_double_data();
    t.clear_uint64_data();
    t.set_raw_data(reinterpret_cast<const char*>(arr.bytes()), arr.nbytes());
  }
  write_model_atomically(full, path);
}

bool IRGraph::save_check_onnx(const std::string& name) const {
  if (!check_dump_allowed(name)) return false;
  save_onnx(name);
  return true;
}

bool IRGraph::check_dump_allowed(const std::string& name) const {
  WriteGuard guard;
  if (ori_model_path) guard.reads(*ori_model_path, "the source model");
  for (const std::string& file : external_files)
    guard.reads(file, pytext::format("the source model's external data '{}'", {file}));
  const std::optional<std::string> why = guard.refusal(name, "the check dump");
  if (why) VEXOLog::w(*why);
  return !why;
}

}  // namespace vexo
