// The shared steps of the framework checks. The check data goes through NumPy's global
// generator, reseeded with 0 each time, because callers rely on its exact stream and on the
// reseeded state it leaves behind; pictures are decoded by the core's image functions.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/source_verify/check_common.h"
#include "api/vexo_utils/image_ops.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/module_path.h"
#include "common/py/tensor_bridge.h"
#include "common/pytext.h"

namespace vexo::source_verify_py {
namespace {

using namespace nb::literals;
using pytext::format;
using vexo::py::text;
using vexo::py::truthy;

void anchor() {}

// Held for the life of the process (never released): a module taken out of sys.modules
// must not leave the calls below reading a freed object.
nb::handle g_module;

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

nb::module_ np() { return nb::module_::import_("numpy"); }

bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()); }
bool is_ndarray(nb::handle h) { return PyObject_IsInstance(h.ptr(), np().attr("ndarray").ptr()) == 1; }

// The package that holds this module ("vexo.api"), for the relative imports.
std::string package_name(nb::handle m) {
  std::string name = text(m.attr("__name__"));
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

nb::module_ sibling(const char* name) {
  std::string pkg = package_name(g_module);
  return nb::module_::import_((pkg.empty() ? std::string(name) : pkg + "." + name).c_str());
}

// Every mean 0 and every std 1: the data is fed as drawn, without a picture.
bool identity_norm(nb::handle mean, nb::handle std_) {
  nb::object means = checked(PySet_New(mean.ptr()));
  nb::object stds = checked(PySet_New(std_.ptr()));
  return nb::len(means) == 1 && nb::object(mean[nb::int_(0)]).equal(nb::int_(0)) && nb::len(stds) == 1 &&
         nb::object(std_[nb::int_(0)]).equal(nb::int_(1));
}

// The picture as (height, width, 3) RGB uint8 resized to `w` x `h`, as OpenCV's imread,
// BGR-to-RGB conversion and bilinear resize give it.
nb::object read_picture(const std::string& path, int64_t w, int64_t h) {
  std::optional<Tensor> img;
  std::string why;
  try {
    img = image::decode_bgr(read_file(path), "'" + path + "'");
  } catch (const FileError& e) {
    // Unreadable and undecodable files are the same fault, but the user is told which.
    why = " " + e.user_reason();
  }
  if (!img) VEXOLog::e(format("The image of {} is invalid!", {path}) + why);
  Tensor rgb = image::cvt_color(*img, image::ColorConv::BGR2RGB);
  // The tensor's storage is handed to the array; copy so the array owns plain memory.
  return vexo::py::to_numpy(image::resize_linear(rgb, w, h)).attr("copy")();
}

int64_t dim(nb::handle shape, int64_t i) {
  int64_t n = static_cast<int64_t>(nb::len(shape));
  return vexo::py::to_int64(shape[nb::int_(i < 0 ? n + i : i)]);
}

// Arithmetic on a 0-d array gives a NumPy scalar, which no session takes as an input: the
// data of a scalar input stays an array.
nb::tuple arrays(nb::handle a, nb::handle b) { return nb::make_tuple(np().attr("asarray")(a), np().attr("asarray")(b)); }

// Steps 6 and 7 of the normalised float32 branch: the picture in place of drawn integers,
// then (data - mean) / std with the channels on the layout's axis.
nb::tuple normalised_pair(nb::object img, bool is_random, nb::handle shape, nb::handle layout, nb::handle mean,
                          nb::handle std_) {
  bool nhwc = layout.equal(nb::str("nhwc"));
  if (nb::len(shape) == 4 && (is_random || is_str(img))) {
    int64_t c = nhwc ? dim(shape, -1) : dim(shape, -3);
    int64_t h = nhwc ? dim(shape, -3) : dim(shape, -2);
    int64_t w = nhwc ? dim(shape, -2) : dim(shape, -1);
    int64_t n = dim(shape, 0);
    if (c == 3) {
      std::string path = is_str(img) ? text(img)
                                     : text(sibling("vexo_platform").attr("get_res_path")()) + "/road_300x300.jpg";
      img = read_picture(path, w, h);
      if (layout.equal(nb::str("nchw"))) img = img.attr("transpose")(2, 0, 1);
      img = np().attr("expand_dims")(img, 0);
      if (n > 1) {
        nb::list copies;
        for (int64_t k = 0; k < n; ++k) copies.append(img);
        img = np().attr("concatenate")(copies, "axis"_a = 0);
      }
    }
  }
  if (is_str(img))
    VEXOLog::e(format("The picture check data '{}' needs an input of 4 axes and 3 channels, not the shape {}!",
                      {text(img), text(nb::repr(shape))}));
  nb::object img2;
  if (nhwc) {
    img2 = div(sub(img, np().attr("array")(mean)), np().attr("array")(std_));
  } else {
    size_t ndim = nb::len(nb::object(img.attr("shape")));
    nb::list mean_shape;
    for (size_t i = 0; i < ndim; ++i) mean_shape.append(1);
    if (ndim > 1) mean_shape[1] = nb::len(mean);
    nb::object mean2 = np().attr("array")(mean).attr("reshape")(mean_shape);
    nb::object std2 = np().attr("array")(std_).attr("reshape")(mean_shape);
    img2 = div(sub(img, mean2), std2);
  }
  return arrays(img2.attr("astype")("float32"), img.attr("astype")("uint8"));
}

// A picture path reaches only the normalised float32 branch; elsewhere it is no data. A
// float32 input is told what it lacks, the mean and std, an input of another type its type.
void refuse_picture_path(nb::handle img, nb::handle dtype) {
  if (!is_str(img)) return;
  if (dtype.equal(nb::str("float32")))
    VEXOLog::e(format("The picture check data '{}' is only for a float32 input normalised by mean and std, but "
                      "this input has none (mean 0 and std 1): give its mean_values and std_values!",
                      {text(img)}));
  VEXOLog::e(format("The picture check data '{}' is only for a float32 input normalised by mean and std, not "
                    "for dtype '{}'!",
                    {text(img), text(dtype)}));
}

// The result files are written whole or not at all, through a fresh sibling renamed over the
// target, so neither a failure nor a file of the user's bearing a fixed temporary name is hurt.
void write_bytes(const std::string& path, nb::handle data) {
  nb::bytes b = nb::borrow<nb::bytes>(data);
  write_file_atomic(path, std::string_view(b.c_str(), b.size()));
}

void save_pickle(const std::string& path, nb::handle obj) {
  write_bytes(path, nb::module_::import_("pickle").attr("dumps")(obj));
}

// The dataset list parts a sample's files at blanks and its samples at line ends, and trims
// each entry: white space kept in a file name would make the list name files that are not there.
nb::object without_white_space(nb::handle name) {
  PyObject* s = name.ptr();
  if (!PyUnicode_Check(s)) return nb::borrow(name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::vector<Py_UCS4> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    out[static_cast<size_t>(i)] = Py_UNICODE_ISSPACE(c) ? Py_UCS4('_') : c;
  }
  return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
}

void save_npy(const std::string& path, nb::handle array) {
  nb::object buf = nb::module_::import_("io").attr("BytesIO")();
  np().attr("save")(buf, array);
  write_bytes(path, buf.attr("getvalue")());
}

}  // namespace

void init_check_common(nb::module_& m) {
  g_module = m;
  g_module.inc_ref();
  std::string pkg = package_name(m);
  auto rel = [&](const char* name) { return vexo::py::require_module((pkg + "." + name).c_str()); };
  m.attr("os") = nb::module_::import_("os");
  m.attr("sys") = nb::module_::import_("sys");
  m.attr("np") = np();
  m.attr("pickle") = nb::module_::import_("pickle");
  m.attr("vexoLog") = rel("vexo_log").attr("VEXOLog");
  m.attr("Session") = rel("session").attr("Session");
  nb::module_ utils = rel("vexo_utils");
  m.attr("print_check_results") = utils.attr("print_check_results");
  m.attr("file_name") = utils.attr("file_name");

  // The package root is the parent of this file's folder, symbolic links resolved.
  std::filesystem::path here = std::filesystem::weakly_canonical(
      vexo::py::shared_object_path(reinterpret_cast<const void*>(&anchor)));
  m.attr("caffe_root") = here.parent_path().parent_path().string() + "/base/convertor/caffe/";
  const char* qz = std::getenv("USE_QZ_CAFFE");
  m.attr("USE_QZ_CAFFE") = qz != nullptr && std::string(qz) == "1";
  m.attr("GEN_DATASET") = false;
}

nb::module_ verify_module() { return nb::borrow<nb::module_>(g_module); }

namespace {

// The declared shape's element count, refused past the bound before any array is made: the
// draw and its conversions hold several float64 copies of it (a 95-byte model declaring
// [1, 3, 8192, 8192] took 4.5 GiB).
void refuse_oversized_random_data(nb::handle attr, nb::handle shape, nb::handle name) {
  int64_t count = 1;
  bool over = false;
  for (nb::handle d : shape) {
    if (!PyLong_Check(d.ptr())) return;  // a symbolic size is the shape checks' business
    const int64_t v = vexo::py::to_int64(d);
    if (v <= 0) return;
    if (__builtin_mul_overflow(count, v, &count) || count > kMaxRandomElements) over = true;
  }
  if (!over) return;
  // A record handed in by itself may carry neither a name nor an index: the shape alone names it.
  std::string who;
  if (!name.is_none())
    who = " " + pytext::repr(text(name));
  else if (vexo::py::contains(attr, nb::str("idx")))
    who = " at index " + text(nb::repr(nb::object(attr["idx"])));
  VEXOLog::e(format("The input{} declares the shape {}, more than {} elements: too large to make random check data "
                    "for! Please give it check data or a smaller size.",
                    {who, text(nb::repr(nb::list(shape))), std::to_string(kMaxRandomElements)}));
}

}  // namespace

nb::tuple create_random_data(nb::handle attr, nb::handle shape_new, nb::handle it, nb::handle name) {
  if (vexo::py::contains(attr, nb::str("values"))) {
    nb::object v = nb::object(attr["values"])[it];
    return nb::make_tuple(v, v);
  }
  nb::object shape = attr["shape"];
  if (truthy(shape_new)) shape = nb::borrow(shape_new);
  nb::object layout = attr["layout"];
  nb::object mean = attr["mean"];
  nb::object std_ = attr["std"];
  nb::object range = attr["range"];
  nb::object dtype = attr["dtype"];

  nb::object img = nb::none();
  if (vexo::py::contains(attr, nb::str("check_data"))) {
    nb::object data = attr["check_data"];
    if (is_str(data)) {
      nb::object os_path = nb::module_::import_("os").attr("path");
      nb::object path = data.attr("strip")();
      // A file is opened by its C path, which ends at a NUL: that would be another file.
      if (text(path).find('\0') != std::string::npos)
        VEXOLog::e("embedded null byte in the path " + text(nb::repr(path)));
      nb::object ext = nb::object(os_path.attr("splitext")(os_path.attr("basename")(path)))[1].attr("lower")();
      std::string file_ext = text(ext);
      if (file_ext == ".jpg" || file_ext == ".jpeg" || file_ext == ".bmp" || file_ext == ".png") {
        img = path;
      } else if (file_ext == ".npy") {
        // A FIFO or device would keep the read waiting; np.load refuses pickled contents by default.
        try {
          refuse_non_regular_file(text(path));
        } catch (const Error& e) {
          VEXOLog::e(e.what());
        }
        img = np().attr("load")(path);
        if (!img.type().is(np().attr("ndarray"))) VEXOLog::e(format("The ndarray of {} is invalid!", {text(path)}));
      } else {
        VEXOLog::e(format("Not support file_ext = {} in file '{}'", {file_ext, text(path)}));
      }
    } else if (is_ndarray(data)) {
      img = data;
    } else {
      VEXOLog::e("Not support check_data type!");
    }
  }

  if (img.is_none()) refuse_oversized_random_data(attr, shape, name);
  nb::module_ random = nb::borrow<nb::module_>(np().attr("random"));
  random.attr("seed")(0);
  nb::object size = nb::tuple(shape);
  auto randint = [&](nb::handle low, nb::handle high) { return random.attr("randint")(low, high, size); };
  auto is = [&](const char* name) { return dtype.equal(nb::str(name)); };

  if (is("float32")) {
    if (identity_norm(mean, std_)) {
      refuse_picture_path(img, dtype);
      if (img.is_none()) img = sub(mul(random.attr("random")(size), nb::int_(2)), nb::int_(1));
      return arrays(img.attr("astype")("float32"), img.attr("astype")("float32"));
    }
    bool is_random = img.is_none();
    if (is_random) img = randint(nb::int_(0), nb::int_(256));
    return normalised_pair(img, is_random, shape, layout, mean, std_);
  }
  // Integer inputs: int32 and int64 within the record's range, the 8-bit types over their
  // span, except that int8's exclusive high bound is 127, as existing check data was drawn.
  struct IntDraw {
    const char* dtype;
    bool from_range;
    int low, high;
  };
  for (const IntDraw& d : {IntDraw{"int32", true, 0, 0}, IntDraw{"int64", true, 0, 0}, IntDraw{"uint8", false, 0, 256},
                           IntDraw{"int8", false, -128, 127}}) {
    if (!is(d.dtype)) continue;
    refuse_picture_path(img, dtype);
    if (img.is_none())
      img = d.from_range ? randint(range[nb::int_(0)], range[nb::int_(-1)]) : randint(nb::int_(d.low), nb::int_(d.high));
    return arrays(img.attr("astype")(d.dtype), img.attr("astype")(d.dtype));
  }
  if (is("bool")) {
    refuse_picture_path(img, dtype);
    if (img.is_none()) {
      nb::list choices, p;
      choices.append(false);
      choices.append(true);
      p.append(0.3);
      p.append(0.7);
      img = random.attr("choice")(choices, "size"_a = size, "p"_a = p);
    }
    return arrays(img, img);
  }
  VEXOLog::e(format("Not support input data type '{}'!", {text(dtype)}));
  return {};
}

void save_inputs_and_outputs(nb::handle onnx_inputs, nb::handle ori_outputs, nb::handle ori_inputs,
                             nb::handle qat_inf) {
  if (truthy(verify_module().attr("GEN_DATASET"))) {
    std::string line;
    std::vector<std::string> used;
    if (!ori_inputs.is_none()) {
      if (!nb::isinstance<nb::dict>(ori_inputs))
        throw nb::type_error(("_save_inputs_and_outputs(ori_inputs) needs a dict of input names to arrays, not " +
                              text(nb::borrow(ori_inputs.type()).attr("__name__")))
                                 .c_str());
      for (auto [name, array] : nb::borrow<nb::dict>(ori_inputs)) {
        std::string safe = text(without_white_space(verify_module().attr("file_name")(name)));
        // Two names with one safe form would share a file and lose the first array.
        std::string stem = safe;
        for (int k = 1; std::find(used.begin(), used.end(), stem) != used.end(); ++k)
          stem = safe + "_" + std::to_string(k);
        used.push_back(stem);
        save_npy(stem + ".npy", array);
        line += stem + ".npy  ";
      }
    }
    write_bytes("dataset_d.txt", nb::bytes((line + "\n").data(), line.size() + 1));
  }
  save_pickle("check_onnx_inputs.pkl", onnx_inputs);
  save_pickle("check_ori_outputs.pkl", ori_outputs);
  if (truthy(ori_inputs)) save_pickle("check_ori_inputs.pkl", ori_inputs);
  if (qat_inf.is_valid() && truthy(qat_inf)) save_pickle("check_qat_inf.pkl", qat_inf);
}

CheckInputs make_check_inputs(nb::handle inputs_meta) {
  CheckInputs out;
  for (auto [name, record] : nb::borrow<nb::dict>(nb::object(inputs_meta["attrs"]))) {
    if (truthy(record["is_output"])) continue;
    nb::tuple pair = create_random_data(record, nb::none(), nb::int_(0), name);
    out.onnx_inputs[name] = pair[0];
    out.ori_inputs[name] = pair[1];
  }
  return out;
}

GraphRun run_graph(nb::handle ir, nb::handle onnx_inputs) {
  GraphRun run;
  run.session = verify_module().attr("Session")(ir);
  run.outputs = run.session.attr("run")(onnx_inputs);
  return run;
}

nb::list output_names(nb::handle session, size_t count) {
  nb::list names;
  for (size_t j = 0; j < count; ++j)
    names.append(nb::object(session.attr("get_outputs")())[nb::int_(j)].attr("name"));
  return names;
}

bool compare_outputs(const char* prefix, nb::handle names, nb::handle outs_truth, nb::handle outs,
                     nb::handle torch_outputs) {
  nb::object fn = verify_module().attr("print_check_results");
  nb::object flag = torch_outputs.is_none() ? fn(prefix, names, outs_truth, outs)
                                            : fn(prefix, names, outs_truth, outs, torch_outputs);
  return truthy(flag);
}

}  // namespace vexo::source_verify_py
