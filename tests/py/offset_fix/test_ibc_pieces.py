"""The bias-correction object's pieces where they differ from the MMSE walk they share code
with: weight and bias lookup and feed, the skip test, the calibration streams."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph
from vexo.api.offset_fix import IBC
from vexo.api.session import Session


def conv_layer(inputs=("x", "w", "b"), inits=("w", "b"), op="Conv"):
    rng = np.random.default_rng(0)
    arrays = {"w": rng.standard_normal((4, 3, 3, 3)).astype(np.float32),
              "b": rng.standard_normal(4).astype(np.float32)}
    node = helper.make_node(op, list(inputs), ["y"], name="n")
    fed = [("x", [1, 3, 6, 6])] + [(n, [4] if n == "b" else [4, 3, 3, 3]) for n in inputs[1:] if n not in inits]
    return make_model([node], fed, [("y", None)], [init(k, arrays[k]) for k in inits])


def entry(name, dtype="int8", qmethod="layer"):
    return {"name": name, "dtype": dtype, "qtype": "sym", "qmethod": qmethod, "min": [-3.0], "max": [3.0],
            "scale": [3.0 / 127], "zero_point": [0]}


def test_construction():
    ir = IRGraph(conv_layer())
    param, tab = {"inputs_meta": {}}, {}
    ibc = IBC(ir, param, tab)
    assert ibc.ir_orig is ir and ibc.ir is not ir and ibc.param is param and ibc.quant_tab is tab
    assert (ibc.batch_size, ibc.is_layer) == (0, False)
    assert IBC(ir, param, tab, True).is_layer is True


def test_get_w_b_bias_is_a_private_copy():
    model = conv_layer()
    ir = IRGraph(model)
    before = model.SerializeToString()
    w, w_np, w_name, b, b_np, b_name = IBC(ir, {}, {})._get_w_b(model)
    assert (w.name, w_name, b.name, b_name) == ("w", "w", "b", "b")
    kept = np.array(ir.get_const("b"), copy=True)
    b_np += 1.0
    np.testing.assert_array_equal(ir.get_const("b"), kept)
    w.name = "changed"
    assert model.SerializeToString() == before


@pytest.mark.parametrize("case, model, want", [
    ("kernel and bias", conv_layer(), ["w", "b"]),
    ("no bias input", conv_layer(inputs=("x", "w"), inits=("w",)), ["w"]),
    ("bias names no constant", conv_layer(inits=("w",)), ["w"]),
    ("computed kernel, constant bias", conv_layer(inputs=("x", "k", "b"), inits=("b",)), []),
    ("not a weighted layer", conv_layer(op="Relu", inputs=("x",), inits=("w", "b")), []),
])
def test_gen_best_wb(case, model, want):
    ir = IRGraph(model)
    tab = {"w": entry("w", qmethod="channel"), "b": entry("b", "int32")}
    tab["w"].update(min=[-3.0] * 4, max=[3.0] * 4, scale=[3.0 / 127] * 4, zero_point=[0] * 4)
    feed = IBC(ir, {}, tab)._gen_best_wb(model)
    assert list(feed) == want, case
    node = model.graph.node[0]
    for name in want:
        np.testing.assert_array_equal(feed[name], ck.fake_tensor(ir.get_const(name), tab[name], node, ir))


class FakeSess:
    def __init__(self, n_inputs):
        self.n_inputs = n_inputs

    def get_inputs(self):
        return [object()] * self.n_inputs


@pytest.mark.parametrize("case, i_name, ops, n_inputs, n_next, want", [
    ("graph input", "x", ["Conv"], [1], None, True),
    ("a consumer is not ready", "t", ["Conv"], [1], 2, True),
    ("a Conv", "t", ["Conv"], [1], 1, False),
    ("a Reshape", "t", ["Reshape"], [1], 1, True),
    # Unlike the MMSE search, a consumer with two data inputs does not skip the group.
    ("an Add of two tensors", "t", ["Add"], [2], 1, False),
])
def test_can_skip(case, i_name, ops, n_inputs, n_next, want):
    ibc = IBC(IRGraph(conv_layer()), {}, {})
    layers = [make_model([helper.make_node(op, ["t"], ["o"], name=op)], [("t", [1, 4])], [("o", [1, 4])])
              for op in ops]
    next_ids = {} if n_next is None else {i_name: list(range(n_next))}
    assert ibc._can_skip(i_name, [FakeSess(n) for n in n_inputs], list(range(len(ops))), layers, next_ids) is want


def two_input_model():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "z"], ["y"], name="add")]
    return make_model(nodes, [("x", [1, 2, 2, 2]), ("z", [1, 2, 2, 2])], [("y", [1, 2, 2, 2])])


def streams_param(tmp_path, n):
    rng = np.random.default_rng(2)
    lines = []
    for i in range(n):
        for k in "xz":
            np.save(tmp_path / f"{k}{i}.npy", (rng.random((1, 2, 2, 2)) * 10).astype(np.float32))
        lines.append(f"x{i}.npy z{i}.npy")
    (tmp_path / "list.txt").write_text("\n".join(lines) + "\n")
    meta = lambda idx: {"idx": idx, "shape": [1, 2, 2, 2], "layout": "nchw", "rgb2bgr": False, "mean": [1.0, 2.0],
                        "std": [2.0, 4.0], "dtype": "float32"}
    return {"inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": {"x": meta(0), "z": meta(1)}}}


@pytest.mark.parametrize("batch_size, shape", [(0, (3, 2, 2, 2)), (3, (3, 1, 2, 2, 2))])
def test_update_inputs_data_streams(tmp_path, batch_size, shape):
    ir = IRGraph(two_input_model())
    param = streams_param(tmp_path, 3)
    tab = {"x": entry("x"), "z": dict(entry("z"), qmode="fuse_mean_std")}
    ibc = IBC(ir, param, tab)
    ibc.batch_size = batch_size
    layers = ir.create_ir_layers(log=False)[0]
    f, q = {}, {}
    paths = [[str(tmp_path / f"{k}{i}.npy") for k in "xz"] for i in range(3)]

    assert ibc._update_inputs_data(Session(ir, layers[1]), f, q, paths) is False  # r is not there yet
    assert ibc._update_inputs_data(Session(ir, layers[0]), f, q, paths) is True
    assert sorted(f) == ["r", "x"] and sorted(q) == ["x"]
    assert ibc._update_inputs_data(Session(ir, layers[1]), f, q, paths) is True
    raw_z = np.stack([np.load(p[1]) for p in paths]).reshape(shape)
    norm = lambda a: (a - np.array([1.0, 2.0]).reshape(2, 1, 1)) / np.array([2.0, 4.0]).reshape(2, 1, 1)
    assert f["z"].shape == q["z"].shape == shape
    np.testing.assert_allclose(f["z"], norm(raw_z), rtol=1e-6)
    np.testing.assert_array_equal(q["z"], raw_z)  # the NPU folds mean and std itself
    np.testing.assert_array_equal(f["x"], q["x"])
    assert not np.shares_memory(f["x"], q["x"])
    np.testing.assert_allclose(f["y"], np.maximum(f["x"], 0) + f["z"], rtol=1e-6)
