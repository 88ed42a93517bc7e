import os
import re
import uuid

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper

from boards import start_server
from log_records import Collect, Logs
from onnx_models import init, make_model, vi
from vexo.api import vexo_compiler as vc
from vexo.api import vexo_platform
from vexo.api import vexo_runtime as vr
from vexo.api.vexo_log import VEXOLog

RNG = np.random.default_rng(0)
PY_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(vr.__file__)))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def two_output_model():
    """x (1,3,4,4) -> Conv 3x3 -> Relu -> y (1,2,4,4), and s = ReduceSum(x) of shape (1,)."""
    w = RNG.standard_normal((2, 3, 3, 3)).astype(np.float32)
    m = make_model([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                    helper.make_node("Relu", ["c"], ["y"]),
                    helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0)],
                   [("x", [1, 3, 4, 4])], [("y", [1, 2, 4, 4]), ("s", [])], [init("w", w)],
                   value_info=[vi("c", [1, 2, 4, 4])])
    return m


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    d = tmp_path_factory.mktemp("rt")
    src = two_output_model()
    onnx.save(src, d / "check.onnx")
    config = vc.VEXOConfig("DEVED t4", "int8", "", "dumps", 0, "ext", "full")
    normalize = vc.VEXONormalize([[0, 0, 0]], [[1.0, 1.0, 1.0]], [[0, 1, 2]])
    assert vc.VEXOCompiler.build(str(d / "check.onnx"), config, normalize, str(d / "check.vexo")) == 0
    return src, (d / "check.vexo").read_bytes()


class Board:
    """The board connection's calls, recorded instead of reaching adb."""

    def __init__(self, monkeypatch):
        self.calls = []
        for name in ("get_board_info", "check_and_update_npu_libs", "start_rly_or_adb", "remove_adb_forward",
                     "restart_vexo_server"):
            monkeypatch.setattr(vexo_platform, name, self.recorder(name), raising=False)
        monkeypatch.setattr(vexo_platform, "get_adb_path", lambda: "/stand-in/adb")
        monkeypatch.setattr(vexo_platform, "get_rly_path", lambda: "/stand-in/board_relay")

    def recorder(self, name):
        def call(*args):
            self.calls.append((name,) + args)
            return {"target_platform": "sx900", "os_type": "Linux", "aarch": "aarch64"} if name == "get_board_info" \
                else None
        return call

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def board(monkeypatch):
    return Board(monkeypatch)


@pytest.fixture
def logs():
    collect = Collect()
    VEXOLog.logger.addHandler(collect)
    old = VEXOLog.h_stdout.setStream(__import__("io").StringIO())
    yield Logs(collect.records)
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setStream(old)
    VEXOLog.logger.removeHandler(collect)


@pytest.fixture
def server(monkeypatch):
    """Starts a board server on a socket of its own; returns the starter (extra env)."""
    procs = []

    def start(**env):
        name = "vexo_test_" + uuid.uuid4().hex
        monkeypatch.setenv("VEXO_TRANSFER_SOCKET", name)
        proc = start_server(name, PY_ROOT, **env)
        procs.append(proc)
        return proc

    yield start
    for p in procs:
        p.kill()
        p.wait()


def make_rt(**kw):
    kw.setdefault("root_dir", PY_ROOT)
    kw.setdefault("target", "sx900")
    kw.setdefault("device_id", None)
    return vr.VEXORuntime(**kw)


def test_module_tables_and_record_layouts():
    assert vr.record_sizes == (8, 136, 32, 24, 8, 24, 8, 64, 16, 8, 16, 376)
    assert vr.VEXO_FLAG_PRIV_DUMP_FEATURE_QUANT == 0x30000000
    assert vr.VEXO_FLAG_PRIV_COLLECT_MEMPROFILE_MASK == 0x80000000
    assert vr.vexo_input_data_format_str == {0: "nchw", 1: "nhwc", 2: "nc1hwc2", 3: "undefined"}
    assert list(vr.vexo_input_data_type)[-2:] == ["bool", "int4"] and "float64" not in vr.vexo_input_data_type
    assert vr.vexo_runtime_api_ret_code["-100"] == "VEXO_ERR_RUNTIME_ABORT" and -2 not in vr.vexo_runtime_api_ret_code
    assert len(vr.vexo_runtime_api_ret_code) == 15 and vr.PRECOMPILE_MIN_DRV_VER == "0.9.7"


@pytest.mark.parametrize("dtype, code", [(np.float32, "f"), (np.bool_, "?"), (np.uint8, -1), (np.int32, -1),
                                         (np.float64, -1)])
def test_type_format_codes(dtype, code):
    assert vr.VEXORuntime._get_type_format(np.dtype(dtype)) == code


@pytest.mark.parametrize("text, num", [("2.0.0", 2000000), ("1.6.0", 1006000), (None, 0), ("2.0.1.7", 2000001),
                                       ("1.2", 1002000), ("1.1000.0", 2000000), (" 2.1.0", 2001000)])
def test_version_numbers(text, num):
    assert vr._version_to_num(text) == num


@pytest.mark.parametrize("text, piece", [("2.0.0b0", "0b0"), ("0x1.2.3", "0x1"), ("1e3.0.0", "1e3"), ("1..2", ""),
                                         ("1.x.3", "x")])
def test_a_version_piece_that_is_no_number_is_named(text, piece):
    # not the digits in front of the letter: 2.0.0b0 is no 2.0.0
    with pytest.raises(ValueError, match=f"invalid literal for int\\(\\) with base 10: '{piece}'"):
        vr._version_to_num(text)


@pytest.mark.parametrize("text", ["9223372036854775.0.0", "99999999999999999999.0.0"])
def test_a_version_beyond_64_bits_is_refused_not_wrapped(text):
    with pytest.raises(ValueError, match="too large"):
        vr._version_to_num(text)


def test_server_version_is_read_from_the_driver_line():
    assert vr._extract_version("2.1.0 vexo_server: 2.1.3") == "2.1.3"
    assert vr._extract_version("vexo_server: 2.1") is None
    assert vr._extract_version(text="vexo_server: 2.0.0b0") == "2.0.0"
    with pytest.raises(TypeError):
        vr._extract_version(None)


def test_construction_on_a_board_host(board, logs, monkeypatch):
    monkeypatch.delenv("VEXO_RUN_TIMEOUT_SEC", raising=False)
    rt = make_rt(target="Sx900", device_id="10.0.0.2")
    assert (rt.target_soc, rt.adb_path, rt.rly_path, rt.timeout_sec) == ("SX900", "/stand-in/adb",
                                                                          "/stand-in/board_relay", 180)
    assert rt.board_info["os_type"] == "Linux" and not rt.get_graph_is_built() and rt.context is None
    assert board.names() == ["get_board_info", "check_and_update_npu_libs", "start_rly_or_adb"]
    assert board.calls[1] == ("check_and_update_npu_libs", "/stand-in/adb", rt.board_info, "SX900", "10.0.0.2")
    assert "target set by user is: Sx900" in logs.infos
    rt.release()


def test_arm64_host_loads_the_local_runtime_and_leaves_the_board_alone(board):
    rt = make_rt(is_arm64=True)
    assert (rt.adb_path, rt.rly_path, rt.board_info) == ("", "", "") and board.calls == []
    rt.release()
    assert board.calls == []


def test_unsupported_chip_is_refused_before_anything_loads(board, logs):
    with pytest.raises(ValueError, match="Unsupport target: sx900s"):
        make_rt(target="sx900s")
    assert board.calls == [] and "Unsupport target: sx900s" in logs.errors


BAD_TIMEOUT = "invalid literal for int() with base 10"
TIMEOUT_RANGE = "is out of range: the run's time-out lies between -2147483 and 2147483 seconds"


@pytest.mark.parametrize("text, expected", [
    (" 300 ", 300), ("0", 0), ("-5", -5), ("2147483", 2147483), ("-2147483", -2147483),
    ("3x", BAD_TIMEOUT), ("", BAD_TIMEOUT), ("1.5", BAD_TIMEOUT),
    # Milliseconds the run's C int cannot hold, and a number beyond any integer type.
    ("2147484", TIMEOUT_RANGE), ("-2147484", TIMEOUT_RANGE), ("9" * 20, TIMEOUT_RANGE), ("-" + "9" * 20, TIMEOUT_RANGE),
])
def test_run_timeout_setting(board, monkeypatch, text, expected):
    monkeypatch.setenv("VEXO_RUN_TIMEOUT_SEC", text)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=re.escape(expected)) as err:
            make_rt()
        assert "VEXO_RUN_TIMEOUT_SEC" in str(err.value)
        assert "start_rly_or_adb" not in board.names()
        return
    rt = make_rt()
    monkeypatch.setenv("VEXO_RUN_TIMEOUT_SEC", "999")
    assert rt.timeout_sec == expected
    rt.release()


def test_a_library_missing_a_function_fails_construction(board, monkeypatch):
    nmath = vexo_platform.get_vexo_lib_path("libnmath")
    monkeypatch.setattr(vexo_platform, "get_vexo_lib_path", lambda name: nmath)
    with pytest.raises(ValueError, match="vexo_init"):
        make_rt()


@pytest.mark.parametrize("options, npu, flags", [
    ({}, False, 1),
    ({"eval_memory": True}, False, 0x80000009),
    ({"dump": True}, False, 0x30000001),
    ({"dump": True, "dump_type": "FLOAT"}, False, 0x30000001),
    ({"dump": True, "dump_type": "float"}, False, 0x20000001),
    ({"fallback_prior_dev": "GPU"}, False, 1),
    ({"fallback_prior_dev": "gpu"}, False, 1025),
    ({"perf_debug": True, "eval_memory": True, "async_mode": True, "dump": True, "dump_type": "float",
      "fallback_prior_dev": "gpu"}, True, 0xA000041D),
])
def test_init_flag_word(board, options, npu, flags):
    rt = make_rt(**options)
    assert rt._init_flags(npu) == flags
    rt.release()


@pytest.mark.parametrize("target, size, plan", [
    ("sx900", 0x80000000, (False, 0x80000000)),
    ("sx900", 0x80000001, (True, 0x10000000)),
    ("sx800", 0x40000001, (True, 0x8000000)),
    ("lq320b", 0x800001, (True, 0x100000)),
    ("sx610", 0x800001, (False, 0x800001)),
])
def test_transfer_plan(board, target, size, plan):
    rt = make_rt(target=target)
    assert rt.get_transfer_size_info(size) == plan
    rt.release()


def reference(src, x):
    sess = ort.InferenceSession(src.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, {"x": x})


def test_board_road_load_set_run_fetch_release(board, server, model_file, logs, capsys):
    src, data = model_file
    server()
    rt = make_rt(device_id="emu-1")
    assert rt.build_graph(data) == 0
    assert rt.get_graph_is_built() and rt.context is not None
    assert rt.drv_ser_ver == "2.1.0 vexo_server: 2.1.0" and rt.drv_rt_ver == "libvexort: 1.6.0"
    assert rt.get_in_out_num() == (1, 2)
    assert rt.get_output_shape(0) == [1, 2, 4, 4] and rt.get_output_shape(1) == []

    x = RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)
    fmt = ["nchw"]
    rt.set_inputs([x], fmt)
    assert fmt == [0]
    assert rt.run() == 0
    outs = rt.get_outputs(get_frame_id=True)
    ref = reference(src, x)
    assert len(outs) == 3 and outs[2] == 1
    np.testing.assert_allclose(outs[0], ref[0], rtol=1e-6)
    assert outs[1].shape == () and np.isclose(outs[1], ref[1])

    # uint8 NHWC images: the runtime converts layout and type
    img = RNG.integers(0, 255, (1, 4, 4, 3), dtype=np.uint8)
    rt.set_inputs([img], ["nhwc"])
    rt.run()
    got = rt.get_outputs()
    np.testing.assert_allclose(got[0], reference(src, img.transpose(0, 3, 1, 2).astype(np.float32))[0], rtol=1e-5)
    np.testing.assert_allclose(outs[0], ref[0], rtol=1e-6)  # earlier copies untouched
    # the frame-id switch is any value tested for truth, None included
    assert rt.run(None) == 0 and len(rt.get_outputs(None)) == 2 and len(rt.get_outputs(get_frame_id="yes")) == 3
    np.testing.assert_array_equal(rt.get_output(0, np.zeros((1, 2, 4, 4), np.float64)), got[0].astype(np.float64))
    assert rt.get_output_size(0) == 2 * 16 * 4

    assert "Total Weight Memory:" in rt.get_memory_detail(rt.get_memory_detail_len())
    assert any(line.startswith("ID ") for line in rt.get_run_perf_detail(rt.get_run_perf_detail_len()).splitlines())
    rt.release()
    assert not rt.get_graph_is_built() and rt.context is None
    assert board.names()[-1] == "remove_adb_forward"


def test_inputs_reach_the_runtime_as_the_values_they_hold(board, server, model_file, capsys):
    """Byte-swapped and strided arrays are sent as their values in the host's byte order, and
    pass-through flags may be NumPy scalars; a flag that is no integer is refused by name."""
    src, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    x = RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)
    ints = RNG.integers(-50, 50, (1, 3, 4, 4))
    for arr, flags, values in [
        (x.astype(">f4"), [0], x),
        (np.asfortranarray(x.astype(">f4")), [np.bool_(False)], x),
        (x.astype(">f4")[..., ::-1], np.array([0]), x[..., ::-1]),
        (ints.astype(">i2"), [np.int64(0)], ints.astype(np.float32)),
    ]:
        rt.set_inputs([arr], ["nchw"], flags)
        rt.run()
        np.testing.assert_allclose(rt.get_outputs()[0], reference(src, np.ascontiguousarray(values))[0], rtol=1e-5,
                                   atol=1e-6)
    assert arr.dtype == ">i2"  # the caller's array is left as it was
    for flags, error, message in [(["1"], TypeError, r"inputs_pass_through\[0\] must be an integer flag"),
                                  ([2 ** 32], ValueError, "does not fit")]:
        with pytest.raises(error, match=message):
            rt.set_inputs([x], ["nchw"], flags)
    rt.release()


def test_dynamic_shapes_are_declared_before_the_inputs(board, server, model_file, capsys):
    _, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    with pytest.raises(Exception, match="input data format = nhwc, required = nchw"):
        rt.set_inputs([np.zeros((1, 4, 4, 3), np.float32)], ["nhwc"], is_dynamic=True)
    rt.set_inputs([np.ones((1, 3, 4, 4), np.float32)], ["nchw"], is_dynamic=True)
    rt.run()
    assert rt.get_outputs()[1] == 48
    rt.release()


def test_calls_an_arm64_host_lacks_are_refused_by_name(board, server, model_file, capsys):
    _, data = model_file
    server()
    rt = make_rt(is_arm64=True)
    rt.build_graph(data)
    x = np.ones((1, 3, 4, 4), np.float32)
    for call, what in [(lambda: rt.set_inputs([x], ["nchw"], is_dynamic=True), "VEXO set input shapes"),
                       (lambda: rt.get_sdk_version(), "vexo_get_sdk_version")]:
        with pytest.raises(vr.RuntimeFailure, match=f"^{what} is not declared on this host$"):
            call()
    rt.set_inputs([x], ["nchw"])
    rt.release()


def test_calls_after_release_are_refused(board, server, model_file, capsys):
    _, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    rt.release()
    for call in (lambda: rt.run(), lambda: rt.get_in_out_num(), lambda: rt.get_outputs(), lambda: rt.release(),
                 lambda: rt.build_graph(data), lambda: rt.get_sdk_version()):
        with pytest.raises(vr.RuntimeFailure, match="released"):
            call()


def test_a_model_loaded_again_replaces_the_earlier_context(board, server, model_file, capsys):
    import socket
    import struct
    src, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    first = rt.context
    rt.build_graph(data)
    assert rt.context != first
    x = RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)
    rt.set_inputs([x], ["nchw"])
    rt.run()
    np.testing.assert_allclose(rt.get_outputs()[0], reference(src, x)[0], rtol=1e-6)
    # The board holds the earlier context no more: destroying it is refused as unknown (-7).
    payload = struct.pack("<IQ", 2, first)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect("\0" + os.environ["VEXO_TRANSFER_SOCKET"])
        s.sendall(struct.pack("<I", len(payload)) + payload)
        (n,) = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))
        assert struct.unpack_from("<i", s.recv(n, socket.MSG_WAITALL))[0] == -7
    rt.release()


@pytest.mark.parametrize("code, message", [
    ("-1", "vexo run failed. error code: VEXO_ERR_FAIL"),
    ("-50", "vexo run failed. error code: -50"),
    ("-100", "vexo run failed. error code: VEXO_ERR_RUNTIME_ABORT"),
])
def test_failed_runs(board, server, model_file, capsys, code, message):
    _, data = model_file
    server(VEXO_SERVER_RUN_RESULT=code)
    rt = make_rt(device_id="emu-2")
    rt.build_graph(data)
    with pytest.raises(vr.RuntimeFailure, match=message):
        rt.run()
    restarts = [c for c in board.calls if c[0] == "restart_vexo_server"]
    assert restarts == ([("restart_vexo_server", "/stand-in/adb", rt.board_info, "SX900", "emu-2")]
                        if code == "-100" else [])
    assert rt.context is not None
    rt.release()


def test_a_refusal_on_the_board_names_its_reason(board, server, model_file, capsys):
    _, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    with pytest.raises(vr.RuntimeFailure, match=r"Set inputs failed\. error code: VEXO_ERR_INPUT_INVALID \(the board "
                       r"says: ValueError: cannot reshape array of size 5"):
        rt.set_inputs([np.zeros(5, np.float32)], ["nchw"])
    # A refusal without a reason is the code alone, and the next call's message is its own.
    rt.set_inputs([np.zeros((1, 3, 4, 4), np.float32)], ["nchw"])
    assert rt.run() == 0
    rt.release()


# A board server that answers one operation with the reply given (in hex) and every other
# one in full. A process of its own: the runtime holds the interpreter while it waits.
CUT_SERVER = r"""
import socket, struct, sys
name, cut_op, cut = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
blob = lambda b: struct.pack("<Q", len(b)) + b
full = {1: struct.pack("<iQ", 0, 7), 5: struct.pack("<iQ", 0, 1),
        14: struct.pack("<i", 0) + blob(b"vexo_api: 2.1.0") + blob(b"2.1.0 vexo_server: 2.1.0\nlibvexort: 1.6.0")}
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.bind("\0" + name)
sock.listen(8)
while True:
    conn, _ = sock.accept()
    with conn:
        head = conn.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:  # the starter's probe
            continue
        op = struct.unpack_from("<I", conn.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL))[0]
        reply = cut if op == cut_op else full.get(op, struct.pack("<i", 0))
        conn.sendall(struct.pack("<I", len(reply)) + reply)
"""


def listening(name, tries=400):
    """Whether a server comes to listen on the abstract socket `name` within the tries."""
    import socket
    import time
    for _ in range(tries):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect("\0" + name)
                return True
            except OSError:
                time.sleep(0.05)
    return False


def start_cut_server(name, op, reply):
    import subprocess
    import sys
    proc = subprocess.Popen([sys.executable, "-c", CUT_SERVER, name, str(op), reply.hex()])
    listening(name)
    return proc


def _blob(b):
    import struct
    return struct.pack("<Q", len(b)) + b


def _code(code=0):
    import struct
    return struct.pack("<i", code)


# Each getter, the operation it sends and a reply cut short: the call fails and names what
# was short (each reported success and handed back zeros, a partial record or no text).
@pytest.mark.parametrize("call, op, reply, message", [
    (lambda rt: rt.build_graph(b"m"), 1, _code(), r"VEXO init failed\. .*model load \(its context handle\) is short: "
                                                  r"0 of 8 bytes"),
    (lambda rt: rt.get_in_out_num(), 3, _code() + _blob(bytes(4)), r"Get input output num failed.*query 0 is short: "
                                                                   r"4 of 8 bytes"),
    (lambda rt: rt.get_tensor_attr(0), 3, _code() + _blob(bytes(100)), r"query 1 is short: 100 of 376 bytes"),
    (lambda rt: rt.get_output_shape(0), 3, _code() + _blob(bytes(8))[:6], r"query 2 is short: it ends inside"),
    (lambda rt: rt.run(), 5, _code(), r"vexo run failed.*the run \(its frame id\) is short: 0 of 8 bytes"),
    (lambda rt: rt.get_run_time_on_hardware(), 11, _code() + bytes(4),
     r"Get running time on hardware failed.*the run time query is short: 4 of 8 bytes"),
    (lambda rt: rt.get_memory_detail_len(), 12, _code() + _blob(b"Total Weight Memory: 8")[:-4],
     r"the memory detail query is short"),
    (lambda rt: rt.get_run_perf_detail(16), 12, _code() + _blob(b"ID 1")[:-1], r"the performance detail query is short"),
    (lambda rt: rt.get_output(0, np.zeros(8, np.float32)), 10, _code() + _blob(bytes(16)),
     r"VEXO get output failed.*output 0 is short: 16 of 32 bytes"),
    (lambda rt: rt.get_sdk_version(), 14, _code() + _blob(b"vexo_api: 2.1.0") + _blob(b"2.1.0 x\ny")[:-3],
     r"the SDK version query is short"),
], ids=["load", "in-out-count", "input-attr", "output-shape", "run", "run-time", "memory-len", "perf-text", "output",
        "sdk-version"])
def test_a_reply_short_of_its_record_fails_and_says_what_was_short(board, monkeypatch, call, op, reply, message):
    name = "vexo_test_" + uuid.uuid4().hex
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", name)
    cut = start_cut_server(name, op, reply)
    try:
        rt = make_rt()
        rt.drv_ser_ver = "set"  # the load asks for no version: the SDK row asks itself
        if op != 1:
            rt.build_graph(b"m")
        with pytest.raises(vr.RuntimeFailure, match=message):
            call(rt)
        rt.release()
    finally:
        cut.kill()
        cut.wait()


def test_an_input_without_data_but_with_a_size_is_refused_before_anything_is_sent(monkeypatch):
    # A server listening, so a request that went out would be answered with success.
    import ctypes
    import glob
    name = "vexo_test_" + uuid.uuid4().hex
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", name)
    ok = start_cut_server(name, 0, b"")
    try:
        lib = ctypes.CDLL(glob.glob(os.path.join(PY_ROOT, "vexo", "**", "libvexo_api.so"), recursive=True)[0])

        class Input(ctypes.Structure):
            _fields_ = [("index", ctypes.c_uint), ("buf", ctypes.c_void_p), ("size", ctypes.c_uint),
                        ("pass_through", ctypes.c_uint), ("type", ctypes.c_int), ("fmt", ctypes.c_int)]
        inputs = (Input * 2)()
        data = ctypes.create_string_buffer(16)
        inputs[0].buf, inputs[0].size = ctypes.addressof(data), 16
        inputs[1].buf, inputs[1].size = None, 4096
        assert lib.vexo_inputs_set(ctypes.c_uint64(1), 2, inputs) == -5  # VEXO_ERR_PARAM_INVALID
        inputs[1].size = 0  # no data and no size: an empty input
        assert lib.vexo_inputs_set(ctypes.c_uint64(1), 2, inputs) == 0
    finally:
        ok.kill()
        ok.wait()


def test_every_request_the_server_cannot_serve_gets_a_reply_with_its_reason(server, model_file):
    """A request that fails where the server did not expect it is answered (the connection
    was closed without a reply, which the caller took for a board gone away)."""
    import socket
    import struct
    _, data = model_file
    server()

    def request(payload):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect("\0" + os.environ["VEXO_TRANSFER_SOCKET"])
            s.sendall(struct.pack("<I", len(payload)) + payload)
            (n,) = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))
            return s.recv(n, socket.MSG_WAITALL)

    def blob(b):
        return struct.pack("<Q", len(b)) + b

    reply = request(struct.pack("<IQII", 1, 0, 0, 0) + blob(b"") + blob(bytes(data)))
    code, ctx = struct.unpack_from("<iQ", reply)
    assert code == 0
    reply = request(struct.pack("<IQI", 12, ctx, 9))  # a report kind the server does not have
    assert struct.unpack_from("<i", reply)[0] == -1
    assert reply[12:] == b"KeyError: 9"
    reply = request(struct.pack("<IQ", 3, ctx))  # a query cut short
    assert struct.unpack_from("<i", reply)[0] == -5 and reply[12:].startswith(b"error: unpack_from requires")
    assert struct.unpack_from("<i", request(struct.pack("<IQ", 2, ctx)))[0] == 0


def test_a_large_frame_is_received_in_time(server):
    """192 MiB, the size of a large model file's request: received in time linear in its size
    (the server grew a bytes object chunk by chunk and gave no answer within 30 s)."""
    import socket
    import struct
    server()
    payload = struct.pack("<IQ", 14, 0) + bytes(192 << 20)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect("\0" + os.environ["VEXO_TRANSFER_SOCKET"])
        s.sendall(struct.pack("<I", len(payload)) + payload)
        (n,) = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))
        reply = s.recv(n, socket.MSG_WAITALL)
    assert struct.unpack_from("<i", reply)[0] == 0 and b"vexo_server" in reply


def test_an_empty_socket_name_takes_the_default(monkeypatch):
    """A board's server script passes "$VEXO_TRANSFER_SOCKET" whether or not it is set: an
    empty name takes the default (it bound the abstract socket of no name, which no client
    reaches)."""
    import subprocess
    import sys
    name = "vexo_test_" + uuid.uuid4().hex
    env = dict(os.environ, PYTHONPATH=PY_ROOT, VEXO_TRANSFER_SOCKET=name)
    proc = subprocess.Popen([sys.executable, "-m", "vexo.api.vexo_server", ""], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not listening(name):
            pytest.fail("the server did not listen on $VEXO_TRANSFER_SOCKET")
    finally:
        proc.kill()
        proc.wait()


def test_run_timeout_prints_the_hint(board, server, model_file, logs, capsys):
    _, data = model_file
    server(VEXO_SERVER_RUN_RESULT="-2")
    rt = make_rt()
    rt.build_graph(data)
    with pytest.raises(ValueError, match="VEXO_RUN_TIMEOUT_SEC=300"):
        rt.run()
    assert logs.errors[0].startswith("Run timeout") and not any("vexo run failed" in e for e in logs.errors)
    rt.release()


def test_init_failures(board, server, logs, monkeypatch):
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", "vexo_test_nobody_" + uuid.uuid4().hex)
    rt = make_rt()
    with pytest.raises(ValueError, match="abnormal"):
        rt.build_graph(b"VEXO")
    # the message sends the user to a section that says how to start the server
    doc, anchor = re.search(r"(docs/\S+?\.md)(?:#(\S+))?", logs.errors[0]).groups()
    assert os.path.isfile(os.path.join(REPO, doc)), doc
    headings = [line.lstrip("#").strip().lower().replace(" ", "-")
                for line in open(os.path.join(REPO, doc)) if line.startswith("## ")]
    assert anchor in headings
    assert rt.context is None and not rt.get_graph_is_built()
    server()
    with pytest.raises(vr.RuntimeFailure, match="VEXO init failed. error code: VEXO_ERR_MODEL_INVALID"):
        rt.build_graph(b"not a model file")
    rt.release()


@pytest.mark.parametrize("perf_debug", [False, True])
def test_report_queries_after_a_run(board, server, model_file, capsys, perf_debug):
    _, data = model_file
    server()
    rt = make_rt(perf_debug=perf_debug)
    rt.build_graph(data)
    rt.set_inputs([], [], eval_perf=True)
    rt.run()
    mem = rt.get_memory_detail_from_query()
    assert list(mem) == ["weight_memory", "internal_memory", "other_memory", "total_memory"]
    assert mem["weight_memory"] == 2 * 3 * 3 * 3 * 4 and mem["other_memory"] == 4096
    n = rt.get_memory_detail_len()
    text = rt.get_memory_detail(n)
    assert len(text) == n and text.splitlines()[0] == "Total Weight Memory: %d" % mem["weight_memory"]
    assert rt.get_memory_detail(0) == "" and len(rt.get_dump_path(rt.get_dump_path_len() + 2)) == 17
    perf = rt.get_run_perf()
    total = [line.split()[-1] for line in perf.splitlines() if line.startswith("Total Operator Elapsed")]
    assert total if perf_debug else perf.isdigit()
    assert str(rt.get_run_time_on_hardware()) == (total[0] if perf_debug else perf)
    with pytest.raises(ValueError, match="negative"):
        rt.get_memory_detail(-1)
    rt.release()


def test_report_texts_carry_layer_names_beyond_ascii(board, server, tmp_path):
    w = RNG.standard_normal((2, 3, 3, 3)).astype(np.float32)
    src = make_model([helper.make_node("Conv", ["x", "w"], ["cÄ"], name="convÄ", pads=[1, 1, 1, 1]),
                      helper.make_node("Relu", ["cÄ"], ["y"], name="relu_名")],
                     [("x", [1, 3, 4, 4])], [("y", [1, 2, 4, 4])], [init("w", w)], value_info=[vi("cÄ", [1, 2, 4, 4])])
    onnx.save(src, tmp_path / "check.onnx")
    config = vc.VEXOConfig("DEVED t4", "int8", "", "dumps", 0, "ext", "full")
    normalize = vc.VEXONormalize([[0, 0, 0]], [[1.0, 1.0, 1.0]], [[0, 1, 2]])
    assert vc.VEXOCompiler.build(str(tmp_path / "check.onnx"), config, normalize, str(tmp_path / "check.vexo")) == 0
    server()
    rt = make_rt(perf_debug=True)
    rt.build_graph((tmp_path / "check.vexo").read_bytes())
    rt.set_inputs([], [], eval_perf=True)
    rt.run()
    for text in (rt.get_run_perf(), rt.get_run_perf_detail(rt.get_run_perf_detail_len())):
        assert "convÄ" in text and "relu_名" in text
    rt.release()


@pytest.mark.parametrize("name", ["é" * 130, "输入" * 50], ids=["cut_inside", "cut_between"])
def test_an_input_name_the_record_cuts_is_given_up_to_its_last_whole_character(board, server, tmp_path, name):
    # The record holds 255 bytes of a name: "é" * 130 is cut inside its 128th character.
    w = RNG.standard_normal((2, 3, 3, 3)).astype(np.float32)
    src = make_model([helper.make_node("Conv", [name, "w"], ["y"], pads=[1, 1, 1, 1])],
                     [(name, [1, 3, 4, 4])], [("y", [1, 2, 4, 4])], [init("w", w)])
    onnx.save(src, tmp_path / "check.onnx")
    config = vc.VEXOConfig("DEVED t4", "int8", "", "dumps", 0, "ext", "full")
    normalize = vc.VEXONormalize([[0, 0, 0]], [[1.0, 1.0, 1.0]], [[0, 1, 2]])
    assert vc.VEXOCompiler.build(str(tmp_path / "check.onnx"), config, normalize, str(tmp_path / "check.vexo")) == 0
    server()
    rt = make_rt()
    rt.build_graph((tmp_path / "check.vexo").read_bytes())
    assert rt.get_tensor_attr(0)["name"] == name.encode()[:255].decode("utf-8", "ignore")
    x = RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)
    rt.set_inputs([x], ["nchw"], [0], is_dynamic=True)
    rt.run()
    ref = ort.InferenceSession(src.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {name: x})
    np.testing.assert_allclose(rt.get_outputs()[0], ref[0], rtol=1e-5, atol=1e-6)
    rt.release()


def test_sdk_version_block_and_fields(board, server, model_file):
    _, data = model_file
    server()
    rt = make_rt()
    rt.build_graph(data)
    block, api, driver = rt.get_sdk_version()
    assert block == ("=" * 46 + "\nVEXO VERSION:\n  API: vexo_api: 2.1.0\n  DRV: 2.1.0 vexo_server: 2.1.0\n"
                     "       libvexort: 1.6.0\n" + "=" * 46 + "\n")
    assert (api, driver) == ("vexo_api: 2.1.0", "2.1.0 vexo_server: 2.1.0\nlibvexort: 1.6.0")
    assert rt.get_precompile_model() == data
    rt.release()


@pytest.mark.parametrize("driver, passes", [("0.9.7 vexo_server: 2.1.0\nrt", True), ("0.10.0 x\nrt", True),
                                            ("0.9.6 x\nrt", False), ("0.9 x\nrt", False)])
def test_precompiled_model_needs_a_recent_driver(board, server, model_file, driver, passes):
    _, data = model_file
    server(VEXO_SERVER_DRIVER_VERSION=driver)
    rt = make_rt()
    rt.drv_ser_ver = "set"  # the load's own server check is not under test here
    rt.build_graph(data)
    if passes:
        assert rt.get_precompile_model() == data
    else:
        with pytest.raises(vr.RuntimeFailure, match="Driver version %s lower than 0.9.7, precompile_model is not "
                                                    "supported." % driver.split()[0]):
            rt.get_precompile_model()
    rt.release()


def test_a_driver_version_that_is_no_number_is_named(board, server, model_file):
    _, data = model_file
    server(VEXO_SERVER_DRIVER_VERSION="v0.9.7 x\nrt")
    rt = make_rt()
    rt.drv_ser_ver = "set"
    rt.build_graph(data)
    with pytest.raises(ValueError, match="driver version 'v0.9.7' is not a version number"):
        rt.get_precompile_model()
    rt.release()


@pytest.mark.parametrize("driver, refused", [("2.0.1 vexo_server: 2.0.1\nrt", False),
                                             ("2.0.0 vexo_server: 2.0.0\nrt", True),
                                             ("2.1.0 no server line\nrt", True)])
def test_a_model_sent_in_pieces_needs_a_recent_server(board, server, model_file, logs, driver, refused):
    _, data = model_file
    server(VEXO_SERVER_DRIVER_VERSION=driver)
    rt = make_rt(target="lq320")  # small-runtime chips split models above 8 MiB
    big = data + bytes(0x800001 - len(data))
    if refused:
        with pytest.raises(ValueError, match="can not support split model"):
            rt.build_graph(big)
        assert rt.get_graph_is_built()  # the context exists and the release destroys it
    else:
        assert rt.build_graph(big) == 0
    rt.release()


def test_frequencies_go_to_the_board_connection(board, monkeypatch):
    calls = []
    for what in ("cpu", "npu", "ddr"):
        monkeypatch.setattr(vexo_platform, "set_%s_freq" % what,
                            lambda *a, w=what: calls.append(("set", w) + a), raising=False)
        monkeypatch.setattr(vexo_platform, "get_%s_freq" % what,
                            lambda *a, w=what: calls.append(("get", w) + a) or (None if w == "npu" else [1, 2]),
                            raising=False)
    rt = make_rt(device_id="d1")
    assert rt.set_hardware_freq() is None
    assert rt.get_hardware_freq() == {"cpu": [1, 2], "npu": None, "ddr": [1, 2]}
    args = ("/stand-in/adb", "SX900", "d1", False)
    assert calls == [(k, w) + args for k in ("set", "get") for w in ("cpu", "npu", "ddr")]
    rt.release()
