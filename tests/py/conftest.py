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
