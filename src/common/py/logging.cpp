#include "common/py/logging.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/log_gate.h"

namespace vexo::py {
namespace {

// The logger's module is looked up by name whenever it is needed rather than held: a
// reference kept for the whole process would keep alive, past the interpreter's exit,
// everything the user's handlers on the logger reach (the globals of the module that
// defined them, and every object those hold), and nanobind reports those as leaked.
std::string& module_name() {
  static std::string name;  // vexo.api.vexo_log
  return name;
}

// The module, or an invalid object while it is not (or no longer) imported.
nb::object log_module() {
  PyObject* m = PyImport_GetModule(nb::str(module_name().c_str()).ptr());
  if (!m) {
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(m);
}

nb::object log_cls() {
  nb::object m = log_module();
  if (!m.is_valid()) throw vexo::Error("the module " + module_name() + " is not imported");
  return m.attr("VEXOLog");
}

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
  return message_str(align_continuations(text(base(self, record))));
}

// The formatter's class, made once per logging module and kept as its attribute (looked up,
// like the module, so that nothing of it is held past the interpreter's exit).
nb::object make_formatter_class(nb::handle m) {
  nb::object logging = nb::module_::import_("logging");
  nb::dict ns;
  ns["formatMessage"] =
      nb::cpp_function(format_message, nb::is_method(), nb::name("formatMessage"), nb::arg("record"));
  ns["__module__"] = m.attr("__name__");
  return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))("VEXOFormatter",
                                                                nb::make_tuple(logging.attr("Formatter")), ns);
}

nb::object new_formatter() {
  nb::object m = log_module();
  if (!m.is_valid()) throw vexo::Error("the module " + module_name() + " is not imported");
  return m.attr("VEXOFormatter")("%(levelname)s %(message)s");
}

void equip_handler(nb::handle handler, nb::handle level, nb::handle filter_cls) {
  handler.attr("setLevel")(level);
  handler.attr("setFormatter")(new_formatter());
  handler.attr("addFilter")(filter_cls());
}

class PyLogSink : public LogSink, public LogGate {
 public:
  // The host logger's own test (its level, `disable`), then the handlers a record would
  // be passed to: a record none of them takes writes nothing.
  bool shows(int level) override {
    if (!Py_IsInitialized()) return true;
    nb::gil_scoped_acquire gil;
    nb::object m = log_module();
    if (!m.is_valid()) return true;
    nb::object logger = m.attr("VEXOLog").attr("logger");
    if (!truthy(logger.attr("isEnabledFor")(level))) return false;
    bool any_handler = false;
    for (nb::object c = logger; c.is_valid() && !c.is_none();) {
      for (nb::handle h : nb::list(c.attr("handlers"))) {
        any_handler = true;
        if (nb::cast<int>(h.attr("level")) <= level) return true;
      }
      if (!truthy(c.attr("propagate"))) break;
      c = c.attr("parent");
    }
    if (any_handler) return false;
    // With no handler at all the host's last-resort handler takes the record.
    nb::object last = nb::module_::import_("logging").attr("lastResort");
    return !last.is_none() && nb::cast<int>(last.attr("level")) <= level;
  }

  void log(int level, const std::string& text) override {
    if (!Py_IsInitialized()) return fallback_.log(level, text);
    nb::gil_scoped_acquire gil;
    nb::object m = log_module();
    if (!m.is_valid()) return fallback_.log(level, text);
    m.attr("VEXOLog").attr("logger").attr("log")(level, message_str(text));
  }

  void plain(const std::string& text) override {
    if (!Py_IsInitialized()) return fallback_.plain(text);
    nb::gil_scoped_acquire gil;
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(message_str(text));
    out.attr("flush")();
  }

  std::string caller_name() override {
    if (!Py_IsInitialized()) return {};
    nb::gil_scoped_acquire gil;
    // Compiled, the logger puts no frame on the host's stack, so its nearest caller is
    // the innermost host frame; otherwise the logging method itself holds depth 0.
    nb::object m = log_module();
    bool release = m.is_valid() && truthy(m.attr("release"));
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
  return cls;
}

void setup_logger(nb::module_ m, nb::object vexolog_cls, nb::object filter_cls) {
  module_name() = nb::cast<std::string>(m.attr("__name__"));
  nb::setattr(m, "VEXOFormatter", make_formatter_class(m));
  nb::object logging = nb::module_::import_("logging");
  nb::setattr(vexolog_cls, "inited", nb::bool_(false));
  nb::object logger = logging.attr("getLogger")("vexoLogger");
  logger.attr("setLevel")(logging.attr("DEBUG"));
  nb::setattr(logger, "propagate", nb::bool_(false));
  nb::object h_stdout = logging.attr("StreamHandler")(nb::module_::import_("sys").attr("stderr"));
  equip_handler(h_stdout, logging.attr("ERROR"), filter_cls);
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
  equip_handler(handler, level, log_module().attr("CustomFilter"));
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
  // A copy: removeHandler edits the logger's own list, which must not be walked meanwhile.
  nb::list handlers = as_list(logger.attr("handlers"));
  if (nb::len(handlers) >= 2) {
    // Handlers at CRITICAL stand for ones switched off; a lone handler is kept.
    for (nb::handle h : handlers)
      if (nb::cast<int>(h.attr("level")) == log_level::CRITICAL) logger.attr("removeHandler")(h);
  }
  return nb::borrow(log_cls());
}

}  // namespace vexo::py
