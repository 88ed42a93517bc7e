// The Python side of the core: what every module.cpp uses to cross the boundary.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "common/error.h"

namespace vexo::py {

namespace nb = nanobind;

// Run once per process by every module's initialiser: exception translation and the
// Python-backed services. Safe to call again.
void init_bridge();

// Import a module the caller depends on, so its initialiser has run.
nb::module_ require_module(const char* name);

// Serialized bytes of a message.
nb::bytes to_bytes(const google::protobuf::MessageLite& msg);

// Fill `out` from bytes or from any object with SerializeToString (an onnx message).
void parse_message(nb::handle obj, google::protobuf::MessageLite& out, const char* what);

template <class M>
M from_py_message(nb::handle obj, const char* what) {
  M msg;
  parse_message(obj, msg, what);
  return msg;
}

// An onnx package message (`onnx.<type_name>`) holding `msg`.
nb::object to_py_message(const google::protobuf::MessageLite& msg, const char* type_name);

// Replace the content of the Python message `target` by `msg`, in place.
void assign_py_message(nb::handle target, const google::protobuf::MessageLite& msg);

// An integer argument as Python takes one (anything with __index__); the host's TypeError
// or OverflowError otherwise.
int64_t to_int64(nb::handle obj);

// A Python int (bool included) that an int64 holds; a larger one is no INT attribute, and is
// left to onnx's attribute helper, whose refusal names the value.
bool is_int64(nb::handle obj);

// Python truth of an object.
bool truthy(nb::handle obj);

// str(obj), as UTF-8 text.
std::string text(nb::handle obj);

// A str's strict UTF-8 form; nullopt for one holding a lone surrogate, which has none (the
// caller names what it was).
std::optional<std::string> utf8_of(nb::handle str);

// A Python str of the whole text: names read from files may hold NUL characters, which a
// C string would cut short.
inline nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// `key in container`.
bool contains(nb::handle container, nb::handle key);

// A path argument (text, bytes or path-like object) as the file system's bytes, the way
// open() takes it; a path holding a NUL is refused (ValueError).
std::string fspath(nb::handle path);

// The Python str of a path's bytes, as os.fsdecode gives it: bytes that are not UTF-8 come
// back as the same bytes through fspath.
nb::str path_str(std::string_view s);

// `path` opened in `mode` through TensorFlow's file layer (`tf.io.gfile.GFile`, which also
// reads the file systems TensorFlow adds), or through Python's own open() when the name is
// not UTF-8, which that layer cannot take.
nb::object tf_open(nb::handle tf, nb::handle path, const char* mode);

// The Python str of a message's text, which may carry bytes that are not UTF-8 (names and
// paths from files): those show as backslash escapes.
nb::str message_str(std::string_view s);

// A dict a caller hands in, keyed by names: another container would be read as an empty
// dict, so it is refused by name (TypeError naming `what` and the type it got).
nb::dict dict_arg(nb::handle d, const char* what, const char* keys = "tensor names");

// A key of such a dict, as text; a key that is no str is refused naming `what` and the key.
std::string key_arg(nb::handle k, const char* what, const char* keys = "tensor names");

// A new list of the items of any iterable (nb::list(object) would only retype it).
nb::list as_list(nb::handle h);

// The items of `h` when it is iterable, none when it is not (so the caller can name what it
// wanted); an error raised while iterating propagates.
std::optional<std::vector<nb::object>> iter_items(nb::handle h);

// Install the sink that forwards core log records to the host's logger, for the logging
// module object `vexo_log` (whose `release` flag selects the caller frame depth).
void install_log_sink(nb::module_ vexo_log);

}  // namespace vexo::py
