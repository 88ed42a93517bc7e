import os
import time

import pytest

from vexo.api import vexo_platform as vp

from boards import DUMMY_SERVER


def test_adb_commands_are_argument_lists(boards, adb, tmp_path):
    boards.add("B1")
    cases = [
        (lambda: vp.exec_adb_command(adb, "B1", "root"), ["-s", "B1", "root"]),
        (lambda: vp.exec_adb_command(adb, None, "root"), ["root"]),
        (lambda: vp.add_adb_connect(adb, "10.0.0.9"), ["connect", "10.0.0.9"]),
        (lambda: vp.exec_adb_command(adb, "", "root"), ["-s", "", "root"]),
        (lambda: vp.add_adb_forward(adb, "B1"),
         ["-s", "B1", "forward", "localabstract:transfer_proxy", "local:transfer_proxy"]),
        (lambda: vp.remove_adb_forward(adb, None), ["forward", "--remove", "localabstract:transfer_proxy"]),
        (lambda: vp.whether_device_using_adb_forward(adb), ["forward", "--list"]),
        (lambda: vp.exec_adb_shell_command(adb, "B1", "uname -m"), ["-s", "B1", "shell", "uname -m"]),
    ]
    for call, argv in cases:
        boards.clear_calls()
        call()
        assert boards.calls() == [argv]
    # A device id full of shell syntax is one argument: nothing of it runs on the host.
    marker = tmp_path / "ran"
    rc, text = vp.exec_adb_shell_command(adb, f"B1; touch {marker}", "uname -m")
    assert rc == 1 and "not found" in text and not marker.exists()


def test_a_missing_adb_is_the_host_shells_failure(tmp_path):
    # The board-command line is the shell's to run: its "not found", not the runner's error.
    missing = str(tmp_path / "no" / "adb")
    assert vp.exec_adb_shell_command(missing, "B1", "uname -m") == (127, f"/bin/sh: 1: {missing}: not found\n")
    with pytest.raises(FileNotFoundError):
        vp.exec_adb_command(missing, "B1", "root")


def test_board_command_reaches_the_board_shell_unchanged(boards, adb):
    boards.add("B1")
    cmd = """echo "a b" | awk '{print $2}'; echo 'it'"'"'s `echo x`'"""
    assert vp.exec_adb_shell_command(adb, None, cmd) == (0, "b\nit's `echo x`\n")
    rc, text = vp.exec_adb_shell_command(adb, None, "cat /proc/missing")
    assert rc == 1 and "No such file" in text


@pytest.mark.parametrize("ip, valid", [
    ("192.168.1.10", True), ("0.0.0.0", True), ("255.255.255.255", True), ("010.001.000.099", True),
    ("1.2.3.256", False), ("1.2.3", False), ("1.2.3.4.5", False), ("1.2.3.4:5555", False), ("", False),
    (None, False), ("a.b.c.d", False), (" 1.2.3.4", False)])
def test_is_valid_ip(ip, valid):
    assert vp.is_valid_ip(ip) is valid


def test_adb_devices_lists_every_state_and_fails_with_adb(boards, log, monkeypatch, tmp_path):
    boards.add("B1")
    boards.add("B2", state="offline")
    boards.add("192.168.0.7", state="unauthorized")
    assert vp.get_adb_devices() == ["192.168.0.7", "B1", "B2"]
    blocked = tmp_path / "file"
    blocked.write_text("")
    monkeypatch.setenv("VEXO_BOARD_ROOT", str(blocked / "root"))  # the stand-in cannot keep its state
    with pytest.raises(RuntimeError) as err:
        vp.get_adb_devices()
    assert err.value.args == ()
    assert log.errors[0].startswith("Execute adb devices failed, ret code: 1. ")


def test_ntb_listing_and_device_choice(boards, log):
    boards.set_ntb("ID  X  TYPE\n\nA1 USB_DEVICE\nA2 x PCIE extra\n  C1 0  USB_DEVICE \nC2\t1\tPCIE\nC3 1 usb_device\n")
    assert vp.get_ntb_devices() == ["C1", "C2"]
    rly = vp.get_rly_path()
    assert vp.weather_device_use_ntb(rly, "C2") is True
    assert vp.weather_device_use_ntb(rly, "c2") is False
    assert log.infos == ["Device [C2] use ntb.", "Device [c2] not found in ntb device list."]
    with pytest.raises(Exception, match="^Init runtime environment failed!$"):
        vp.weather_device_use_ntb(rly, None)
    assert log.errors == ["More than 1 device detected to use ntb. Please specify the device to use with "
                          "device_id parameter."]
    boards.set_ntb("C1 0 USB_DEVICE\n")
    assert vp.weather_device_use_ntb(rly, None) is True
    boards.set_ntb("")
    assert vp.weather_device_use_ntb(rly, None) is False
    open(os.path.join(boards.root, "ntb_fail"), "w").close()
    log.clear()
    with pytest.raises(RuntimeError):
        vp.get_ntb_devices()
    with pytest.raises(Exception, match="^Init runtime environment failed!$"):
        vp.weather_device_use_ntb(rly, "C1")
    assert log.errors == ["Execute rly_transfer_proxy devices failed, ret code: 1. board_relay: transport error\n"] * 2


def test_start_rly_refuses_beside_forwards_and_starts_once(boards, adb, log):
    rly = vp.get_rly_path()
    boards.add("B1")
    vp.add_adb_forward(adb, "B1")
    with pytest.raises(Exception, match="^Init runtime environment failed!$"):
        vp.start_rly(rly, adb)
    assert log.errors == ["Some device(s) are using adb forward, start RLY will fail. Please remove devices which "
                          "are using adb."]
    vp.remove_adb_forward(adb, "B1")
    log.clear()
    with pytest.raises(FileNotFoundError):
        vp.start_rly(rly + ".missing", adb)
    assert log.errors == ["Start board_relay failed."]
    log.clear()
    # Cut at the NUL, the path would name the proxy itself and start it.
    with pytest.raises(ValueError, match="cannot hold a NUL character"):
        vp.start_rly(rly + "\0.missing", adb)
    assert log.errors == ["Start board_relay failed."]
    if vp.weather_rly_running():
        pytest.skip("a transfer proxy already runs on this host")
    pid = None
    try:
        assert vp.start_rly(rly, adb) == 0
        pid = next(int(p) for p in os.listdir("/proc") if p.isdigit() and _comm(p) == "board_relay")
        assert os.getsid(pid) == pid  # detached into its own session
        log.clear()
        assert vp.weather_rly_running() is True
        assert vp.start_rly(rly, adb) == 0
        assert "board_relay is starting..." not in log.infos
        assert log.infos[0].startswith("board_relay pid: ")
        boards.add("B2")
        with pytest.raises(Exception, match="^Init runtime environment failed!$"):
            vp.start_rly_or_adb(adb, "sx900", "B2")
        assert vp.start_adb_forward(adb, "B2") == -1
        assert boards.forwards() == []
    finally:
        if pid:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


def test_start_rly_finds_a_bare_proxy_name_on_the_path(boards, adb, monkeypatch):
    # The device listing runs such a name through the shell, which searches PATH; the start
    # must find the same program.
    if vp.weather_rly_running():
        pytest.skip("a transfer proxy already runs on this host")
    monkeypatch.setenv("PATH", os.path.dirname(vp.get_rly_path()) + os.pathsep + os.environ.get("PATH", ""))
    pid = None
    try:
        assert vp.start_rly("board_relay", adb) == 0
        pid = next(int(p) for p in os.listdir("/proc") if p.isdigit() and _comm(p) == "board_relay")
    finally:
        if pid:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


def test_a_proxy_that_ended_is_not_taken_for_a_running_one(boards, adb, log, tmp_path):
    if vp.weather_rly_running():
        pytest.skip("a transfer proxy already runs on this host")
    rly = tmp_path / "board_relay"
    rly.write_text("#!/bin/sh\nexit 3\n")
    rly.chmod(0o755)
    for _ in range(2):
        log.clear()
        assert vp.start_rly(str(rly), adb) in (0, -1)
        # The first status read of either start may come before the script ends.
        assert "board_relay is starting..." in log.infos or log.errors == ["Start board_relay failed."]
        deadline = time.time() + 10
        while time.time() < deadline and any(_comm(p) == "board_relay" and _state(p) != "Z"
                                             for p in os.listdir("/proc") if p.isdigit()):
            time.sleep(0.05)
        assert vp.weather_rly_running() is False


def test_a_proxy_of_a_long_name_is_seen_running(tmp_path):
    # The kernel keeps 15 bytes of a process name: "vendor_x_board_relay" reads as
    # "vendor_x_board_", and a second proxy would be started beside it.
    if vp.weather_rly_running():
        pytest.skip("a transfer proxy already runs on this host")
    proxy = tmp_path / "vendor_x_board_relay"
    proxy.write_bytes(open("/bin/sleep", "rb").read())
    proxy.chmod(0o755)
    other = tmp_path / "vendor_x_board_other"
    other.write_bytes(open("/bin/sleep", "rb").read())
    other.chmod(0o755)
    import subprocess
    procs = []
    try:
        procs.append(subprocess.Popen([str(other), "60"]))
        assert vp.weather_rly_running() is False
        procs.append(subprocess.Popen([str(proxy), "60"]))
        assert vp.weather_rly_running() is True
    finally:
        for p in procs:
            p.kill()
            p.wait()


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def test_transport_selection(boards, adb, log, capfd):
    assert vp.start_rly_or_adb(adb, "nochip", "B1") == 0
    assert log.infos == ["Starting rly or adb, target is nochip"] and boards.calls() == []
    with pytest.raises(Exception, match="^Init runtime environment failed!$"):
        vp.start_rly_or_adb(adb, "SX900", None)  # no board: the forward cannot be added
    assert log.errors == ["Connect to Device (None) Failure (-2), Please check the USB or network connection!"]
    assert "no devices" in capfd.readouterr().err
    boards.add("B1")
    boards.add("10.1.2.3")
    log.clear()
    assert vp.start_rly_or_adb(adb, "SX900", "B1") == 0
    assert log.infos == ["Starting rly or adb, target is SX900", "Start adb...", "Connect to Device success!"]
    assert vp.start_adb_forward(adb, "B1") == 0
    assert boards.forwards() == [["B1", "localabstract:transfer_proxy", "local:transfer_proxy"]]
    boards.clear_calls()
    assert vp.start_adb_forward(adb, "10.9.9.9") == -3
    assert [c[0] for c in boards.calls()] == ["connect"]
    assert "failed to connect" in capfd.readouterr().err
    assert vp.start_adb_forward(adb, "10.1.2.3") == 0
    assert boards.forwards() == [["10.1.2.3", "localabstract:transfer_proxy", "local:transfer_proxy"]]


@pytest.mark.parametrize("chip, os_type, aarch, expected", [
    ("sx900", "Linux", "aarch64", {"target_platform": "sx900", "os_type": "Linux", "aarch": "aarch64"}),
    ("lq320b", "Android", "armv7", {"target_platform": "lq320b", "os_type": "Android", "aarch": "aarch32"}),
    (None, "Linux", "aarch64", {"target_platform": None, "os_type": "Linux", "aarch": "aarch64"})])
def test_board_info(boards, adb, log, chip, os_type, aarch, expected):
    boards.add("B1", chip=chip, os_type=os_type, aarch=aarch)
    assert vp.get_board_info(adb, "B1") == expected
    assert log.infos == [f"Get hardware info: target_platform = {expected['target_platform']}, "
                         f"os = {os_type}, aarch = {expected['aarch']}"]


def test_board_info_stops_at_the_first_failing_command(boards, adb, log):
    board = boards.add("B1")
    os.remove(board.path("/proc/version"))
    boards.clear_calls()
    with pytest.raises(RuntimeError):
        vp.get_board_info(adb, None)
    assert [c[-1] for c in boards.calls()] == ["cat /proc/device-tree/compatible", "cat /proc/version"]
    assert log.errors[0].startswith("Get board os type failed, ret code: 1. cat: ")


@pytest.mark.parametrize("chip, os_type, aarch, expected", [
    ("SX600", "Linux", "aarch64", ("/usr/lib/libvexort.so", "/usr/bin/vexo_server")),
    ("sx610", "Android", "aarch32", ("/vendor/lib/libvexort.so", "/vendor/bin/vexo_server")),
    ("sx900", "Android", "aarch64", ("/vendor/lib64/libvexort.so", "/vendor/bin/vexo_server")),
    ("lq320b", "Android", "aarch32", ("/oem/usr/lib/libvexomrt.so", "/oem/usr/bin/vexo_server")),
    ("lq320b", "Linux", "aarch64", ("/oem/usr/lib/libvexomrt.so", "/oem/usr/bin/vexo_server")),
    ("sx600", "linux", "aarch64", "Unsupport board system: linux!"),
    ("NOPE", "QNX", "aarch64", "Unsupport board system: QNX!"),
    ("NOPE", "Linux", "aarch64", "Unsupport target_platform: nope!")])
def test_board_paths(log, chip, os_type, aarch, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            vp.get_board_dst_dir(chip, os_type, aarch)
    else:
        assert vp.get_board_dst_dir(chip, os_type, aarch) == expected


@pytest.fixture
def host_copies():
    """The package's host copies of the board runtime, made for the test and removed after."""
    base = os.path.join(vp.ROOT_DIR, "3rdparty/platform-tools/runtime")
    made = []
    for rel in ["Linux/libvexo_api/aarch64/libvexort.txt", "Linux/vexo_server/aarch64/usr/bin/vexo_server.txt",
                "Android/libvexo_api/armhf-uclibc/libvexomrt.txt",
                "Android/vexo_server/armhf-uclibc/usr/bin/vexo_server.txt"]:
        path = os.path.join(base, rel)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(DUMMY_SERVER if "vexo_server" in rel else "runtime copy " + rel + "\n")
            made.append(path)
    yield base
    for path in made:
        if os.path.exists(path):
            os.remove(path)


def test_host_copies_of_the_runtime(host_copies, log):
    base = host_copies
    assert vp.get_npu_libs_src_path("SX900", "Linux", "aarch64") == (
        base + "/Linux/libvexo_api/aarch64/libvexort.txt", base + "/Linux/vexo_server/aarch64/usr/bin/vexo_server.txt")
    assert vp.get_npu_libs_src_path("lq320b", "Android", "whatever") == (
        base + "/Android/libvexo_api/armhf-uclibc/libvexomrt.txt",
        base + "/Android/vexo_server/armhf-uclibc/usr/bin/vexo_server.txt")
    for args, message in [
        (("NOPE", "QNX", "aarch64"), "Unsupport target_platform: nope!"),
        (("sx610", "Android", "aarch32"), "Unsupport board aarch: aarch32!"),
        (("sx610", "Linux", "x"), "Unsupport board aarch: x!"),
        (("sx900", "Android", "aarch64"), f"npu libs path not exist: {base}/Android/libvexo_api/arm64-v8a/libvexort.txt")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            vp.get_npu_libs_src_path(*args)


def test_server_detection_restart_and_version(boards, adb, log):
    board = boards.add("B1")
    info = vp.get_board_info(adb, "B1")
    assert vp.is_vexo_server_running(adb, info, "sx900", "B1") is False
    vp.restart_vexo_server(adb, info, "SX900", "B1")
    assert log.warnings[0].startswith("kill server failed while restarting, ret code: 1. warning: ")
    assert log.warnings[0].endswith("  Please skip it if vexo_server not running on board.")
    assert board.wait_server()
    assert vp.is_vexo_server_running(adb, info, "sx900", "B1") is True
    assert vp.get_server_version(adb, info, None, "B1") == "#"
    board.write("/usr/bin/vexo_server", "\n   1.6.2 build 2026-12-01  \n", mode=0o755)  # read, not run
    assert vp.get_server_version(adb, info, "sx900", "B1") == "1.6.2"
    old = board.server_pids()
    # A request for another chip is refused before the running server is touched.
    with pytest.raises(ValueError, match="^get target_platform is lq320, while required target_platform = sx900$"):
        vp.restart_vexo_server(adb, info, "LQ320", "B1")
    assert board.server_pids() == old
    with pytest.raises(ValueError, match="required target_platform = None$"):
        vp.get_server_version(adb, dict(info, target_platform=None), "sx900", "B1")


def test_small_runtime_server_is_stopped_by_its_listing(boards, adb, log):
    board = boards.add("B1", chip="lq320")
    info = vp.get_board_info(adb, None)
    vp.restart_vexo_server(adb, info, None, None)
    assert board.wait_server()
    first = board.server_pids()
    log.clear()
    boards.clear_calls()
    vp.restart_vexo_server(adb, info, "LQ320", None)
    shell_cmds = [c[-1] for c in boards.calls()]
    assert shell_cmds[0] == "kill `ps|grep vexo_server|grep -v grep|awk '{print $1}'`"
    assert shell_cmds[1] == "chmod +x /oem/usr/bin/vexo_server"
    deadline = time.monotonic() + 10
    while (not board.server_pids() or set(board.server_pids()) & set(first)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert board.server_pids() and not set(board.server_pids()) & set(first)
    assert log.warnings == []


def test_runtime_check_restarts_a_stopped_server(boards, adb, log):
    board = boards.add("B1")
    info = vp.get_board_info(adb, "B1")
    log.clear()
    assert vp.check_and_update_npu_libs(adb, info, "nochip", "B1") == 0
    assert log.infos == ["Check nochip board npu runtime version"]
    assert vp.check_and_update_npu_libs(adb, info, "SX900", "B1") == 0
    assert board.wait_server()
    boards.clear_calls()
    assert vp.check_and_update_npu_libs(adb, info, "SX900", "B1") == 0
    assert len(boards.calls()) == 1  # only the detection: a running server is left alone


def test_runtime_update_pushes_syncs_and_restarts(boards, adb, log, host_copies):
    board = boards.add("B1", chip="lq320b", os_type="Android")
    info = vp.get_board_info(adb, "B1")
    boards.clear_calls()
    vp.update_npu_libs(adb, info, "LQ320B", "B1")
    calls = boards.calls()
    assert calls[:2] == [["-s", "B1", "root"], ["-s", "B1", "remount"]]
    assert [c[2] for c in calls[2:4]] == ["push", "push"]
    assert ["-s", "B1", "shell", "sync"] in calls
    assert board.read("/oem/usr/lib/libvexomrt.so").startswith("runtime copy Android/libvexo_api")
    assert board.read("/oem/usr/bin/vexo_server") == DUMMY_SERVER
    assert board.wait_server()
    with pytest.raises(ValueError, match="^get target_platform is sx900, while required target_platform = lq320b$"):
        vp.update_npu_libs(adb, info, "sx900", "B1")


def test_runtime_update_stops_at_a_failed_push(boards, adb, log, host_copies):
    board = boards.add("B1", chip="sx900")
    info = vp.get_board_info(adb, None)
    os.remove(os.path.join(host_copies, "Linux/vexo_server/aarch64/usr/bin/vexo_server.txt"))
    boards.clear_calls()
    with pytest.raises(ValueError, match="^file not exist: "):
        vp.update_npu_libs(adb, info)
    assert boards.calls() == []
    assert board.read("/usr/bin/vexo_server").startswith("#!/bin/sh")


def test_frequencies_read_and_written(boards, adb, log):
    board = boards.add("B1", chip="sx900")
    for policy, khz in [(0, 1800000), (4, 2256000), (6, 2304000)]:
        board.write(f"/sys/devices/system/cpu/cpufreq/policy{policy}/scaling_cur_freq", f"{khz}\n")
    board.write("/sys/class/devfreq/dmc/cur_freq", "2112000000\n")
    board.write("/sys/class/devfreq/fdab0000.npu/cur_freq", "1000000000\n\n")
    assert vp.get_cpu_freq(adb, "SX900", "B1") == [1800000, 2256000, 2304000]
    assert vp.get_ddr_freq(adb, "sx900", "B1") == [2112000000]
    assert vp.get_npu_freq(adb, "sx900", "B1") == [1000000000]
    board.write("/sys/class/devfreq/dmc/cur_freq", "1\n\n2\n")
    assert vp.get_ddr_freq(adb, "sx900", "B1") is None
    assert log.warnings == []

    # The first governor node is missing: its failure is reported and the others still written.
    for node in ["/sys/devices/system/cpu/cpufreq/policy4/scaling_governor",
                 "/sys/devices/system/cpu/cpufreq/policy6/scaling_governor",
                 "/sys/class/devfreq/dmc/governor", "/sys/class/devfreq/dmc/userspace/set_freq",
                 "/sys/class/devfreq/fdab0000.npu/userspace/set_freq"]:
        board.write(node, "")
    board.write("/sys/devices/system/cpu/cpufreq/policy0/scaling_governor/x", "")  # a directory: unwritable
    vp.set_cpu_freq(adb, "sx900", "B1")
    vp.set_npu_freq(adb, "sx900", "B1")
    vp.set_ddr_freq(adb, "sx900", "B1")
    assert board.read("/sys/devices/system/cpu/cpufreq/policy6/scaling_governor") == "performance\n"
    assert board.read("/sys/class/devfreq/fdab0000.npu/userspace/set_freq") == "1000000000\n"
    assert board.read("/sys/class/devfreq/dmc/userspace/set_freq") == "2112000000\n"
    assert board.read("/sys/class/devfreq/dmc/governor") == "userspace\n"
    assert len(log.warnings) == 1
    assert log.warnings[0].startswith("set cpu freq failed, ret code: 2. ")
    assert log.warnings[0].endswith(" Please call the eval_perf again after adb root")


def test_frequencies_of_small_and_unsupported_chips(boards, adb, log):
    board = boards.add("B1", chip="lq320")
    board.write("/proc/clk/summary", "  aclk_npu_root  1 1 0 500000000 0 0\n  aclk_other 1 1 0 7 0 0\n")
    board.write("/sys/kernel/debug/clk/aclk_npu_root/clk_rate", "")
    boards.clear_calls()
    assert vp.get_ddr_freq(adb, "lq320", None) is None
    vp.set_ddr_freq(adb, "lq320b", None)
    assert boards.calls() == []
    assert vp.get_npu_freq(adb, "LQ320", None) == [500000000]
    boards.clear_calls()
    vp.set_npu_freq(adb, "lq320", None)
    assert [c[-1] for c in boards.calls()] == ["echo 500000000 > /sys/kernel/debug/clk/aclk_npu_root/clk_rate"]
    assert board.read("/sys/kernel/debug/clk/aclk_npu_root/clk_rate") == "500000000\n"
    assert vp.get_cpu_freq(adb, "lq320", None) is None
    assert log.warnings[0].startswith("get cpu freq failed, ret code: 1. ")
    log.clear()
    boards.clear_calls()
    for fn in (vp.get_cpu_freq, vp.set_cpu_freq, vp.get_npu_freq, vp.set_npu_freq, vp.get_ddr_freq, vp.set_ddr_freq):
        assert fn(adb, "SX100", None) is None
    assert boards.calls() == []
    assert log.warnings == ["Unsupport target_platform: sx100!"] * 6
