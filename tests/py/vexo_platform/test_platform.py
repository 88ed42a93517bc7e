import os
import platform
import shutil
import sys

import pytest

import vexo.api
from vexo.api import vexo_platform as vp


def test_module_values_describe_this_host():
    assert vp.initpy_file_path == vexo.api.__file__
    assert vp.ROOT_DIR == os.path.normpath(os.path.join(os.path.dirname(vexo.api.__file__), ".."))
    assert vp.os_platform == (platform.system().replace("Darwin", "macOS") + "_x64"
                              if sys.maxsize > 2**32 else "x32")
    assert vp.platform_machine == platform.machine()
    assert list(vp.support_soc_npu_target.items()) == [
        ("sx610", "lite"), ("sx600", "lite"), ("sx900", "v2"), ("lq310", "t3"), ("lq320", "t3"), ("sx620", "t4"),
        ("sx800", "f2"), ("lq310b", "w1"), ("lq320b", "w1"), ("sx100", "w2"), ("lq330b", "f3")]


@pytest.mark.parametrize("code, ret_str, expected", [
    ("lite", False, ["sx610", "sx600"]), ("t3", True, "lq310/lq320"), ("f3", True, "lq330b"),
    ("nope", False, []), ("nope", True, ""), (None, False, []), (None, True, "")])
def test_chips_of_a_target_code(code, ret_str, expected):
    assert vp.get_soc_from_npu_target(code, ret_str=ret_str) == expected


def test_device_tree_text_names_a_chip():
    assert vp.parse_target_platform("vendor,lq310b") == "lq310b"
    assert vp.parse_target_platform("sx900,sx600") == "sx600"
    assert vp.parse_target_platform(None) is None
    assert vp.parse_target_platform("LQ310") is None


def test_package_locations_on_this_host():
    assert vp.get_vexo_lib_path("libvexo_api") == os.path.join(vp.ROOT_DIR, "api/lib/linux-x86_64/libvexo_api.so")
    assert vp.get_vexo_lib_path("libvexoc", npu_target="t3") == vp.get_vexo_lib_path("libvexoc")
    assert vp.get_res_path() == os.path.join(vp.ROOT_DIR, "3rdparty", "res")
    assert vp.get_libvexo_api_require_dll_dir() is None
    assert vp.get_rly_path() == os.path.join(vp.ROOT_DIR, "3rdparty/platform-tools/rly/linux-x86_64/board_relay")
    assert vp.get_vexo_crypt_tool_path() == os.path.join(
        vp.ROOT_DIR, "3rdparty/platform-tools/vexo_crypt/linux-x86_64/vexo_crypt_tool")
    assert vp.get_adb_path() in ("/usr/bin/adb", os.path.join(vp.ROOT_DIR, "3rdparty/platform-tools/adb/linux-x86_64/adb"))


def test_the_loader_library_offers_dlclose():
    libdl = vp.load_libdl()
    assert callable(libdl.dlclose)
    assert vp.load_libdl()._handle == libdl._handle  # the loader hands out the loaded library again


def test_protobuf_runtime_is_found_on_the_library_path_or_reported_missing(tmp_path, monkeypatch):
    monkeypatch.setenv("LD_LIBRARY_PATH", str(tmp_path))
    shutil.copy("/lib/x86_64-linux-gnu/libz.so.1", tmp_path / "libprotobuf.so.23")
    vp.check_lib_exist()
    monkeypatch.setenv("LD_LIBRARY_PATH", str(tmp_path / "none"))
    if not any(os.path.exists(os.path.join(d, "libprotobuf.so.23"))
               for d in ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
                         "/usr/lib", "/usr/local/lib"]):
        with pytest.raises(FileNotFoundError, match="libprotobuf.so.23"):
            vp.check_lib_exist()
