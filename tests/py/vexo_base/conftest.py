import importlib.metadata
import io
import logging
import re

import pytest

from vexo.api.vexo_log import VEXOLog

COLOURED = re.compile(r"\x1b\[1;3([13])m(?:[A-Za-z_]\w*: )?(.*)\x1b\[0m", re.S)


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


class Logs:
    """The logger's records with the colour and the caller-name prefix taken off."""

    def __init__(self, raw):
        self.raw = raw

    def bodies(self, level):
        out = []
        for levelno, text in self.raw:
            m = COLOURED.fullmatch(text)
            if levelno == level:
                out.append(m.group(2) if m else text)
        return out

    @property
    def errors(self):
        return self.bodies(logging.ERROR)

    @property
    def warnings(self):
        return self.bodies(logging.WARNING)

    @property
    def infos(self):
        return self.bodies(logging.INFO)

    def clear(self):
        self.raw.clear()


@pytest.fixture(autouse=True)
def installed_version(monkeypatch):
    """The compiled modules name the installed distribution's version; the tree under test
    is not installed, so it answers for it."""
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.2.3" if name == "vexo-zovavud2" else real(name))
    for var in ("DEBUG_COVER_TARGET", "DEBUG_COVER_CONFIG_TARGET"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def logs():
    collect = Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    old_level = VEXOLog.h_stdout.level
    VEXOLog.n_warn = 0
    yield Logs(collect.records)
    VEXOLog.n_warn = 0
    VEXOLog.h_stdout.setLevel(old_level)
    VEXOLog.h_stdout.setStream(old_stream)
    VEXOLog.logger.removeHandler(collect)


@pytest.fixture
def base(logs):
    from vexo.api.vexo_base import VEXOBase
    obj = VEXOBase(None, False)
    logs.clear()
    return obj
