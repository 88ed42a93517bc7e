/*
 * Turns an image file, a .npy file or an array in memory into a tensor of the exact shape a model
 * input requires. get_input_img derives batch, channels and image size from r_shape, then picks
 * the source by the variant's type and the file extension. Pictures are fitted to the size by
 * load_image, while arrays arrive as they are. Both then share one path: leading axes are added, a
 * batch of one is repeated, the layout is checked and converted, and the final shape is compared.
 * Values are used right after failed checks, so the code relies on vexoLog::e not returning.
 */
#include "api/vexo_utils/input_loading.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include "api/vexo_utils/image_ops.h"
#include "api/vexo_utils/npy_reader.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/text_util.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using utils_text::tuple_text;

std::string list_text(const std::vector<int64_t>& v) { return pytext::repr(v); }

// A contiguous copy of a 4-d tensor with its axes in the order `perm`.
Tensor transpose4(const Tensor& t, const std::array<size_t, 4>& perm) {
  // Output axis k is input axis perm[k]. For an input of shape (1, 4, 5, 3) the strides in
  // elements are 60, 15, 3, 1; with perm {0, 3, 1, 2} the output has shape (1, 3, 4, 5), and its
  // element (0, 2, 1, 3) comes from offset 2*1 + 1*15 + 3*3 = 26.
  const auto& in = t.shape();
  Tensor::Shape out_shape = {in[perm[0]], in[perm[1]], in[perm[2]], in[perm[3]]};
  Tensor out(t.dtype(), out_shape);
  size_t item = t.itemsize();
  std::array<size_t, 4> in_stride;
  in_stride[3] = 1;
  for (int a = 2; a >= 0; --a) in_stride[a] = in_stride[a + 1] * static_cast<size_t>(in[a + 1]);
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  for (int64_t i0 = 0; i0 < out_shape[0]; ++i0)
    for (int64_t i1 = 0; i1 < out_shape[1]; ++i1)
      for (int64_t i2 = 0; i2 < out_shape[2]; ++i2)
        for (int64_t i3 = 0; i3 < out_shape[3]; ++i3) {
          size_t off = i0 * in_stride[perm[0]] + i1 * in_stride[perm[1]] + i2 * in_stride[perm[2]] + i3 * in_stride[perm[3]];
          // The destination is filled front to back, so it needs no offset of its own. Copying by
          // item size makes the loop work for elements of any type.
          std::memcpy(dst, src + off * item, item);
          dst += item;
        }
  return out;
}

// `n` copies of `t` joined along axis 0. The count comes from the caller's batch size:
// one the machine's memory cannot hold is refused before anything is allocated.
Tensor repeat_batch(const Tensor& t, int64_t n) {
  Tensor::Shape shape = t.shape();
  int64_t total = 0;
  const auto memory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The product is tested for overflow before it is compared, since a wrapped total could look
  // small enough. The limit is the machine's physical memory, not what is free at the moment.
  if (__builtin_mul_overflow(static_cast<int64_t>(t.nbytes()), n, &total) || static_cast<uint64_t>(total) > memory)
    vexoLog::e(pytext::format("The r_expand_batch {} is too large: {} copies of the input of shape {} take more bytes "
                              "than this machine's memory!",
                              {std::to_string(n), std::to_string(n), tuple_text(t.shape())}));
  shape[0] *= n;
  Tensor out(t.dtype(), shape);
  if (t.nbytes() == 0) return out;
  // Copy k starts at k times the byte size of the input: three copies of a 48-byte tensor land at
  // 0, 48 and 96.
  for (int64_t k = 0; k < n; ++k) std::memcpy(out.bytes() + k * t.nbytes(), t.bytes(), t.nbytes());
  return out;
}

// What a source delivered, before it is fitted to the required shape. The layout describes this
// data, not the one the caller wants, and decides later which check and transpose apply.
struct Loaded {
  Tensor data;
  std::string layout;
  // Set for decoded pictures, which never carry a batch axis; adding one is then expected and
  // gives no warning.
  bool from_pic = false;
};

// The picture is brought to red-green-blue, resized, and only then put in the requested channel
// order or reduced to gray. The result has three axes (height, width, channels); get_input_img
// adds the batch axis.
Loaded load_image(const std::string& path, const std::vector<int64_t>& r_shape, const std::optional<int64_t>& channel,
                  const std::vector<int64_t>& height_width, bool r_rgb2bgr) {
  std::optional<Tensor> img;
  std::string why;
  try {
    img = image::decode_bgr(read_file(path), "'" + path + "'");
  } catch (const FileError& e) {
    // A file that cannot be read is an invalid image like one that cannot be decoded; the
    // user is told which (a dataset line naming a file that is not there).
    why = " " + e.user_reason();
  }
  if (!img) vexoLog::e(pytext::format("The image of {} is invalid!", {path}) + why);
  Tensor data = image::cvt_color(*img, image::ColorConv::BGR2RGB);
  // This check must come before the indexing below. An r_shape of three elements such as {1, 3,
  // 224} leaves a single size here and is refused, as is one with fewer elements.
  if (height_width.size() != 2)
    vexoLog::e(pytext::format("The height_width of r_shape {} is invalid!", {list_text(height_width)}));
  // The pair is stored height first, while resize_linear takes the width first, hence the swapped
  // indices.
  data = image::resize_linear(data, height_width[1], height_width[0]);
  if (r_rgb2bgr) data = image::cvt_color(data, image::ColorConv::RGB2BGR);
  if (channel == 1) {
    // The luminance is the same either way; only the channel order named differs.
    data = image::cvt_color(data, r_rgb2bgr ? image::ColorConv::BGR2GRAY : image::ColorConv::RGB2GRAY);
    // The gray conversion drops the channel axis; it is put back so that the layout stays "nhwc"
    // with one channel.
    data = data.reshape({data.shape()[0], data.shape()[1], 1});
  } else if (channel != 3) {
    vexoLog::e(pytext::format("The channel of r_shape {} must be 3!", {list_text(r_shape)}));
  }
  return {data, "nhwc", true};
}

}  // namespace

std::string file_ext(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "run.d/file" has no extension.
  if (dot == std::string::npos || dot < name_at) return {};
  // Leading dots mark a hidden name, not an extension: ".png" gives an empty text, while ".a.PNG"
  // gives ".png".
  size_t first = path.find_first_not_of('.', name_at);
  if (first == std::string::npos || first > dot) return {};
  std::string ext = path.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Tensor get_input_img(const InputSource& path_array, const std::string& s_layout, const std::vector<int64_t>& r_shape_in,
                     const std::string& r_layout, bool r_rgb2bgr, int64_t r_expand_batch) {
  std::vector<int64_t> r_shape = r_shape_in;
  // A scalar input has no batch to expand: it takes a scalar, as the final check says.
  const bool scalar = r_shape.empty();
  if (scalar) r_expand_batch = 1;
  // The required shape itself takes the new batch, so the later checks expect it: {1, 3, 224, 224}
  // with a batch of 4 becomes {4, 3, 224, 224}.
  if (r_expand_batch > 1) r_shape[0] = r_expand_batch;

  int64_t batch = scalar ? 1 : r_shape[0];
  std::optional<int64_t> channel;  // none when r_shape has 1 or 2 elements
  std::vector<int64_t> height_width;
  // Only a four-element "nhwc" shape has its channels last; other shapes of three or more elements
  // are read as batch, channels, then sizes.
  if (r_shape.size() == 4 && r_layout == "nhwc") {
    channel = r_shape[3];
    height_width = {r_shape[1], r_shape[2]};
  } else if (r_shape.size() > 2) {
    channel = r_shape[1];
    height_width.assign(r_shape.begin() + 2, r_shape.end());
  }

  Loaded in;
  std::string img_name = "ndarray";
  if (const auto* raw_path = std::get_if<std::string>(&path_array)) {
    std::string path(utils_text::strip(*raw_path));
    // A dataset line may hold a NUL: the file opened would be the one named by the part before it.
    if (path.find('\0') != std::string::npos) throw Error("embedded null byte in the path " + pytext::repr(path));
    img_name = "'" + path + "'";
    std::string ext = file_ext(path);
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png") {
      in = load_image(path, r_shape, channel, height_width, r_rgb2bgr);
    } else if (ext == ".npy") {
      // An empty result means an archive of arrays; other unusable files make read_npy throw by
      // itself.
      std::optional<Tensor> arr = read_npy(path);
      if (!arr) vexoLog::e(pytext::format("The ndarray of {} is invalid!", {path}));
      // Complex values are no model input, and normalising them would fail later without
      // naming the file.
      if (!utils_num::is_real(arr->dtype()))
        vexoLog::e(pytext::format("The ndarray of {} holds {} values, not real numbers: it cannot be a model input!",
                                  {path, dtype_name(arr->dtype())}));
      in = {*arr, "nchw", false};
    } else {
      vexoLog::e(pytext::format("Not support file_ext = {} in file '{}'", {ext, path}));
    }
  } else if (const auto* arr = std::get_if<Tensor>(&path_array)) {
    in = {*arr, s_layout, false};
  } else {
    vexoLog::e("Not support path_array");
  }
  Tensor data = in.data;
  // The errors below name the shape the caller gave, not the one padded or repeated here.
  const Tensor::Shape given = data.shape();

  // Computed in signed integers so that data with too many axes gives a negative count instead of
  // wrapping. A picture of three axes for a four-element r_shape gives 1.
  auto n_expand = static_cast<int64_t>(r_shape.size()) - static_cast<int64_t>(data.ndim());
  if (n_expand < 0)
    vexoLog::e(pytext::format("The input shape {} is wrong, expect {}!", {tuple_text(data.shape()), list_text(r_shape)}));
  if (n_expand > 0) {
    Tensor::Shape old_shape = data.shape(), shape(static_cast<size_t>(n_expand), 1);
    shape.insert(shape.end(), old_shape.begin(), old_shape.end());
    data = data.reshape(shape);
    if (!in.from_pic)
      vexoLog::w(pytext::format("The dims of input(ndarray) shape {} is wrong, expect dims is {}! Try expand dims to {}!",
                                {tuple_text(old_shape), std::to_string(r_shape.size()), tuple_text(shape)}));
  }

  // The first axis exists here: a scalar input had its batch set to 1 above, and other data now
  // has as many axes as r_shape. A batch other than 1 is not repeated and must match by itself.
  if (r_expand_batch > 1 && data.shape()[0] == 1) {
    vexoLog::w(pytext::format("The input shape {} is conflict with 'vexo_batch_size = {}'! Try expand to {}!",
                              {list_text(data.shape()), std::to_string(r_expand_batch), list_text(r_shape)}));
    data = repeat_batch(data, r_expand_batch);
  }

  if (r_shape.size() == 4) {
    const auto& hw = height_width;
    int64_t c = channel.value_or(0);
    if (in.layout == "nhwc") {
      Tensor::Shape need = {batch, hw[0], hw[1], c};
      if (data.shape() != need) {
        const auto& s = data.shape();
        // One mismatch is repaired instead of refused: a single three-channel image of the right
        // size where one channel is wanted, such as (1, 28, 28, 3) for (1, 28, 28, 1).
        if (s[3] == 3 && c == 1 && s[0] == 1 && batch == 1 && s[1] == hw[0] && s[2] == hw[1]) {
          std::vector<std::string> vals = {img_name, tuple_text(s), tuple_text(need)};
          vexoLog::w(pytext::format("The input({}) shape {} is wrong, expect 'nhwc' like {}!", vals));
          vexoLog::w(pytext::format("But the input({}) {} may be an RGB image, auto convert to GRAY {}!\n"
                                    "                 !!! If it is not an RGB image, please convert it manually! !!!",
                                    vals));
          // cvt_color takes no batch axis, so it is removed for the conversion and restored with
          // the single channel afterwards.
          Tensor gray = image::cvt_color(data.reshape({s[1], s[2], 3}), image::ColorConv::RGB2GRAY);
          data = gray.reshape({1, s[1], s[2], 1});
        } else {
          vexoLog::e(pytext::format("The input({}) shape {} is wrong, expect 'nhwc' like {}!",
                                    {img_name, tuple_text(given), tuple_text(need)}));
        }
      }
      if (r_layout == "nchw") data = transpose4(data, {0, 3, 1, 2});
    } else if (in.layout == "nchw") {
      Tensor::Shape need = {batch, c, hw[0], hw[1]};
      if (data.shape() != need)
        vexoLog::e(pytext::format("The input({}) shape {} is wrong, expect 'nchw' like {}!",
                                  {img_name, tuple_text(given), tuple_text(need)}));
      if (r_layout == "nhwc") data = transpose4(data, {0, 2, 3, 1});
    }
  }

  // The last check covers what the block above skips: shapes that do not have four elements, and
  // layout names other than "nhwc" and "nchw".
  if (data.shape() != r_shape)
    vexoLog::e(pytext::format("The input shape {} is wrong, expect {}!", {tuple_text(given), list_text(r_shape)}));
  return data;
}

}  // namespace vexo
