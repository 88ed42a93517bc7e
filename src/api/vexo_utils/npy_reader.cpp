/*
 * Reads NumPy .npy files, either the element type alone (read_npy_dtype) or the whole array
 * (read_npy). Both check the magic bytes, take the header's length according to the format
 * version, parse its dict text with HeaderParser and map the type text with dtype_of. read_npy
 * then checks the declared shape against the bytes present before it allocates the tensor, swaps
 * big-endian values and rearranges column-major data. Malformed content ends in an exception that
 * names the file.
 */
#include "api/vexo_utils/npy_reader.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "common/error.h"
#include "common/fs.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// The header's three values as written. The type text stays uninterpreted until dtype_of, and an
// empty shape is a valid scalar.
struct Header {
  std::string descr;
  bool fortran_order = false;
  Tensor::Shape shape;
};

[[noreturn]] void damaged(const std::string& path, const std::string& why) {
  throw Error(pytext::format("The .npy file {} is damaged: {}", {pytext::repr(path), why}));
}

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& path) : s_(text), path_(path) {}

  // Keys may come in any order, and a repeated one overwrites the earlier value. Parsing stops at
  // the closing brace, so padding after it is not looked at.
  Header parse() {
    Header h;
    // Presence is tracked apart from the values, because False and an empty shape are legitimate
    // and could not be told from a missing key.
    bool has_descr = false, has_order = false, has_shape = false;
    expect('{');
    while (true) {
      skip();
      if (peek() == '}') break;
      std::string key = quoted();
      expect(':');
      skip();
      if (key == "descr") {
        // A structured type is written as a list of fields, so its value does not start with a
        // quote.
        if (peek() != '\'' && peek() != '"')
          throw Error(pytext::format("The .npy file {} holds a structured array, which is not supported", {pytext::repr(path_)}));
        h.descr = quoted();
        has_descr = true;
      } else if (key == "fortran_order") {
        h.fortran_order = word();
        has_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        has_shape = true;
      } else {
        damaged(path_, "unknown header key " + pytext::repr(key));
      }
      skip();
      // The comma is optional here, which lets the usual trailing one before the closing brace
      // pass.
      if (peek() == ',') ++i_;
    }
    if (!has_descr || !has_order || !has_shape) damaged(path_, "the header lacks a key");
    return h;
  }

 private:
  // Reading past the end throws, so a truncated header cannot keep the loops of parse and tuple
  // running.
  char peek() {
    if (i_ >= s_.size()) damaged(path_, "the header ends early");
    return s_[i_];
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
  }
  void expect(char c) {
    skip();
    if (peek() != c) damaged(path_, std::string("the header lacks '") + c + "'");
    ++i_;
  }
  std::string quoted() {
    skip();
    char q = peek();
    if (q != '\'' && q != '"') damaged(path_, "a header key is not a text");
    // The text runs to the next quote of the kind that opened it; backslash escapes are not
    // interpreted.
    size_t end = s_.find(q, i_ + 1);
    if (end == std::string_view::npos) damaged(path_, "the header ends early");
    std::string out(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return out;
  }
  bool word() {
    for (auto [text, value] : {std::pair<std::string_view, bool>{"True", true}, {"False", false}}) {
      // substr shortens itself at the end of the text, so a cut-off word simply fails to match.
      if (s_.substr(i_, text.size()) == text) {
        i_ += text.size();
        return value;
      }
    }
    damaged(path_, "fortran_order is not True or False");
  }
  // Reads "(2, 3)" as {2, 3}, "(3,)" as {3} and "()" as an empty shape.
  Tensor::Shape tuple() {
    expect('(');
    Tensor::Shape shape;
    while (true) {
      skip();
      if (peek() == ')') break;
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      // At most 18 digits always fit in int64_t, so stoll cannot overflow. A minus sign leaves no
      // digits read and is refused as well.
      if (i_ == start || i_ - start > 18) damaged(path_, "the shape is not a tuple of sizes");
      shape.push_back(std::stoll(std::string(s_.substr(start, i_ - start))));
      skip();
      if (peek() == ',') ++i_;
    }
    ++i_;
    return shape;
  }

  // The text and the path are borrowed, not copied; both must outlive the parser.
  std::string_view s_;
  const std::string& path_;
  size_t i_ = 0;
};

// Splits the type text into byte order, kind and size in bytes. "<f4" gives FLOAT without a swap,
// and ">c16" gives COMPLEX128 with a swap in units of 8.
DType dtype_of(const std::string& descr, const std::string& path, bool& swap, size_t& swap_unit) {
  if (descr.size() < 2) damaged(path, "the element type " + pytext::repr(descr) + " is unknown");
  char order = descr[0], kind = descr[1];
  // Object arrays are caught before the size is read, since "|O" has none and would otherwise be
  // reported as an unknown type.
  if (kind == 'O')
    throw Error(pytext::format("The .npy file {} holds an object array: its elements are pickled Python objects, "
                               "which are not loaded", {pytext::repr(path)}));
  std::string size_text = descr.substr(2);
  // An absent or overlong size becomes 0, which matches no type below and ends in the error.
  int size = size_text.empty() || size_text.size() > 3 ? 0 : std::atoi(size_text.c_str());
  swap = order == '>';
  DType t = DType::UNDEFINED;
  switch (kind) {
    case 'b': t = size == 1 ? DType::BOOL : t; break;
    case 'i': t = size == 1 ? DType::INT8 : size == 2 ? DType::INT16 : size == 4 ? DType::INT32 : size == 8 ? DType::INT64 : t; break;
    case 'u': t = size == 1 ? DType::UINT8 : size == 2 ? DType::UINT16 : size == 4 ? DType::UINT32 : size == 8 ? DType::UINT64 : t; break;
    case 'f': t = size == 2 ? DType::FLOAT16 : size == 4 ? DType::FLOAT : size == 8 ? DType::DOUBLE : t; break;
    case 'c': t = size == 8 ? DType::COMPLEX64 : size == 16 ? DType::COMPLEX128 : t; break;
    default: break;
  }
  if (t == DType::UNDEFINED || (order != '<' && order != '>' && order != '|' && order != '='))
    throw Error(pytext::format("The .npy file {} holds elements of type {}, which no tensor holds",
                               {pytext::repr(path), pytext::repr(descr)}));
  // A complex element is two floating-point numbers, and each half has its own byte order;
  // reversing the whole element would also exchange the real and imaginary parts.
  swap_unit = kind == 'c' ? static_cast<size_t>(size / 2) : static_cast<size_t>(size);
  return t;
}

// Column-major elements of `shape` into row-major order.
void fortran_to_c(const std::byte* src, std::byte* dst, const Tensor::Shape& shape, size_t item) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  std::vector<int64_t> idx(shape.size(), 0);
  for (size_t k = 0; k < n; ++k) {
    // k walks the row-major order; its column-major offset is built from the index.
    size_t off = 0, stride = 1;
    // In column-major order the first axis moves fastest. For shape (2, 3), index (0, 1) is
    // row-major element 1 and lies at offset 0*1 + 1*2 = 2; index (1, 0) is element 3 and lies at
    // offset 1.
    for (size_t a = 0; a < shape.size(); ++a) {
      off += static_cast<size_t>(idx[a]) * stride;
      stride *= static_cast<size_t>(shape[a]);
    }
    std::memcpy(dst + k * item, src + off * item, item);
    // Advances the index like an odometer: the last axis steps first, and an axis that reaches its
    // size returns to 0 and carries to the one before it.
    for (size_t a = shape.size(); a-- > 0;) {
      if (++idx[a] < shape[a]) break;
      idx[a] = 0;
    }
  }
}

}  // namespace

// Reads the fixed prefix and the header but not the elements, so a file with a good header and
// missing data still gives its type.
DType read_npy_dtype(const std::string& path) {
  refuse_non_regular_file(path);
  std::ifstream f(path, std::ios::binary);
  // A stream that fails to open need not set errno; ENOENT is used when it is zero.
  if (!f) throw FileError(errno ? errno : ENOENT, path);
  std::string data(12, '\0');
  f.read(data.data(), 12);
  // Cut to the bytes actually read, so that the size checks below notice a short file.
  data.resize(static_cast<size_t>(f.gcount()));
  static const char magic[] = "\x93NUMPY";
  if (data.compare(0, 6, magic, 6) != 0) {
    if (data.compare(0, 4, "PK\x03\x04", 4) == 0 || data.compare(0, 4, "PK\x05\x06", 4) == 0)
      throw Error(pytext::format("The file {} is an archive of arrays, not one .npy array", {pytext::repr(path)}));
    throw Error(pytext::format("The file {} is no .npy array file: data in any other form (a pickle) is not loaded",
                               {pytext::repr(path)}));
  }
  if (data.size() < 10) damaged(path, "the header ends early");
  int major = static_cast<uint8_t>(data[6]);
  size_t header_len = 0, header_at = 0;
  if (major == 1) {
    // The length is little-endian. The casts to uint8_t matter, because a plain char above 127 may
    // be negative and would spread its sign over the higher bits.
    header_len = static_cast<uint8_t>(data[8]) | static_cast<size_t>(static_cast<uint8_t>(data[9])) << 8;
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (data.size() < 12) damaged(path, "the header ends early");
    for (int i = 3; i >= 0; --i) header_len = header_len << 8 | static_cast<uint8_t>(data[8 + i]);
    header_at = 12;
  } else {
    damaged(path, "format version " + std::to_string(major) + " is unknown");
  }
  // A length past the file's end is damage, found before anything that size is allocated.
  f.clear();
  f.seekg(0, std::ios::end);
  const auto file_size = static_cast<size_t>(std::max<std::streamoff>(f.tellg(), 0));
  // Written as a subtraction that cannot wrap, even for a file shorter than the prefix. With 100
  // bytes and a header starting at 10, a declared length of 118 exceeds the 90 left.
  if (header_len > file_size - std::min(file_size, header_at)) damaged(path, "the header ends early");
  std::string header(header_len, '\0');
  f.seekg(static_cast<std::streamoff>(header_at));
  f.read(header.data(), static_cast<std::streamsize>(header_len));
  if (static_cast<size_t>(f.gcount()) != header_len) damaged(path, "the header ends early");
  Header h = HeaderParser(header, path).parse();
  // dtype_of needs places for the swap details, but only the type is returned here.
  bool swap;
  size_t swap_unit;
  return dtype_of(h.descr, path, swap, swap_unit);
}

// An archive of arrays gives nothing here, where read_npy_dtype throws; the caller words its own
// message. Other unusable content throws.
std::optional<Tensor> read_npy(const std::string& path) {
  std::string data = read_file(path);
  static const char magic[] = "\x93NUMPY";
  if (data.compare(0, 6, magic, 6) != 0) {
    if (data.compare(0, 4, "PK\x03\x04", 4) == 0 || data.compare(0, 4, "PK\x05\x06", 4) == 0) return std::nullopt;
    throw Error(pytext::format("The file {} is no .npy array file: data in any other form (a pickle) is not loaded",
                               {pytext::repr(path)}));
  }
  if (data.size() < 10) damaged(path, "the header ends early");
  int major = static_cast<uint8_t>(data[6]);
  size_t header_len, header_at;
  if (major == 1) {
    header_len = static_cast<uint8_t>(data[8]) | static_cast<size_t>(static_cast<uint8_t>(data[9])) << 8;
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (data.size() < 12) damaged(path, "the header ends early");
    header_len = 0;
    for (int i = 3; i >= 0; --i) header_len = header_len << 8 | static_cast<uint8_t>(data[8 + i]);
    header_at = 12;
  } else {
    damaged(path, "format version " + std::to_string(major) + " is unknown");
  }
  if (header_at + header_len > data.size()) damaged(path, "the header ends early");
  Header h = HeaderParser(std::string_view(data).substr(header_at, header_len), path).parse();
  bool swap;
  size_t swap_unit;
  DType dtype = dtype_of(h.descr, path, swap, swap_unit);

  size_t item = dtype_size(dtype), count = 1;
  for (int64_t d : h.shape) {
    // Keeps the element count times the item size within size_t, and skips zero sizes to avoid
    // dividing by them. With 4-byte items, a shape of 2^40 x 2^40 is refused at its second size,
    // as 2^40 is above 2^22 - 1.
    if (d != 0 && count > SIZE_MAX / static_cast<size_t>(d) / item) damaged(path, "the shape is too large");
    count *= static_cast<size_t>(d);
  }
  size_t nbytes = count * item, body = header_at + header_len;
  // The body starts within the data, as checked above, so the subtraction cannot wrap. Bytes
  // beyond the last element are ignored.
  if (data.size() - body < nbytes) damaged(path, "it holds fewer elements than its shape");
  std::byte* src = reinterpret_cast<std::byte*>(data.data() + body);
  // Swapping works in place on the local copy of the file. A big-endian float 3f 80 00 00 becomes
  // 00 00 80 3f, which is 1.0.
  if (swap && swap_unit > 1)
    for (size_t k = 0; k < nbytes; k += swap_unit) std::reverse(src + k, src + k + swap_unit);
  Tensor out(dtype, h.shape);
  // With fewer than two axes both orders are the same, so a plain copy is enough.
  if (h.fortran_order && h.shape.size() > 1) fortran_to_c(src, out.bytes(), h.shape, item);
  else if (nbytes) std::memcpy(out.bytes(), src, nbytes);
  if (dtype == DType::BOOL) return Tensor::from_bytes(dtype, h.shape, out.bytes(), nbytes);  // any nonzero is True
  return out;
}

}  // namespace vexo
