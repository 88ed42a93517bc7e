#include "utils/_io_remap/dataset.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_map>

#include "api/pass_driver/fold_constant.h"
#include "api/vexo_utils/image_ops.h"
#include "api/vexo_utils/npy_reader.h"
#include "api/vexo_utils/numeric.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo::io_remap {

namespace {

namespace fs = std::filesystem;
using pytext::format;

// The element count of `shape`, or -1 (which no array holds) where the product leaves 64 bits.
int64_t product_or_minus1(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return -1;
  return n;
}

// os.path.dirname: the part before the last "/", its trailing slashes dropped (not a root).
std::string dirname(const std::string& p) {
  size_t pos = p.rfind('/');
  if (pos == std::string::npos) return {};
  std::string head = p.substr(0, pos + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string basename(const std::string& p) {
  size_t pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// os.path.splitext's extension: from the last dot of the last component, unless only dots
// stand before it.
std::string extension(const std::string& p) {
  std::string base = basename(p);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.find_first_not_of('.') >= dot) return {};
  return base.substr(dot);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (!b.empty() && b[0] == '/') return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The lines of a text file as the host's text mode reads them (universal newlines).
std::vector<std::string> read_lines(const std::string& path) {
  std::string text = read_file(path);
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::vector<std::string> split_blank(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(' ', start)) != std::string::npos; start = pos + 1) out.push_back(s.substr(start, pos - start));
  out.push_back(s.substr(start));
  return out;
}

bool all_int(const std::vector<Size>& shape) {
  return std::all_of(shape.begin(), shape.end(), [](const Size& s) { return std::holds_alternative<int64_t>(s); });
}

std::string tuple_repr(const std::vector<Size>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += size_repr(shape[i]);
  }
  return out + (shape.size() == 1 ? ",)" : ")");
}

std::vector<Size> as_sizes(const Tensor::Shape& s) { return {s.begin(), s.end()}; }

// The decoded image (height x width x 3, RGB) in the declared shape: kept when it already
// is that shape, else (batch, height, width, 3) or channels first (batch, channels, height,
// width). `where` names the
// entry ("Line 2 of the dataset list '...': the image 'a.png' for input 'x'") for errors.
Tensor image_input(const std::string& path, const std::vector<Size>& shape_define, const std::string& where) {
  auto bgr = image::decode_bgr(read_file(path), "'" + path + "'");
  if (!bgr) throw Error(format("Image '{}' cannot be decoded.", {path}));
  Tensor rgb = image::cvt_color(*bgr, image::ColorConv::BGR2RGB);
  std::vector<int64_t> sd;
  for (const Size& s : shape_define) sd.push_back(std::get<int64_t>(s));
  // A declared (batch, height, width, 3) takes the pixels as they lie; the height and width
  // of (batch, channels, height, width) would read 3 as the width.
  const bool channels_last = sd.size() == 4 && sd[3] == 3 && sd[1] != 3;
  if (rgb.shape() != sd) {
    if (sd.size() < 4)
      throw Error(format("{} of shape {} cannot take the declared shape {}: an image is resized only to a shape "
                         "of 4 dimensions (batch, channels, height, width).",
                         {where, tuple_repr(as_sizes(rgb.shape())), tuple_repr(shape_define)}));
    rgb = channels_last ? image::resize_linear(rgb, sd[2], sd[1]) : image::resize_linear(rgb, sd[3], sd[2]);
  }
  Tensor f = utils_num::astype(rgb, DType::FLOAT);
  if (f.shape() == sd) return f;
  Tensor chw = channels_last ? f : addon::nd::permute(f, f.shape(), {2, 0, 1});
  if (product_or_minus1(sd) != chw.numel())
    throw Error(format("{} of shape {} cannot take the declared shape {}.",
                       {where, tuple_repr(as_sizes(f.shape())), tuple_repr(shape_define)}));
  return chw.reshape(sd);
}

// `where` names the entry, as for images: a list of many samples is otherwise left to be
// searched for the one that does not fit.
std::optional<Tensor> apply_reshape(const Tensor& t, const std::vector<Size>& shape, const AxisMap& mapping,
                                    const std::string& where) {
  auto fix = resolve_reshape(t.shape(), shape, mapping);
  if (!fix) return std::nullopt;
  if (product_or_minus1(*fix) != t.numel())
    throw Error(format("{}: cannot reshape array of size {} into shape {}",
                       {where, std::to_string(t.numel()), tuple_repr(as_sizes(*fix))}));
  return t.reshape(*fix);
}

// Names given in the new flat folder: one per (input, source file), a clashing name taking
// "_1", "_2", ... before its extension.
class FlatNames {
 public:
  std::string name_for(const std::string& input, const std::string& path, const std::string& wanted) {
    std::string key = input + '\0' + fs::weakly_canonical(fs::absolute(path)).string();
    if (auto it = given_.find(key); it != given_.end()) return it->second;
    std::string ext = extension(wanted);
    std::string stem = wanted.substr(0, wanted.size() - ext.size());
    std::string name = wanted;
    // Counters below `next` are taken already: many samples of one file name (a folder per
    // class, each holding "0.jpg") would otherwise try them all again, one by one.
    int& next = next_counter_[wanted];
    while (used_.count(name)) name = stem + "_" + std::to_string(++next) + ext;
    used_.insert(name);
    given_[key] = name;
    return name;
  }

 private:
  ordered_map<std::string, std::string> given_;
  std::set<std::string> used_;
  std::unordered_map<std::string, int> next_counter_;
};

}  // namespace

DatasetPlan plan_dataset(const std::string& dataset, const std::string& export_path, const EditResult& edit,
                         WriteGuard& guard) {
  DatasetPlan plan;
  plan.dataset = dataset;
  const auto lines = read_lines(dataset);
  guard.reads(dataset, "the dataset list");
  const std::string src_dataset_folder = dirname(dataset);
  std::string base = basename(export_path);
  plan.new_dataset_name = "dataset_for_" + base.substr(0, base.size() - extension(base).size());
  // The list's lines name files by this folder and are split at blanks when read: a blank
  // of the export name becomes "_" here.
  std::replace_if(plan.new_dataset_name.begin(), plan.new_dataset_name.end(),
                  [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }, '_');
  const std::string export_folder = dirname(export_path);
  plan.new_dataset_folder = join(export_folder, plan.new_dataset_name);
  plan.new_list = join(export_folder, plan.new_dataset_name + ".txt");
  FlatNames names;
  for (size_t l = 0; l < lines.size(); ++l) {
    // A line of white space alone names no sample (the build's list reader passes over it
    // too), so a list ending in an empty line converts as it builds.
    if (strip(lines[l]).empty()) continue;
    auto entries = split_blank(strip(lines[l]));
    // Entry n is the file of model input n: a line with more names than the model has
    // inputs was written for another model.
    if (entries.size() > edit.src_input_list.size())
      vexoLog::e(format("Line {} of the dataset list '{}' has {} entries, but the model has {} inputs: '{}'.",
                        {std::to_string(l + 1), dataset, std::to_string(entries.size()),
                         std::to_string(edit.src_input_list.size()), strip(lines[l])}));
    std::vector<DatasetPlan::Entry> line;
    for (size_t n = 0; n < entries.size(); ++n) {
      DatasetPlan::Entry e;
      e.file_name = basename(entries[n]);
      // Relative entries, with or without folders, are relative to the list file, as build reads them.
      e.path = join(src_dataset_folder, entries[n]);
      e.input = edit.src_input_list[n];
      e.transformed = edit.parsed.count(e.input) > 0;
      std::string wanted = e.file_name;
      if (e.transformed && !(wanted.size() >= 4 && wanted.compare(wanted.size() - 4, 4, ".npy") == 0)) wanted += ".npy";
      e.out_name = names.name_for(e.input, e.path, wanted);
      // Found before the edited model is written, so a list cut at a tab or naming a moved
      // file leaves nothing half made.
      if (std::error_code ec; !fs::exists(e.path, ec))
        vexoLog::e(format("Line {} of the dataset list '{}': the file '{}' for input '{}' is not found (read as '{}').",
                          {std::to_string(l + 1), dataset, entries[n], e.input, e.path}));
      // A sample copied as it is must be a file: an empty entry (two blanks) reads as the
      // list's folder.
      if (std::error_code ec; !e.transformed && fs::is_directory(e.path, ec))
        vexoLog::e(format("Line {} of the dataset list '{}': the entry '{}' for input '{}' names a folder, not a file "
                          "(read as '{}').",
                          {std::to_string(l + 1), dataset, entries[n], e.input, e.path}));
      guard.reads(e.path, format("the file '{}' of line {} of the dataset list", {entries[n], std::to_string(l + 1)}));
      line.push_back(std::move(e));
    }
    plan.lines.push_back(std::move(line));
    plan.line_numbers.push_back(l + 1);
  }
  return plan;
}

void guard_dataset(const DatasetPlan& plan, WriteGuard& guard) {
  guard.writes(plan.new_list, "the new dataset list");
  std::set<std::string> seen;
  for (const auto& line : plan.lines)
    for (const auto& e : line) {
      const std::string out = join(plan.new_dataset_folder, e.out_name);
      if (seen.insert(out).second) guard.writes(out, format("the new dataset's file '{}'", {e.out_name}));
    }
}

void convert_dataset(const DatasetPlan& plan, const EditResult& edit) {
  vexoLog::i("Dataset file has been assigned. Start transform to get new dataset");
  const std::string& new_dataset_name = plan.new_dataset_name;
  const std::string& new_dataset_folder = plan.new_dataset_folder;
  const std::string& new_list = plan.new_list;
  if (!fs::exists(new_dataset_folder)) fs::create_directories(new_dataset_folder);
  std::ofstream list_out(new_list, std::ios::trunc);
  if (!list_out) throw FileError(errno ? errno : EIO, new_list);
  auto bar = Services::progress_bar(static_cast<int64_t>(plan.lines.size()), "");
  for (size_t l = 0; l < plan.lines.size(); ++l) {
    const auto& entries = plan.lines[l];
    std::vector<std::string> out_entries;
    bool invalid_data = false;
    for (size_t n = 0; n < entries.size() && !invalid_data; ++n) {
      const DatasetPlan::Entry& entry = entries[n];
      const std::string& file_name = entry.file_name;
      const std::string& path = entry.path;
      const std::string& input = entry.input;
      if (!entry.transformed) {
        fs::copy_file(path, join(new_dataset_folder, entry.out_name), fs::copy_options::overwrite_existing);
        out_entries.push_back("./" + new_dataset_name + "/" + entry.out_name);
        continue;
      }
      auto rec = edit.parsed.find(input);
      auto where = [&](const char* what) {
        return format("Line {} of the dataset list '{}': the {} '{}' for input '{}'",
                      {std::to_string(plan.line_numbers[l]), plan.dataset, what, file_name, input});
      };
      const std::string type = extension(path);
      const std::vector<Size>& shape_define = edit.shape_dict.at(input);
      const char* kind = type == ".npy" ? "array" : "image";
      Tensor array;
      if (type == ".npy") {
        auto loaded = read_npy(path);
        if (!loaded) throw Error(format("'{}' holds no single array.", {path}));
        // Named by line and file: the float conversion alone says only which type it met.
        utils_num::require_real(loaded->dtype(), where("array").c_str());
        array = utils_num::astype(*loaded, DType::FLOAT);
        if (all_int(shape_define) && as_sizes(array.shape()) != shape_define) {
          vexoLog::w(format("'{}' : shape '{}' is not equal to shape define '{}'.",
                            {file_name, tuple_repr(as_sizes(array.shape())), tuple_repr(shape_define)}));
          invalid_data = true;
          break;
        }
      } else if (type == ".jpg" || type == ".jpeg" || type == ".png") {
        if (!all_int(shape_define)) {
          vexoLog::w(format("'{}' : shape define '{}' with image input is not valid.", {file_name, tuple_repr(shape_define)}));
          invalid_data = true;
          break;
        }
        array = image_input(path, shape_define, where("image"));
      } else {
        vexoLog::e(format("File type '{}' is not supported.", {type}));
      }
      const OpParams& p = rec->second.forward_params;
      if (!p.shape_1.empty()) {
        auto r = apply_reshape(array, p.shape_1, p.shape_1_mapping, where(kind));
        if (!r) {
          invalid_data = true;
          break;
        }
        array = *r;
      }
      if (!p.perm.empty()) {
        if (p.perm.size() != array.ndim())
          throw Error(format("{} of shape {}: axes don't match array (the permutation has {} axes)",
                             {where(kind), tuple_repr(as_sizes(array.shape())), std::to_string(p.perm.size())}));
        array = addon::nd::permute(array, array.shape(), p.perm);
      }
      if (!p.shape_2.empty()) {
        auto r = apply_reshape(array, p.shape_2, p.shape_2_mapping, where(kind));
        if (!r) {
          invalid_data = true;
          break;
        }
        array = *r;
      }
      save_npy(join(new_dataset_folder, entry.out_name), array);
      out_entries.push_back("./" + new_dataset_name + "/" + entry.out_name);
    }
    if (!invalid_data) {
      for (size_t i = 0; i < out_entries.size(); ++i) list_out << (i ? " " : "") << out_entries[i];
      list_out << "\n";
      list_out.flush();
      if (!list_out) throw FileError(EIO, new_list);
    }
    if (bar) bar->update(1);
  }
  vexoLog::i(format("New dataset has been saved to '{}'.", {new_list}));
  vexoLog::i(format("New dataset folder is '{}'.", {new_dataset_folder}));
}

EditResult onnx_edit(const std::string& model_path, const std::string& export_path,
                     const ordered_map<std::string, std::string>& transforms, const std::optional<std::string>& dataset) {
  WriteGuard guard;
  EditedModel e = edit_model(model_path, export_path, transforms, guard);
  std::optional<DatasetPlan> plan;
  if (dataset) plan = plan_dataset(*dataset, export_path, e.result, guard);
  guard_edited_model(e, export_path, guard);
  if (plan) guard_dataset(*plan, guard);
  save_edited_model(e, export_path);
  if (plan) convert_dataset(*plan, e.result);
  return std::move(e.result);
}

}  // namespace vexo::io_remap
