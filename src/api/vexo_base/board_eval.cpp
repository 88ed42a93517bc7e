/*
 * Profiles a model through an EvalSession and turns what the session reports into text, byte
 * counts and a CSV table. The speed and memory entry points first check the session and its
 * target, then call a helper that obtains the report. Where a run is needed, the order is fixed:
 * graph built, inputs set, model run, outputs fetched, report read. Report text is then cut up by
 * small string helpers that follow Python's rules for blanks, lines and integers, and formatted
 * for printing.
 */
#include "api/vexo_base/board_eval.h"

#include <cctype>
#include <cstdio>

#include "api/vexo_base/vexo_base.h"
#include "api/vexo_platform/host_platform.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::board_eval {
namespace {

constexpr std::string_view kSimulatorRefused = "Not support in simulator environment, please set target in init_runtime!";
constexpr std::string_view kOldMarker = "[VEXO_PERF]";
// Both sequences are written around the debugging warning and removed again by strip_colours,
// which matches these exact bytes; a new colour has to be added to its list as well.
constexpr std::string_view kYellow = "\x1b[1;33m";
constexpr std::string_view kReset = "\x1b[0m";

// Python's str.isspace over ASCII: the file and group separators count as blanks too.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Splits as Python's str.split() does without arguments: a run of blanks is one separator, so "  a
// b " gives "a" and "b".
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // With trailing blanks the first inner loop reaches the end of the line and i equals start;
    // the test keeps that from adding an empty field.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string fixed2(double v) {
  char buf[64];
  // The largest magnitude passed here is an int64 count divided by 1048576, below 1e13, so the
  // buffer is ample; snprintf would cut a longer number, not overrun.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The text after the first `n` code points of a UTF-8 line.
std::string drop_chars(const std::string& line, size_t n) {
  size_t at = 0;
  for (size_t k = 0; k < n && at < line.size(); ++k) {
    // One step passes the lead byte, then the loop passes its continuation bytes (10xxxxxx), so a
    // character is not cut in half. A line shorter than n characters ends with at equal to its
    // size and gives an empty string.
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return line.substr(at);
}

// A byte count as Python's int() reads it: an optional sign, digits, single underscores
// between digits, blanks around.
int64_t parse_count(std::string_view line, std::string_view piece) {
  std::string_view t = strip(piece);
  std::string digits;
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // An empty piece or a lone sign has nothing left here and is refused below.
  bool ok = i < t.size();
  for (; i < t.size() && ok; ++i) {
    if (std::isdigit(static_cast<unsigned char>(t[i]))) {
      // The underscore is dropped when a digit stands on both sides: "1_000" reads as 1000, while
      // "_1", "1_" and "1__0" are refused.
      digits.push_back(t[i]);
    } else if (t[i] == '_' && !digits.empty() && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
    } else {
      ok = false;
    }
  }
  // Eighteen digits fit in an int64, so std::stoll cannot go out of range; longer text is refused
  // even if the extra digits are leading zeros.
  if (!ok || digits.size() > 18)
    throw vexo::Error("The memory detail line '" + std::string(line) + "' holds no byte count after its ':'");
  int64_t v = std::stoll(digits);
  return negative ? -v : v;
}

// One run of the model on inputs the runtime makes itself, the graph built first if need be:
// what the board reports on afterwards.
void run_on_generated_inputs(EvalSession& s) {
  if (!s.get_graph_is_built()) s.build_graph();
  s.set_generated_inputs(s.has_dynamic_shapes());
  s.run();
  // The outputs are fetched and dropped; both callers ask for their report after this step.
  s.get_outputs();
}

}  // namespace

// Breaks lines where Python's str.splitlines does, on UTF-8 bytes. Blank lines inside the text are
// kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0;
  auto end_line = [&] {
    lines.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // gathered.
    cur.clear();
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      end_line();
      // "\r\n" is consumed as one break; taken singly it would add an empty line.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      end_line();
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // C2 85 is U+0085 (next line); the branch below takes E2 80 A8 and E2 80 A9, the line and
      // paragraph separators U+2028 and U+2029.
      end_line();
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_line();
      i += 3;
    } else {
      cur.push_back(text[i++]);
    }
  }
  // Text that ends in a line break leaves nothing here, so no empty last line is added.
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// ---------------------------------------------------------------- performance

std::string format_freq_str(const FreqRecord& freq) {
  std::string out;
  const std::pair<const char*, const std::optional<std::vector<std::string>>*> rows[] = {
      {"CPU", &freq.cpu}, {"NPU", &freq.npu}, {"DDR", &freq.ddr}};
  for (const auto& [name, values] : rows) {
    out += std::string(name) + " Current Frequency List:\n";
    // A missing list prints Unknown, whereas a list that is present but empty prints its heading
    // alone.
    if (!*values) {
      out += "    - Unknown\n";
      continue;
    }
    for (const auto& v : **values) out += "    - " + v + "\n";
  }
  return out;
}

std::string format_perf_detail(const PerfDetail& detail, bool perf_debug) {
  std::string out;
  if (perf_debug)
    out += std::string(kYellow) +
           "Warning: The performance result is just for debugging, may worse than actual performance!" +
           std::string(kReset) + "\n";
  if (detail.string) out += *detail.string;
  // Guards the division and skips both lines when no time was measured. A total of 20000 us gives
  // 1000000 / 20000, printed as "FPS: 50.00".
  if (detail.total_time > 0) {
    out += "Total Time(us): " + std::to_string(detail.total_time) + "\n";
    out += "FPS: " + fixed2(1000000.0 / static_cast<double>(detail.total_time)) + "\n";
  }
  return out;
}

// Text without the old marker passes through unchanged. Otherwise just the marked lines are kept,
// each without its first 12 characters (the 11 of the marker and one more), so "[VEXO_PERF] conv
// 12" becomes "conv 12".
PerfDetail _collect_hardware_perf_detail(const std::string& detail) {
  PerfDetail out;
  out.string = detail;
  if (detail.find(kOldMarker) == std::string::npos) return out;
  VEXOLog::w("libvexort.so in board is old, please update!");
  std::string kept;
  for (const std::string& line : split_lines(strip(detail)))
    if (line.find(kOldMarker) != std::string::npos) kept += drop_chars(line, kOldMarker.size() + 1) + "\n";
  out.string = kept;
  return out;
}

// With perf_debug set the result carries the report text, otherwise the total time. It is empty
// when there is no model or the report has length zero, which eval_perf treats as an error.
std::optional<PerfDetail> _get_run_perf_on_hardware(EvalSession& s) {
  if (!s.has_model()) {
    VEXOLog::e("VEXO model is None", false);
    return std::nullopt;
  }
  run_on_generated_inputs(s);
  if (s.get_perf_debug()) {
    std::string text;
    if (s.is_arm64()) {
      text = s.get_run_perf();
    } else {
      // On this path the length is asked for first, because the call that fetches the text takes
      // it as its argument.
      int64_t n = s.get_run_perf_detail_len();
      if (n == 0) {
        VEXOLog::e("Get model perf detail success, but detail is empty!", false);
        VEXOBase::print_traceback("");
        return std::nullopt;
      }
      text = s.get_run_perf_detail(n);
    }
    return _collect_hardware_perf_detail(text);
  }
  PerfDetail plain;
  plain.total_time = s.get_run_time_on_hardware();
  VEXOLog::i("You can set perf_debug to True in init_runtime to get more detail performance information!");
  return plain;
}

// The version is the second word of the runtime line ("libvexort: 1.6.0"); its major and
// minor numbers are compared together, so 2.0 is as recent as 1.6 is.
bool runtime_writes_perf_table(const std::optional<std::string>& drv_rt_ver) {
  if (!drv_rt_ver || drv_rt_ver->empty()) return false;
  std::vector<std::string> words = fields_of(*drv_rt_ver);
  if (words.size() < 2) return false;
  const std::string& ver = words[1];
  size_t dot = ver.find('.');
  if (dot == std::string::npos) return false;
  size_t dot2 = ver.find('.', dot + 1);
  std::string major = ver.substr(0, dot);
  // For "1.6.0" the dots are at 1 and 3, so the minor part is the one character from position 2,
  // "6". Without a second dot the rest of the word is taken.
  std::string minor = ver.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
  auto number = [](const std::string& part) -> std::optional<long long> {
    // The limit of nine digits keeps std::stoll within range. A part with any other character,
    // such as "6b", makes the whole version count as too old.
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoll(part);
  };
  auto maj = number(major), min = number(minor);
  if (!maj || !min) return false;
  // Compared as numbers, so 1.10 ranks above 1.6, which a comparison of text would reverse.
  return std::pair(*maj, *min) >= std::pair(1LL, 6LL);
}

std::vector<std::vector<std::string>> perf_table_rows(std::string_view table) {
  std::vector<std::vector<std::string>> rows;
  size_t n_tab = 0;
  size_t start = 0;
  // The <= lets the piece after the last newline be looked at too; the start set to size() + 1
  // below is what ends the loop.
  while (start <= table.size()) {
    size_t nl = table.find('\n', start);
    std::string_view line = table.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? table.size() + 1 : nl + 1;
    if (n_tab == 0) {
      // Everything before the header is skipped. The header fixes the number of columns, and it
      // holds at least the word starting with "ID", so n_tab is no longer zero after it.
      if (!line.starts_with("ID")) continue;
      rows.push_back(fields_of(line));
      n_tab = rows.back().size();
      continue;
    }
    if (line.starts_with("Total")) break;
    std::vector<std::string> fields = fields_of(line);
    // A line with another number of words than the header, such as a ruler or a blank line, is
    // dropped without notice. So is a row with a blank inside one of its values.
    if (fields.size() == n_tab) rows.push_back(std::move(fields));
  }
  return rows;
}

// Quotes a field just where a comma, quote or line break demands it and doubles inner quotes: a"b
// becomes "a""b". Rows end in "\r\n", as Python's csv writer ends them by default.
std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "\r\n";
}

void save_perf_table(const std::string& path, std::string_view table) {
  std::string data;
  // A table without a header line gives no rows, and the file is then written empty.
  for (const auto& row : perf_table_rows(table)) data += csv_row(row);
  // Written whole: a failed write leaves the earlier file as it was.
  write_file_atomic(path, data);
}

std::string strip_colours(std::string text) {
  for (std::string_view seq : {kYellow, kReset})
    for (size_t at = text.find(seq); at != std::string::npos; at = text.find(seq, at)) text.erase(at, seq.size());
  return text;
}

std::optional<std::string> eval_perf(EvalSession& s, bool is_print, bool fix_freq, const std::string& csv_path) {
  if (s.use_simulator()) VEXOLog::e(kSimulatorRefused);
  if (!s.has_runtime()) VEXOLog::e(kNoRuntime);
  if (s.has_dynamic_shapes()) VEXOLog::w("only support first shape of performance profile for dynamic shape input model now!");
  // Set before the frequencies are read below, so that the list is taken after the change.
  if (fix_freq) s.set_hardware_freq();
  std::string freq_str = format_freq_str(s.get_hardware_freq());
  if (is_print) VEXOLog::p(freq_str);
  if (!platform::support_soc_npu_target().count(pytext::lower(s.target_soc()))) {
    VEXOLog::e("The eval_perf not support on simulator!", false);
    return std::nullopt;
  }
  std::optional<PerfDetail> perfs = _get_run_perf_on_hardware(s);
  // The next line dereferences perfs, so this relies on the log call not returning, unlike the
  // calls that pass false and go on to return an empty result.
  if (!perfs) VEXOLog::e("Performance information is empty, some mistakes may happened.");
  std::string detail_str = format_perf_detail(*perfs, s.get_perf_debug());
  if (is_print) VEXOLog::p(detail_str);
  // The table is cut from the raw report, not from detail_str, which may have the coloured warning
  // in front.
  if (perfs->string && runtime_writes_perf_table(s.drv_rt_ver())) {
    save_perf_table(csv_path, *perfs->string);
    VEXOLog::i("The result of eval_perf is also saved to eval_perf.csv!");
  }
  // The printed text keeps its colours; the returned text does not.
  return freq_str + strip_colours(detail_str);
}

// ---------------------------------------------------------------- memory

MemoryDetail _collect_memory_detail(std::string_view text) {
  int64_t weight = 0, internal = 0, total = 0;
  for (const std::string& line : split_lines(text)) {
    auto number = [&line] {
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        throw vexo::Error("The memory detail line '" + line + "' has no ':' before its byte count");
      // The count is what lies between the first colon and the second, or the end of the line if
      // there is no second.
      size_t next = line.find(':', colon + 1);
      return parse_count(line, std::string_view(line).substr(colon + 1, next == std::string::npos ? next : next - colon - 1));
    };
    // None of the three labels contains another, so a "Total Weight Memory" line does not also
    // match "Total Memory". If a label appears twice, the later line wins.
    if (line.find("Total Weight Memory") != std::string::npos) weight = number();
    if (line.find("Total Internal Memory") != std::string::npos) internal = number();
    if (line.find("Total Memory") != std::string::npos) total = number();
  }
  // A report without a total gets the sum of the two parts, which makes the other memory zero.
  // With weight 600, internal 300 and total 1000, the other memory is 100.
  if (total == 0) total = weight + internal;
  return {weight, internal, total - weight - internal, total};
}

// Returns the unit first and the number second. 1023 stays a whole count of bytes, 1536 becomes
// "1.50" KiB and 1048576 becomes "1.00" MiB.
std::pair<std::string, std::string> get_readable_value(int64_t value) {
  if (value < 1024) return {"Byte", std::to_string(value)};
  if (value < 1048576) return {"KiB", fixed2(static_cast<double>(value) / 1024)};
  return {"MiB", fixed2(static_cast<double>(value) / 1048576)};
}

std::string format_memory_detail(const MemoryDetail& detail, uint64_t model_size) {
  const std::string rule = "======================================================\n";
  auto line = [](const char* head, int64_t value, const char* tail) {
    auto [unit, text] = get_readable_value(value);
    return std::string(head) + text + " " + unit + tail;
  };
  std::string out = rule + "            Memory Profile Info Dump                  \n" + rule;
  out += "NPU model memory detail(bytes):\n";
  out += line("    Weight Memory: ", detail.weight_memory, "\n");
  out += line("    Internal Tensor Memory: ", detail.internal_memory, "\n");
  out += line("    Other Memory: ", detail.other_memory, "\n");
  out += line("    Total Memory: ", detail.total_memory, "\n");
  out += "\n";
  out += "INFO: When evaluating memory usage, we need consider  \n";
  out += line("the size of model, current model size is: ", static_cast<int64_t>(model_size), "       \n");
  out += rule;
  return out;
}

std::optional<MemoryDetail> _get_memory_detail_on_hardware(EvalSession& s) {
  if (s.target_soc().empty()) {
    VEXOLog::e("Eval memory does not support on simulator!", false);
    return std::nullopt;
  }
  if (!s.get_eval_memory()) {
    VEXOLog::e("When init runtime, parameter <eval_mem> should be set to True, or we can not eval memory!", false);
    return std::nullopt;
  }
  auto empty_report = [] {
    VEXOLog::e("Get memory detail success, but detail is empty!", false);
    VEXOBase::print_traceback("");
  };
  std::string text;
  std::optional<std::string> target = s.npu_target();
  // An absent target compares unequal to both names and takes the path that runs the model.
  if (target == "t3" || target == "w1") {
    // These chips keep the report from the load: no run is needed to fill it.
    int64_t n = s.get_memory_detail_len();
    if (n == 0) {
      empty_report();
      return std::nullopt;
    }
    text = s.get_memory_detail(n);
  } else {
    if (!s.has_model()) {
      VEXOLog::e("VEXO model is None, please load model first!", false);
      return std::nullopt;
    }
    run_on_generated_inputs(s);
    // Here the query returns the finished figures, so no text is parsed.
    if (s.is_arm64()) return s.get_memory_detail_from_query();
    int64_t n = s.get_memory_detail_len();
    if (n == 0) {
      empty_report();
      return std::nullopt;
    }
    text = s.get_memory_detail(n);
    // A text cut short could lack a line, and its count would then stay zero without any error;
    // hence the size must match the announced length.
    if (static_cast<int64_t>(text.size()) != n) {
      VEXOLog::e("Catch exception when getting memory detail, len of memory_detail_str " + std::to_string(text.size()) +
                     " vs " + std::to_string(n),
                 false);
      return std::nullopt;
    }
  }
  return _collect_memory_detail(text);
}

std::optional<MemoryDetail> eval_memory(EvalSession& s, bool is_print) {
  if (s.use_simulator()) VEXOLog::e(kSimulatorRefused);
  if (!s.has_runtime()) VEXOLog::e(kNoRuntime);
  if (s.has_dynamic_shapes()) VEXOLog::w("only support first shape of memory detail for dynamic shape input model now!");
  if (!platform::support_soc_npu_target().count(pytext::lower(s.target_soc()))) {
    VEXOLog::e("The eval_memory not support on simulator!", false);
    return std::nullopt;
  }
  std::optional<MemoryDetail> detail = _get_memory_detail_on_hardware(s);
  // An empty detail is passed on to the caller, not raised as eval_perf does; is_print affects the
  // printing alone.
  if (is_print && detail) VEXOLog::p(format_memory_detail(*detail, s.model_size()));
  return detail;
}

}  // namespace vexo::board_eval
