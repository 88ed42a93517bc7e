"""The min/max collection that runs every sample once through the joined layer models, on
several threads, against the layer-by-layer collection (which the entropy gathering still
takes): the same table, entry for entry and in the same order, and the same errors."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer


def attrs_of(shapes):
    return {name: {"idx": i, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * shape[1], "std": [1.0] * shape[1],
                   "dtype": "float32", "shape": list(shape)} for i, (name, shape) in enumerate(shapes.items())}


def write_dataset(tmp_path, samples):
    """One line per sample: a .npy file per model input."""
    lines = []
    for k, sample in enumerate(samples):
        files = []
        for name, value in sample.items():
            files.append(f"{name}{k}.npy")
            np.save(tmp_path / files[-1], value)
        lines.append(" ".join(files) + "\n")
    (tmp_path / "list.txt").write_text("".join(lines))
    return str(tmp_path / "list.txt")


def calibrate(make_ir, meta, layer_by_layer, monkeypatch, record=True):
    """The table of `_get_layer_range` and the node counts of the sessions it opened (when
    recorded: a recording class stands in for the session, which keeps the bare engines out)."""
    import vexo.api.session as session_mod
    opened = []

    class Recording(session_mod.Session):
        def __init__(self, ir, model=None, forbit_release=False):
            super().__init__(ir, model, forbit_release)
            opened.append(len(self.model.graph.node))

    if record:
        monkeypatch.setattr(session_mod, "Session", Recording)
    param = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
             "qnbins": 1024, "inputs_meta": meta}
    q = Quantizer(make_ir(), param, cal_entropy=layer_by_layer)
    q._get_layer_range()
    monkeypatch.undo()
    return q.quant_tab, opened


def detector(tmp_path):
    """A small detector defined in PyTorch (Conv/BatchNorm/LeakyReLU, a split-and-concat block,
    two chained max pools, an upsampling, a Sigmoid head and a residual head), exported and
    fused as the build does: standard operators only, so the layers join."""
    torch = pytest.importorskip("torch")
    from torch_models import correct_and_fuse, export

    def cbs(cin, cout, k=3, s=1):
        return torch.nn.Sequential(torch.nn.Conv2d(cin, cout, k, s, k // 2, bias=False), torch.nn.BatchNorm2d(cout),
                                   torch.nn.LeakyReLU(0.1))

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.stem, self.c1, self.c2 = cbs(3, 8, 3, 2), cbs(8, 8, 1), cbs(4, 4)
            self.pool = torch.nn.MaxPool2d(5, 1, 2)
            self.fuse = cbs(36, 8, 1)
            self.cls, self.box = torch.nn.Conv2d(8, 3, 1), torch.nn.Conv2d(8, 4, 1)

        def forward(self, x):
            y = self.c1(self.stem(x))
            a, b = y[:, :4], y[:, 4:]
            y = torch.cat([a, b, self.c2(b)], 1)
            p1 = self.pool(y)
            y = self.fuse(torch.cat([y, p1, self.pool(p1)], 1))
            y = torch.nn.functional.interpolate(y, scale_factor=2.0, mode="nearest")
            return torch.sigmoid(self.cls(y)), self.box(y) + y[:, :4]

    torch.manual_seed(0)
    net = Net().eval()
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 1.5)
    model = export(net, (1, 3, 16, 16), tmp_path, check_trace=False)
    ir = correct_and_fuse(model)
    name = ir.inputs[0]
    rng = np.random.default_rng(1)
    samples = [{name: (rng.standard_normal((1, 3, 16, 16)) * (k + 1)).astype(np.float32)} for k in range(9)]
    meta = {"dataset": write_dataset(tmp_path, samples), "attrs": attrs_of({name: (1, 3, 16, 16)})}
    return (lambda: ir), meta


def two_inputs(tmp_path):
    """A second model input read late, a NaN in a later sample only (the first array's NaN
    alone enters a range), an integer output (no range) and an output kept for the end."""
    w = np.abs(np.random.default_rng(2).standard_normal((4, 3, 3, 3))).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["t"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Sqrt", ["t"], ["q"], name="sqrt"),
             helper.make_node("Relu", ["t"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "z"], ["a"], name="add"),
             helper.make_node("ArgMax", ["a"], ["i"], name="argmax", axis=1),
             helper.make_node("Tanh", ["a"], ["y"], name="tanh")]
    model = make_model(nodes, [("x", [1, 3, 6, 6]), ("z", [1, 4, 6, 6])], [("y", [1, 4, 6, 6]), ("q", [1, 4, 6, 6])],
                       [init("w", w)], value_info=[helper.make_tensor_value_info("i", 7, [1, 6, 6])])
    rng = np.random.default_rng(3)
    samples = []
    for k in range(7):
        x = rng.standard_normal((1, 3, 6, 6)).astype(np.float32)
        # The first sample's convolution (of positive weights) stays positive: its square
        # root holds no NaN, the later ones' do.
        samples.append({"x": np.abs(x) if k == 0 else x, "z": rng.standard_normal((1, 4, 6, 6)).astype(np.float32)})
    meta = {"dataset": write_dataset(tmp_path, samples), "attrs": attrs_of({"x": (1, 3, 6, 6), "z": (1, 4, 6, 6)})}
    return (lambda: IRGraph(model)), meta


@pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning", "ignore:The feature will be removed",
                            "ignore::torch.jit.TracerWarning", "ignore:no signature found")
@pytest.mark.parametrize("case", [detector, two_inputs])
def test_joined_run_gives_the_layer_by_layer_table(tmp_path, monkeypatch, logs, case):
    make_ir, meta = case(tmp_path)
    joined, joined_sessions = calibrate(make_ir, meta, False, monkeypatch)
    layered, layer_sessions = calibrate(make_ir, meta, True, monkeypatch)
    n_nodes = len(make_ir().model.graph.node)
    assert joined_sessions == [n_nodes] and len(layer_sessions) == n_nodes
    # repr: NaN compares equal to NaN, and -0.0 differs from 0.0
    assert repr(list(joined.items())) == repr(list(layered.items()))
    if case is two_inputs:
        assert list(joined) == ["x", "t", "q", "r", "z", "a", "y"]
        assert np.isfinite(joined["q"]["min"][0]) and np.isfinite(joined["q"]["max"][0])


@pytest.fixture
def piece_nodes():
    """Sets the nodes after which the joined model starts a new piece, for the test."""
    from vexo import _probe
    before = []
    yield lambda n: before.append(_probe.set_joined_piece_nodes(n))
    if before:
        _probe.set_joined_piece_nodes(before[0])


@pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning", "ignore:The feature will be removed",
                            "ignore::torch.jit.TracerWarning", "ignore:no signature found")
@pytest.mark.parametrize("case,nodes", [(detector, 2), (detector, 5), (two_inputs, 2), (two_inputs, 4)])
def test_joined_run_in_pieces_gives_the_layer_by_layer_table(tmp_path, monkeypatch, logs, piece_nodes, case, nodes):
    # Values handed on to the next piece and past it (a residual, the concatenations, the
    # late second input); every piece but the last holds at least `nodes` nodes, where the
    # layer loop would open one session per node.
    make_ir, meta = case(tmp_path)
    layered, _ = calibrate(make_ir, meta, True, monkeypatch)
    piece_nodes(nodes)
    joined, sessions = calibrate(make_ir, meta, False, monkeypatch)
    n_nodes = len(make_ir().model.graph.node)
    assert len(sessions) > 1 and sum(sessions) == n_nodes and min(sessions[:-1]) >= nodes
    assert repr(list(joined.items())) == repr(list(layered.items()))


@pytest.mark.parametrize("case", [two_inputs])
def test_joined_run_on_bare_engines_gives_the_layer_by_layer_table(tmp_path, monkeypatch, logs, case):
    # The session's own class: the joined model runs on a bare engine, whose first sample
    # goes beside the others.
    import vexo.api.session as session_mod
    make_ir, meta = case(tmp_path)
    engines = []
    bare_engine = session_mod._bare_engine
    monkeypatch.setattr(session_mod, "_bare_engine", lambda data, opts: engines.append(1) or bare_engine(data, opts))
    joined, _ = calibrate(make_ir, meta, False, monkeypatch, record=False)
    assert engines == [1]
    layered, _ = calibrate(make_ir, meta, True, monkeypatch)
    assert repr(list(joined.items())) == repr(list(layered.items()))
