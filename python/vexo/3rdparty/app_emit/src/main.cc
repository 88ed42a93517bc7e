// The vexo demo: runs a model file through the runtime library on the test inputs and
// prints, for each output, the cosine similarity to its golden file.
//
//   vexo_app_demo <model file> [<input.npy>#<input.npy>...]
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vexo_api.h"

namespace {

// ------------------------------------------------------------------ .npy files

struct Array {
  std::vector<size_t> shape;
  // Every element type is widened to double here, so the rest of the program handles one type
  // only.
  std::vector<double> values;
};

// An empty shape gives 1, which fits a scalar array; a zero dimension gives 0.
size_t count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// Reinterprets the raw bytes as values of T; leftover bytes too few for a whole element are
// dropped.
template <class T>
void widen(const std::string& raw, std::vector<double>& out) {
  const size_t n = raw.size() / sizeof(T);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    T v;
    // Copied rather than read through a cast pointer, because the bytes carry no alignment
    // guarantee for T.
    std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
}

// The array of a .npy file in C order, little-endian; false (with a message) otherwise.
bool read_npy(const std::string& path, Array& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Ten bytes cover the magic, the version and the shorter, two-byte header length, so the reads
  // below stay in range.
  if (data.size() < 10 || data.compare(0, 6, "\x93NUMPY") != 0) {
    std::fprintf(stderr, "%s is not a .npy file\n", path.c_str());
    return false;
  }
  const int major = static_cast<unsigned char>(data[6]);
  size_t hlen = 0, at = 0;
  if (major == 1) {
    // Little-endian: the bytes 118 and 0 give a header of 118 bytes, and the data then starts at
    // 128.
    hlen = static_cast<unsigned char>(data[8]) | static_cast<unsigned char>(data[9]) << 8;
    at = 10;
  } else {
    if (data.size() < 12) return false;
    // Later format versions store the length in four bytes, which moves the header start from 10
    // to 12.
    for (int i = 0; i < 4; ++i) hlen |= static_cast<size_t>(static_cast<unsigned char>(data[8 + i])) << (8 * i);
    at = 12;
  }
  if (data.size() < at + hlen) return false;
  const std::string header = data.substr(at, hlen);
  auto field = [&](const char* key) {
    size_t k = header.find(key);
    // Returns everything after the key, not just its value, so each caller has to cut out its own
    // part; a missing key gives an empty string.
    return k == std::string::npos ? std::string() : header.substr(k + std::strlen(key));
  };
  std::string descr = field("'descr':");
  size_t q1 = descr.find('\''), q2 = descr.find('\'', q1 + 1);
  descr = q1 == std::string::npos || q2 == std::string::npos ? "" : descr.substr(q1 + 1, q2 - q1 - 1);
  // "True" counts only when it stands before the first comma, that is, inside this field's value.
  // If the key is absent both searches give npos, and the array is taken as C-ordered.
  if (field("'fortran_order':").find("True") < field("'fortran_order':").find(',')) {
    std::fprintf(stderr, "%s: Fortran-ordered arrays are not read\n", path.c_str());
    return false;
  }
  std::string shape = field("'shape':");
  shape = shape.substr(shape.find('(') + 1, shape.find(')') - shape.find('(') - 1);
  out.shape.clear();
  std::stringstream dims(shape);
  // "(2, 3)" gives {2, 3} and "(5,)" gives {5}, while "()" leaves the shape empty. Pieces without
  // a digit are skipped because stoull would throw on them.
  for (std::string d; std::getline(dims, d, ',');)
    if (d.find_first_of("0123456789") != std::string::npos) out.shape.push_back(std::stoull(d));
  const std::string raw = data.substr(at + hlen);
  if (descr == "<f4") widen<float>(raw, out.values);
  else if (descr == "<f8") widen<double>(raw, out.values);
  else if (descr == "<i4") widen<int32_t>(raw, out.values);
  else if (descr == "<i8") widen<int64_t>(raw, out.values);
  else if (descr == "|u1") widen<uint8_t>(raw, out.values);
  else if (descr == "|i1") widen<int8_t>(raw, out.values);
  else {
    std::fprintf(stderr, "%s: element type %s is not read\n", path.c_str(), descr.c_str());
    return false;
  }
  if (out.values.size() < count(out.shape)) {
    std::fprintf(stderr, "%s is truncated\n", path.c_str());
    return false;
  }
  // Surplus elements after the array are cut, so on success the number of values equals the
  // product of the shape.
  out.values.resize(count(out.shape));
  return true;
}

bool write_npy(const std::string& path, const float* data, const std::vector<size_t>& shape) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
  // A single dimension keeps a trailing comma, "(5,)", since Python would read "(5)" as a plain
  // number.
  for (size_t i = 0; i < shape.size(); ++i) header += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
  header += "), }";
  // Pads so that the ten leading bytes, the header and its newline end on a multiple of 64. For
  // shape {1, 1000} the text is 61 long: 10 + 61 + 1 = 72, so 56 blanks bring the total to 128.
  // The outer modulo adds nothing when the size already fits.
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // Taken after padding and newline, since the stored length has to include both.
  const unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xff),
                                static_cast<unsigned char>(header.size() >> 8)};
  f.write(magic, 8);
  f.write(reinterpret_cast<const char*>(len), 2);
  f << header;
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count(shape) * sizeof(float)));
  return static_cast<bool>(f);
}

// ------------------------------------------------------------------ helpers

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty parts are kept, so positions stay aligned: "a.npy##b.npy" gives three parts, and the empty
// one makes main run input 1 on zeros. Empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// The golden file name of an output, as the toolkit names it: runs of characters other than
// letters, digits and "_" become one "_" (bytes of multi-byte characters count as letters).
std::string golden_name(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : name) {
    const bool word = std::isalnum(c) || c == '_' || c >= 0x80;
    if (word) out += static_cast<char>(c);
    else if (!in_run) out += '_';
    // Only replaced characters form a run, so "a/:b" becomes "a_b", but "a_/b" becomes "a__b"
    // because the underscore is itself a word character.
    in_run = !word;
  }
  return out;
}

// Both arrays must hold at least n values; main compares the golden size with n before calling.
double cosine(const float* a, const std::vector<double>& b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += b[i] * b[i];
  }
  // Two all-zero arrays count as equal. If just one is zero, the small term below keeps the
  // division defined and the result is 0.
  if (aa == 0 && bb == 0) return 1.0;
  return ab / (std::sqrt(aa) * std::sqrt(bb) + 1e-30);
}

bool read_file(const std::string& path, std::vector<char>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// gen_custom_code rewrites src/main.cc from the line that starts with "int main" onwards: it puts
// real names in place of model.vexo and test.npy, and prefixes vexo_app_ctx, input_buffer and
// output_buffer with the model's name. Keep these tokens spelled as they are, or the replacements
// find nothing.
int main(int argc, char** argv) {
  const std::string model_path = argc > 1 ? argv[1] : "model.vexo";
  const std::string input_arg = argc > 2 ? argv[2] : "test.npy";

  std::vector<char> model;
  if (!read_file(model_path, model)) {
    std::fprintf(stderr, "can not read the model file %s\n", model_path.c_str());
    return 1;
  }
  vexo_context vexo_app_ctx = 0;
  int ret = vexo_init(&vexo_app_ctx, model.data(), static_cast<unsigned int>(model.size()), 0, nullptr);
  // From here on the context exists, so each early return below destroys it first.
  if (ret < 0) {
    std::fprintf(stderr, "vexo_init failed: %d\n", ret);
    return 1;
  }
  VEXOInputOutputNum io_num{};
  ret = vexo_query(vexo_app_ctx, VEXO_QUERY_IN_OUT_NUM, &io_num, sizeof(io_num));
  if (ret < 0) {
    std::fprintf(stderr, "vexo_query failed: %d\n", ret);
    vexo_destroy(vexo_app_ctx);
    return 1;
  }

  // Inputs: the given .npy files in model input order; a position without one runs on zeros.
  const std::vector<std::string> input_paths = split(input_arg, '#');
  std::vector<std::vector<float>> input_buffer(io_num.n_input);
  // These entries hold raw pointers into the float vectors above, which therefore must not be
  // resized before the run is over.
  std::vector<VEXOInput> inputs(io_num.n_input);
  for (unsigned int i = 0; i < io_num.n_input; ++i) {
    VEXOTensorAttr attr{};
    attr.index = i;
    if (vexo_query(vexo_app_ctx, VEXO_QUERY_INPUT_ATTR, &attr, sizeof(attr)) < 0) {
      std::fprintf(stderr, "can not query input %u\n", i);
      vexo_destroy(vexo_app_ctx);
      return 1;
    }
    // Zeros go in first, so a position with no readable file still has a buffer of the right size.
    input_buffer[i].assign(attr.n_elems, 0.0f);
    // Paths beyond the model's input count are never looked at.
    const std::string path = i < input_paths.size() ? input_paths[i] : "";
    Array arr;
    if (!path.empty() && file_exists(path) && read_npy(path, arr)) {
      // Only element counts are compared: a {3, 224, 224} file passes for a {1, 3, 224, 224}
      // input. A wrong count ends the program, whereas an unreadable file falls back to zeros.
      if (arr.values.size() != attr.n_elems) {
        std::fprintf(stderr, "input %u (%s): %zu elements, the model takes %u\n", i, path.c_str(), arr.values.size(),
                     attr.n_elems);
        vexo_destroy(vexo_app_ctx);
        return 1;
      }
      for (size_t k = 0; k < arr.values.size(); ++k) input_buffer[i][k] = static_cast<float>(arr.values[k]);
    } else {
      std::printf("input %u: no test input, running on zeros\n", i);
    }
    inputs[i].index = i;
    inputs[i].buf = input_buffer[i].data();
    inputs[i].size = static_cast<unsigned int>(input_buffer[i].size() * sizeof(float));
    // The test inputs are written normalised, channel-first float32: an input the model takes
    // as float32 goes in as it is, since without pass-through the runtime would normalise it
    // a second time; any other input is converted by the runtime.
    inputs[i].pass_through = attr.type == VEXO_TENSOR_FLOAT32 ? 1 : 0;
    inputs[i].type = VEXO_TENSOR_FLOAT32;
    inputs[i].fmt = VEXO_TENSOR_NCHW;
  }
  ret = vexo_inputs_set(vexo_app_ctx, io_num.n_input, inputs.data());
  // Each step runs only if the one before succeeded, so ret keeps the first failure for the
  // message below.
  if (ret >= 0) ret = vexo_run(vexo_app_ctx, nullptr);
  std::vector<VEXOOutput> output_buffer(io_num.n_output);
  for (unsigned int i = 0; i < io_num.n_output; ++i) {
    // The other fields stay zero from the vector's initialisation, so is_prealloc is off and main
    // supplies no memory of its own.
    output_buffer[i].want_float = 1;
    output_buffer[i].index = i;
  }
  if (ret >= 0) ret = vexo_outputs_get(vexo_app_ctx, io_num.n_output, output_buffer.data(), nullptr);
  if (ret < 0) {
    std::fprintf(stderr, "the run failed: %d\n", ret);
    vexo_destroy(vexo_app_ctx);
    return 1;
  }

  ::mkdir("data", 0755);
  ::mkdir("data/outputs", 0755);
  ::mkdir("data/outputs/runtime", 0755);
  std::set<std::string> used;
  int status = 0;
  for (unsigned int i = 0; i < io_num.n_output; ++i) {
    VEXOTensorAttr attr{};
    attr.index = i;
    vexo_query(vexo_app_ctx, VEXO_QUERY_OUTPUT_ATTR, &attr, sizeof(attr));
    const std::string clean = golden_name(std::string(attr.name, strnlen(attr.name, sizeof(attr.name))));
    // Outputs whose names clean alike are told apart as the toolkit numbered their files.
    std::string file = clean + ".npy";
    // Has to number names as unused_name does in app_emit.cpp, or outputs get compared with the
    // wrong golden files. "a/b" and "a:b" both clean to "a_b" and become a_b.npy and a_b_1.npy, in
    // output order.
    for (int k = 1; used.count(file); ++k) file = clean + "_" + std::to_string(k) + ".npy";
    used.insert(file);
    const auto* out = static_cast<const float*>(output_buffer[i].buf);
    const size_t n = output_buffer[i].size / sizeof(float);
    std::vector<size_t> shape(attr.dims, attr.dims + attr.n_dims);
    // If the reported dimensions do not multiply to n, the output is saved flat, so write_npy
    // reads exactly n floats from the buffer.
    if (count(shape) != n) shape = {n};
    write_npy("data/outputs/runtime/" + file, out, shape);
    Array golden;
    const std::string golden_path = "data/outputs/golden/" + file;
    // A missing golden file is only reported and leaves the exit status alone.
    if (!file_exists(golden_path)) {
      std::printf("output %u %s: no golden file\n", i, clean.c_str());
    } else if (!read_npy(golden_path, golden) || golden.values.size() != n) {
      std::printf("output %u %s: golden file does not match the output's size\n", i, clean.c_str());
      // Only an unreadable golden file or a size mismatch makes the exit status 1; a low cosine is
      // printed but does not change it.
      status = 1;
    } else {
      std::printf("output %u %s: cosine %.6f\n", i, clean.c_str(), cosine(out, golden.values, n));
    }
  }
  // Comes after the loop because out points into these buffers, and before the context is
  // destroyed because the call needs it.
  vexo_outputs_release(vexo_app_ctx, io_num.n_output, output_buffer.data());
  vexo_destroy(vexo_app_ctx);
  return status;
}
