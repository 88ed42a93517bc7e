#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "api/vexo_base/vexo_base.h"
#include "api/vexo_platform/board.h"
#include "api/vexo_platform/host_platform.h"
#include "api/vexo_utils/edit_distance.h"
#include "common/error.h"
#include "log_capture.h"

namespace vexo {
namespace {

using platform::Host;

const Host linux_x64{"/pkg/vexo", "Linux_x64", "x86_64"};
const Host linux_arm{"/pkg/vexo", "Linux_x64", "aarch64"};
const Host windows{"/pkg/vexo", "Windows_x64", "AMD64"};
const Host mac_intel{"/pkg/vexo", "macOS_x64", "x86_64"};
const Host mac_arm{"/pkg/vexo", "macOS_x64", "arm64"};
const Host x32{"/pkg/vexo", "x32", "i686"};

TEST(VexoPlatform, ChipsOfATargetCodeInTableOrder) {
  EXPECT_EQ(platform::get_soc_from_npu_target("lite"), (std::vector<std::string>{"sx610", "sx600"}));
  EXPECT_EQ(platform::get_soc_from_npu_target_str("t3"), "lq310/lq320");
  EXPECT_EQ(platform::get_soc_from_npu_target_str("w1"), "lq310b/lq320b");
  EXPECT_EQ(platform::get_soc_from_npu_target_str("f3"), "lq330b");
  EXPECT_TRUE(platform::get_soc_from_npu_target("x9").empty());
  EXPECT_EQ(platform::get_soc_from_npu_target_str("x9"), "");
  EXPECT_EQ(platform::support_soc_npu_target().size(), 11u);
  EXPECT_FALSE(platform::support_soc_npu_target().contains("sx900s"));
}

TEST(VexoPlatform, ChipNamedByTheDeviceTree) {
  auto parse = [](const char* s) { return platform::parse_target_platform(std::string(s)); };
  EXPECT_EQ(parse("vendor,lq310b-evb"), "lq310b");
  EXPECT_EQ(parse("vendor,lq320b"), "lq320b");
  EXPECT_EQ(parse("vendor,lq310"), "lq310");
  EXPECT_EQ(parse("sx900 sx600"), "sx600");
  EXPECT_EQ(parse("sx610 lq310b"), "lq310b");
  EXPECT_EQ(parse("SX610"), std::nullopt);
  EXPECT_EQ(parse(""), std::nullopt);
  EXPECT_EQ(platform::parse_target_platform(std::nullopt), std::nullopt);
}

TEST(VexoPlatform, RootIsOneLevelAboveTheApiPackage) {
  EXPECT_EQ(platform::root_dir_from_initpy("/a/b/vexo/api/__init__.py"), "/a/b/vexo");
  std::string rel = platform::root_dir_from_initpy("vexo/api/__init__.py");
  EXPECT_TRUE(std::filesystem::path(rel).is_absolute());
  EXPECT_EQ(rel.find(".."), std::string::npos);
}

TEST(VexoPlatform, HostToolsByHost) {
  EXPECT_EQ(platform::get_adb_path(linux_arm), std::nullopt);
  EXPECT_EQ(platform::get_adb_path(windows), std::nullopt);
  EXPECT_EQ(platform::get_rly_path(linux_arm), "/pkg/vexo/3rdparty/platform-tools/rly/linux-aarch64/board_relay");
  EXPECT_EQ(platform::get_rly_path(linux_x64), "/pkg/vexo/3rdparty/platform-tools/rly/linux-x86_64/board_relay");
  EXPECT_EQ(platform::get_rly_path(windows),
            "/pkg/vexo/3rdparty\\platform-tools\\rly\\windows-x86_64\\board_relay.exe");
  EXPECT_EQ(platform::get_rly_path(mac_intel), "/pkg/vexo/3rdparty/platform-tools/rly/macOS_x64/board_relay");
  EXPECT_EQ(platform::get_rly_path(mac_arm), std::nullopt);
  EXPECT_EQ(platform::get_vexo_crypt_tool_path(linux_arm),
            "/pkg/vexo/3rdparty/platform-tools/vexo_crypt/linux-aarch64/vexo_crypt_tool");
  EXPECT_EQ(platform::get_vexo_crypt_tool_path(windows),
            "/pkg/vexo/3rdparty/platform-tools/vexo_crypt/windows_x64/vexo_crypt_tool.exe");
  EXPECT_EQ(platform::get_vexo_crypt_tool_path(mac_arm),
            "/pkg/vexo/3rdparty/platform-tools/vexo_crypt/macOS_x64/vexo_crypt_tool");
  testing::CapturedLog log;
  EXPECT_THROW(
      {
        try {
          platform::get_vexo_crypt_tool_path(x32);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Do not support platform: x32");
          throw;
        }
      },
      Error);
  EXPECT_EQ(log->at(log_level::ERROR).size(), 1u);
}

// A stand-in adb: a script that prints `output` and exits with `status`.
std::string fake_adb(const std::string& name, const std::string& output, int status = 0) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vexo_adb_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\nprintf '" << output << "'\nexit " << status << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

TEST(VexoPlatform, SystemAdbOnlyWhenRecentEnough) {
  const std::string own = "/pkg/vexo/3rdparty/platform-tools/adb/linux-x86_64/adb";
  struct Case {
    const char* output;
    int status;
    bool system;
  };
  int n = 0;
  for (const Case& c : {Case{"Android Debug Bridge version 1.0.39\nVersion 34.0.4\n", 0, true},
                        Case{"Android Debug Bridge version 1.0.41\n", 0, true},
                        Case{"Android Debug Bridge version 1.0.100\n", 0, true},
                        Case{"Android Debug Bridge version 1.0.38\n", 0, false},
                        Case{"Android Debug Bridge version 1.0.41\n", 1, false},
                        Case{"adb, some version 1.0.41\n", 0, false},
                        Case{"Android Debug Bridge version 1.0.x\n", 0, false}}) {
    std::string adb = fake_adb("adb" + std::to_string(n++), c.output, c.status);
    EXPECT_EQ(platform::get_adb_path(linux_x64, adb), c.system ? adb : own) << c.output << " exit " << c.status;
  }
  EXPECT_EQ(platform::get_adb_path(linux_x64, "/nonexistent/adb"), own);
  std::filesystem::remove_all(std::filesystem::path(fake_adb("x", "")).parent_path());
}

// The lines the host shell runs report an adb that is not there as the shell would, and
// the device listing then fails with its own line.
TEST(VexoPlatform, MissingAdbIsTheShellsFailure) {
  if (std::filesystem::exists("/usr/bin/adb")) GTEST_SKIP() << "a system adb would be taken";
  const Host no_adb{"/nonexistent/vexo", "Linux_x64", "x86_64"};
  const std::string adb = "/nonexistent/vexo/3rdparty/platform-tools/adb/linux-x86_64/adb";
  CommandResult r = platform::exec_adb_shell_command(adb, "B1", "uname -m");
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.text, "/bin/sh: 1: " + adb + ": not found\n");
  testing::CapturedLog log;
  EXPECT_THROW(platform::get_adb_devices(no_adb), platform::RuntimeFault);
  EXPECT_TRUE(log->logged(log_level::ERROR, "Execute adb devices failed, ret code: 127. /bin/sh: 1: " + adb + ": not found"));
  // Without the shell, a program that cannot start stays the runner's error.
  EXPECT_THROW(platform::exec_adb_command(adb, "B1", "root"), FileError);
}

TEST(VexoPlatform, LibraryPathsByHost) {
  EXPECT_EQ(platform::get_vexo_lib_path("libvexo_api", linux_x64), "/pkg/vexo/api/lib/linux-x86_64/libvexo_api.so");
  EXPECT_EQ(platform::get_vexo_lib_path("libvexort", linux_arm), "/usr/lib64/libvexort.so");
  EXPECT_EQ(platform::get_vexo_lib_path("libvexoc", linux_arm), "/pkg/vexo/api/lib/linux-aarch64/libvexoc.so");
  EXPECT_EQ(platform::get_vexo_lib_path("libnmath", windows), "/pkg/vexo/api/lib/windows_x64/libnmath.dll");
  EXPECT_EQ(platform::get_vexo_lib_path("libnmath", mac_arm), "/pkg/vexo/api/lib/macos_x64/libnmath.dylib");
  EXPECT_EQ(platform::get_vexo_lib_path("a.so", linux_x64), "/pkg/vexo/api/lib/linux-x86_64/a.so.so");
  testing::CapturedLog log;
  try {
    platform::get_vexo_lib_path("libvexoc", Host{"/pkg", "Linux_x64", "riscv64"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupport on Linux-riscv64!");
  }
  try {
    platform::get_vexo_lib_path("libvexoc", x32);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupport on x32!");
  }
  EXPECT_TRUE(log->logged(log_level::ERROR, "Unsupport on Linux-riscv64!"));
  EXPECT_TRUE(log->logged(log_level::ERROR, "Unsupport on x32!"));
  EXPECT_EQ(platform::get_libvexo_api_require_dll_dir(windows), "/pkg/vexo/api\\lib\\windows_x64");
  EXPECT_EQ(platform::get_libvexo_api_require_dll_dir(linux_x64), std::nullopt);
  EXPECT_EQ(platform::get_res_path(linux_x64), "/pkg/vexo/3rdparty/res");
  EXPECT_NO_THROW(platform::check_lib_exist(linux_arm));
}

TEST(EditDistance, LevenshteinWithoutTransposition) {
  struct Case {
    const char* a;
    const char* b;
    int64_t d;
  };
  for (const Case& c : {Case{"", "", 0}, Case{"", "abcd", 4}, Case{"same", "same", 0}, Case{"book", "back", 2},
                        Case{"flaw", "lawn", 2}, Case{"abc", "yabd", 2}, Case{"Mean_values", "mean_values", 1},
                        Case{"ab", "ba", 2}, Case{"disable_rule", "disable_rules", 1}, Case{"é", "e", 1},
                        Case{"日本", "日本語", 1}}) {
    EXPECT_EQ(calculate_edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(calculate_edit_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
  EXPECT_EQ(calculate_edit_distance_seq(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

// The source form names its version after the tree's VERSION file and checks whenever
// verbose is set.
TEST(VexoBase, SourceFormReadsTheVersionFileAndChecksWhenVerbose) {
  namespace fs = std::filesystem;
  fs::path tree = fs::temp_directory_path() / ("vexo_base_test_" + std::to_string(::getpid()));
  fs::create_directories(tree / "vexo" / "api");
  std::ofstream(tree / "vexo" / "VERSION") << "  2.0.1 \t\nignored\n";
  platform::init_host((tree / "vexo" / "api" / "__init__.py").string());
  BaseHost host{(tree / "vexo" / "api" / "__init__.py").string(), false, 12, [] { return std::string("x"); }};
  {
    VEXOBase base(host, true, false);
    EXPECT_EQ(base.toolkit_version, "2.0.1-source_code");
    EXPECT_EQ(base.root_dir, tree.string());
    EXPECT_TRUE(base.check);
    EXPECT_EQ(base.tf_ver, (std::vector<std::string>{"1.12.0", "2.16.0rc0"}));
    EXPECT_FALSE(VEXOBase(host, false, false).check);
    host.is_release = true;
    EXPECT_FALSE(VEXOBase(host, true, false).check);
    EXPECT_TRUE(VEXOBase(host, true, true).check);
    EXPECT_EQ(VEXOBase(host, true, true).toolkit_version, "x");
    host.python_minor = 6;
    EXPECT_EQ(VEXOBase(host, false, false).ir_opset, 15);
    host.python_minor = 7;
    VEXOBase py37(host, false, false);
    EXPECT_EQ(py37.ir_opset, 18);
    EXPECT_EQ(py37.tf_ver[1], "2.8.1");
  }
  fs::remove(tree / "vexo" / "VERSION");
  host.is_release = false;
  EXPECT_THROW(VEXOBase(host, false, false), FileError);
  fs::remove_all(tree);
}

}  // namespace
}  // namespace vexo
