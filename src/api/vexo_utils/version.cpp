/*
 * Orders version texts by their runs of digits and checks a TorchScript archive against the
 * installed PyTorch. pt_version_check takes the archive's last member through ZipReader, turns its
 * first line into a release by way of version_map, and passes that to torch_version_compare. That
 * function cuts off the build tag and leaves the ordering to version_compare, which treats the
 * runs as numbers of unlimited length.
 */
#include "api/vexo_utils/version.h"

#include <algorithm>
#include <vector>

#include "api/vexo_utils/text_util.h"
#include "api/vexo_utils/zip_reader.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit runs of `ver`, leading zeros removed ("0" for a run of zeros), so that two
// numbers of any length compare by length first and then as text.
std::vector<std::string> numbers(std::string_view ver) {
  std::vector<std::string> out;
  size_t i = 0, n = ver.size();
  while (true) {
    size_t start = i;
    while (i < n && is_digit(ver[i])) ++i;
    std::string_view digit_run = ver.substr(start, i - start);
    // Hit when the text is empty or starts with a non-digit, and also at its end: "1.3a" yields 1
    // and 3, skips the "a" and finds no digits left.
    if (digit_run.empty()) throw Error("invalid literal for int() with base 10: ''");
    size_t nz = digit_run.find_first_not_of('0');
    out.emplace_back(nz == std::string_view::npos ? std::string_view("0") : digit_run.substr(nz));
    if (i == n) return out;
    while (i < n && !is_digit(ver[i])) ++i;
  }
}

int compare_numbers(const std::string& a, const std::string& b) {
  // Valid because numbers() removed the leading zeros. "13" beats "9" by length, where plain text
  // order would put "9" first.
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

// TorchScript file-format version -> the PyTorch release that writes it.
const std::vector<std::pair<std::string, std::string>>& version_map() {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"1", "1.3"}, {"2", "1.5"}, {"3", "1.6"}, {"4", "1.6"}, {"5", "1.7"}, {"6", "1.9"}};
  return map;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int version_compare(std::string_view ver1, std::string_view ver2) {
  std::vector<std::string> a = numbers(ver1), b = numbers(ver2);
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so "1.9" equals "1.9.0".
    int c = compare_numbers(i < a.size() ? a[i] : "0", i < b.size() ? b[i] : "0");
    if (c) return c;
  }
  return 0;
}

int torch_version_compare(std::string_view installed, std::string_view ver2) {
  // Without the cut, the digits of a tag such as "+cu118" would count as a further number. When
  // there is no "+", find gives npos and the whole text is kept.
  return version_compare(installed.substr(0, installed.find('+')), ver2);
}

bool pt_version_check(const std::string& model, const std::function<std::string()>& installed_torch) {
  ZipReader zip(model);
  if (zip.members().empty()) throw IndexError("list index out of range");
  const ZipMember& last = zip.members().back();
  // The slash is part of the test, so a member named just "version" at the top level does not
  // count.
  if (!ends_with(last.name, "/version")) {
    vexoLog::w("Check pt model version failed");
    return true;
  }
  std::string record = zip.read(last);
  if (!utils_text::valid_utf8(record)) throw Error("The version record of " + model + " is not UTF-8 text");
  std::string line = record.substr(0, record.find('\n'));
  const auto& map = version_map();
  // Keys match as exact text, not as numbers: "06" would not find the row for "6".
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& row) { return row.first == line; });
  if (it == map.end()) throw KeyError(line);
  const std::string& release = it->second;
  // Asked after the lookup, so an unknown format version throws without calling `installed_torch`.
  std::string installed = installed_torch();
  // Patch releases count as different: 1.6.1 against 1.6 compares 1 with a padded 0 and warns.
  if (torch_version_compare(installed, release) != 0)
    vexoLog::w(pytext::format(
        "Pt model version is {}(same as you can check through <netron>), but the installed pytorch is {}. "
        "This could be some of the reason if loading pytorch model failed.",
        {release, installed}));
  return true;
}

}  // namespace vexo
