#include "api/app_emit/app_emit.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>

#include "api/pass_driver/fold_constant.h"
#include "api/vexo_utils/image_ops.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/npy_reader.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/text_util.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::app_emit {
namespace {

namespace fs = std::filesystem;
using pytext::format;

// Word characters as Python's str patterns have them: letters and digits of any script
// and the underscore. ICU's own \w also takes combining marks, which Python does not.
constexpr const char* kWord = "[\\p{L}\\p{N}_]";

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString ustr(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (utf8(u) != s) throw Error(format("'{}' is not UTF-8 text", {s}));
  return u;
}

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  // Unix lines: "." stops at a line feed only, as in Python.
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_UNIX_LINES, parse, status));
  if (U_FAILURE(status)) throw Error(format("bad pattern {}: {}", {pytext::repr(pattern), u_errorName(status)}));
  return p;
}

// Every non-overlapping match of `pattern` in `text` replaced by `literal`, taken as it
// stands: neither "$" nor a backslash in it means anything.
icu::UnicodeString replace_all(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                               const icu::UnicodeString& literal) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status)) throw Error(format("regular expression failed: {}", {u_errorName(status)}));
  icu::UnicodeString out;
  int32_t at = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t start = m->start(status), end = m->end(status);
    out.append(text, at, start - at).append(literal);
    at = end;
  }
  if (U_FAILURE(status)) throw Error(format("regular expression failed: {}", {u_errorName(status)}));
  out.append(text, at, text.length() - at);
  return out;
}

// A whole-word pattern: the boundary of Python's \b on both ends of a word-character token.
std::unique_ptr<icu::RegexPattern> whole_word(const std::string& token) {
  return compile(std::string("(?<!") + kWord + ")" + token + "(?!" + kWord + ")");
}

const icu::RegexPattern& non_word_runs() {
  static const std::unique_ptr<icu::RegexPattern> p = compile(std::string("[^") + (kWord + 1) + "+");
  return *p;
}

// The shape as NumPy prints it inside its broadcast message: no blanks.
std::string packed_tuple(const Tensor::Shape& shape) {
  std::string out = utils_text::tuple_text(shape);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string base_of(const std::string& path) { return fs::path(path).filename().string(); }

// The base name without its extension; dots at the start of the name never begin one.
std::pair<std::string, std::string> stem_ext(const std::string& base) {
  size_t lead = 0;
  while (lead < base.size() && base[lead] == '.') ++lead;
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot < lead) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// `stem` + `ext`, or with "_<n>" before the extension when that name is taken already.
std::string unused_name(const std::string& stem, const std::string& ext, const std::set<std::string>& used) {
  std::string name = stem + ext;
  for (int counter = 1; used.count(name); ++counter) name = stem + "_" + std::to_string(counter) + ext;
  return name;
}

void make_dirs(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw FileError(ec.value(), dir);
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FileError(errno ? errno : ENOENT, path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw FileError(errno ? errno : EACCES, path);
  f << text;
  f.close();
  if (!f) throw FileError(errno ? errno : EIO, path);
}

// Lines with their ends, a CR LF pair or a lone CR read as a line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(cur + "\n");
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// The template tree, copied with permission bits and modification times; links are
// followed, so the copy holds their targets.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) throw FileError(ec.value(), to.string());
  fs::permissions(to, fs::status(from).permissions(), ec);
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e);
  for (const auto& e : entries) {
    const fs::path target = to / e.path().filename();
    if (fs::is_directory(e.path())) {
      copy_tree(e.path(), target);
    } else {
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) throw FileError(ec.value(), target.string());
      fs::permissions(target, fs::status(e.path()).permissions(), ec);
      fs::last_write_time(target, fs::last_write_time(e.path()), ec);
    }
  }
  fs::last_write_time(to, fs::last_write_time(from), ec);
}

bool all_shell_safe(const std::string& w) {
  if (w.empty() || w[0] == '#') return false;
  for (unsigned char c : w)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '#')) return false;
  return true;
}

// The model file's path in the install rule: `path` below the project's folder, or absolute
// when no relative path reaches it. A path that CMake would read as more than one plain word
// (blanks, parentheses, "#", "$", ";") goes in a quoted argument with its "$" escaped, so
// that no name can add commands or variables to the build file.
std::string cmake_model_path(const std::string& path, bool relative) {
  const std::string full = relative ? "${CMAKE_SOURCE_DIR}/" + path : path;
  bool plain = true;
  for (unsigned char c : path) plain = plain && !(std::isspace(c) || std::strchr("()#$;\"\\", c));
  if (plain) return full;
  std::string quoted = relative ? "\"${CMAKE_SOURCE_DIR}/" : "\"";
  for (char c : path) {
    if (c == '$' || c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool is_image_ext(const std::string& ext) { return ext == ".jpg" || ext == ".jpeg" || ext == ".png"; }

// `data` with `values` subtracted (or divided by them) along axis 1, as a NumPy
// operation with an array reshaped to (1, -1, 1, 1) does.
void along_axis1(std::vector<double>& data, const Tensor::Shape& shape, const std::vector<double>& values, bool divide) {
  const int64_t c = shape[1];
  if (static_cast<int64_t>(values.size()) != 1 && static_cast<int64_t>(values.size()) != c)
    throw Error(format("operands could not be broadcast together with shapes {} {} ",
                       {packed_tuple(shape), packed_tuple({1, static_cast<int64_t>(values.size()), 1, 1})}));
  const int64_t inner = shape[2] * shape[3];
  for (size_t k = 0; k < data.size(); ++k) {
    const int64_t ch = (static_cast<int64_t>(k) / inner) % c;
    const double v = values.size() == 1 ? values[0] : values[static_cast<size_t>(ch)];
    data[k] = divide ? data[k] / v : data[k] - v;
  }
}

}  // namespace

std::string clean_name(const std::string& name) {
  return utf8(replace_all(non_word_runs(), ustr(name), icu::UnicodeString("_")));
}

std::string model_base_name(const std::string& vexo_name) {
  const std::string first = vexo_name.substr(0, vexo_name.find('.'));
  std::string base = clean_name(first);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(base);
  // A digit as Python's str.isdigit takes it: a decimal digit of any script, and also the
  // other digits such as superscript two (U+00B2) and circled one (U+2460).
  if (u.length()) {
    const int32_t nt = u_getIntPropertyValue(u.char32At(0), UCHAR_NUMERIC_TYPE);
    if (nt == U_NT_DECIMAL || nt == U_NT_DIGIT) base = "model_" + base;
  }
  return base;
}

std::string shell_word(const std::string& word) {
  if (all_shell_safe(word)) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

void check_literal_name(const std::string& name, const std::string& what) {
  if (name.find_first_of("\\\"\n\r") == std::string::npos) return;
  vexoLog::e(format("The {} {} holds a backslash, a double quote or a line break, which the demo source can not "
                    "carry: please rename it!",
                    {what, pytext::repr(name)}));
}

namespace {

// The demo takes all its input files in one argument, with "#" between them.
void check_input_name(const std::string& name) {
  check_literal_name(name, "input name");
  if (name.find('#') == std::string::npos) return;
  vexoLog::e(format("The input name {} holds a '#', which separates the input files on the demo's command line: "
                    "please rename it!",
                    {pytext::repr(name)}));
}

}  // namespace

void check_emit_names(const std::string& vexo_name, const std::vector<std::string>& input_paths) {
  check_literal_name(vexo_name, "model file name");
  for (const std::string& p : input_paths) check_input_name(base_of(p));
}

bool is_image_input(const std::string& path) {
  std::string ext = stem_ext(base_of(path)).second;
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return is_image_ext(ext);
}

std::string project_folder(const std::string& demo_folder) {
  std::error_code ec;
  fs::path out;
  size_t missing = 0;  // how many of the last parts of `out` do not exist
  bool changed = false;
  for (const fs::path& part : fs::path(demo_folder)) {
    // The empty last part a trailing separator leaves, and "." (never the name a ".." drops).
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (missing) {
        out = out.parent_path();
        --missing;
        changed = true;
        continue;
      }
    } else if (missing || !fs::exists(fs::symlink_status(out / part, ec))) {
      ++missing;
    }
    out /= part;
  }
  if (!changed) {
    fs::path given(demo_folder);
    return (given.filename().empty() && given.has_parent_path() ? given.parent_path() : given).string();
  }
  return out.empty() ? std::string(".") : out.string();
}

ProjectStage::ProjectStage(const std::string& demo_folder) : given_(demo_folder), target_(project_folder(demo_folder)) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target_, ec))) throw FileError(EEXIST, given_);
  const fs::path dest(target_);
  // The missing parents, innermost last, as create_directories makes them.
  for (fs::path p = dest.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    made_.insert(made_.begin(), p.string());
    if (p == p.root_path()) break;
  }
  if (!made_.empty()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      const int err = ec.value();
      for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
      throw FileError(err, dest.parent_path().string());
    }
  }
  // A fresh private name beside the target: a fixed one could be a folder of the user's.
  std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    const int err = errno;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
    throw FileError(err, given_);
  }
  work_ = tmpl;
}

ProjectStage::~ProjectStage() {
  if (committed_) return;
  std::error_code ec;
  fs::remove_all(work_, ec);
  // Only empty folders go: one that something else filled meanwhile stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
}

void ProjectStage::commit() {
  // Never over a folder that appeared meanwhile: a plain rename would replace an empty one.
  if (::renameat2(AT_FDCWD, work_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    std::error_code ec;
    if (err == EINVAL || err == ENOSYS) {  // a file system without the flag
      if (fs::exists(fs::symlink_status(target_, ec))) err = EEXIST;
      else err = ::rename(work_.c_str(), target_.c_str()) == 0 ? 0 : errno;
    }
    if (err) throw FileError(err, given_);
  }
  committed_ = true;
}

void check_template(const std::string& template_dir) {
  std::error_code ec;
  if (!fs::is_directory(template_dir, ec)) throw FileError(ENOENT, template_dir);
}

void fill_from_template(const std::string& dir, const std::string& template_dir) { copy_tree(template_dir, dir); }

std::string copy_template(const std::string& demo_folder, const std::string& template_dir) {
  check_template(template_dir);
  ProjectStage stage(demo_folder);
  fill_from_template(stage.path(), template_dir);
  stage.commit();
  return stage.target();
}

void add_install_rule(const std::string& demo_folder, const std::string& vexo_name, const std::string& model_dir) {
  std::error_code ec;
  if (vexo_name.empty()) return;
  // The model file where it was exported: a bare name lies in the working directory.
  const fs::path model = model_dir.empty() ? fs::path(vexo_name) : fs::path(model_dir) / vexo_name;
  if (!fs::exists(model, ec)) return;
  // The rule names the file from the project's own folder, so the two can move together.
  fs::path project = fs::path(demo_folder);
  if (project.filename().empty()) project = project.parent_path();
  const fs::path from = fs::weakly_canonical(fs::absolute(project, ec), ec);
  const fs::path to = fs::weakly_canonical(fs::absolute(model, ec), ec);
  fs::path rel = to.lexically_relative(from);
  const std::string cmake = join(demo_folder, "CMakeLists.txt");
  std::ofstream f(cmake, std::ios::app | std::ios::binary);
  if (!f) throw FileError(errno ? errno : EACCES, cmake);
  f << "\ninstall(PROGRAMS " << cmake_model_path(rel.empty() ? to.string() : rel.string(), !rel.empty())
    << " DESTINATION ./)";
  f.close();
  if (!f) throw FileError(errno ? errno : EIO, cmake);
}

void gen_demo_file(const std::string& demo_folder, const std::string& vexo_name, const std::string& template_dir,
                   const std::string& model_dir) {
  add_install_rule(copy_template(demo_folder, template_dir), vexo_name, model_dir);
}

void save_array(const std::string& path, const Tensor& arr) { save_npy(path, arr); }

void gen_custom_code(const std::string& demo_folder, const std::string& vexo_name,
                     const std::optional<std::vector<std::string>>& input_list) {
  // Both names end up inside string literals of the C++ source.
  check_literal_name(vexo_name, "model file name");
  std::string input_arg;
  if (input_list) {
    for (size_t i = 0; i < input_list->size(); ++i) {
      check_input_name((*input_list)[i]);
      if (i) input_arg += "#";
      input_arg += (fs::path("data") / "inputs" / (*input_list)[i]).string();
    }
  }
  // The physical folder of the script itself, whatever the caller's environment holds.
  std::string run = "ROOT_PWD=$( cd -P \"$( dirname \"$0\" )\" && pwd )\n";
  run += "export LD_LIBRARY_PATH=${ROOT_PWD}/lib/\n";
  run += "./vexo_app_demo ";
  run += shell_word(vexo_name);
  if (input_list) {
    run += " ";
    if (!input_arg.empty()) run += shell_word(input_arg);
  }
  run += "\n";
  write_text(join(demo_folder, "run.sh"), run);

  const std::string main_cc = join(join(demo_folder, "src"), "main.cc");
  const std::vector<std::string> lines = split_lines(read_text(main_cc));
  const std::string base = model_base_name(vexo_name);
  struct Step {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
  };
  std::vector<Step> steps;
  steps.push_back({whole_word("model.vexo"), ustr(vexo_name)});
  if (input_list) steps.push_back({whole_word("test.npy"), ustr(input_arg)});
  steps.push_back({whole_word("vexo_app_ctx"), ustr(base + "_ctx")});
  steps.push_back({whole_word("input_buffer"), ustr(base + "_input_buffer")});
  steps.push_back({whole_word("output_buffer"), ustr(base + "_output_buffer")});
  std::string out;
  bool code_in_main = false;
  for (const std::string& line : lines) {
    if (line.compare(0, 8, "int main") == 0) code_in_main = true;
    if (!code_in_main) {
      out += line;
      continue;
    }
    icu::UnicodeString u = ustr(line);
    for (const Step& s : steps) u = replace_all(*s.pattern, u, s.replacement);
    out += utf8(u);
  }
  write_text(main_cc, out);
}

std::vector<Tensor> load_input_as_array(const std::vector<std::string>& input_files,
                                        const std::vector<Shape>& shape_wanted, const std::optional<ShapeSets>& dynamic_input) {
  const bool dynamic = dynamic_input && dynamic_input->size() > 1;
  std::vector<Tensor> result;
  for (size_t i = 0; i < input_files.size(); ++i) {
    const std::string& path = input_files[i];
    std::vector<Shape> tensor_dyn_shape;
    if (dynamic)
      for (const auto& set : *dynamic_input) {
        if (i >= set.size()) throw IndexError("list index out of range");
        tensor_dyn_shape.push_back(set[i]);
      }
    const bool is_npy = path.size() >= 3 && path.compare(path.size() - 3, 3, "npy") == 0;
    if (is_npy) {
      std::optional<Tensor> loaded = read_npy(path);
      if (!loaded) throw Error(format("'{}' holds no single array", {path}));
      Tensor arr = *loaded;
      const Shape got(arr.shape().begin(), arr.shape().end());
      if (!dynamic) {
        if (i >= shape_wanted.size()) throw IndexError("list index out of range");
        if (got != shape_wanted[i])
          vexoLog::e(format("input {} shape mismatch: {}, expect: {}",
                            {path, utils_text::tuple_text(arr.shape()), pytext::repr(shape_wanted[i])}));
      } else if (std::find(tensor_dyn_shape.begin(), tensor_dyn_shape.end(), got) == tensor_dyn_shape.end()) {
        vexoLog::e(format("input {} shape mismatch: {}, expect: {}",
                          {path, utils_text::tuple_text(arr.shape()), pytext::repr(tensor_dyn_shape)}));
      }
      if (arr.dtype() == DType::DOUBLE) arr = utils_num::astype(arr, DType::FLOAT);
      if (arr.ndim() == 4) arr = addon::nd::permute(arr, arr.shape(), {0, 2, 3, 1});
      result.push_back(std::move(arr));
      continue;
    }
    // Through the one decoder that sizes an image before decoding it.
    std::optional<Tensor> bgr;
    try {
      bgr = image::decode_bgr(read_file(path), "'" + path + "'");
    } catch (const FileError&) {
    }
    if (!bgr) vexoLog::e(format("load input file {} failed", {path}));
    cv::Mat img = cv::Mat(static_cast<int>(bgr->shape()[0]), static_cast<int>(bgr->shape()[1]), CV_8UC3,
                          static_cast<void*>(bgr->bytes()))
                      .clone();
    cv::cvtColor(img, img, cv::COLOR_BGR2RGB);
    if (!dynamic) {
      if (i >= shape_wanted.size()) throw IndexError("list index out of range");
      const Shape& want = shape_wanted[i];
      if (want.size() < 4) throw IndexError("list index out of range");
      if (img.rows != want[2] || img.cols != want[3])
        cv::resize(img, img, cv::Size(static_cast<int>(want[3]), static_cast<int>(want[2])));
    } else {
      bool fits = false;
      for (const Shape& s : tensor_dyn_shape) {
        if (s.size() < 4) throw IndexError("list index out of range");
        fits = fits || (img.rows == s[2] && img.cols == s[3]);
      }
      if (!fits)
        vexoLog::e(format("input {} shape mismatch: {}, expect: {}",
                          {path, utils_text::tuple_text({img.rows, img.cols, img.channels()}), pytext::repr(tensor_dyn_shape)}));
    }
    cv::Mat c = img.isContinuous() ? img : img.clone();
    result.push_back(Tensor::from_bytes(DType::UINT8, {1, c.rows, c.cols, c.channels()}, c.data, c.total() * c.elemSize()));
  }
  return result;
}

std::vector<std::string> golden_file_names(const std::vector<std::string>& outputs_name) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const std::string& n : outputs_name) {
    names.push_back(unused_name(n, ".npy", used));
    used.insert(names.back());
  }
  return names;
}

std::vector<std::string> write_test_inputs(const std::string& demo_folder, const std::vector<std::string>& input_paths,
                                           const std::vector<Tensor>& loaded, const std::vector<InputNorm>& norms,
                                           bool copy_images) {
  const std::string dir = inputs_dir(demo_folder);
  make_dirs(dir);
  std::vector<std::string> result;
  std::set<std::string> used;  // the names given so far, copied images included
  for (size_t i = 0; i < input_paths.size(); ++i) {
    const std::string& path = input_paths[i];
    const std::string base = base_of(path);
    const auto [stem, ext] = stem_ext(base);
    const bool image = is_image_input(path);
    if (image && copy_images) {
      // The picture is kept as given, and its data is written too: the demo program reads
      // arrays only, and without them it would run on zeros against the picture's golden output.
      const std::string name = unused_name(stem, ext, used);
      used.insert(name);
      std::error_code ec;
      fs::copy_file(path, join(dir, name), fs::copy_options::overwrite_existing, ec);
      if (ec) throw FileError(ec.value(), path);
    }
    Tensor data;
    if (image) {
      if (i >= loaded.size()) throw IndexError("list index out of range");
      data = addon::nd::permute(loaded[i], loaded[i].shape(), {0, 3, 1, 2});
    } else {
      std::optional<Tensor> arr = read_npy(path);
      if (!arr) throw Error(format("'{}' holds no single array", {path}));
      data = *arr;
    }
    data = utils_num::astype(data, DType::FLOAT);
    if (i >= norms.size()) throw IndexError("list index out of range");
    const InputNorm& norm = norms[i];
    if (data.ndim() == 4 && (!norm.mean.empty() || !norm.std.empty())) {
      const float* src = data.data<float>();
      std::vector<double> values(src, src + data.numel());
      if (!norm.mean.empty()) along_axis1(values, data.shape(), norm.mean, false);
      if (!norm.std.empty()) along_axis1(values, data.shape(), norm.std, true);
      Tensor out(DType::FLOAT, data.shape());
      float* dst = out.data<float>();
      for (size_t k = 0; k < values.size(); ++k) dst[k] = static_cast<float>(values[k]);
      data = out;
    }
    const std::string name = unused_name(stem, ".npy", used);
    used.insert(name);
    result.push_back(name);
    save_npy(join(dir, name), data);
  }
  return result;
}

std::string golden_dir(const std::string& demo_folder) {
  return (fs::path(demo_folder) / "data" / "outputs" / "golden").string();
}
std::string inputs_dir(const std::string& demo_folder) { return (fs::path(demo_folder) / "data" / "inputs").string(); }

std::string success_message(const std::string& demo_folder) {
  return "App_emit success." + format(" Folder named \"{}\" should be created.", {demo_folder}) +
         format(" Please follow the introduction of \"{}/README.md\" to execute the demo.", {demo_folder});
}

}  // namespace vexo::app_emit
