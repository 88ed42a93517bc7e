"""The MMSE quantiser's building blocks: the error measures on both paths, weight access,
the scale update, the layer run and the skip test."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
import vexo.api.err_calib as err_calib
from vexo.api.err_calib import MmseQaunt2
from vexo.api.model_net import IRGraph


def conv_model(bias=True):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    inputs = ["x", "w", "b"] if bias else ["x", "w"]
    inits = [init("w", w), init("b", b)] if bias else [init("w", w)]
    nodes = [helper.make_node("Conv", inputs, ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    return make_model(nodes, [("x", [1, 3, 6, 6])], [("y", [1, 4, 6, 6])], inits)


@pytest.fixture
def mmse():
    return MmseQaunt2(IRGraph(conv_model()), {"p": 1}, {})


@pytest.fixture(params=[True, False], ids=["nmath", "native"])
def path(request):
    old = err_calib.use_nmath
    err_calib.use_nmath = request.param
    yield request.param
    err_calib.use_nmath = old


def test_construction_keeps_callers_objects():
    ir = IRGraph(conv_model())
    before = ir.model.SerializeToString()
    param, tab = {"a": 1}, {"x": {}}
    m = MmseQaunt2(ir, param, tab)
    assert (m.n_iter_a, m.n_iter_w, m.batch_size) == (50, 50, 0)
    assert m.param is param and m.quant_tab is tab
    assert m.ir is not ir and m.ir.model.SerializeToString() == before
    assert ir.model.SerializeToString() == before


@pytest.mark.parametrize("u, v", [
    (np.zeros(2), np.array([1.0, 3.0])),
    (np.zeros((2, 1), np.float32), np.array([[1.0], [3.0]], np.float32)),
])
def test_mse_small_cases(mmse, path, u, v):
    assert mmse._calc_mse(u, v) == 5.0
    assert mmse._calc_mse(u, u) == 0.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_mse_matches_sklearn_contiguous_and_transposed(mmse, path, dtype):
    from sklearn.metrics import mean_squared_error  # seconds to import: only where it is used
    rng = np.random.default_rng(3)
    u = rng.standard_normal((5, 7, 3)).astype(dtype)
    v = (u + rng.standard_normal(u.shape) * 0.1).astype(dtype)
    ref = mean_squared_error(u.flatten(), v.flatten())
    assert mmse._calc_mse(u, v) == pytest.approx(ref, rel=1e-6)
    ut, vt = u.transpose(2, 0, 1), v.transpose(2, 0, 1)
    u_copy, v_copy = ut.copy(), vt.copy()
    assert mmse._calc_mse(ut, vt) == pytest.approx(mean_squared_error(ut.flatten(), vt.flatten()), rel=1e-6)
    np.testing.assert_array_equal(ut, u_copy)
    np.testing.assert_array_equal(vt, v_copy)


def test_mse_switch_read_at_each_call(mmse):
    u, v = np.arange(6.0), np.arange(6.0)[::-1].copy()
    old = err_calib.use_nmath
    try:
        err_calib.use_nmath = False
        a = mmse._calc_mse(u, v)
        err_calib.use_nmath = True
        assert mmse._calc_mse(u, v) == pytest.approx(a)
    finally:
        err_calib.use_nmath = old


@pytest.mark.parametrize("u, v, want", [
    ([1, 2, 3], [2, 4, 6], 1.0), ([1, 0], [0, 1], 0.0), ([1, 2], [-1, -2], -1.0)])
def test_fast_cosine(mmse, path, u, v, want):
    u, v = np.array(u, np.float64), np.array(v, np.float64)
    assert mmse._fast_cosine(u, v) == pytest.approx(want, abs=1e-12)


def entry(n=1, **kw):
    e = {"dtype": "int8", "scale": [0.1] * n, "zero_point": [0] * n, "min": [-12.8] * n, "max": [12.7] * n}
    e.update(kw)
    return e


def test_update_par_worked_values(mmse):
    par = entry()
    lists = (par["scale"], par["min"], par["max"], par["zero_point"])
    mmse._update_par({"s": [0.5]}, par)
    assert (par["scale"], par["min"], par["max"]) == ([0.05], [-6.4], [6.3500000000000005])
    assert all(a is b for a, b in zip(lists, (par["scale"], par["min"], par["max"], par["zero_point"])))

    par = entry()
    zp = par["zero_point"]
    mmse._update_par({"s": 0.5}, par)
    assert par["scale"] == [0.05000000074505806]
    assert par["min"] == [-6.400000095367432] and par["max"] == [6.350000094622374]
    assert par["zero_point"] is zp


def test_update_par_skips_and_no_ops(mmse):
    par = entry(3)
    par["min"][2] = par["max"][2] = 0.0
    mmse._update_par({"s": [1.0, 0.5, 0.5]}, par)
    assert par["scale"] == [0.1, 0.05, 0.1]
    assert par["min"] == [-12.8, -6.4, 0.0] and par["max"] == [12.7, 6.3500000000000005, 0.0]
    mmse._update_par({"s": [0, 1.0]}, par)
    assert par["scale"] == [0.1, 0.05, 0.1]

    par = entry()
    lists = [par[k] for k in ("scale", "min", "max")]
    for best in ({"s": 1.0}, {"s": []}):
        mmse._update_par(best, par)
        assert [par[k] for k in ("scale", "min", "max")] == lists
        assert all(a is b for a, b in zip(lists, [par[k] for k in ("scale", "min", "max")]))


def test_update_par_surplus_factor_and_bad_dtype(mmse):
    par = entry(1)
    with pytest.raises(IndexError):
        mmse._update_par({"s": [0.5, 0.5]}, par)
    assert par["scale"] == [0.05]  # the element before the surplus one keeps its update
    par = entry(dtype="float32")
    with pytest.raises(ValueError):
        mmse._update_par({"s": 0.5}, par)
    assert par == entry(dtype="float32")


def test_get_w_b(mmse):
    layer = conv_model()
    before = layer.SerializeToString()
    w, w_np, w_name, b, b_np, b_name = mmse._get_w_b(layer)
    assert (w_name, b_name) == ("w", "b") and w_np.shape == (4, 3, 3, 3) and b_np.shape == (4,)
    w.name = "changed"
    assert layer.SerializeToString() == before

    no_bias = conv_model(bias=False)
    assert mmse._get_w_b(no_bias)[3:] == (None, None, None)

    gemm = make_model([helper.make_node("Gemm", ["a", "x"], ["y"], name="g")], [("x", [3, 2])], [("y", [2, 2])],
                      [init("a", np.ones((2, 3), np.float32))])
    assert mmse._get_w_b(gemm)[2] == "a"


class FakeSess:
    def __init__(self, n_inputs=1, out=None):
        self.n_inputs, self.calls, self.out = n_inputs, [], out

    def get_inputs(self):
        return [object()] * self.n_inputs

    def get_node0_name(self):
        return "n0"

    def run(self, feed):
        self.calls.append(dict(feed))
        return self.out(feed) if self.out else [feed["x"]]


def one_node(op):
    return make_model([helper.make_node(op, ["t"], ["o"], name=op)], [("t", [1, 4])], [("o", [1, 4])])


@pytest.mark.parametrize("case, i_name, ops, n_inputs, n_next, want", [
    ("model input", "x", ["Conv"], [1], None, True),
    ("consumer missing", "t", ["Conv", "Conv"], [1, 1], 3, True),
    ("own layer has two data inputs", "t", ["Add", "Conv"], [2, 1], 2, True),
    ("only consumer is a Conv", "t", ["Conv"], [1], 1, False),
    ("MaxPool then Reshape", "t", ["MaxPool", "Reshape"], [1, 1], 2, True),
    ("Transpose then Conv", "t", ["Transpose", "Conv"], [1, 1], 2, False),
    ("exUpFilterPad then Expand", "t", ["exUpFilterPad", "Expand"], [1, 1], 2, True),
    ("Relu is searched", "t", ["Relu"], [1], 1, False),
    ("nothing at all", "t", [], [], 0, True),
])
def test_can_skip(mmse, case, i_name, ops, n_inputs, n_next, want):
    layers = [one_node(op) for op in ops]
    sesses = [FakeSess(n) for n in n_inputs]
    next_ids = {} if n_next is None else {i_name: list(range(n_next))}
    assert mmse._can_skip(i_name, sesses, list(range(len(ops))), layers, next_ids) is want, case


def test_sess_run_whole_feed_and_per_sample(mmse):
    out = [np.zeros(1)]
    sess = FakeSess(out=lambda feed: out)
    assert mmse._sess_run(sess, {"x": np.ones(2)}) is out

    mmse.batch_size = 3
    x = np.arange(12, dtype=np.float32).reshape(3, 1, 4)
    w = np.ones((8, 4), np.float32)
    sess = FakeSess(out=lambda feed: [(feed["x"] @ feed["w"].T).astype(np.float64 if len(sess.calls) > 1 else np.float32)])
    res = mmse._sess_run(sess, {"x": x, "w": w}, ["w", "absent"])
    assert len(sess.calls) == 3
    assert all(c["x"].shape == (1, 4) and c["w"] is w for c in sess.calls)
    assert res[0].shape == (3, 1, 8) and res[0].dtype == np.float32
    np.testing.assert_array_equal(res[0], x @ w.T)


@pytest.mark.parametrize("wb", [["w"], []], ids=["weight-whole", "weight-per-sample"])
def test_sess_run_of_a_conv_layer_equals_one_run_per_sample(wb):
    # A layer of per-sample operators may run its samples as one batch; a weight fed per
    # sample (a computed one) must still pair with its own sample.
    from vexo.api.session import Session
    rng = np.random.default_rng(5)
    m = make_model([helper.make_node("Conv", ["x", "w"], ["c"], name="n0", pads=[1, 1, 1, 1]),
                    helper.make_node("Relu", ["c"], ["y"], name="n1")],
                   [("x", [1, 3, 5, 5]), ("w", [1, 3, 3, 3])], [("y", None)], [])
    mmse = MmseQaunt2(IRGraph(m), {"p": 1}, {})
    mmse.batch_size = 3
    x = rng.standard_normal((3, 1, 3, 5, 5)).astype(np.float32)
    w = rng.standard_normal((1, 3, 3, 3)).astype(np.float32)
    w = w if wb else np.stack([w * (i + 1) for i in range(3)])
    got = mmse._sess_run(Session(IRGraph(m)), {"x": x, "w": w}, wb, False)
    want = np.stack([Session(IRGraph(m)).run({"x": x[i], "w": w if wb else w[i]})[0] for i in range(3)])
    assert got[0].shape == want.shape
    np.testing.assert_allclose(got[0], want, rtol=1e-6, atol=1e-6)


def test_sess_run_symmetric_simulation_in_place(mmse):
    sess = FakeSess()
    x = np.array([[0.3, -0.7]], np.float32)
    for op_name, replaced in (("other", False), ("n0", True)):
        mmse.quant_tab["x"] = {"name": "x", "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0],
                               "max": [0.5], "scale": [], "zero_point": [], "qmode": "symmetric",
                               "qmode_op_name": op_name}
        y = np.zeros(1)
        feed = {"x": x, "y": y}
        mmse._sess_run(sess, feed)
        assert (feed["x"] is not x) == replaced and feed["y"] is y
        assert mmse.quant_tab["x"]["scale"] == []  # the simulation works on a copy of the entry
    np.testing.assert_allclose(feed["x"], np.rint(x / (1 / 127)) / 127, rtol=1e-6)
    feed = {"x": x}
    mmse._sess_run(sess, feed, quant=False)
    assert feed["x"] is x


def test_copy_node_tab_shares_lists(mmse):
    mmse.quant_tab.update({"w": entry(), "x": entry()})
    node = helper.make_node("Conv", ["x", "w", "x", "none"], ["y"])
    tab = mmse._copy_node_tab(node)
    assert list(tab) == ["x", "w"]
    tab["w"]["scale"][0] = 0.2
    assert mmse.quant_tab["w"]["scale"] == [0.2]
    tab["x"]["scale"] = [0.3]
    assert mmse.quant_tab["x"]["scale"] == [0.1]
    assert mmse._copy_node_tab(helper.make_node("Relu", ["none"], ["o"])) == {}
