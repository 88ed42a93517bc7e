#include "common/py/logging.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.h"

namespace vexo::py {
namespace {

// Process-lifetime references: the logger outlives every caller, and dropping these at
// interpreter shutdown would decref after finalisation.
struct LoggingState {
  PyObject* module = nullptr;      // vexo.api.vexo_log
  PyObject* log_cls = nullptr;     // VEXOLog
  PyObject* filter_cls = nullptr;  // CustomFilter
};
LoggingState g_state;

nb::handle log_cls() { return nb::handle(g_state.log_cls); }

// Whether a line shows nothing: blanks and colour codes only.
bool shows_nothing(const std::string& line) {
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '\x1b') {
      const size_t end = line.find('m', k);
      if (end == std::string::npos) return false;
      k = end;
    } else if (line[k] != ' ') {
      return false;
    }
  }
  return true;
}

// The continuation lines of a message start under its first character, one column past the
// level letter: their own leading blanks (the message texts pad them for a wider prefix) go,
// as much as all of them share, so a table's rows keep their columns.
std::string align_continuations(const std::string& text) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string::npos) return text;
  std::vector<std::string> rest;
  for (size_t at = first_end + 1;;) {
    const size_t end = text.find('\n', at);
    rest.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  size_t common = std::string::npos;
  for (const std::string& line : rest)
    if (!shows_nothing(line)) common = std::min(common, line.find_first_not_of(' '));
  if (common == std::string::npos) common = 0;
  std::string out = text.substr(0, first_end);
  for (const std::string& line : rest) {
    out += '\n';
    if (shows_nothing(line)) {  // stays empty, keeping a colour's end
      for (char c : line)
        if (c != ' ') out += c;
      continue;
    }
    out += "  ";
    out += line.substr(common);
  }
  return out;
}

nb::object format_message(nb::handle self, nb::handle record) {
  nb::object base = nb::module_::import_("logging").attr("Formatter").attr("formatMessage");
  return nb::str(align_continuations(nb::cast<std::string>(base(self, record))).c_str());
}

nb::object formatter_cls() {
  static PyObject* cls = [] {
    nb::object logging = nb::module_::import_("logging");
    nb::dict ns;
    ns["formatMessage"] =
        nb::cpp_function(format_message, nb::is_method(), nb::name("formatMessage"), nb::arg("record"));
    ns["__module__"] = nb::str("vexo.api.vexo_log");
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))("VEXOFormatter", nb::make_tuple(logging.attr("Formatter")), ns)
        .release()
        .ptr();
  }();
  return nb::borrow(cls);
}

nb::object new_formatter() { return formatter_cls()("%(levelname)s %(message)s"); }

void equip_handler(nb::handle handler, nb::handle level) {
  handler.attr("setLevel")(level);
  handler.attr("setFormatter")(new_formatter());
  handler.attr("addFilter")(nb::handle(g_state.filter_cls)());
}

class PyLogSink : public LogSink {
 public:
  void log(int level, const std::string& text) override {
    if (!Py_IsInitialized()) return fallback_.log(level, text);
    nb::gil_scoped_acquire gil;
    log_cls().attr("logger").attr("log")(level, text);
  }

  void plain(const std::string& text) override {
    if (!Py_IsInitialized()) return fallback_.plain(text);
    nb::gil_scoped_acquire gil;
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("flush")();
  }

  std::string caller_name() override {
    if (!Py_IsInitialized()) return {};
    nb::gil_scoped_acquire gil;
    // Compiled, the logger puts no frame on the host's stack, so its nearest caller is
    // the innermost host frame; otherwise the logging method itself holds depth 0.
    bool release = truthy(nb::handle(g_state.module).attr("release"));
    try {
      nb::object frame = nb::module_::import_("sys").attr("_getframe")(release ? 0 : 1);
      return nb::cast<std::string>(frame.attr("f_code").attr("co_name"));
    } catch (nb::python_error&) {
      return {};  // no host frame deep enough, e.g. on a native worker thread
    }
  }

  std::optional<std::string> toolkit_version() override {
    if (!Py_IsInitialized()) return std::nullopt;
    nb::gil_scoped_acquire gil;
    try {
      nb::object version = nb::module_::import_("importlib.metadata").attr("version")("vexo-zovavud2");
      return text(version);
    } catch (nb::python_error&) {
      return std::nullopt;
    }
  }

 private:
  StderrSink fallback_;
};

bool custom_filter(nb::handle, nb::handle record) {
  int levelno = nb::cast<int>(record.attr("levelno"));
  const char* name = nullptr;
  if (levelno == log_level::ERROR)
    name = "\x1b[1;31mE\x1b[0m";
  else if (levelno == log_level::WARNING)
    name = "\x1b[1;33mW\x1b[0m";
  else if (levelno == log_level::INFO)
    name = "I";
  else if (levelno == log_level::DEBUG)
    name = "D";
  if (name) nb::setattr(record, "levelname", nb::str(name));
  return true;
}

}  // namespace

nb::object make_custom_filter_class(nb::module_ m) {
  nb::object logging = nb::module_::import_("logging");
  nb::dict ns;
  ns["filter"] = nb::cpp_function(custom_filter, nb::is_method(), nb::name("filter"), nb::arg("record"));
  ns["__module__"] = m.attr("__name__");
  nb::object cls = nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
      "CustomFilter", nb::make_tuple(logging.attr("Filter")), ns);
  g_state.filter_cls = cls.inc_ref().ptr();
  return cls;
}

void setup_logger(nb::module_ m, nb::object vexolog_cls, nb::object) {
  g_state.module = m.inc_ref().ptr();
  g_state.log_cls = vexolog_cls.inc_ref().ptr();
  nb::object logging = nb::module_::import_("logging");
  nb::setattr(vexolog_cls, "inited", nb::bool_(false));
  nb::object logger = logging.attr("getLogger")("vexoLogger");
  logger.attr("setLevel")(logging.attr("DEBUG"));
  nb::setattr(logger, "propagate", nb::bool_(false));
  nb::object h_stdout = logging.attr("StreamHandler")(nb::module_::import_("sys").attr("stderr"));
  equip_handler(h_stdout, logging.attr("ERROR"));
  logger.attr("addHandler")(h_stdout);
  nb::setattr(vexolog_cls, "logger", logger);
  nb::setattr(vexolog_cls, "h_stdout", h_stdout);
  nb::setattr(vexolog_cls, "inited", nb::bool_(true));
  VEXOLog::set_sink(std::make_shared<PyLogSink>());
}

void reset_log_level_and_file_path(nb::handle level, nb::handle file_path) {
  log_cls().attr("h_stdout").attr("setLevel")(level);
  if (file_path.is_none()) return;
  nb::object handler = nb::module_::import_("logging").attr("FileHandler")(file_path);
  equip_handler(handler, level);
  log_cls().attr("logger").attr("addHandler")(handler);
}

nb::object set_log_level_and_file_path(nb::handle verbose, nb::handle log_file) {
  nb::object init_dump_file = nb::module_::import_("vexo.api.vexo_utils").attr("init_dump_file");
  nb::object logging = nb::module_::import_("logging");
  nb::object environ = nb::module_::import_("os").attr("environ");

  enum class Mode { none, debug, info } mode;
  if (nb::isinstance<nb::str>(verbose))
    mode = nb::cast<std::string>(verbose) == "debug" ? Mode::debug : Mode::none;
  else
    mode = truthy(verbose) ? Mode::debug : Mode::info;

  if (mode == Mode::debug) {
    if (!log_file.is_none()) init_dump_file(log_file);
    reset_log_level_and_file_path(logging.attr("DEBUG"), log_file);
    environ["TRANSFER_LOG_LEVEL"] = "5";
    environ["TF_CPP_MIN_LOG_LEVEL"] = "0";
  } else if (mode == Mode::info) {
    reset_log_level_and_file_path(logging.attr("INFO"), nb::none());
    environ["TRANSFER_LOG_LEVEL"] = "2";
    environ["TF_CPP_MIN_LOG_LEVEL"] = "1";
  }

  nb::object logger = log_cls().attr("logger");
  nb::list handlers(logger.attr("handlers"));
  if (nb::len(handlers) >= 2) {
    // Handlers at CRITICAL stand for ones switched off; a lone handler is kept.
    for (nb::handle h : handlers)
      if (nb::cast<int>(h.attr("level")) == log_level::CRITICAL) logger.attr("removeHandler")(h);
  }
  return nb::borrow(log_cls());
}

}  // namespace vexo::py
