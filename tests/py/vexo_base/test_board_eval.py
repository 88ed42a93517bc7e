"""The board evaluations: eval_perf (frequency and performance reports, the "eval_perf.csv"
table) and eval_memory (the memory report), against our emulated board and against a
stand-in runtime where a case needs answers the board does not give."""
import os
import re
import uuid

import numpy as np
import onnx
import pytest
from onnx import helper

from boards import Boards, board_server_script
from onnx_models import init, make_model
from vexo.api import vexo_compiler as vc
from vexo.api import vexo_runtime as vr

PY_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(vr.__file__)))
SIM_REFUSED = "Not support in simulator environment, please set target in init_runtime!"
NO_RUNTIME = "The runtime has not been initialized, please call init_runtime first!"
YELLOW, RESET = "\x1b[1;33m", "\x1b[0m"
FREQS = {"/sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq": "1800000",
         "/sys/devices/system/cpu/cpufreq/policy4/scaling_cur_freq": "2256000",
         "/sys/devices/system/cpu/cpufreq/policy6/scaling_cur_freq": "2304000",
         "/sys/class/devfreq/fdab0000.npu/cur_freq": "1000000000",
         "/sys/class/devfreq/dmc/cur_freq": "2112000000"}
GOVERNORS = ["/sys/devices/system/cpu/cpufreq/policy%d/scaling_governor" % p for p in (0, 4, 6)] + [
    "/sys/class/devfreq/dmc/governor", "/sys/class/devfreq/dmc/userspace/set_freq",
    "/sys/class/devfreq/fdab0000.npu/userspace/set_freq"]
FREQ_REPORT = ("CPU Current Frequency List:\n    - 1800000\n    - 2256000\n    - 2304000\n"
               "NPU Current Frequency List:\n    - 1000000000\nDDR Current Frequency List:\n    - 2112000000\n")


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    """x (1,3,8,8) -> Conv 3x3 (4 filters) -> Relu -> y, compiled for the board."""
    d = tmp_path_factory.mktemp("eval")
    w = np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32)
    m = make_model([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1], name="conv 1"),
                    helper.make_node("Relu", ["c"], ["y"], name="relu_1")],
                   [("x", [1, 3, 8, 8])], [("y", [1, 4, 8, 8])], [init("w", w)])
    onnx.save(m, d / "check.onnx")
    config = vc.VEXOConfig("DEVED v2", "int8", "", "dumps", 0, "ext", "full")
    normalize = vc.VEXONormalize([[0, 0, 0]], [[1.0, 1.0, 1.0]], [[0, 1, 2]])
    assert vc.VEXOCompiler.build(str(d / "check.onnx"), config, normalize, str(d / "check.vexo")) == 0
    return (d / "check.vexo").read_bytes()


@pytest.fixture
def board_api(base, model_file, tmp_path, monkeypatch):
    """Starts a board session on the API object through init_runtime, against an
    emulated sx900: the stand-in adb, frequency nodes on the board's file system and our
    board server on the board. Returns the starter (init_runtime's options); the board is
    `board_api.board`."""
    boards = Boards(tmp_path / "boards")
    monkeypatch.setenv("VEXO_BOARD_ROOT", boards.root)
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", "vexo_eval_" + uuid.uuid4().hex)
    server = tmp_path / "vexo_server"
    server.write_text(board_server_script(PY_ROOT))
    board = boards.add("emu-1", chip="sx900", server_path=str(server))
    for node, value in FREQS.items():
        board.write(node, value + "\n")
    for node in GOVERNORS:
        board.write(node, "")

    def start(**options):
        par = dict(target="sx900", device_id="emu-1", perf_debug=False, eval_mem=False, async_mode=False,
                   core_mask=0, fallback_prior_device="cpu")
        par.update(options)
        with open(base.check_vexo_path, "wb") as f:
            f.write(model_file)
        base.npu_target = "v2"
        assert base.init_runtime(**par) == 0
        return base.vexo_runtime

    start.board = board
    yield start
    if base.vexo_runtime is not None and base.vexo_runtime.get_graph_is_built():
        base.vexo_runtime.release()
    boards.stop_all()


class StandIn:
    """A runtime binding that answers what a test gives it and records what it is asked."""

    def __init__(self, perf_text="", perf_debug=True, drv_rt_ver="libvexort: 1.6.0", freq=None, target="SX900",
                 mem_text="", eval_memory=True, run_time=500):
        self.target_soc, self.perf_debug, self.drv_rt_ver = target, perf_debug, drv_rt_ver
        self.perf_text, self.mem_text, self.eval_memory, self.run_time = perf_text, mem_text, eval_memory, run_time
        self.freq = freq or {"cpu": ["1800000"], "npu": ["1000000000"], "ddr": ["2112000000"]}
        self.built, self.calls = True, []

    def __getattr__(self, name):
        answers = {"get_graph_is_built": lambda: self.built, "get_perf_debug": lambda: self.perf_debug,
                   "get_hardware_freq": lambda: self.freq, "get_eval_memory": lambda: self.eval_memory,
                   "get_run_perf_detail_len": lambda: len(self.perf_text),
                   "get_run_perf_detail": lambda n: self.perf_text[:n], "get_run_perf": lambda: self.perf_text,
                   "get_run_time_on_hardware": lambda: self.run_time,
                   "get_memory_detail_len": lambda: len(self.mem_text),
                   "get_memory_detail": lambda n: self.mem_text[:n]}
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return answers[name](*args) if name in answers else None
        return call

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def stand_in(base, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    base.vexo_model = b"VEXO model bytes"

    def attach(**kw):
        base.vexo_runtime, base.use_simulator = StandIn(**kw), None
        return base.vexo_runtime
    return attach


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("use_simulator, runtime, message", [
    ("onnx", None, SIM_REFUSED),
    ("onnx", StandIn(), SIM_REFUSED),  # the simulator test comes first
    (None, None, NO_RUNTIME),
])
@pytest.mark.parametrize("call", [lambda b: b.eval_perf(True, True), lambda b: b.eval_memory(True)])
def test_evaluations_refuse_a_simulator_session_or_no_runtime(base, logs, capsys, use_simulator, runtime, message,
                                                              call):
    base.use_simulator, base.vexo_runtime = use_simulator, runtime
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call(base)
    assert runtime is None or runtime.calls == []
    assert capsys.readouterr().out == ""


def test_a_released_board_runtime_is_no_runtime(board_api, base, logs, capsys):
    board_api()
    base.release()
    for call in (lambda: base.eval_perf(False, False), lambda: base.eval_memory(False)):
        with pytest.raises(ValueError, match="please call init_runtime first"):
            call()


# ---------------------------------------------------------------- eval_perf on the board

def test_profiled_eval_perf_prints_returns_and_saves_the_table(board_api, base, logs, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rt = board_api(perf_debug=True)
    result = base.eval_perf(True, True)
    out = capsys.readouterr().out

    # Fixing the clocks wrote the board's governor nodes.
    assert board_api.board.read(GOVERNORS[0]) == "performance\n"
    assert board_api.board.read("/sys/class/devfreq/fdab0000.npu/userspace/set_freq") == "1000000000\n"
    table = rt.get_run_perf_detail(rt.get_run_perf_detail_len())
    warning = "Warning: The performance result is just for debugging, may worse than actual performance!"
    assert out == FREQ_REPORT + "\n" + YELLOW + warning + RESET + "\n" + table + "\n"
    assert result == FREQ_REPORT + warning + "\n" + table
    assert "The result of eval_perf is also saved to eval_perf.csv!" in logs.infos

    rows = (tmp_path / "eval_perf.csv").read_bytes().decode().split("\r\n")
    assert rows[-1] == "" and "\n" not in "".join(rows)
    assert rows[0] == "ID,OpType,DataType,Target,InputShape,OutputShape,Cycles,Time(us),MacUsage(%),RW(KB),FullName"
    conv, relu = rows[1].split(",", 3), rows[2]
    assert conv[:3] == ["1", "Conv", "FLOAT32"] and conv[3].startswith('NPU,"(1,3,8,8),(4,3,3,3)","(1,4,8,8)",')
    assert conv[3].endswith(",conv_1") and relu.endswith(",relu_1") and len(rows) == 4

    # The emulated board is deterministic: a second run reports the same.
    assert base.eval_perf(False, False) == result
    assert capsys.readouterr().out == ""


def test_plain_eval_perf_reports_the_run_time_only(board_api, base, logs, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rt = board_api()
    result = base.eval_perf(False, False)
    us = rt.get_run_time_on_hardware()
    assert us > 0
    assert result == FREQ_REPORT + "Total Time(us): %d\nFPS: %.2f\n" % (us, 1e6 / us)
    assert not (tmp_path / "eval_perf.csv").exists()
    assert logs.infos.count("You can set perf_debug to True in init_runtime to get more detail performance "
                            "information!") == 1
    assert capsys.readouterr().out == ""


def test_dynamic_shape_model_only_warns(board_api, base, logs, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    board_api(eval_mem=True)
    logs.clear()
    base.dynamic_shapes = {"x": [[1, 3, 8, 8], [1, 3, 16, 16]]}
    assert base.eval_perf(False, False).startswith(FREQ_REPORT)
    assert base.eval_memory(False)["total_memory"] > 0
    assert logs.warnings == ["only support first shape of performance profile for dynamic shape input model now!",
                             "only support first shape of memory detail for dynamic shape input model now!"]


# ---------------------------------------------------------------- eval_perf's texts and table

TABLE = "\n".join([
    "==== Layer table ====",
    "IDs are listed below",        # begins with "ID": the header
    "----",                         # one field: skipped
    "1 Conv a,b 12",
    '2 Relu "q" 3',
    "3 Relu 1",                     # short: skipped
    "   Total 9 9 9",               # blanks before Total: an ordinary row
    "Total Time(us): 15 x",
    "9 After the end 0",
])


@pytest.mark.parametrize("drv_rt_ver, saved", [
    ("libvexort: 1.6.0", True), ("libvexort: 1.10.2", True), ("libvexort: 3.7", True),
    ("libvexort: 2.0.0", True), ("libvexort: 2.5.1", True),   # later majors are newer, whatever their minor
    ("libvexort: 1.5.9", False), ("libvexort: 0.9.7", False),
    (None, False), ("", False), ("libvexort:", False), ("libvexort: v1.6.0", False), ("libvexort: 16", False),
    ("libvexort: 1..6", False),
])
def test_table_is_saved_for_runtimes_from_1_6(stand_in, base, logs, tmp_path, drv_rt_ver, saved):
    stand_in(perf_text=TABLE, drv_rt_ver=drv_rt_ver)
    base.eval_perf(False, False)
    csv = tmp_path / "eval_perf.csv"
    assert csv.exists() == saved
    assert ("The result of eval_perf is also saved to eval_perf.csv!" in logs.infos) == saved
    if saved:
        assert csv.read_bytes() == b'IDs,are,listed,below\r\n1,Conv,"a,b",12\r\n2,Relu,"""q""",3\r\nTotal,9,9,9\r\n'
        assert not (tmp_path / "eval_perf.csv.tmp").exists()


def test_table_without_header_writes_an_empty_file(stand_in, base, logs, tmp_path):
    (tmp_path / "eval_perf.csv").write_text("old")
    stand_in(perf_text="no table here\nTotal 1\n")
    base.eval_perf(False, False)
    assert (tmp_path / "eval_perf.csv").read_bytes() == b""


def test_frequency_report_and_chip_outside_the_table(stand_in, base, logs, capsys):
    rt = stand_in(freq={"cpu": ["1", 2], "npu": None, "ddr": []}, target="sx900s")
    assert base.eval_perf(True, False) is None
    assert capsys.readouterr().out == ("CPU Current Frequency List:\n    - 1\n    - 2\nNPU Current Frequency List:\n"
                                       "    - Unknown\nDDR Current Frequency List:\n\n")
    assert logs.errors == ["The eval_perf not support on simulator!"]
    assert "run" not in rt.names() and "set_hardware_freq" not in rt.names()


@pytest.mark.parametrize("detail, perf_debug, expected", [
    ({"string": "T\n", "layers": {}, "total_time": 0}, True, YELLOW + "Warning: The performance result is just for "
     "debugging, may worse than actual performance!" + RESET + "\nT\n"),
    ({"total_time": 500}, False, "Total Time(us): 500\nFPS: 2000.00\n"),
    ({"total_time": 3}, False, "Total Time(us): 3\nFPS: 333333.33\n"),
    ({"string": "", "total_time": -1}, False, ""),
])
def test_format_perf_detail(stand_in, base, detail, perf_debug, expected):
    stand_in(perf_debug=perf_debug)
    assert base.format_perf_detail(detail=detail) == expected


def test_format_perf_detail_needs_the_total_time(stand_in, base, logs):
    stand_in()
    with pytest.raises(ValueError, match="total_time"):
        base.format_perf_detail({"string": "x"})
    with pytest.raises(ValueError, match=re.escape("total_time of the performance detail is '500'")):
        base.format_perf_detail({"total_time": "500"})


def test_older_runtime_text_is_filtered(base, logs):
    text = "  head\n[VEXO_PERF] ID a b\nnoise\r\n[VEXO_PERF]\nxx[VEXO_PERF] mid\n[VEXO_PERF] Total 1 \n"
    got = base._collect_hardware_perf_detail(text)
    assert got == {"string": "ID a b\n\n] mid\nTotal 1\n", "layers": {}, "total_time": 0}
    assert logs.warnings == ["libvexort.so in board is old, please update!"]
    logs.clear()
    assert base._collect_hardware_perf_detail(" ID\n")["string"] == " ID\n" and logs.warnings == []


def test_profiled_run_steps(stand_in, base, logs):
    rt = stand_in(perf_text="")
    rt.built = False
    base.dynamic_shapes = {"x": [[1, 3, 8, 8]]}
    assert base._get_run_perf_on_hardware() is None
    assert rt.names() == ["get_graph_is_built", "build_graph", "set_inputs", "run", "get_outputs", "get_perf_debug",
                          "get_run_perf_detail_len"]
    assert rt.calls[1][1] == (b"VEXO model bytes",)
    assert rt.calls[2][2] == {"inputs": None, "data_format": None, "eval_perf": True, "is_dynamic": True}
    assert logs.errors == ["Get model perf detail success, but detail is empty!"]
    with pytest.raises(ValueError, match="Performance information is empty, some mistakes may happened."):
        base.eval_perf(False, False)
    base.vexo_model = None
    assert base._get_run_perf_on_hardware() is None and "VEXO model is None" in logs.errors


# ---------------------------------------------------------------- eval_memory

def test_eval_memory_prints_the_report_of_the_board(board_api, base, logs, capsys, model_file):
    rt = board_api(eval_mem=True)
    detail = base.eval_memory(True)
    assert detail == rt.get_memory_detail_from_query()
    assert list(detail) == ["weight_memory", "internal_memory", "other_memory", "total_memory"]
    assert detail["weight_memory"] == 4 * 3 * 3 * 3 * 4 and detail["other_memory"] == 4096
    lines = capsys.readouterr().out.split("\n")
    assert len(lines) == 14 and lines[-2:] == ["", ""]
    assert lines[0] == lines[2] == lines[11] == "=" * 54
    assert lines[1] == " " * 12 + "Memory Profile Info Dump" + " " * 18
    assert lines[4] == "    Weight Memory: 432 Byte"
    assert lines[7] == "    Total Memory: %.2f KiB" % (detail["total_memory"] / 1024)
    assert lines[10] == "the size of model, current model size is: %.2f KiB       " % (len(model_file) / 1024)
    assert base.eval_memory(False) == detail and capsys.readouterr().out == ""


def test_eval_memory_needs_the_memory_flag(board_api, base, logs, capsys):
    board_api()
    assert base.eval_memory(True) is None
    assert logs.errors == ["When init runtime, parameter <eval_mem> should be set to True, or we can not eval memory!"]
    assert capsys.readouterr().out == ""


def test_format_memory_detail_units(stand_in, base):
    detail = {"weight_memory": 1048576, "internal_memory": 524288, "other_memory": 0, "total_memory": 1572864}
    lines = base.format_memory_detail(detail).split("\n")
    assert lines[4:8] == ["    Weight Memory: 1.00 MiB", "    Internal Tensor Memory: 512.00 KiB",
                          "    Other Memory: 0 Byte", "    Total Memory: 1.50 MiB"]
    assert lines[9] == "INFO: When evaluating memory usage, we need consider  "
    assert lines[10] == "the size of model, current model size is: 16 Byte       "
    for value, text in [(-2048, "-2048 Byte"), (1023, "1023 Byte"), (1024, "1.00 KiB"), (1536, "1.50 KiB"),
                        (1048575, "1024.00 KiB"), (5 * 1073741824, "5120.00 MiB")]:
        assert base.format_memory_detail(dict(detail, weight_memory=value)).split("\n")[4].endswith(": " + text)
    with pytest.raises(ValueError, match="KeyError: 'other_memory'"):
        base.format_memory_detail({"weight_memory": 1, "internal_memory": 2, "total_memory": 3})
    # A count that is no whole number is refused by its key, not as a failed conversion.
    for value, shown in [("1024", "'1024'"), (1536.5, "1536.5"), (None, "None"), (2**64, str(2**64))]:
        with pytest.raises(ValueError, match=re.escape(f"other_memory of the memory detail is {shown}")):
            base.format_memory_detail(dict(detail, other_memory=value))
    assert base.format_memory_detail(dict(detail, other_memory=np.int64(2048))).split("\n")[6].endswith(" 2.00 KiB")


@pytest.mark.parametrize("text, expected", [
    ("nothing here", (0, 0, 0, 0)),
    ("Total Weight Memory: 1000\nTotal Internal Memory: 200", (1000, 200, 0, 1200)),
    ("Total Weight Memory: 1000\r\nTotal Internal Memory: 200\rTotal Memory: 0", (1000, 200, 0, 1200)),
    ("Total Weight Memory: 1000\nTotal Internal Memory: 200\nTotal Memory: 1100\n", (1000, 200, -100, 1100)),
    ("Total Weight Memory: 1024 : later\nTotal Internal Memory: 1\nTotal Internal Memory: +7", (1024, 7, 0, 1031)),
])
def test_memory_text_parse(base, text, expected):
    got = base._collect_memory_detail(text)
    assert list(got) == ["weight_memory", "internal_memory", "other_memory", "total_memory"]
    assert tuple(got.values()) == expected


@pytest.mark.parametrize("text", ["Total Weight Memory 1000", "Total Weight Memory: 1000 KB",
                                  "Total Memory: 1.5"])
def test_memory_text_without_a_byte_count_is_refused(base, text):
    with pytest.raises(ValueError, match="memory detail line '%s'" % text):
        base._collect_memory_detail(text)


def test_memory_query_roads(stand_in, base, logs):
    # t3 and w1 keep their report from the load: read at once, no run, length not compared.
    rt = stand_in(mem_text="Total Weight Memory: 10\nTotal Internal Memory: 5\n\0\0\0")
    base.npu_target = "t3"
    rt.get_memory_detail = lambda n: rt.mem_text[:n - 3]
    assert base._get_memory_detail_on_hardware() == {"weight_memory": 10, "internal_memory": 5, "other_memory": 0,
                                                     "total_memory": 15}
    assert "run" not in rt.names() and "build_graph" not in rt.names()
    # Other targets run first; a short text is refused there.
    base.npu_target = "v2"
    assert base._get_memory_detail_on_hardware() is None
    assert logs.errors[-1] == "Catch exception when getting memory detail, len of memory_detail_str %d vs %d" % (
        len(rt.mem_text) - 3, len(rt.mem_text))
    assert [c[2]["is_dynamic"] for c in rt.calls if c[0] == "set_inputs"] == [False] and "run" in rt.names()
    # An empty report, on both roads.
    for target in ("w1", "f2"):
        base.npu_target = target
        stand_in(mem_text="")
        logs.clear()
        assert base._get_memory_detail_on_hardware() is None
        assert logs.errors == ["Get memory detail success, but detail is empty!"]
    stand_in(target="")
    assert base._get_memory_detail_on_hardware() is None and logs.errors[-1] == \
        "Eval memory does not support on simulator!"
    stand_in(target="lq999")
    assert base.eval_memory(True) is None and logs.errors[-1] == "The eval_memory not support on simulator!"
