// The runtime client's reply reader on damaged replies: lengths that claim more than was
// received are refused without allocating what they claim.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "outside/vexo_rt/reply.h"

namespace {

template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

// Reads a frame from `wire` as the client reads a socket.
bool frame_of(const std::string& wire, std::string* body) {
  size_t at = 0;
  return vexo::rt::read_frame(
      [&](char* p, size_t n) {
        if (n > wire.size() - at) return false;
        std::memcpy(p, wire.data() + at, n);
        at += n;
        return true;
      },
      body);
}

TEST(VexoReply, FrameAndCode) {
  std::string body;
  ASSERT_TRUE(frame_of(le<uint32_t>(12) + le<int32_t>(0) + le<uint64_t>(7), &body));
  int32_t code = -9;
  std::string rest;
  ASSERT_TRUE(vexo::rt::split_reply(body, &code, &rest));
  EXPECT_EQ(code, 0);
  vexo::rt::Reader r{rest};
  EXPECT_EQ(r.get<uint64_t>(), 7u);
  EXPECT_TRUE(r.ok);

  EXPECT_FALSE(vexo::rt::split_reply("ab", &code, &rest));  // no return code
}

TEST(VexoReply, FrameLongerThanSentIsRefusedWithoutItsAllocation) {
  std::string body;
  EXPECT_FALSE(frame_of(le<uint32_t>(0xFFFFFFFFu) + "abcd", &body));
  EXPECT_LE(body.capacity(), size_t{1} << 17);
  EXPECT_FALSE(frame_of("ab", &body));  // short length itself
}

TEST(VexoReply, FieldLengthsPastTheEnd) {
  // A blob length near 2^64 must not wrap around the bounds check.
  for (uint64_t n : {uint64_t{9}, ~uint64_t{0}, ~uint64_t{0} - 3}) {
    std::string rest = le<uint64_t>(n) + "12345678";
    vexo::rt::Reader r{rest};
    EXPECT_TRUE(r.bytes().empty());
    EXPECT_FALSE(r.ok) << n;
    EXPECT_EQ(r.get<uint32_t>(), 0u);  // nothing read after a failure
  }
}

TEST(VexoReply, Outputs) {
  std::string two = le<uint64_t>(3) + le<uint32_t>(2) + le<uint64_t>(1) + "a" + le<uint64_t>(2) + "bc";
  uint64_t frame = 0;
  std::vector<std::string> bufs;
  ASSERT_TRUE(vexo::rt::read_outputs(two, 2, &frame, &bufs));
  EXPECT_EQ(frame, 3u);
  EXPECT_EQ(bufs, (std::vector<std::string>{"a", "bc"}));

  struct Case {
    const char* what;
    std::string rest;
    uint32_t n;
  };
  const Case bad[] = {
      {"fewer outputs than asked", two, 3},
      {"count far past the bytes", le<uint64_t>(3) + le<uint32_t>(0xFFFFFFFFu) + le<uint64_t>(0), 0},
      {"last buffer cut short", two.substr(0, two.size() - 1), 2},
      {"no count", le<uint64_t>(3), 0},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(vexo::rt::read_outputs(c.rest, c.n, &frame, &bufs)) << c.what;
    EXPECT_LE(bufs.capacity(), 2u) << c.what;
  }
}

TEST(VexoReply, Versions) {
  std::string api, drv;
  ASSERT_TRUE(vexo::rt::read_versions(le<uint64_t>(1) + "a" + le<uint64_t>(0), &api, &drv));
  EXPECT_EQ(api, "a");
  EXPECT_EQ(drv, "");
  EXPECT_FALSE(vexo::rt::read_versions(le<uint64_t>(1) + "a", &api, &drv));
}

TEST(VexoReply, RefusalReason) {
  EXPECT_EQ(vexo::rt::read_reason(le<uint64_t>(3) + "why"), "why");
  // None, or a length past the end: no reason, never a read beyond the reply.
  EXPECT_EQ(vexo::rt::read_reason(""), "");
  EXPECT_EQ(vexo::rt::read_reason(le<uint64_t>(9) + "why"), "");
}

}  // namespace
