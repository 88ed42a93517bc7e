"""One small network with free height and width through every road of the API object under
two input shape sets: the float and int8 builds, the mixed-precision search, both hybrid
steps on one object and step 2 in a fresh one, the model file exported and loaded into a
fresh object, the demo project's golden outputs and the layer-by-layer analysis. Every set
of every road is compared with onnxruntime on the exported model (graph optimisations off).

The network reads a shape-derived value at each kind of step: a resize to the input's own
size (a per-set constant), a strided SAME convolution whose sets differ modulo the stride
(per-set pads) and the last column read with a negative index (a per-set index)."""
import os

import numpy as np
import onnx
import pytest

from qdq_models import cosine

torch = pytest.importorskip("torch")

from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402
from torch_models import EXPORT_WARNINGS  # noqa: E402

from test_dynamic_networks import FLOAT_COS, INT8_COS, reference  # noqa: E402
from test_runtime_session import board_env  # noqa: E402,F401  (the emulated board, a fixture)
from vexo.api import vexo_server  # noqa: E402
from vexo.api.vexo_api import VEXO  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore::UserWarning"),
                                pytest.mark.filterwarnings("ignore::FutureWarning"),
                                pytest.mark.filterwarnings("ignore:You are using the legacy TorchScript")]

# Sizes that differ modulo the stride of the SAME convolution, so that its pads differ.
SETS = [[[1, 3, 16, 16]], [[1, 3, 11, 13]]]


class Road(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.down = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 8, 3, stride=2)
        self.out = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        y = torch.relu(self.stem(x))
        d = torch.relu(self.down(y))  # made SAME_UPPER in the exported file
        y = y + F.interpolate(d, size=y.shape[-2:], mode="nearest")
        y = self.out(y)
        return y, y[..., -1]


def same_upper(path):
    """The strided convolution of the export written with auto_pad=SAME_UPPER, as TensorFlow
    exports write it; the output's sizes become unknown to the file."""
    model = onnx.load(path)
    node = next(n for n in model.graph.node if n.op_type == "Conv" and n.name.startswith("/down"))
    kept = [a for a in node.attribute if a.name not in ("pads", "auto_pad")]
    del node.attribute[:]
    node.attribute.extend(kept + [onnx.helper.make_attribute("auto_pad", "SAME_UPPER")])
    del model.graph.value_info[:]
    onnx.save(model, path)


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    folder = tmp_path_factory.mktemp("road")
    torch.manual_seed(0)
    path = str(folder / "road.onnx")
    axes = {"x": {2: "h", 3: "w"}, "y0": {2: "h", 3: "w"}, "y1": {2: "h"}}
    torch.onnx.export(Road().eval(), torch.randn(*SETS[0][0]), path, input_names=["x"], output_names=["y0", "y1"],
                      opset_version=13, dynamic_axes=axes, dynamo=False)
    same_upper(path)
    rng = np.random.default_rng(3)
    cases = []
    for (shape,) in SETS:
        x = rng.standard_normal(shape).astype(np.float32)
        cases.append((shape, x, reference(path).run(None, {"x": x})))
    return path, cases


def write_dataset(n=4):
    rng = np.random.default_rng(7)
    for k in range(n):
        np.save(f"cal{k}.npy", rng.standard_normal(SETS[0][0]).astype(np.float32))
    with open("dataset.txt", "w") as f:
        f.write("".join(f"cal{k}.npy\n" for k in range(n)))
    return "dataset.txt"


def configured():
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=SETS) == 0
    return api


def loaded(path):
    api = configured()
    assert api.load_onnx(path) == 0
    return api


def simulated(api, cases, **target):
    """Each set run on the API object's session (the simulator unless a target is given):
    (set, cosine of each output)."""
    assert api.init_runtime(**target) == 0
    out = []
    for shape, x, want in cases:
        got = api.inference([x], "nchw")
        assert [np.shape(g) for g in got] == [w.shape for w in want], shape
        out.append((shape, [round(cosine(w, g), 5) for w, g in zip(want, got)]))
    return out


def road_build(path, cases, quant):
    api = loaded(path)
    assert api.build(do_quantization=quant, **({"dataset": write_dataset()} if quant else {})) == 0
    return simulated(api, cases)


def road_mix_search(path, cases):
    api = loaded(path)
    assert api.build(dataset=write_dataset(), mix_search=True) == 0
    return simulated(api, cases)


def road_hybrid(path, cases, fresh):
    api = loaded(path)
    assert api.hybrid_quantization_step1(write_dataset()) == 0
    files = ["road.model", "road.data", "road.quantization.cfg"]
    if fresh:
        api = configured()
    assert api.hybrid_quantization_step2(*files) == 0
    return simulated(api, cases)


def road_export_load(path, cases, board):
    """The model file loaded into a fresh object runs on a board (the emulated one)."""
    api = loaded(path)
    assert api.build(dataset=write_dataset()) == 0
    assert api.export_vexo("road.vexo") == 0
    api.release()
    fresh = VEXO()
    assert fresh.load_vexo("road.vexo") == 0
    board.start_server()
    try:
        return simulated(fresh, cases, target="sx900", device_id="emu-1")
    finally:
        fresh.release()


def road_vexoir_then_load(path, cases):
    """The intermediate file loaded into a fresh object, which compiles it and simulates."""
    api = loaded(path)
    assert api.build(dataset=write_dataset()) == 0
    assert api.export_vexo("road.vexoir") == 0
    fresh = VEXO()
    assert fresh.load_vexo("road.vexoir") == 0
    return simulated(fresh, cases)


def road_app_emit(path, cases):
    """One demo project per set, made from that set's input: its golden outputs."""
    api = loaded(path)
    assert api.build(dataset=write_dataset()) == 0
    assert api.export_vexo("road.vexo") == 0
    assert api.init_runtime() == 0
    out = []
    for k, (shape, x, want) in enumerate(cases):
        np.save(f"in{k}.npy", x)
        assert api.app_emit(f"demo{k}", inputs=[f"in{k}.npy"]) == 0
        golden = os.path.join(f"demo{k}", "data", "outputs", "golden")
        got = [np.load(os.path.join(golden, f"{name}.npy")) for name in ("y0", "y1")]
        assert [g.shape for g in got] == [w.shape for w in want], shape
        out.append((shape, [round(cosine(w, g), 5) for w, g in zip(want, got)]))
    return out


def road_accuracy_analysis(path, cases):
    """The analysis of each set: the simulator's outputs as it writes them, one value a line."""
    api = loaded(path)
    assert api.build(dataset=write_dataset()) == 0
    assert api.init_runtime() == 0
    out = []
    for k, (shape, x, want) in enumerate(cases):
        np.save(f"in{k}.npy", x)
        assert api.accuracy_analysis([f"in{k}.npy"], output_dir=f"snap{k}") == 0
        got = [np.loadtxt(os.path.join(f"snap{k}", "simulator", "quant", f"{name}.txt")) for name in ("y0", "y1")]
        assert [g.size for g in got] == [w.size for w in want], shape
        out.append((shape, [round(cosine(w.ravel(), g), 5) for w, g in zip(want, got)]))
    return out


ROADS = {
    "build_float": (lambda p, c: road_build(p, c, False), FLOAT_COS),
    "build_int8": (lambda p, c: road_build(p, c, True), INT8_COS),
    "mix_search": (road_mix_search, INT8_COS),
    "hybrid_same_object": (lambda p, c: road_hybrid(p, c, False), INT8_COS),
    "hybrid_fresh_object": (lambda p, c: road_hybrid(p, c, True), INT8_COS),
    "export_then_load": (road_export_load, INT8_COS),  # takes the board
    "vexoir_then_load": (road_vexoir_then_load, INT8_COS),
    "app_emit": (road_app_emit, INT8_COS),
    "accuracy_analysis": (road_accuracy_analysis, INT8_COS),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_road_under_shape_sets(road, net, tmp_path, monkeypatch, logs, request):
    monkeypatch.chdir(tmp_path)  # the roads write their files into the working folder
    run, least = ROADS[road]
    path, cases = net
    results = run(path, cases, request.getfixturevalue("board_env")) if road == "export_then_load" else run(path, cases)
    assert [shape for shape, _ in results] == [shape for shape, _, _ in cases]
    assert all(c >= least for _, cos in results for c in cos), results
    assert not logs.errors


def test_a_cropped_export_of_several_sets_is_refused_before_it_writes(net, tmp_path, monkeypatch, logs):
    # The cropped copy would be compiled for set 0's shapes alone (the compile then looked
    # for per-set files no step had written).
    monkeypatch.chdir(tmp_path)
    api = loaded(net[0])
    assert api.build(dataset=write_dataset()) == 0
    before = set(os.listdir("."))
    with pytest.raises(ValueError, match=r"export_vexo with inputs and outputs crops the graph for one input shape, "
                                         r"but it was built for several \(dynamic_input\)"):
        api.export_vexo("crop.vexo", inputs=["x"], outputs=["/Relu_output_0"])
    assert set(os.listdir(".")) == before


def test_yuv_inputs_for_several_sets_are_refused_by_name(net, tmp_path, monkeypatch, logs):
    # The Y and UV inputs would be made for set 0's height and width alone (the per-set
    # export then stopped on a KeyError).
    monkeypatch.chdir(tmp_path)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=SETS, inputs_yuv_fmt=["nv12"]) == 0
    assert api.load_onnx(net[0]) == 0
    assert api.build(dataset=write_dataset()) == -1
    assert logs.errors == ["inputs_yuv_fmt makes Y and UV inputs of one height and width, but dynamic_input gives "
                           "several: build each input size apart to take YUV inputs."]


class Scaled(nn.Module):
    """A map times a scalar graph input: the build carries the scalar as one element."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x, s):
        return self.conv(x) * s


SCALAR_SETS = [[[1, 3, 16, 16], []], [[1, 3, 11, 13], []]]


@pytest.fixture(scope="module")
def scaled(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scaled")
    torch.manual_seed(0)
    path = str(folder / "scaled.onnx")
    torch.onnx.export(Scaled().eval(), (torch.randn(*SCALAR_SETS[0][0]), torch.tensor(1.5)), path,
                      input_names=["x", "s"], output_names=["y"], opset_version=13,
                      dynamic_axes={"x": {2: "h", 3: "w"}, "y": {2: "h", 3: "w"}}, dynamo=False)
    assert [d.dim_value for d in onnx.load(path).graph.input[1].type.tensor_type.shape.dim] == []
    rng = np.random.default_rng(5)
    cases = []
    for (shape, _), s in zip(SCALAR_SETS, (0.75, 1.75)):
        x, s = rng.standard_normal(shape).astype(np.float32), np.array(s, np.float32)
        cases.append((x, s, reference(path).run(None, {"x": x, "s": s})[0]))
    return path, cases


# Each set runs with the scalar as the model declares it, as a model of one shape set takes
# it (it was refused: "The inputs[1].shape [] is not in [[1], [1]]!"), and as the one element
# the sets record, which was taken before.
@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
def test_a_scalar_input_is_fed_as_a_scalar_under_shape_sets(scaled, quant, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    path, cases = scaled
    rng = np.random.default_rng(8)
    with open("dataset.txt", "w") as f:
        for k in range(4):
            np.save(f"x{k}.npy", rng.standard_normal(SCALAR_SETS[0][0]).astype(np.float32))
            np.save(f"s{k}.npy", np.float32(rng.uniform(0.5, 2)))
            f.write(f"x{k}.npy s{k}.npy\n")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=SCALAR_SETS) == 0
    assert api.load_onnx(path) == 0
    assert api.build(do_quantization=quant, **({"dataset": "dataset.txt"} if quant else {})) == 0
    assert api.init_runtime() == 0
    logs.clear()  # the calibration's samples are read as the build carries the scalar
    least = INT8_COS if quant else FLOAT_COS
    for k, (x, s, want) in enumerate(cases):
        got = {form: api.inference([x, fed], ["nchw", "nchw"])[0] for form, fed in [("scalar", s), ("one", s[None])]}
        assert got["scalar"].shape == want.shape, k
        assert cosine(want, got["scalar"]) >= least, k
        np.testing.assert_array_equal(got["scalar"], got["one"])
        # The layer-by-layer analysis takes files: the scalar's file as saved.
        np.save(f"x_in{k}.npy", x)
        np.save(f"s_in{k}.npy", s)
        assert api.accuracy_analysis([f"x_in{k}.npy", f"s_in{k}.npy"], output_dir=f"snap{k}") == 0
        analysed = np.loadtxt(os.path.join(f"snap{k}", "simulator", "quant", "y.txt"))
        assert cosine(want.ravel(), analysed) >= least, k
    # The board's server runs the graph of the set the host's shapes name, in either form
    # (set as one element, the scalar fell back to set 0's graph).
    assert api.export_vexo("scaled.vexo") == 0
    ctx = vexo_server.Context(vexo_server.read_model(open("scaled.vexo", "rb").read()))
    for k, (x, s, _) in enumerate(cases):
        for dims in ([], [1]):
            ctx.set_shape(0, 0, list(x.shape))
            ctx.set_shape(1, 0, dims)
            assert ctx.shape_set() is ctx.simulators[k], (k, dims)
    assert not logs.errors
    assert not [w for w in logs.warnings if "Try expand dims" in w]


class Pick(nn.Module):
    """The step a scalar index graph input names: a Gather whose output rank the index's own
    rank sets."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 4)

    def forward(self, x, k):
        return torch.index_select(self.fc(x), 1, k.view(1)).squeeze(1)


# The build carries the index as one element and its layers are made on that shape: fed as the
# scalar the model declares, a second run (int8: the kept session refused its rank) or under
# shape sets the other form after it (float: a Reshape's input came out a rank longer) stopped.
@pytest.mark.parametrize("sets", [[[[2, 6, 8], []], [[1, 4, 8], []]], None], ids=["two_sets", "fixed"])
@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
def test_a_scalar_index_input_runs_again_in_either_form(quant, sets, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    axes = {"x": {0: "b", 1: "t"}, "y": {0: "b"}} if sets else None
    torch.onnx.export(Pick().eval(), (torch.randn(2, 6, 8), torch.tensor(3)), "pick.onnx", input_names=["x", "k"],
                      output_names=["y"], opset_version=13, dynamic_axes=axes, dynamo=False)
    rng = np.random.default_rng(3)
    with open("dataset.txt", "w") as f:
        for n in range(6):
            np.save(f"x{n}.npy", rng.standard_normal([2, 6, 8]).astype(np.float32))
            np.save(f"k{n}.npy", np.array(n, np.int64))
            f.write(f"x{n}.npy k{n}.npy\n")
    api = VEXO()
    assert api.config(target_platform="sx900", **({"dynamic_input": sets} if sets else {})) == 0
    assert api.load_onnx("pick.onnx") == 0
    assert api.build(do_quantization=quant, **({"dataset": "dataset.txt"} if quant else {})) == 0
    assert api.init_runtime() == 0
    ref = reference("pick.onnx")
    # Without sets the input is the scalar the model declares; the sets take the one element too.
    forms = (np.array(3, np.int64), np.array(1, np.int64)) + ((np.array([2], np.int64),) if sets else ())
    for shape in [s[0] for s in sets] if sets else [[2, 6, 8]]:
        for fed in forms:
            x = rng.standard_normal(shape).astype(np.float32)
            want = ref.run(None, {"x": x, "k": fed.reshape(())})[0]
            got = api.inference([x, fed], ["nchw", "nchw"])[0]
            assert got.shape == want.shape, (shape, fed)
            assert cosine(want, got) >= (INT8_COS if quant else FLOAT_COS), (shape, fed)
    assert not logs.errors

def test_the_fold_after_the_fusion_sweeps_reports_the_shapes_it_fixes(tmp_path, monkeypatch):
    """The fold that ends the fusion pass writes a declaration it finds wrong straight into its
    message; unreported, the pass's inference kept that declaration's old digest (the audit
    names it)."""
    from vexo.api import pass_driver
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    torch.onnx.export(Pick().eval(), (torch.randn(2, 6, 8), torch.tensor(3)), "pick.onnx", input_names=["x", "k"],
                      output_names=["y"], opset_version=13, dynamo=False)
    was = pass_driver._set_fuse_audit(True)
    try:
        api = VEXO()
        assert api.config(target_platform="sx900") == 0
        assert api.load_onnx("pick.onnx") == 0
        assert api.build(do_quantization=False) == 0
    finally:
        pass_driver._set_fuse_audit(was)


def test_a_scalar_file_under_shape_sets_is_read_once(scaled, tmp_path, monkeypatch, logs):
    """The simulator took the scalar's rank from one read of its file and its values from
    another: a file replaced in between (here by its one-element form) was refused ("The
    input shape (1,) is wrong, expect []!"). A FIFO is refused by the loader, not opened."""
    from vexo.api.simulator import Simulator
    monkeypatch.chdir(tmp_path)
    path, cases = scaled
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=SCALAR_SETS) == 0
    assert api.load_onnx(path) == 0
    assert api.build(do_quantization=False) == 0
    x, s, want = cases[1]
    np.save("x.npy", x)
    np.save("s.npy", s)
    load = np.load

    def replacing(file, *args, **kwargs):
        got = load(file, *args, **kwargs)
        if str(file).endswith("s.npy"):
            np.save("s.npy", np.full(1, 9, np.float32))
        return got
    sim = Simulator(api.base, log=False)
    with monkeypatch.context() as m:
        m.setattr(np, "load", replacing)
        got = sim.inference(["x.npy", "s.npy"], ["nchw", "nchw"], [0, 0], dynamic_idx=1)[0]
    assert got.shape == want.shape and cosine(want, got) >= FLOAT_COS
    os.mkfifo("fifo.npy")
    with pytest.raises(ValueError, match="'fifo.npy' is a FIFO, not a regular file"):
        sim.inference(["x.npy", "fifo.npy"], ["nchw", "nchw"], [0, 0], dynamic_idx=1)
