/*
 * Sets up the central API object and holds the checks that its other operations share.
 * Construction fixes paths, versions and the check mode from the host record; later calls read
 * those fields together with the release flag and the NPU target. Refusals go through the logger,
 * which throws, whereas a traceback is logged line by line without aborting. check_target has an
 * effect only after a target that restricts float16 has been set.
 */
#include "api/vexo_base/vexo_base.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "api/model_net/ir_graph.h"
#include "api/vexo_platform/host_platform.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// Trims whitespace at both ends; blank or empty input gives an empty string. The cast to unsigned
// char is required because isspace is undefined for negative char values.
std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A run from the source tree names its version after the tree's VERSION file.
std::string source_version(const std::string& root_dir) {
  // Only the first line counts: "1.2.3\nnotes" gives "1.2.3-source_code". Without a newline, find
  // returns npos and substr takes the whole text.
  std::string content = read_file((fs::path(root_dir) / "vexo" / "VERSION").string());
  return strip(content.substr(0, content.find('\n'))) + "-source_code";
}

// The download folder's access password is a deployment setting, not part of the code:
// VEXO_RELEASES_PASSWORD replaces the one the maker publishes.
std::string traceback_hint() {
  const char* set = std::getenv("VEXO_RELEASES_PASSWORD");
  const std::string password = set && *set ? set : "zovavud2";
  return "If you can't handle this error, please try updating to the latest version of the zovavud2 and runtime from:\n"
         "  https://download.zovavud2.example/releases (access password: " +
         password +
         ", folder: vexo-zovavud2/releases)\n"
         "  If the error still exists in the latest version, please collect the corresponding error logs and the model,\n"
         "  convert script, and input data that can reproduce the problem, and then submit an issue on:\n"
         "  https://issues.zovavud2.example (an account is obtained from our sales or field application engineers)";
}

}  // namespace

VEXOBase::VEXOBase(const BaseHost& host, bool verbose_truthy, bool verbose_is_debug) {
  // The root_dir argument of the host's constructor has no effect: the package's own
  // location decides.
  curr_dir = fs::current_path().string();
  // temp_dir is a member, so it is already constructed when this body runs and its name can be
  // used here.
  check_vexo_path = (fs::path(temp_dir.name()) / "check.vexo").string();
  // With "/a/vexo/api/__init__.py" the parent is "/a/vexo/api" and two steps up give "/a/".
  // Normalising leaves that trailing slash, which the next line drops, except when the root is "/"
  // itself.
  root_dir = fs::absolute(fs::path(host.current_file_path).parent_path() / ".." / "..").lexically_normal().string();
  if (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
  // installed_version is called only in the compiled form, so a source run may leave that function
  // empty.
  toolkit_version = host.is_release ? host.installed_version() : source_version(root_dir);
  VEXOLog::i("vexo-zovavud2 version: " + toolkit_version);

  const platform::Host& platform_values = platform::host();
  is_arm64 = platform_values.os_platform == "Linux_x64" && platform_values.platform_machine == "aarch64";

  ir_opset = IR_OPSET;
  // The cap only lowers the value: with IR_OPSET at 19, minor version 6 ends at 15 and 7 at 18,
  // while other versions keep 19.
  if (host.python_minor == 6 && ir_opset > 15) ir_opset = 15;
  if (host.python_minor == 7 && ir_opset > 18) ir_opset = 18;

  tf_ver = {"1.12.0", "2.14.0"};
  if (host.python_minor == 7) tf_ver[1] = "2.8.1";
  if (host.python_minor == 12) tf_ver[1] = "2.16.0rc0";

  // A merely truthy verbose turns checking on in a source run only; the text "debug" does so in
  // both forms.
  check = (!host.is_release && verbose_truthy) || verbose_is_debug;
}

void VEXOBase::refuse_released(std::string_view call) const {
  if (!released) return;
  VEXOLog::e(pytext::format("This VEXO object has been released, so '{}' can not run on it: please create a new VEXO "
                            "object!",
                            {std::string(call)}));
}

std::string VEXOBase::released_or(std::string_view message) const {
  std::string out(message);
  if (released)
    out += " This VEXO object has been released, so it can not load or build a model again: please create a new VEXO "
           "object!";
  return out;
}

void VEXOBase::check_target(const IRGraph& ir, const QuantTab& quant_tab) const {
  // Past this line npu_target surely holds a value, since an unset optional compares unequal to
  // both names; the dereference in the message below relies on that.
  if (!checks_float16()) return;
  static constexpr std::string_view checked[] = {"Conv", "ConvTranspose", "Gemm",  "MatMul", "exDotProduct",
                                                 "LSTM", "exLSTM",        "GRU",   "exGRU"};
  for (const onnx::NodeProto& node : *ir.node) {
    if (std::find(std::begin(checked), std::end(checked), node.op_type()) == std::end(checked)) continue;
    // A node without inputs has no data input to take float16.
    if (node.input_size() == 0) continue;
    // Only the first input is examined. A tensor without an entry in the table passes, as does any
    // dtype other than float16.
    auto par = quant_tab.find(node.input(0));
    if (par == quant_tab.end() || par->second.dtype != "float16") continue;
    VEXOLog::e(pytext::format("The {}('{}') not supported 'float16' dtype at {}!",
                              {node.op_type(), node.name(), platform::get_soc_from_npu_target_str(*npu_target)}));
  }
}

void VEXOBase::print_traceback(std::string_view traceback_info) {
  size_t start = 0;
  for (;;) {
    // Splits at newlines and skips empty pieces, so "a\n\nb" logs "a" and "b". The piece after the
    // last newline is handled before the loop ends.
    size_t end = traceback_info.find('\n', start);
    std::string_view piece = traceback_info.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) VEXOLog::e(piece, false);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  VEXOLog::w(traceback_hint(), false);
}

}  // namespace vexo
