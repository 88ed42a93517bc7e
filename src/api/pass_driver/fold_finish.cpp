// Constant folding: constant model outputs and configured inputs leave the model's
// interface, the graph is rebuilt and cleaned, and check mode compares the result.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_norm_util.h"
#include "api/pass_driver/fold_state.h"
#include "api/pass_driver/fold_values.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/vexo_utils/helpers.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

namespace {

// The array-protocol type string numpy.save writes; nullopt for types it has none for.
std::optional<std::string> npy_descr(DType t) {
  switch (t) {
    case DType::FLOAT: return "<f4";
    case DType::DOUBLE: return "<f8";
    case DType::FLOAT16: return "<f2";
    case DType::BOOL: return "|b1";
    case DType::INT8: return "|i1";
    case DType::UINT8: return "|u1";
    case DType::INT16: return "<i2";
    case DType::UINT16: return "<u2";
    case DType::INT32: return "<i4";
    case DType::UINT32: return "<u4";
    case DType::INT64: return "<i8";
    case DType::UINT64: return "<u8";
    case DType::COMPLEX64: return "<c8";
    case DType::COMPLEX128: return "<c16";
    // NumPy has no type of its own for these: numpy.save stores them as raw records of their
    // size, which np.load reads back and `.view` of the type turns into values again.
    case DType::BFLOAT16: return "|V2";
    case DType::FLOAT8E4M3FN:
    case DType::FLOAT8E4M3FNUZ:
    case DType::FLOAT8E5M2:
    case DType::FLOAT8E5M2FNUZ:
    case DType::FLOAT8E8M0: return "|V1";
    default: return std::nullopt;
  }
}

}  // namespace

void save_npy(const std::string& path, const Tensor& arr) {
  // The system would cut the name at the NUL and write another file than the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(pytext::format("The file name {} holds a NUL character, which no file name can hold!",
                               {pytext::repr(path)}));
  std::optional<std::string> descr = npy_descr(arr.dtype());
  if (!descr) throw TypeError("cannot save an array of " + dtype_name(arr.dtype()) + " to '" + path + "'");
  std::string header = "{'descr': '" + *descr + "', 'fortran_order': False, 'shape': " + fold::tuple_text(arr.shape()) + ", }";
  // Magic, version 1.0, header length; the whole preamble is a multiple of 64 bytes.
  const size_t pre = 10;
  size_t total = pre + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  const uint16_t hlen = static_cast<uint16_t>(header.size());
  out += static_cast<char>(hlen & 0xff);
  out += static_cast<char>(hlen >> 8);
  out += header;
  out.append(reinterpret_cast<const char*>(arr.bytes()), arr.nbytes());
  // Written beside the target and renamed over it: the file is there whole or not at all.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) {
      const int err = errno ? errno : EIO;
      std::remove(tmp.c_str());
      throw FileError(err, path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    throw FileError(err, path);
  }
}

namespace fold {

bool Folder::has_invalid_node() {
  // Asked before and after rebuilds: the outputs as they stand now.
  const std::unordered_set<std::string_view> outputs(ir_.outputs.begin(), ir_.outputs.end());
  for (const auto& n : *ir_.node)
    for (const auto& out : n.output())
      if (ir_.next_nodes(out).empty() && !outputs.count(out)) return true;
  return false;
}

bool Folder::dead_ends_hold_input() {
  std::unordered_set<std::string> live(ir_.outputs.begin(), ir_.outputs.end()), read;
  for (int k = ir_.node->size() - 1; k >= 0; --k) {
    const onnx::NodeProto& n = ir_.node->Get(k);
    std::vector<std::string> reads(n.input().begin(), n.input().end());
    for (auto& r : norm::outer_reads(n)) reads.push_back(std::move(r));
    read.insert(reads.begin(), reads.end());
    if (std::any_of(n.output().begin(), n.output().end(), [&](const std::string& o) { return live.count(o) > 0; }))
      live.insert(reads.begin(), reads.end());
  }
  return std::any_of(ir_.inputs.begin(), ir_.inputs.end(),
                     [&](const std::string& name) { return read.count(name) && !live.count(name); });
}

void Folder::check_inputs(const std::vector<std::string>& inputs_ori) {
  std::vector<std::string> inputs_rm;
  for (const auto& name : inputs_ori)
    if (!ir_.is_graph_input(name)) inputs_rm.push_back(name);
  if (inputs_rm.empty()) return;
  if (host_)
    for (const auto& name : inputs_rm) {
      host_->erase_attr(name);
      host_->erase_feed(name);
    }
  VEXOLog::w(pytext::format(
      "The inputs {} of model are invalid in graph, now remove it!\n"
      "                Therefore, the final inputs is {},\n"
      "                Please ensure that the inputs in 'dataset.txt' and 'inference (simulator and runtime) / "
      "accuracy_analysis' are consistent with the final inputs!",
      {pytext::repr(inputs_rm), pytext::repr(ir_.inputs)}));
}

void Folder::finish() {
  std::vector<std::string> outputs_rm;
  std::vector<int> outputs_rm_idx;
  auto* g = ir_.model.mutable_graph();
  for (int k = 0; k < g->output_size(); ++k)
    if (ir_.consts.count(g->output(k).name())) {
      outputs_rm.push_back(g->output(k).name());
      outputs_rm_idx.push_back(k);
    }
  // Refused before anything is taken away: the caller's containers and the graph's outputs
  // stay as they were.
  if (!outputs_rm.empty() && outputs_rm.size() == ir_.outputs.size()) {
    // Inputs given as data in every shape set leave nothing to feed: the cause, not the model.
    std::string cause;
    if (!any_fed_input_ && !input_names_.empty())
      cause = pytext::format("\n                 Every input {} of model is given as data in each set of "
                             "'config.dynamic_input', so nothing is fed at run time: give the shapes of at "
                             "least one input instead of its data!",
                             {pytext::repr(ir_.inputs)});
    VEXOLog::e(pytext::format("All outputs {} of model are constants, The model is invalid!\n"
                              "                 Please check if the original model is valid?{}",
                              {pytext::repr(outputs_rm), cause}));
  }
  for (auto it = outputs_rm_idx.rbegin(); it != outputs_rm_idx.rend(); ++it) {
    const std::string name = g->output(*it).name();
    if (host_ && host_->has_outputs_truth()) host_->erase_output_truth(static_cast<size_t>(*it));
    g->mutable_output()->erase(g->mutable_output()->begin() + *it);
    if (host_) host_->erase_attr(name);
  }
  std::vector<std::string> inputs_rm;
  if (host_)
    for (const FoldAttr& a : host_->attrs())
      if (a.has_values) {
        host_->erase_feed(a.name);
        inputs_rm.push_back(a.name);
      }
  const bool changed = !names_rm_.empty() || !outputs_rm.empty() || !inputs_rm.empty() || has_invalid_node() ||
                       !update_shapes_.empty();
  if (changed) {
    if (!names_rm_.empty()) VEXOLog::d(pytext::format("{}fold_constant remove nodes = {}", {pre_, pytext::repr(names_rm_)}));
    if (!outputs_rm.empty()) {
      std::vector<std::string> npy_files;
      std::unordered_set<std::string> taken;
      std::unordered_map<std::string, std::string> file_of;
      for (const auto& name : outputs_rm) {
        // Two names that map to one file name (a/b and a.b): the later one takes a numbered
        // name, so that neither value is written over. An output listed twice keeps one file.
        std::string npy_name;
        if (auto it = file_of.find(name); it != file_of.end()) {
          npy_name = it->second;
        } else {
          const std::string stem = file_name(name);
          npy_name = stem + ".npy";
          for (int k = 1; !taken.insert(npy_name).second; ++k) npy_name = stem + "_" + std::to_string(k) + ".npy";
          file_of.emplace(name, npy_name);
        }
        save_npy(npy_name, *ir_.get_const(name));
        npy_files.push_back(npy_name);
      }
      VEXOLog::w(pytext::format(
          "These outputs {} of model are constants, remove it from VEXO model!\n"
          "                 Therefore, in the post-processing, these constants can not be obtained from the outputs "
          "of inference,\n"
          "                 And the user can obtain it from {} in the current directory!",
          {pytext::repr(outputs_rm), pytext::repr(npy_files)}));
    }
    if (!inputs_rm.empty())
      VEXOLog::w(pytext::format("These inputs {} of model are constants, remove it!\n"
                                "                 Therefore, these inputs do not need to be set during model "
                                "inference.",
                                {pytext::repr(inputs_rm)}));
    if (!update_shapes_.empty()) VEXOLog::d("Fixed the shape information of some tensor!");
    // A branch that took an If's place may hold Constant nodes: they become initializers,
    // as the graph's own did before folding.
    if (!extract_graphs_.empty()) ir_.constant_to_initializer();
    ir_.rebuild();
    if (need_optimize_) {
      const std::vector<std::string> inputs_ori = ir_.inputs;
      try {
        ir_.model = optimize_standard_passes(ir_.model, opt_.passes);
      } catch (const std::exception&) {
        // The standard passes are a bonus: without them the graph stays as it is.
      }
      ir_.rebuild(true);
      check_inputs(inputs_ori);
    }
    // A graph input only dead ends read would go with them: the callers feed it, so the dead
    // ends stay then.
    if (has_invalid_node() && !dead_ends_hold_input()) {
      const std::vector<std::string> inputs_ori = ir_.inputs;
      ir_.rebuild(false, false, nullptr, true);
      check_inputs(inputs_ori);
    }
    if (host_) {
      std::unordered_set<std::string> with_record, scalar_record;
      for (const FoldAttr& a : host_->attrs()) {
        with_record.insert(a.name);
        if (a.scalar) scalar_record.insert(a.name);
      }
      for (const auto& name : ir_.outputs) {
        std::optional<Shape> shape = ir_.get_shape(name);
        if (!shape || shape->empty() || !is_int_shape(*shape) || !with_record.count(name)) continue;
        // A scalar output travels through the build as [1] (the scalar walk of the
        // correction): the record keeps the rank the model declares, which the run hands
        // its output back in.
        const IntShape sizes = int_shape(*shape);
        if (scalar_record.count(name) && std::all_of(sizes.begin(), sizes.end(), [](int64_t d) { return d == 1; }))
          continue;
        host_->set_attr_shape(name, sizes);
      }
    }
    if (qat_ && !qat_->empty())
      for (const auto& key : qat_->keys())
        if (!ir_.inputs_with_const.count(key) && !ir_.operands.count(key) && !ir_.is_graph_output(key))
          qat_->erase(key);
    if (ir_.check && !check_disable_) {
      ir_.save_check_onnx("check1_fold_constant.onnx");
      opt_._calc_cosine("fold_constant");
    } else if (ir_.verbose && !check_disable_) {
      ir_.save_check_onnx("check1_fold_constant.onnx");
    }
  }
  if (!check_disable_) VEXOLog::d("");
}

}  // namespace fold
}  // namespace vexo
