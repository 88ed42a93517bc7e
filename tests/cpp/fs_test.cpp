/*
 * Tests write_file_atomic against real files in a scratch directory: plain replacement, a missing
 * folder, a symbolic link and a FIFO. Each test looks at the contents and at what the directory or
 * the target's file type and mode has become, since a replacing write can damage those unnoticed.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "scratch_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  // A missing or empty file gives an empty string, so a comparison with the expected text fails
  // without an exception.
  s << f.rdbuf();
  return s.str();
}

TEST(WriteFileAtomic, LeavesOnlyTheTargetAndNoFileOfTheUsersIsTouched) {
  vexo::testing::ScratchDir dir;
  const auto target = dir / "model.vexo";
  // A file of the user's beside the target, of the name a fixed temporary would take.
  std::ofstream(dir / "model.vexo.tmp") << "keep me";
  std::ofstream(target) << "old";
  vexo::write_file_atomic(target.string(), "new contents");
  EXPECT_EQ(slurp(target), "new contents");
  EXPECT_EQ(slurp(dir / "model.vexo.tmp"), "keep me");
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // The target and the user's own file; a third entry would be a leftover temporary.
  EXPECT_EQ(files, 2);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, vexo::new_file_mode());
}

TEST(WriteFileAtomic, AMissingFolderFailsAndLeavesNothing) {
  vexo::testing::ScratchDir dir;
  EXPECT_THROW(vexo::write_file_atomic((dir / "no" / "x.bin").string(), "data"), vexo::FileError);
  // Neither a temporary nor the missing folder "no" may have been created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteFileAtomic, ALinkIsWrittenThroughAndTheReplacedFileKeepsItsMode) {
  vexo::testing::ScratchDir dir;
  const auto real = dir / "real.vexo";
  const auto link = dir / "link.vexo";
  std::ofstream(real) << "old";
  // A mode narrower than the usual default shows whether the old file's mode is carried over.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::create_symlink(real, link);
  vexo::write_file_atomic(link.string(), "new contents");
  // Renaming a new file onto the link's own path would have turned the link into a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(real), "new contents");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, AFifoIsWrittenIntoNotReplaced) {
  vexo::testing::ScratchDir dir;
  const auto fifo = dir / "sink";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader first, so that the write neither waits nor, were the FIFO replaced, hangs here.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  vexo::write_file_atomic(fifo.string(), "through the pipe");
  char buf[64] = {};
  const ssize_t n = ::read(rd, buf, sizeof buf);
  ::close(rd);
  struct stat st;
  // lstat looks at the path itself, so a regular file put in the FIFO's place would show.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // read returns -1 on failure, which must not become a huge string length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through the pipe");
}

}  // namespace
