// Damaged and hostile files: sizes taken from a file are checked before they size
// anything, and every such file gets a vexo::Error naming what is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/vexo_utils/zip_reader.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

// Runs the callable and hands back the text of the vexo::Error it throws. Without one it returns a
// marker that contains none of the expected messages, so a search for a message fails; an
// exception of another type passes through and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no vexo::Error)";
}

// ---- initializers whose dims the data does not back

onnx::TensorProto shell(const std::string& name, std::vector<int64_t> dims) {
  // Only name, type and dims are set. No element data is attached, so the dims are a claim that
  // nothing backs.
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t.add_dims(d);
  return t;
}

// The initializer is an operand of the single Add node, so the graph really uses it.
onnx::ModelProto model_with(const onnx::TensorProto& init) {
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Add", {"x", init.name()}, {"y"}, "add")};
  parts.inputs = {{"x", {1}}};
  parts.outputs = {{"y", {1}}};
  parts.initializers = {init};
  return testing::make_model(parts);
}

TEST(DamagedModel, InitializerDimsThatOverflowAreRefusedByName) {
  testing::install_identity_services();
  onnx::TensorProto external = shell("e", {int64_t{1} << 40});
  external.set_data_location(onnx::TensorProto::EXTERNAL);
  auto* kv = external.add_external_data();
  kv->set_key("location");
  kv->set_value("missing.bin");
  struct Case {
    const char* what;
    onnx::TensorProto init;
    const char* message;
  };
  // 2^62 * 4 elements is 2^64, which wraps a 64-bit count to 0. 2^62 elements still fit as a
  // count, but at 4 bytes each the byte size wraps the same way. Both products therefore have to
  // be checked.
  const Case cases[] = {
      {"count", shell("w", {int64_t{1} << 62, 4}), "tensor 'w': shape [4611686018427387904, 4] of float32 holds more bytes"},
      {"bytes", shell("w", {int64_t{1} << 62}), "tensor 'w': shape [4611686018427387904] of float32 holds more bytes"},
      {"negative", shell("w", {INT64_MIN}), "tensor 'w' has a negative dimension"},
      // External data that cannot be loaded gets random values, but only as many as make sense.
      {"random stand-in", external, "initializer 'e' has dims [1099511627776] (4398046511104 bytes) and no data to load"},
  };
  for (const Case& c : cases) {
    // Built anew for each case because the constructor call moves from it.
    IRGraphArgs args;
    args.initializer_dat = std::make_shared<InitializerDat>();
    EXPECT_NE(error_of([&] { IRGraph g(model_with(c.init), std::move(args)); }).find(c.message), std::string::npos)
        << c.what;
  }
}

// A shape inference that writes to descriptor 2, as native code in the host may.
class ChattyInference : public ShapeInference {
 public:
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool, bool, bool) override {
    static const char text[] = "inference says hello\n";
    // Writes to the descriptor itself, past any stream buffer; the - 1 leaves out the terminating
    // NUL.
    EXPECT_EQ(::write(2, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    return model;
  }
};

// Points descriptor 2 at a file, runs the inference and looks for its greeting there. Had
// infer_shapes redirected descriptor 2 meanwhile, the text would have gone elsewhere.
TEST(ShapeInference, StandardErrorStaysWhereItIs) {
  testing::install_identity_services();
  IRGraph g(model_with(shell("w", {1})));
  std::string path = ::testing::TempDir() + "/stderr.txt";
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(2);
  // Checked before descriptor 2 is changed, since a failed ASSERT returns from the test at once.
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  Services::set_shape_inference(std::make_shared<ChattyInference>());
  g.infer_shapes(g.model, false);
  // The services are shared by the whole process, so the chatty inference must not stay installed
  // for later tests.
  testing::install_identity_services();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "inference says hello");
}

// ---- zip archives whose fields claim more than the file holds

void le(std::string& out, uint64_t v, int n) {
  // Lowest byte first: le(out, 0x0102, 2) appends 02 01. The shift binds tighter than the mask,
  // and bytes of v above the n-th are dropped.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// The defaults describe an honest archive with one stored member of three bytes; a case changes
// just the fields it lies about.
struct ZipFields {
  uint16_t method = 0;
  std::string data = "abc";
  uint64_t compressed = 3, size = 3;  // put in a zip64 field when they do not fit 32 bits
  uint64_t dir_at_override = 0;       // nonzero: a zip64 end record with this directory offset
};

// Lays out local header, data, central directory, optional zip64 end record with its locator, and
// end record. The local header's sizes and both checksums stay zero, so the claimed sizes stand in
// the central directory alone.
std::string make_zip(const ZipFields& f) {
  const std::string name = "m";
  const bool wide = f.compressed > 0xFFFFFFF0 || f.size > 0xFFFFFFF0;
  std::string out;
  le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, f.method, 2), le(out, 0, 4), le(out, 0, 4);
  le(out, 0, 4), le(out, 0, 4), le(out, name.size(), 2), le(out, 0, 2);
  out += name + f.data;
  // With the defaults this is 34: a 30-byte header, one byte of name and three of data.
  const uint64_t dir_at = out.size();
  std::string extra;
  // The zip64 field has id 1 and 16 bytes of content, the uncompressed size before the compressed
  // one. The 32-bit fields then hold 0xFFFFFFFF, which sends a reader here.
  if (wide) le(extra, 1, 2), le(extra, 16, 2), le(extra, f.size, 8), le(extra, f.compressed, 8);
  le(out, 0x02014b50, 4), le(out, 45, 2), le(out, 45, 2), le(out, 0, 2), le(out, f.method, 2), le(out, 0, 4);
  le(out, 0, 4), le(out, wide ? 0xFFFFFFFF : f.compressed, 4), le(out, wide ? 0xFFFFFFFF : f.size, 4);
  le(out, name.size(), 2), le(out, extra.size(), 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4);
  le(out, 0, 4);
  out += name + extra;
  const uint64_t dir_size = out.size() - dir_at;
  if (f.dir_at_override) {
    const uint64_t end64_at = out.size();
    // 44 is the record's size without its first 12 bytes, the signature and this length field.
    le(out, 0x06064b50, 4), le(out, 44, 8), le(out, 45, 2), le(out, 45, 2), le(out, 0, 4), le(out, 0, 4);
    le(out, 1, 8), le(out, 1, 8), le(out, dir_size, 8), le(out, f.dir_at_override, 8);
    le(out, 0x07064b50, 4), le(out, 0, 4), le(out, end64_at, 8), le(out, 1, 4);
  }
  // 0xFFFF and 0xFFFFFFFF mark the entry count and directory offset as held in the zip64 record.
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, 1, 2), le(out, f.dir_at_override ? 0xFFFF : 1, 2);
  le(out, dir_size, 4), le(out, f.dir_at_override ? 0xFFFFFFFF : dir_at, 4), le(out, 0, 2);
  return out;
}

std::string write_file(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(DamagedZip, SizeFieldsNeverSizeABuffer) {
  const std::string plain = write_file("plain.zip", make_zip({}));
  {
    // The unaltered archive has to read back first; otherwise the failures below could come from
    // the builder.
    ZipReader zip(plain);
    ASSERT_EQ(zip.members().size(), 1u);
    EXPECT_EQ(zip.read(zip.members()[0]), "abc");
  }
  struct Case {
    const char* what;
    ZipFields fields;
    const char* message;
  };
  // The last offset is 2^64 - 9. Adding the 47-byte directory size wraps to 38, which lies inside
  // the file, so a plain sum of the two would not reveal it.
  const Case cases[] = {
      {"stored, 1 TiB claimed", {0, "abc", uint64_t{1} << 40, uint64_t{1} << 40, 0}, "Truncated file header"},
      {"deflated to 1 TiB", {8, "abc", 3, uint64_t{1} << 40, 0}, "Error -3 while decompressing data"},
      {"directory past the end", {0, "abc", 3, 3, ~uint64_t{0} - 8}, "File is not a zip file"},
  };
  for (const Case& c : cases) {
    const std::string path = write_file("damaged.zip", make_zip(c.fields));
    // Opening and reading share one callable because a case may fail at either step.
    EXPECT_NE(error_of([&] {
                ZipReader zip(path);
                for (const auto& m : zip.members()) zip.read(m);
              }).find(c.message),
              std::string::npos)
        << c.what;
  }
}

}  // namespace
}  // namespace vexo
