"""The equalisation's arithmetic: the entropy score, the key values of both sides, their
reduction, the scale and its application to the weights, each against NumPy."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
import vexo.api.flow_balance as fb
import vexo.api.kernel_balance as kb
from vexo.api.model_net import IRGraph


def one_node(op, w_shape, bias=None, group=None, name="n"):
    rng = np.random.default_rng(3)
    w = rng.standard_normal(w_shape).astype(np.float32)
    inputs = ["x", "w"] + (["b"] if bias is not None else [])
    attrs = {"group": group} if group else {}
    node = helper.make_node(op, inputs, ["y"], name=name, **attrs)
    inits = [init("w", w)] + ([init("b", np.asarray(bias, np.float32))] if bias is not None else [])
    x_shape = [1, w_shape[1] * (group or 1) if op == "Conv" else w_shape[0]] + [4] * (len(w_shape) - 2)
    return IRGraph(make_model([node], [("x", x_shape)], [("y", None)], inits)), w


@pytest.mark.parametrize("tensors,expected", [
    (np.zeros(0, np.float32), 0.0),
    (np.full(5, 1e-5), 0.0),
    (np.array([7.0]), 0.0),
    (np.full(6, 2.0), 0.0),
    (np.array([1, 1, 1, 5.0]), 0.375),
    (np.array([-4, 0.00001, 2, 2]), 1 / 6),
    (np.array([0, 0, 0, 1, 3.0]), 0.25),
    ([np.array([[1, 2, 3.0]]), np.array([[4, 5, 6], [7, 8, 9.0]])], None),
])
def test_entropy(tensors, expected):
    obj = fb.Flow_Balance(IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])])),
                          {}, {})
    got = obj.cal_entropy(tensors)
    if expected is None:
        x = np.arange(1, 10.0)
        expected = np.sum((2 * np.arange(1, 10) - 10) * x) / (9 * x.sum())
    assert got == pytest.approx(expected)
    assert np.isnan(obj.cal_entropy(np.array([1.0, np.nan])))


def test_upstream_key_values():
    ir, w = one_node("Conv", (8, 3, 3, 3), bias=np.arange(8))
    obj = kb.Kernel_Balance(ir, {}, {})
    kv = obj.key_value_from_upstream("n")
    assert kv.shape == (8, 27) and np.array_equal(kv, w.reshape(8, -1))
    kv = obj.key_value_from_upstream("n", including_bias=True)
    assert kv.shape == (8, 28) and np.array_equal(kv[:, -1], np.arange(8) * 0.5) and kv.dtype == np.float32
    obj.act = {"y": np.ones((8, 3), np.float32)}
    kv = obj.key_value_from_upstream("n", True, True, 2, 4)
    assert kv.shape == (8, 31) and np.array_equal(kv[:, 27], np.arange(8) * 2.0) and (kv[:, 28:] == 4).all()
    with pytest.raises(KeyError):
        fb.Flow_Balance(ir, {}, {}).key_value_from_upstream("n", including_act=True)
    # A layer whose statistic is None adds no activation columns.
    obj.act = {"y": None}
    assert obj.act == {"y": None}
    assert np.array_equal(obj.key_value_from_upstream("n", True, True), obj.key_value_from_upstream("n", True))


@pytest.mark.parametrize("w_shape,group,rows", [((4, 3, 5), 1, 3), ((4, 3, 5), 2, 6), ((6, 1, 3, 3), 6, 6)])
def test_conv_transpose_upstream_rows_follow_output_channels(w_shape, group, rows):
    ir, w = one_node("ConvTranspose", w_shape, group=group)
    kv = kb.Kernel_Balance(ir, {}, {}).key_value_from_upstream("n")
    assert kv.shape[0] == rows
    per = w_shape[0] // group
    for c in range(rows):  # output channel c of group c // d1 is column c % d1 of that group's rows
        g, j = divmod(c, w_shape[1])
        assert np.array_equal(kv[c], w[g * per:(g + 1) * per, j].ravel())


@pytest.mark.parametrize("w_shape,group", [((16, 8, 3, 3), 1), ((16, 8, 3), 1), ((16, 8, 3, 3, 3), 1),
                                           ((8, 1, 3, 3), 8), ((4, 2, 1, 1), 2)])
def test_conv_downstream_rows_follow_input_channels(w_shape, group):
    ir, w = one_node("Conv", w_shape, group=group)
    kv = kb.Kernel_Balance(ir, {}, {}).key_value_from_downstream("n")
    c_in, per_out = w_shape[1] * group, w_shape[0] // group
    assert kv.shape == (c_in, w.size // c_in)
    for c in range(c_in):
        g, i = divmod(c, w_shape[1])
        assert np.array_equal(kv[c], w[g * per_out:(g + 1) * per_out, i].ravel())


def test_key_value_errors_and_other_types():
    ir, w = one_node("ConvTranspose", (8, 4, 3, 3), group=2)
    obj = fb.Flow_Balance(ir, {}, {})
    assert np.array_equal(obj.key_value_from_downstream("n"), w.reshape(8, -1))
    gemm = IRGraph(make_model([helper.make_node("Gemm", ["x", "w"], ["y"], name="g")], [("x", [1, 4])],
                              [("y", None)], [init("w", np.ones((4, 2), np.float32))]))
    assert kb.Kernel_Balance(gemm, {}, {}).key_value_from_downstream("g").shape == (4, 2)
    relu = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="relu_1")], [("x", [1])], [("y", [1])]))
    with pytest.raises(TypeError, match=r"^Unsupported Op type relu_1\(Relu\) for Equalization Optimization\.$"):
        kb.Kernel_Balance(relu, {}, {}).key_value_from_upstream("relu_1")
    conv6 = IRGraph(make_model([helper.make_node("Conv", ["x", "w"], ["y"], name="c6")], [("x", [1, 2])],
                               [("y", None)], [init("w", np.ones((2, 2), np.float32))]))
    with pytest.raises(ValueError, match=r"^Unexpected dimension of weight of c6\.$"):
        kb.Kernel_Balance(conv6, {}, {}).key_value_from_downstream("c6")


@pytest.mark.parametrize("token,expected", [("ABSOLUTE_MAX", [3]), ("ABSOLUTE_MEAN", [2]), ("SQUARE_MAX", [9]),
                                            ("SQUARE_MEAN", [14 / 3])])
def test_reductions(token, expected):
    obj = kb.Kernel_Balance(IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])])),
                            {}, {})
    got = obj.reduce_by_axis([np.array([[1, -3.0]]), np.array([[2.0]])], getattr(kb, token))
    np.testing.assert_allclose(got, expected)
    np.testing.assert_allclose(obj.reduce_by_axis([np.array([[1, -3.0]]), np.array([[2, 5.0]])], kb.ABSOLUTE_MAX, axis=0),
                               [2, 5])
    for method, text in ((1, "1"), ((1,), r"\(1,\)")):
        with pytest.raises(NotImplementedError, match=f"^Equalization method {text} is not support.$"):
            obj.reduce_by_axis([np.ones((1, 2))], method)
    with pytest.raises(ValueError):  # the join comes before the method test
        obj.reduce_by_axis([np.ones(2), np.ones(2)], 1)


def test_calculate_scale():
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])]))
    k, f = kb.Kernel_Balance(ir, {}, {}), fb.Flow_Balance(ir, {}, {})
    u, d = np.array([4, 1, 0, 0], np.float32), np.array([1, 4, 2, 0], np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        got = k.calculate_scale(upstream_key_values=u, downstream_key_values=d, value_threshold=0.5)
    assert got.dtype == np.float32 and np.array_equal(got, [0.5, 2, 10, 1])
    assert np.array_equal(k.calculate_scale(u, d, 0.5, 0.5), [0.5, 0.5, 0.5, 1])
    for obj in (k, f):
        with pytest.raises(ZeroDivisionError, match="^float division$"):
            obj.calculate_scale(u, d, 0.5, 0)
    flow = f.calculate_scale(u, d, 0.5)
    assert flow.dtype == np.float32 and np.array_equal(flow, [0.5] * 4)
    assert k.calculate_scale(9, 1, 0.5) == pytest.approx(1 / 3) and np.ndim(k.calculate_scale(9, 1, 0.5)) == 0
    assert f.calculate_scale(9, 1, 0.5) == 0.5


@pytest.mark.parametrize("op,w_shape,group,bias", [
    ("Conv", (4, 3, 3, 3), 1, True), ("Conv", (4, 2, 3, 3), 2, True), ("Conv", (4, 1, 3), 4, False),
    ("Conv", (6, 2, 1, 1, 1), 1, True), ("ConvTranspose", (3, 4, 3, 3), 1, True),
    ("ConvTranspose", (4, 3, 2, 2), 2, True),
])
def test_scale_application_moves_the_channels_both_ways(op, w_shape, group, bias):
    out_ch = w_shape[0] if op == "Conv" else w_shape[1] * group
    in_ch = w_shape[1] * group if op == "Conv" else w_shape[0]
    ir, w = one_node(op, w_shape, bias=np.arange(1, out_ch + 1) if bias else None, group=group)
    rng = np.random.default_rng(5)
    s_out = rng.uniform(0.5, 4, out_ch).astype(np.float32)
    s_in = rng.uniform(0.5, 4, in_ch).astype(np.float32)
    s_keep = s_out.copy()
    f, k = fb.Flow_Balance(ir, {}, {}), kb.Kernel_Balance(ir, {}, {})

    # Expected by output and input channel of each weight element.
    if op == "Conv":
        per_o, per_i = w_shape[0] // group, w_shape[1]
        o_idx = np.arange(w_shape[0])
        i_idx = (o_idx // per_o)[:, None] * per_i + np.arange(per_i)[None, :]
        out_of = np.broadcast_to(o_idx[:, None], w_shape[:2])
        in_of = i_idx
    else:
        per_i, per_o = w_shape[0] // group, w_shape[1]
        i_idx = np.arange(w_shape[0])
        out_of = (i_idx // per_i)[:, None] * per_o + np.arange(per_o)[None, :]
        in_of = np.broadcast_to(i_idx[:, None], w_shape[:2])
    expand = (slice(None), slice(None)) + (None,) * (len(w_shape) - 2)

    k.scale_to_upstream("n", s_out)
    np.testing.assert_allclose(ir.get_const("w"), w * s_out[out_of][expand], rtol=1e-6)
    if bias:
        np.testing.assert_allclose(ir.get_const("b"), np.arange(1, out_ch + 1) * s_out, rtol=1e-6)
    f.scale_to_upstream("n", s_out)
    np.testing.assert_allclose(ir.get_const("w"), w, rtol=1e-6)
    if bias:
        np.testing.assert_allclose(ir.get_const("b"), np.arange(1, out_ch + 1), rtol=1e-6)

    f.scale_to_downstream("n", s_in)
    np.testing.assert_allclose(ir.get_const("w"), w * s_in[in_of][expand], rtol=1e-6)
    k.scale_to_downstream("n", s_in)
    np.testing.assert_allclose(ir.get_const("w"), w, rtol=1e-6)
    assert np.array_equal(s_out, s_keep)


def test_scale_application_refusals():
    gemm = IRGraph(make_model([helper.make_node("Gemm", ["x", "w"], ["y"], name="g")], [("x", [1, 4])],
                              [("y", None)], [init("w", np.ones((4, 2), np.float32))]))
    obj = kb.Kernel_Balance(gemm, {}, {})
    with pytest.raises(UnboundLocalError, match="new_weight"):
        obj.scale_to_upstream("g", np.ones(2, np.float32))
    assert np.array_equal(gemm.get_const("w"), np.ones((4, 2)))
    relu = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="")], [("x", [1])], [("y", [1])]))
    with pytest.raises(TypeError, match=r"^Unsupported Op type \(Relu\)"):
        fb.Flow_Balance(relu, {}, {}).scale_to_downstream(helper.make_node("Relu", ["x"], ["y"]), np.ones(1))
    ir, w = one_node("Conv", (4, 3, 1, 1), bias=np.ones(4))
    with pytest.raises(ValueError):
        obj = kb.Kernel_Balance(ir, {}, {})
        obj.scale_to_upstream("n", np.ones(3, np.float32))
    assert np.array_equal(ir.get_const("w"), w) and np.array_equal(ir.get_const("b"), np.ones(4))
    # A node the graph does not hold would rescale the graph's constants of its input names.
    stranger = helper.make_node("Conv", ["x", "w", "b"], ["z"], name="stranger")
    for obj in (kb.Kernel_Balance(ir, {}, {}), fb.Flow_Balance(ir, {}, {})):
        for scale in (obj.scale_to_upstream, obj.scale_to_downstream):
            with pytest.raises(KeyError, match="'stranger' is not a node of the graph"):
                scale(stranger, np.full(4, 2, np.float32))
    assert np.array_equal(ir.get_const("w"), w) and np.array_equal(ir.get_const("b"), np.ones(4))
