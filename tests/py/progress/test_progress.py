import fcntl
import io
import os
import re
import struct
import termios

import numpy as np
import pytest
from onnx import helper, numpy_helper

from vexo.api.progress import Bar

# A drawn bar: its description, percentage, and "n/total" (tqdm's default layout).
DRAWN = re.compile(r"^(?P<desc>.*?): *(?P<pct>\d+)%\|.*\| (?P<n>\d+)/(?P<total>\d+) \[")


class TtyBuffer(io.StringIO):
    """A terminal of unknown width as far as the bar can tell."""

    def isatty(self):
        return True


def drawn(segment):
    m = DRAWN.match(segment)
    assert m, segment
    return m["desc"], int(m["n"]), int(m["total"])


def test_off_a_terminal_each_bar_writes_its_final_state_once():
    out = io.StringIO()
    bar = Bar(total=10, desc="I Hand", ncols=100, file=out)
    bar.update(4)
    bar.set_description("I Hand fed")
    assert out.getvalue() == ""  # nothing while it runs
    bar.close()
    for _ in Bar(range(7), desc="I Iterated", ncols=100, file=out):
        pass
    bar = Bar(total=100, desc="I Sets 0", ncols=100, file=out)
    bar.n = 60
    bar.next_line()
    bar.set_description("I Sets 1")
    bar.n = 30
    bar.close()
    text = out.getvalue()
    assert "\r" not in text and text.endswith("\n")
    assert [drawn(s) for s in text.splitlines()] == [("I Hand fed", 10, 10), ("I Iterated", 7, 7),
                                                     ("I Sets 0", 100, 100), ("I Sets 1", 100, 100)]


def test_a_bar_that_stops_early_shows_how_far_it_got():
    out = io.StringIO()
    with pytest.raises(RuntimeError):
        it = Bar(range(9), desc="I Over layers", file=out)
        for k in it:
            if k == 3:
                raise RuntimeError
    it.close()
    bar = Bar(total=5, desc="I Failed step", file=out)
    bar.update(2)
    bar.stop()
    bar.close()  # a second close writes nothing more
    assert [drawn(s) for s in out.getvalue().splitlines()] == [("I Over layers", 3, 9), ("I Failed step", 2, 5)]


def test_on_a_terminal_a_bar_redraws_in_place_and_ends_as_one_line_at_its_total():
    out = TtyBuffer()
    bar = Bar(total=100, desc="I OpFusing 0", ncols=100, file=out, mininterval=0)
    for pos in (55, 80, 64):  # positions may go back as the graph shrinks
        bar.n = pos
        bar.refresh()
    bar.next_line()
    bar.set_description("I OpFusing 1 ")
    bar.close()
    lines = out.getvalue().split("\n")
    assert lines[-1] == "" and len(lines) == 3  # one line per set, no empty line
    for line, desc in zip(lines, ["I OpFusing 0", "I OpFusing 1 "]):
        last = line.split("\r")[-1]
        assert drawn(last) == (desc, 100, 100)
        assert all(len(s) <= 100 for s in line.split("\r"))


@pytest.mark.parametrize("rows, cols, widest", [
    (24, 60, 59),  # narrower than the bar asks for
    (0, 0, 100),  # a pseudo-terminal whose size nobody set
])
def test_on_a_terminal_of_any_size_each_drawing_fits_and_the_end_is_drawn(rows, cols, widest):
    master, slave = os.openpty()
    try:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.set_blocking(master, False)
        with os.fdopen(os.dup(slave), "w", encoding="utf-8") as fp:
            for _ in Bar(range(20), desc="I Simulator         ", ncols=100, file=fp, mininterval=0):
                pass
        data = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        os.close(master)
        os.close(slave)
    text = data.decode("utf-8")
    segments = [s for s in re.split(r"[\r\n]", text) if s]
    assert segments and all(len(s) <= widest for s in segments)
    assert drawn(segments[-1])[1:] == (20, 20)
    assert text.endswith("\n") and "\n\n" not in text.replace("\r", "")


def test_native_steps_draw_through_the_package_bar(capsys):
    from vexo.api.model_net import IRGraph
    # Weights large enough to be held apart from the message, which draws the loading bar.
    n = 300_000
    consts = [numpy_helper.from_array(np.full(n, k, np.float32), f"c{k}") for k in range(3)]
    nodes = [helper.make_node("Add", ["x", f"c{k}"], [f"y{k}"], name=f"a{k}") for k in range(3)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", 1, [n])],
                              [helper.make_tensor_value_info(f"y{k}", 1, [n]) for k in range(3)], consts)
    capsys.readouterr()
    IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), initializer_dat={})
    err = capsys.readouterr().err
    assert "\r" not in err
    assert [drawn(s) for s in err.splitlines()] == [("I Loading ", 3, 3)]
