import io
import logging
import re

import pytest

from vexo.api.vexo_log import VEXOLog

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        level = {10: "DEBUG", 20: "INFO", 30: "WARNING", 40: "ERROR"}.get(record.levelno, "CRITICAL")
        self.records.append((level, _ANSI.sub("", record.getMessage())))


@pytest.fixture
def logs():
    """The logger's records as (plain level name, text without colours); the console is
    silenced and no warning is left pending."""
    collect = _Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    yield collect.records
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setStream(old_stream)
    VEXOLog.logger.removeHandler(collect)
