import importlib.metadata
import io
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from vexo.api import vexo_log
from vexo.api.vexo_log import VEXOLog, set_log_level_and_file_path

RED, YELLOW, END = "\x1b[1;31m", "\x1b[1;33m", "\x1b[0m"
E, W = f"{RED}E{END}", f"{YELLOW}W{END}"


@pytest.fixture
def console(monkeypatch):
    """The console handler writing into a buffer, at its start level, with no warnings
    pending and a known installed version."""
    logger, h = VEXOLog.logger, VEXOLog.h_stdout
    saved_handlers = list(logger.handlers)
    buf = io.StringIO()
    old_stream = h.setStream(buf)
    h.setLevel(logging.ERROR)
    VEXOLog.n_warn = 0
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "9.8.7" if name == "vexo-zovavud2" else None)
    yield buf
    # Over a copy: removing while iterating would skip the next handler and leave it behind.
    for extra in list(logger.handlers):
        if extra not in saved_handlers:
            logger.removeHandler(extra)
            extra.close()
    for kept in saved_handlers:
        if kept not in logger.handlers:
            logger.addHandler(kept)
    h.setStream(old_stream)
    h.setLevel(logging.ERROR)
    VEXOLog.n_warn = 0


def lines(buf):
    return buf.getvalue().splitlines()


def build(msg):
    VEXOLog.e(msg)


def test_start_level_shows_errors_only_but_counts_warnings(console):
    VEXOLog.w("careful")
    VEXOLog.i("info")
    VEXOLog.d("debug")
    assert lines(console) == []
    assert VEXOLog.n_warn == 1
    with pytest.raises(ValueError):
        build("it broke")
    # the banner is a warning here, so the console shows only the two error lines
    assert lines(console) == [f"{E} {RED}build: it broke{END}", f"{E} {RED}vexo-zovavud2 version: 9.8.7{END}"]
    assert VEXOLog.n_warn == 0


def test_plain_output_goes_to_stdout_without_level(console, capsys):
    VEXOLog.p({"a": 1})
    assert capsys.readouterr().out == "{'a': 1}\n"
    assert lines(console) == []


def test_banner_counts_pending_warnings_then_restarts(console):
    VEXOLog.h_stdout.setLevel(logging.INFO)
    VEXOLog.w("one")
    VEXOLog.w("two")
    with pytest.raises(ValueError):
        build("first")
    with pytest.raises(ValueError):
        build("second")
    out = lines(console)
    assert out[2] == f"{E} {RED}build: first{END}"
    assert out[3] == f"{W} {YELLOW}build: ===================== WARN(2) ====================={END}"
    assert out[5] == f"{E} {RED}build: second{END}"
    assert out[6] == "I ===================== WARN(0) ====================="
    assert len(out) == 8


def test_error_without_abort_only_logs(console):
    VEXOLog.w("pending")
    assert VEXOLog.e("soft", False) is None
    assert VEXOLog.e("soft", _abort=0) is None
    assert lines(console) == [f"{E} {RED}test_error_without_abort_only_logs: soft{END}"] * 2
    assert VEXOLog.n_warn == 1


@pytest.mark.parametrize("kwargs, text", [
    ({}, f"{YELLOW}test_warning_forms: msg{END}"),
    ({"show_func": False}, f"{YELLOW}msg{END}"),
    ({"highlight": True}, f"{RED}test_warning_forms: msg{END}"),
    ({"show_func": 0, "highlight": "yes"}, f"{RED}msg{END}"),
])
def test_warning_forms(console, kwargs, text):
    VEXOLog.h_stdout.setLevel(logging.WARNING)
    VEXOLog.w("msg", **kwargs)
    assert lines(console) == [f"{W} {text}"]


def test_value_error_carries_message_without_colour_or_caller(console):
    with pytest.raises(ValueError) as info:
        build("shape [1, 3] is invalid!")
    assert str(info.value) == "shape [1, 3] is invalid!"


def test_any_text_is_logged_whole(console):
    # a NUL of a name, and the lone surrogate os.fsdecode leaves for a byte that is not UTF-8
    VEXOLog.h_stdout.setLevel(logging.INFO)
    path = os.fsdecode(b"/data/m\xff.onnx")
    VEXOLog.i(path)
    VEXOLog.w(path, show_func=False)
    with pytest.raises(ValueError) as info:
        VEXOLog.e("node 'a\0b' fails")
    assert str(info.value) == "node 'a\0b' fails"
    assert lines(console)[:2] == ["I /data/m\\xff.onnx", f"{W} {YELLOW}/data/m\\xff.onnx{END}"]
    assert "a\0b" in lines(console)[2]


def test_non_text_message_is_a_type_error_before_anything_is_logged(console):
    with pytest.raises(TypeError):
        VEXOLog.w(123)
    with pytest.raises(TypeError):
        VEXOLog.e(None)
    assert VEXOLog.n_warn == 0
    assert lines(console) == []


def test_wrong_arguments_are_type_errors():
    with pytest.raises(TypeError):
        VEXOLog.w()
    with pytest.raises(TypeError):
        VEXOLog.i("a", "b")
    with pytest.raises(TypeError):
        VEXOLog.e("a", abort=True)
    with pytest.raises(TypeError):
        VEXOLog()


def test_other_levels_keep_the_host_level_name(console):
    VEXOLog.logger.log(50, "fatal")
    assert lines(console) == ["CRITICAL fatal"]


def test_release_flag_selects_caller_depth(console, monkeypatch):
    VEXOLog.h_stdout.setLevel(logging.WARNING)

    def inner():
        VEXOLog.w("x")

    def outer():
        inner()

    assert vexo_log.release is True and vexo_log.file_suffix == ".so"
    outer()
    monkeypatch.setattr(vexo_log, "release", False)
    outer()
    assert lines(console) == [f"{W} {YELLOW}inner: x{END}", f"{W} {YELLOW}outer: x{END}"]


def test_missing_version_costs_only_the_version_line(console, monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    with pytest.raises(ValueError):
        build("x")
    assert lines(console) == [f"{E} {RED}build: x{END}"]


@pytest.fixture
def env(monkeypatch):
    # An API object of an earlier test that a reference cycle still holds would put its
    # settings back when the collector frees it, in the middle of this test: freed first.
    import gc
    gc.collect()
    for name in ("TRANSFER_LOG_LEVEL", "TF_CPP_MIN_LOG_LEVEL"):
        monkeypatch.delenv(name, raising=False)
    return os.environ


def test_debug_mode_empties_file_and_writes_same_bytes(console, env, tmp_path):
    log = tmp_path / "run.log"
    log.write_text("old content\n")
    assert set_log_level_and_file_path("debug", str(log)) is VEXOLog
    assert VEXOLog.h_stdout.level == logging.DEBUG
    assert (env["TRANSFER_LOG_LEVEL"], env["TF_CPP_MIN_LOG_LEVEL"]) == ("5", "0")
    VEXOLog.d("dbg")
    VEXOLog.w("warn")
    for h in VEXOLog.logger.handlers:
        h.flush()
    assert log.read_text() == console.getvalue() == f"D dbg\n{W} {YELLOW}test_debug_mode_empties_file_and_writes_same_bytes: warn{END}\n"


def test_debug_twice_on_one_file_writes_every_record_twice(console, env, tmp_path):
    log = tmp_path / "run.log"
    set_log_level_and_file_path(True, log)
    set_log_level_and_file_path(True, log)
    VEXOLog.i("hello")
    for h in VEXOLog.logger.handlers:
        h.flush()
    assert log.read_text() == "I hello\nI hello\n"


def test_information_mode_ignores_the_file(console, env, tmp_path):
    log = tmp_path / "keep.log"
    log.write_text("keep\n")
    n = len(VEXOLog.logger.handlers)
    set_log_level_and_file_path(False, str(log))
    assert VEXOLog.h_stdout.level == logging.INFO
    assert len(VEXOLog.logger.handlers) == n
    assert log.read_text() == "keep\n"
    assert (env["TRANSFER_LOG_LEVEL"], env["TF_CPP_MIN_LOG_LEVEL"]) == ("2", "1")


def test_other_text_changes_nothing(console, env, tmp_path):
    log = tmp_path / "none.log"
    assert set_log_level_and_file_path("info", str(log)) is VEXOLog
    assert VEXOLog.h_stdout.level == logging.ERROR
    assert not log.exists()
    assert "TRANSFER_LOG_LEVEL" not in env


def test_debug_mode_with_unwritable_file_fails_before_changing_level(console, env, tmp_path):
    with pytest.raises(FileNotFoundError):
        set_log_level_and_file_path("debug", str(tmp_path / "missing" / "x.log"))
    assert VEXOLog.h_stdout.level == logging.ERROR


def test_critical_handlers_are_removed_only_beside_others(console, env):
    logger = VEXOLog.logger
    # several in a row, held by nothing but the logger: removing while walking the live
    # list would skip some and read the slots it vacated
    for _ in range(3):
        off = logging.NullHandler()
        off.setLevel(50)
        logger.addHandler(off)
    del off
    set_log_level_and_file_path("other", None)
    assert [h.level for h in logger.handlers if h.level == 50] == []
    # a lone handler at CRITICAL stays
    saved = list(logger.handlers)
    for h in saved:
        logger.removeHandler(h)
    VEXOLog.h_stdout.setLevel(50)
    logger.addHandler(VEXOLog.h_stdout)
    set_log_level_and_file_path("other", None)
    assert logger.handlers == [VEXOLog.h_stdout]
    for h in saved:
        if h not in logger.handlers:
            logger.addHandler(h)


def test_api_objects_settings_last_while_they_do(console, env, tmp_path):
    # The logger is the process's: an object's level and log file must not outlive it, or a
    # later caller (a later test) would log at its level into its file.
    import gc
    from vexo.api.vexo_api import VEXO
    handlers = list(VEXOLog.logger.handlers)
    log = tmp_path / "a.log"
    a = VEXO(verbose=True, verbose_file=str(log))
    assert VEXOLog.h_stdout.level == logging.DEBUG and env["TRANSFER_LOG_LEVEL"] == "5"
    b = VEXO()
    assert VEXOLog.h_stdout.level == logging.INFO and env["TRANSFER_LOG_LEVEL"] == "2"
    VEXOLog.i("both")
    del a
    gc.collect()
    # The newer object's settings stay; the older one's file is closed and gets no more.
    assert VEXOLog.h_stdout.level == logging.INFO and env["TF_CPP_MIN_LOG_LEVEL"] == "1"
    assert VEXOLog.logger.handlers == handlers
    VEXOLog.i("b only")
    assert log.read_text().endswith("I both\n")
    del b
    gc.collect()
    assert VEXOLog.h_stdout.level == logging.ERROR
    assert "TRANSFER_LOG_LEVEL" not in env and "TF_CPP_MIN_LOG_LEVEL" not in env
    c = VEXO("debug")
    del c
    gc.collect()
    assert VEXOLog.h_stdout.level == logging.ERROR and VEXOLog.logger.handlers == handlers


def test_class_state_after_load():
    assert VEXOLog.inited is True
    assert VEXOLog.logger is logging.getLogger("vexoLogger")
    assert VEXOLog.logger.propagate is False
    assert VEXOLog.logger.level == logging.DEBUG
    assert VEXOLog.logger.handlers[0] is VEXOLog.h_stdout
    assert isinstance(VEXOLog.h_stdout.filters[0], vexo_log.CustomFilter)
    assert isinstance(VEXOLog.h_stdout.filters[0], logging.Filter)


def test_a_script_with_its_own_handler_on_the_logger_exits_without_leak_reports(tmp_path):
    # The handler's class keeps its module's globals, and with them the graph, alive for as
    # long as the logger is held: the logger must not be held past the interpreter's exit.
    script = tmp_path / "handler.py"
    script.write_text(textwrap.dedent("""
        import logging
        import numpy as np
        from onnx import TensorProto, helper
        from vexo.api.model_net import IRGraph
        from vexo.api.vexo_log import VEXOLog

        class Keep(logging.Handler):
            records = []
            def emit(self, record):
                self.records.append(record)

        logging.getLogger("vexoLogger").addHandler(Keep(level=1))
        w = helper.make_tensor("w", TensorProto.FLOAT, [2, 2], np.ones(4, np.float32))
        graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])], [w])
        ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
        VEXOLog.i("made")
        print(ir.get_size("y"), [r.getMessage() for r in Keep.records])
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert (run.returncode, run.stdout) == (0, "2 ['made']\n"), run.stderr
    assert "leaked" not in run.stderr, run.stderr


def test_continuation_lines_start_under_the_message_whatever_their_padding(console):
    VEXOLog.h_stdout.setLevel(logging.WARNING)
    VEXOLog.w("changed!\n" + " " * 23 + "Please take care!", show_func=False)
    # a table's rows keep their columns against each other; a blank line stays empty
    VEXOLog.w("found:\n" + " " * 24 + "name  mean\n" + " " * 24 + "  w1  0.50\n\n" + " " * 26 + "end",
              show_func=False)
    VEXOLog.w("ends with a break\n", show_func=False)
    assert lines(console) == [f"{W} {YELLOW}changed!", f"  Please take care!{END}",
                              f"{W} {YELLOW}found:", "  name  mean", "    w1  0.50", "", f"    end{END}",
                              f"{W} {YELLOW}ends with a break", END]
