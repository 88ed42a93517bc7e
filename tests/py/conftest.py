import gc
import io
import logging
import os
import sys

import pytest

# Tests import the package as the developer loop builds it: into python/ by default, or
# into the package root named by VEXO_PY_ROOT. Shared test helpers (onnx_models) live here.
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Under pytest -n the workers share the CPUs: each framework thread pool (torch's OpenMP,
# NumPy's OpenBLAS) gets the worker's share of them, not every CPU. Pools of every CPU in
# each worker spin and wait for each other on the same cores and cost CPU time for nothing.
# Read once, when the libraries load, so set before anything imports them.
if os.environ.get("PYTEST_XDIST_WORKER"):
    _share = max(1, len(os.sched_getaffinity(0)) // max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT") or 1)))
    for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_name] = str(_share)
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(1, HERE)


# The system's switches read from the environment. A developer's shell may have any of them
# set; a test that wants one sets it itself.
SWITCHES = ("DEBUG_ACCURACY_TEST", "DEBUG_COVER_CONFIG_TARGET", "DEBUG_COVER_TARGET", "DUMP_Q", "FULL_MODEL_TEST",
            "GEN_HYBRID_MODEL", "GEN_MODEL", "TEST_MODE", "USE_QZ_CAFFE", "VEXOC_CHILD_LIBRARY", "VEXO_BOARD_FS",
            "VEXO_BOARD_ROOT", "VEXO_CRYPT_KEY", "VEXO_CRYPT_KEY_FILE", "VEXO_LOG_LEVEL", "VEXO_MAX_IMAGE_PIXELS",
            "VEXO_RUN_TIMEOUT_SEC", "VEXO_SERVER_DRIVER_VERSION", "VEXO_SERVER_DUMP_DIR", "VEXO_SERVER_RUN_RESULT",
            "VEXO_TRANSFER_SOCKET")


# VEXO_TEST_FUSE_AUDIT=1 runs every test with the fusion pass's audit on (each shortcut of the
# pass checked against the whole computation); a test that sets the audit itself puts back
# what it found.
if os.environ.get("VEXO_TEST_FUSE_AUDIT", "0") not in ("", "0"):
    from vexo.api import pass_driver as _pass_driver
    _pass_driver._set_fuse_audit(True)


@pytest.fixture(autouse=True)
def own_process_state():
    """Each test starts without the shell's switches and leaves the environment variables and
    the working directory as it found them (the code under test sets some variables for the
    process), so that no test's outcome depends on the shell or on the tests run before it."""
    # Copied and compared as os.environ keeps it (encoded): dict(os.environ) decodes every
    # entry, twice a test.
    env, cwd = os.environ._data.copy(), os.getcwd()
    for name in SWITCHES:
        os.environ.pop(name, None)
    yield
    os.chdir(cwd)
    # Only what differs is put back: pytest renames its own PYTEST_CURRENT_TEST in every phase,
    # and emptying and refilling the whole environment after every test costs more than the
    # test often does.
    now = os.environ._data
    if now != env:
        own = {os.fsencode("PYTEST_CURRENT_TEST")}
        for key in now.keys() - env.keys() - own:
            del os.environ[os.fsdecode(key)]
        for key, value in env.items():
            if key not in own and now.get(key) != value:
                os.environ[os.fsdecode(key)] = os.fsdecode(value)


@pytest.hookimpl(trylast=True)
def pytest_collection_finish(session):
    """The modules the suite imported and what collecting it built stay for the whole run:
    they are taken out of the garbage collector's sweeps, so that a full collection (a
    test's gc.collect(), the interpreter's own, pytest's at the end) walks only what the
    tests made since, not the hundreds of thousands of objects of the frameworks loaded."""
    gc.freeze()


_controller = {}


def pytest_configure(config):
    # The process that hands the tests to the workers under pytest -n and gathers their reports.
    if not os.environ.get("PYTEST_XDIST_WORKER") and getattr(config.option, "numprocesses", None):
        _controller["reports"] = 0


def pytest_runtest_logreport(report):
    """In the controller under pytest -n, the same for what it has gathered: the reports stay
    to the summary, and every 500 of them leave the collector's sweeps, which would otherwise
    walk all of them again and again."""
    if "reports" in _controller:
        _controller["reports"] += 1
        if _controller["reports"] % 500 == 0:
            gc.freeze()


def pytest_unconfigure(config):
    """Cycles that reach a frozen object are never freed while it stays frozen; one that holds
    an object of the toolkit's bindings at the process's end makes them report it as leaked."""
    gc.unfreeze()
    gc.collect()


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        # By number: the console's filter renames the level of the records it lets through,
        # and which it lets through depends on the level that the code run before it left.
        self.records.append((logging.getLevelName(record.levelno), record.getMessage()))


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
    "tests/py/vexo_base/test_dynamic_roads.py",
    "tests/py/vexo_base/test_base.py",
    "tests/py/app_emit/test_inputs_and_golden.py",
    "tests/py/app_emit/test_demo_project.py",
    "tests/py/simulator/test_simulator.py",
)
BOARD_SCOPE = "board processes"

# Files that pay for the same costly start in each process that runs any of them, so they
# run on one: TensorFlow (its import alone takes some six seconds of CPU) and the warm
# MXNet interpreter (mxnet_models.warm_python).
SHARED_START = {
    "tests/py/tf_import/": "TensorFlow",
    "tests/py/mxnet2onnx/": "MXNet",
    "tests/py/vexo_base/test_import_mxnet.py": "MXNet",
}


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """Under pytest -n: a test file's tests on one process (its shared fixtures are built
    once), each group of files of a costly start above on one process, and the
    board-process tests above all on one process, one after another. Those take the
    longest of any group (they wait on board servers) and go out first, so that the run
    does not end waiting for them; the rest go out by their number of tests, most first."""
    from xdist.scheduler import LoadFileScheduling

    class Scheduling(LoadFileScheduling):
        def _split_scope(self, nodeid):
            path = nodeid.split("::", 1)[0]
            if path.startswith(BOARD_PROCESS_TESTS):
                return BOARD_SCOPE
            return next((f"{name} tests" for start, name in SHARED_START.items() if path.startswith(start)), path)

        def _assign_work_unit(self, node):
            if BOARD_SCOPE in self.workqueue:
                self.workqueue.move_to_end(BOARD_SCOPE, last=False)
            super()._assign_work_unit(node)

    return Scheduling(config, log)


@pytest.fixture(autouse=True)
def _own_board_and_socket(own_process_state, monkeypatch, tmp_path_factory):
    """Every test gets stand-in board state and a board server socket name of its own, so
    tests running side by side (pytest -n) never see each other's boards or servers; a
    test that sets up boards or a server names its own anyway. Set after the shell's
    switches are cleared, which would otherwise take these two away again and leave the
    test with the boards of the user's default state folder."""
    import uuid
    tag = uuid.uuid4().hex
    monkeypatch.setenv("VEXO_BOARD_ROOT", str(tmp_path_factory.getbasetemp() / "boards" / tag))
    monkeypatch.setenv("VEXO_TRANSFER_SOCKET", "vexo_test_" + tag)
