"""The logger's records for tests that read message bodies by level: colour and the
caller-name prefix taken off."""
import io
import logging
import re

COLOURED = re.compile(r"\x1b\[1;3([13])m(?:[A-Za-z_]\w*: )?(.*)\x1b\[0m", re.S)


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


class Logs:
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

    @property
    def debugs(self):
        return self.bodies(logging.DEBUG)

    def clear(self):
        self.raw.clear()

    def cosines(self, prefix):
        """The cosine of each compared output in the comparison headed by `prefix`."""
        text = "\n".join(self.debugs + self.warnings)
        assert f"{prefix} check results:" in text
        return {m.group(1): float(m.group(2)) for m in re.finditer(r'"([^"]+)": cosine = ([-\d.e+]+)', text)}


def capture():
    """A generator for a fixture: yields Logs over the logger's records while the console is
    silenced, and puts the logger back afterwards."""
    from vexo.api.vexo_log import VEXOLog
    collect = Collect()
    VEXOLog.logger.addHandler(collect)
    old_stream = VEXOLog.h_stdout.setStream(io.StringIO())
    old_level = VEXOLog.h_stdout.level
    VEXOLog.n_warn = 0
    try:
        yield Logs(collect.records)
    finally:
        VEXOLog.n_warn = 0
        VEXOLog.h_stdout.setLevel(old_level)
        VEXOLog.h_stdout.setStream(old_stream)
        VEXOLog.logger.removeHandler(collect)
