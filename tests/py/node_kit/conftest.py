import io
import logging

import pytest

from vexo.api.vexo_log import VEXOLog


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
    collect = _Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    yield collect.records
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setStream(old_stream)
    VEXOLog.logger.removeHandler(collect)


def texts(records, level=None):
    return [t for lv, t in records if level is None or lv == level]
