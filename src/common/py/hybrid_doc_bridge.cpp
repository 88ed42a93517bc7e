// The hybrid configuration document as Python objects, and the YAML file service over
// ruamel.yaml (round-trip, pure implementation, the indentation users read).
#include "common/py/hybrid_doc_bridge.h"

#include <nanobind/stl/string.h>

#include <string>

#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/services.h"

namespace vexo::py {

using namespace nb::literals;

namespace {

constexpr int kCommentColumn = 100;

nb::object commented_map() { return nb::module_::import_("ruamel.yaml.comments").attr("CommentedMap")(); }

// A text holding NEL (U+0085) is written by the emitter in single quotes, where the reader
// folds that character into a blank: the name would not read back. Double quotes escape it.
nb::object doc_str(std::string_view s) {
  if (s.find("\xC2\x85") == std::string_view::npos) return py_str(s);
  return nb::module_::import_("ruamel.yaml.scalarstring").attr("DoubleQuotedScalarString")(py_str(s));
}

nb::object value_to_py(const DocValue& d) {
  return std::visit(
      [](const auto& x) -> nb::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nb::none();
        else if constexpr (std::is_same_v<T, bool>) return nb::bool_(x);
        else if constexpr (std::is_same_v<T, int64_t>) return nb::int_(x);
        else if constexpr (std::is_same_v<T, double>) return nb::float_(x);
        else if constexpr (std::is_same_v<T, std::string>) return doc_str(x);
        else {
          nb::list l;
          for (const DocValue& e : x) l.append(value_to_py(e));
          return l;
        }
      },
      d.v);
}

// A field holds a number, a text or a list of them: lists nested past this depth are no
// parameter and would take the C stack (a caller's mapping can nest without bound), and past
// this many values in all no tensor's channels (YAML aliases let a few lines of a file name
// one list in another again and again, which is read here as that many values).
constexpr int kMaxNesting = 32;
constexpr int64_t kMaxValues = int64_t{1} << 22;

DocValue value_from_py(nb::handle o, const std::string& where, int64_t& values, int depth = 0) {
  // A NumPy array stands for the list of its values: it answers the index protocol, which
  // takes only one integer, and would fail there naming nothing of the document.
  if (PyObject_IsInstance(o.ptr(), ndarray_type().ptr()) == 1) {
    if (nb::cast<int64_t>(o.attr("size")) > kMaxValues - values)
      throw vexo::TypeError("The " + where + " holds more than " + std::to_string(kMaxValues) + " values!");
    return value_from_py(o.attr("tolist")(), where, values, depth);
  }
  if (++values > kMaxValues)
    throw vexo::TypeError("The " + where + " holds more than " + std::to_string(kMaxValues) + " values!");
  if (o.is_none()) return {};
  if (PyBool_Check(o.ptr())) return DocValue{o.ptr() == Py_True};
  // A YAML escape can give a lone surrogate, which has no UTF-8 form: it then equals no
  // table text, and the rules name the record.
  if (PyUnicode_Check(o.ptr())) return DocValue{text(o)};
  if (PyFloat_Check(o.ptr())) return DocValue{PyFloat_AsDouble(o.ptr())};
  if (PyIndex_Check(o.ptr())) {
    int overflow = 0;
    nb::object i = nb::steal(PyNumber_Index(o.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // Beyond 64 bits only the value as a float can be compared.
    if (overflow) return DocValue{PyLong_AsDouble(i.ptr())};
    return DocValue{static_cast<int64_t>(v)};
  }
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    if (depth == kMaxNesting)
      throw vexo::TypeError("The " + where + " nests lists more than " + std::to_string(kMaxNesting) + " deep!");
    std::vector<DocValue> out;
    for (nb::handle e : o) out.push_back(value_from_py(e, where, values, depth + 1));
    return DocValue{std::move(out)};
  }
  // NumPy's float scalars and the like.
  if (PyObject_HasAttrString(o.ptr(), "__float__") && !is_mapping(o))
    return DocValue{nb::cast<double>(nb::float_(o))};
  // Anything else equals no table field; its text keeps the user's value visible.
  std::string shown(1, '<');
  shown.append(text(o)).push_back('>');
  return DocValue{std::move(shown)};
}

nb::object items_of(nb::handle mapping) { return mapping.attr("items")(); }

}  // namespace

bool is_mapping(nb::handle obj) {
  nb::object abc = nb::module_::import_("collections.abc").attr("Mapping");
  return PyObject_IsInstance(obj.ptr(), abc.ptr()) == 1;
}

nb::object layer_map_to_py(const LayerMap& layers) {
  nb::object m = commented_map();
  for (const auto& [k, v] : layers.layers) m[doc_str(k)] = doc_str(v);
  for (const auto& [k, c] : layers.comments)
    m.attr("yaml_add_eol_comment")(py_str(c), py_str(k), "column"_a = kCommentColumn);
  if (layers.comment) m.attr("yaml_add_eol_comment")(py_str(*layers.comment), "column"_a = kCommentColumn);
  return m;
}

nb::object hybrid_doc_to_py(const HybridDoc& doc) {
  nb::object m = commented_map();
  if (doc.custom_quantize_layers)
    m["custom_quantize_layers"] = layer_map_to_py(*doc.custom_quantize_layers);
  else if (doc.custom_quantize_layers_null)
    m["custom_quantize_layers"] = nb::none();
  if (doc.quantize_parameters) {
    nb::object qp = commented_map();
    for (const auto& [name, rec] : *doc.quantize_parameters) {
      nb::object r = commented_map();
      for (const auto& [k, v] : rec) r[doc_str(k)] = value_to_py(v);
      qp[doc_str(name)] = r;
    }
    m["quantize_parameters"] = qp;
  } else if (doc.quantize_parameters_null) {
    m["quantize_parameters"] = nb::none();
  }
  return m;
}

LayerMap layer_map_from_py(nb::handle obj) {
  LayerMap out;
  if (obj.is_none()) return out;
  if (!is_mapping(obj)) throw vexo::TypeError("custom_quantize_layers must be a mapping of tensor names to dtypes!");
  for (nb::handle kv : items_of(obj)) {
    nb::object k = kv[0], v = kv[1];
    out.layers[text(k)] = text(v);
  }
  return out;
}

HybridDoc hybrid_doc_from_py(nb::handle obj) {
  if (!is_mapping(obj)) throw vexo::TypeError("The hybrid configuration must be a mapping!");
  HybridDoc doc;
  nb::str cql("custom_quantize_layers"), qp("quantize_parameters");
  if (contains(obj, cql)) {
    nb::object v = obj[cql];
    if (v.is_none()) doc.custom_quantize_layers_null = true;
    else doc.custom_quantize_layers = layer_map_from_py(v);
  }
  if (contains(obj, qp)) {
    nb::object v = obj[qp];
    if (v.is_none()) {
      doc.quantize_parameters_null = true;
    } else {
      if (!is_mapping(v)) throw vexo::TypeError("quantize_parameters must be a mapping of tensor names to records!");
      auto& recs = doc.quantize_parameters.emplace();
      for (nb::handle kv : items_of(v)) {
        const std::string name = text(kv[0]);
        nb::object r = kv[1];
        if (!is_mapping(r)) throw vexo::TypeError("The quantize_parameters['" + name + "'] must be a mapping!");
        ParamRecord rec;
        for (nb::handle fv : items_of(r)) {
          const std::string field = text(fv[0]);
          int64_t values = 0;
          rec[field] = value_from_py(fv[1], "quantize_parameters['" + name + "']['" + field + "']", values);
        }
        recs[name] = std::move(rec);
      }
    }
  }
  return doc;
}

namespace {

nb::object yaml_rt() {
  nb::object yaml = nb::module_::import_("ruamel.yaml").attr("YAML")("typ"_a = "rt", "pure"_a = true);
  yaml.attr("indent")("mapping"_a = 4, "sequence"_a = 4, "offset"_a = 0);
  return yaml;
}

class PyHybridYaml : public HybridYaml {
 public:
  void write(const std::string& path, const HybridDoc& doc) override {
    nb::gil_scoped_acquire gil;
    nb::module_ os = nb::module_::import_("os");
    nb::object ospath = os.attr("path");
    // Through a link to the file it names, as writing the path itself would: the link stays.
    nb::object target = ospath.attr("realpath")(path_str(path));
    nb::object dir = ospath.attr("dirname")(target);
    nb::object base = ospath.attr("basename")(target);
    // A temporary file beside the target, renamed into place: a failed write leaves the
    // old file whole.
    nb::object tmp = ospath.attr("join")(
        dir, nb::str(".{}.{}.tmp").attr("format")(base, nb::module_::import_("uuid").attr("uuid4")().attr("hex")));
    // Created as open() would (the umask applies); an existing file's mode is kept.
    nb::object fd = os.attr("open")(tmp, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0666);
    try {
      nb::object f = os.attr("fdopen")(fd, "w", "encoding"_a = "utf-8");
      try {
        if (truthy(ospath.attr("exists")(target)))
          os.attr("chmod")(tmp, nb::module_::import_("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode")));
        yaml_rt().attr("dump")(hybrid_doc_to_py(doc), f);
      } catch (...) {
        f.attr("close")();
        throw;
      }
      f.attr("close")();
      os.attr("replace")(tmp, target);
    } catch (...) {
      try {
        if (truthy(ospath.attr("exists")(tmp))) os.attr("remove")(tmp);
      } catch (nb::python_error&) {
        // The write's own failure is the one to report.
      }
      throw;
    }
  }

  bool read(const std::string& path, HybridDoc& doc) override {
    nb::gil_scoped_acquire gil;
    nb::object f = nb::module_::import_("builtins").attr("open")(path_str(path), "r", "encoding"_a = "utf-8");
    nb::object data;
    try {
      data = yaml_rt().attr("load")(f);
    } catch (nb::python_error& e) {
      f.attr("close")();
      // The reader recurses per level of nesting: past the interpreter's limit its error
      // names neither the file nor the cause.
      if (e.matches(PyExc_RecursionError))
        throw vexo::Error("The hybrid configuration '" + path + "' nests its values too deeply to be read!");
      if (e.matches(PyExc_UnicodeDecodeError))
        throw vexo::Error("The hybrid configuration '" + path + "' is not UTF-8 text (" + text(nb::str(e.value())) +
                          ")!");
      throw;
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    if (data.is_none()) return false;
    doc = hybrid_doc_from_py(data);
    return true;
  }
};

}  // namespace

void install_hybrid_yaml() { Services::set_hybrid_yaml(std::make_shared<PyHybridYaml>()); }

}  // namespace vexo::py
