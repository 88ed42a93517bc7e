#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "scratch_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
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
  EXPECT_EQ(files, 2);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, vexo::new_file_mode());
}

TEST(WriteFileAtomic, AMissingFolderFailsAndLeavesNothing) {
  vexo::testing::ScratchDir dir;
  EXPECT_THROW(vexo::write_file_atomic((dir / "no" / "x.bin").string(), "data"), vexo::FileError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
