"""The files a user names are opened only when they are regular ones: a FIFO would make the
call wait for a writer that never comes. Each is refused by its path before it is opened."""
import os
import signal

import pytest

from vexo.api import source_verify, vexo_utils
from vexo.api.vexo_api import VEXO


@pytest.fixture
def no_hang():
    # A call that opens the FIFO blocks: the alarm turns that into a failing test.
    def stuck(signum, frame):
        raise TimeoutError("the call waited on the FIFO")

    old = signal.signal(signal.SIGALRM, stuck)
    signal.alarm(30)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


def api():
    a = VEXO()
    assert a.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    return a


CALLS = [
    ("model.onnx", lambda d, fifo: api().load_onnx(fifo)),
    ("model.pt", lambda d, fifo: api().load_pytorch(fifo, [[1, 3, 8, 8]])),
    ("model.json", lambda d, fifo: (open(d / "m.params", "wb").close(), api().load_mxnet(fifo, str(d / "m.params"),
                                                                                      [[1, 3, 8, 8]]))),
    ("m.params", lambda d, fifo: ((d / "model.json").write_text("{}"), api().load_mxnet(str(d / "model.json"), fifo,
                                                                                      [[1, 3, 8, 8]]))),
    ("list.txt", lambda d, fifo: vexo_utils.get_input_paths(fifo)),
    ("check.npy", lambda d, fifo: source_verify.create_random_data(
        {"shape": [1], "layout": "nchw", "mean": [0], "std": [1], "range": [0, 1], "dtype": "float32",
         "check_data": fifo})),
    ("net.cfg", lambda d, fifo: (open(d / "net.weights", "wb").close(), api().load_darknet(fifo, str(d / "net.weights")))),
    ("net.weights", lambda d, fifo: ((d / "net.cfg").write_text("[net]\nwidth=8\nheight=8\nchannels=3\n"),
                                     api().load_darknet(str(d / "net.cfg"), fifo))),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_a_fifo_is_refused_by_its_path(tmp_path, logs, no_hang, name, call):
    fifo = str(tmp_path / name)
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match=f"The file '{fifo}' is a FIFO, not a regular file"):
        call(tmp_path, fifo)
