#include "api/vexo_base/runtime_session.h"

#include <algorithm>
#include <regex>

#include "common/log.h"
#include "common/pytext.h"

namespace vexo::runtime_session {
namespace {

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

// The NPU cores a chip lets a model pick, in the order the message shows them.
const std::vector<std::pair<std::string, std::vector<long long>>>& core_mask_table() {
  static const std::vector<std::pair<std::string, std::vector<long long>>> table = {
      {"sx900", {0, 1, 2, 4, 3, 7, 0xFFFF}},
      {"sx800", {0, 1, 2, 3, 0xFFFF}},
  };
  return table;
}

std::string list_text(const std::vector<long long>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

void check_fallback_device(const std::optional<std::string>& fallback_prior_device) {
  if (!fallback_prior_device || (pytext::lower(*fallback_prior_device) != "gpu" && pytext::lower(*fallback_prior_device) != "cpu"))
    VEXOLog::e("only support fallback_prior_device values are in [cpu, gpu]");
}

namespace {

// `core_mask` is none for a value that is no 64-bit integer; `shown` is how it is written.
void check_mask(const std::optional<std::string>& target, std::optional<long long> core_mask, const std::string& shown) {
  if (core_mask == 0) return;
  if (!target) VEXOLog::e("The 'core_mask' not support in simulator!");
  const std::string chip = pytext::lower(*target);
  for (const auto& [name, values] : core_mask_table()) {
    if (name != chip) continue;
    if (!core_mask || std::find(values.begin(), values.end(), *core_mask) == values.end())
      VEXOLog::e(pytext::format("The core_mask = {} is invalid! valid values are in {}!", {shown, list_text(values)}));
    return;
  }
  VEXOLog::e(pytext::format("The 'core_mask' not support in {}!", {*target}));
}

}  // namespace

void check_core_mask(const std::optional<std::string>& target, long long core_mask) {
  check_mask(target, core_mask, std::to_string(core_mask));
}

void check_core_mask_value(const std::optional<std::string>& target, const std::string& shown) {
  check_mask(target, std::nullopt, shown);
}

std::vector<std::string> adb_only_devices(const std::vector<std::string>& adb, const std::vector<std::string>& ntb) {
  std::vector<std::string> out;
  for (const std::string& id : adb)
    if (std::find(ntb.begin(), ntb.end(), id) == ntb.end()) out.push_back(id);
  return out;
}

bool is_dump_file(const std::string& name) { return ends_with(name, "_float.npy") || ends_with(name, "_int64.npy"); }

std::string dump_text_name(const std::string& name) {
  // The board names a dump "<index>_<op type>_<tensor>_shape<dims>_<kind>.npy"; the tensor
  // part is greedy, so a tensor whose own name holds "_shape" keeps it.
  static const std::regex int_form(R"(^\d+_[A-Za-z0-9;]+_(.*)_shape.*_int64.npy$)");
  static const std::regex float_form(R"(^\d+_[A-Za-z0-9;]+_(.*)_shape.*_float.npy$)");
  std::smatch m;
  if (std::regex_match(name, m, name.find("_int64") != std::string::npos ? int_form : float_form))
    return m[1].str() + ".txt";
  std::string out = name;
  for (size_t at = out.find(".npy"); at != std::string::npos; at = out.find(".npy", at + 4)) out.replace(at, 4, ".txt");
  return out;
}

std::string pulled_folder_name(const std::string& board_dump_path) {
  std::string path = board_dump_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // Such a name would make the pulled folder the output folder itself or its parent.
  if (last.empty() || last == "." || last == "..")
    VEXOLog::e(pytext::format("The board dump path {} names no folder!", {pytext::repr(board_dump_path)}));
  return last;
}

}  // namespace vexo::runtime_session
