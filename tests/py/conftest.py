import io
import logging
import os
import sys

import pytest

# Tests import the package as the developer loop builds it: into python/ by default, or
# into the package root named by VEXO_PY_ROOT. Shared test helpers (onnx_models) live here.
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(1, HERE)


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def logs():
    """The logger's records as (level name, text with colours and caller prefix); the
    console is silenced and no warning is left pending."""
    from vexo.api.vexo_log import VEXOLog
    collect = _Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    yield collect.records
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setStream(old_stream)
    VEXOLog.logger.removeHandler(collect)


# Tests that start the stand-in transfer proxy (board_relay) or open a runtime on a board.
# The toolkit looks for a running board_relay among all of the host's processes and refuses
# the adb road while there is one, so these never run beside each other under pytest -n.
BOARD_PROCESS_TESTS = (
    "tests/py/vexo_platform/",
    "tests/py/vexo_runtime/",
    "tests/py/vexo_base/test_runtime_session.py",
    "tests/py/vexo_base/test_board_eval.py",
    "tests/py/vexo_base/test_base.py",
    "tests/py/app_emit/test_inputs_and_golden.py",
    "tests/py/simulator/test_simulator.py",
)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """Under pytest -n: a test file's tests on one process (its shared fixtures are built
    once), and the board-process tests above all on one process, one after another."""
    from xdist.scheduler import LoadFileScheduling

    class Scheduling(LoadFileScheduling):
        def _split_scope(self, nodeid):
            path = nodeid.split("::", 1)[0]
            return "board processes" if path.startswith(BOARD_PROCESS_TESTS) else path

    return Scheduling(config, log)


@pytest.fixture(autouse=True)
def _own_board_and_socket(monkeypatch, tmp_path_factory):
    """Every test gets stand-in board state and a board server socket name of its own, so
    tests running side by side (pytest -n) never see each other's boards or servers; a
    test that sets up boards or a server names its own anyway."""
    import uuid
    tag = uuid.uuid4().hex
    monkeypatch.setenv("VEXO_BOARD_ROOT", str(tmp_path_factory.getbasetemp() / "boards" / tag))
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", "vexo_test_" + tag)
