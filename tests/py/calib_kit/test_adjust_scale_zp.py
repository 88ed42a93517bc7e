"""Scale and zero point shaped to the layout of the tensor they belong to, per consumer:
the channel rules, the group expansion, the recurrent-bias halves, and a Gemm bias that
keeps its own shape."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph

N = helper.make_node


@pytest.fixture(scope="module")
def ir():
    model = make_model([N("Relu", ["x"], ["y"], name="relu")], [("x", [1, 4])], [("y", [1, 4])])
    return IRGraph(model)


def lstm(direction="bidirectional", n_in=8):
    names = ["x", "W", "R", "B", "seq", "h0", "c0", "P"][:n_in]
    return N("LSTM", names, ["y"], name="lstm", direction=direction, hidden_size=4)


CHANNEL = [
    # node, tensor name, tensor shape, scale count, shape wanted, use_nmath
    (N("Conv", ["x", "w"], ["y"]), "w", (16, 3, 3, 3), 16, (16, 1, 1, 1), True),
    (N("Conv", ["x", "w"], ["y"]), "w", (16, 3, 3), 16, (16, 1, 1), True),
    (N("Conv", ["x", "w"], ["y"]), "w", (16, 3, 2, 3, 3), 16, (16, 1, 1, 1, 1), True),
    (N("Conv", ["x", "w", "b"], ["y"]), "b", (16,), 16, (16,), True),
    (N("ConvTranspose", ["x", "w"], ["y"]), "w", (4, 6, 3, 3), 6, (1, 6, 1, 1), True),
    (N("ConvTranspose", ["x", "w"], ["y"], group=2), "w", (2, 3, 3), 6, (2, 3, 1), True),
    (N("ConvTranspose", ["x", "w"], ["y"]), "w", (4, 6, 2, 3, 3), 6, (1, 6, 1, 1, 1), True),
    (N("Gemm", ["a", "w"], ["y"], transB=1), "w", (5, 3), 5, (5, 1), True),
    (N("Gemm", ["a", "w"], ["y"]), "w", (3, 5), 5, (1, 5), True),
    (N("Gemm", ["a", "w"], ["y"]), "a", (5, 3), 5, (5, 1), True),
    (N("Gemm", ["a", "w"], ["y"], transA=1), "a", (3, 5), 5, (1, 5), True),
    (N("Gemm", ["a", "w", "c"], ["y"], transB=1), "c", (5,), 5, (5,), True),
    (N("Gemm", ["a", "w", "c"], ["y"]), "c", (1, 5), 5, (1, 5), True),
    (N("MatMul", ["a", "w"], ["y"]), "w", (2, 3, 4), 4, (1, 1, 4), False),
    (N("MatMul", ["a", "w"], ["y"]), "a", (2, 3, 4), 3, (1, 3, 1), False),
    (lstm(), "W", (2, 16, 5), 32, (2, 16, 1), False),
    (lstm("forward"), "W", (1, 16, 5), 16, (1, 16, 1), True),
    (lstm(), "B", (2, 32), 64, (2, 32), False),
    (lstm(), "P", (2, 12), 24, (1, 24), True),
    (lstm(), "h0", (2, 1, 4), 8, (8,), True),
]


@pytest.mark.parametrize("node,name,shape,count,want,nmath", CHANNEL)
def test_channel_rules(ir, node, name, shape, count, want, nmath):
    scale, zp = np.arange(1, count + 1, dtype=np.float32), np.zeros(count, np.float32)
    s, z, flag = ck._adjust_scale_zp(scale, zp, {"qmethod": "channel"}, name, np.zeros(shape, np.float32), node, ir)
    assert (s.shape, z.shape, flag) == (want, want, nmath)
    np.testing.assert_array_equal(s.ravel(), scale)
    if want == (count,):
        assert s is scale and z is zp


@pytest.mark.parametrize("shape", [(4, 3, 3, 3), (6, 2, 3), (8, 1, 2, 2), (4, 2, 2, 3, 3)])
def test_grouped_conv_transpose_weight_gets_its_group_row_on_every_input_channel(ir, shape):
    # The weight is (C_in, C_out / group, ...), its channels group-major: input channels
    # g * C_in / group onward take the scales of group g.
    group, (cin, cout) = 2, shape[:2]
    node = N("ConvTranspose", ["x", "w"], ["y"], group=group)
    scale = np.arange(1, group * cout + 1, dtype=np.float32) / 64
    zp = np.arange(group * cout, dtype=np.float32) - 2
    s, z, flag = ck._adjust_scale_zp(scale, zp, {"qmethod": "channel"}, "w", np.zeros(shape, np.float32), node, ir)
    rows = np.repeat(scale.reshape(group, cout), cin // group, axis=0)
    want = rows.reshape((cin, cout) + (1,) * (len(shape) - 2))
    np.testing.assert_array_equal(s, want)
    np.testing.assert_array_equal(z, np.repeat(zp.reshape(group, cout), cin // group, axis=0).reshape(want.shape))
    assert flag is True
    w = np.random.default_rng(1).uniform(-1, 1, shape).astype(np.float32)
    par = {"name": "w", "dtype": "int8", "qmethod": "channel", "scale": scale.tolist(), "zero_point": zp.tolist()}
    np.testing.assert_array_equal(ck.fake_tensor(w, par, node, ir),
                                  ((np.clip(np.rint(w / s) + z, -128, 127) - z) * s).astype(np.float32))


def test_gemm_bias_fake_quantises_to_its_own_shape(ir):
    # Shaped like input A, a per-channel bias of N values would broadcast to N x N.
    node = N("Gemm", ["a", "w", "c"], ["y"], transB=1)
    c = np.float32([0.3, -0.7, 1.1])
    par = {"name": "c", "dtype": "int8", "qmethod": "channel", "scale": [0.1, 0.2, 0.5], "zero_point": [0, 1, 0]}
    got = ck.fake_tensor(c, par, node, ir)
    s, z = np.float32(par["scale"]), np.float32(par["zero_point"])
    np.testing.assert_array_equal(got, ((np.clip(np.rint(c / s) + z, -128, 127) - z) * s).astype(np.float32))


@pytest.mark.parametrize("qmethod", ["channel", "layer"])
@pytest.mark.parametrize("c_shape", [(3, 4), (3, 1), (1, 4), (4,), ()])
def test_gemm_bias_beside_a_constant_a_takes_a_scale_per_row(c_shape, qmethod):
    # The output's rows are the channels of a constant A: a bias of one row comes out with
    # one per channel, as the product it is added to has them. A trained model's float bias
    # has an entry of no method of its own, and the weight's scales all the same.
    c = np.random.default_rng(2).uniform(-2, 2, c_shape).astype(np.float32)
    model = make_model([N("Gemm", ["a", "x", "c"], ["y"], name="g")], [("x", [5, 4])], [("y", [3, 4])],
                       [init("a", np.ones((3, 5), np.float32)), init("c", c)])
    ir = IRGraph(model)
    par = {"name": "c", "dtype": "int32", "qmethod": qmethod, "scale": [0.1, 0.2, 0.5], "zero_point": [0, 0, 0]}
    s = np.float32(par["scale"]).reshape(3, 1)
    np.testing.assert_array_equal(ck.fake_tensor(c, par, ir.graph.node[0], ir), (np.rint(c / s) * s).astype(np.float32))


@pytest.mark.parametrize("node,shape,message", [
    (N("Conv", ["x", "w"], ["y"], name="c6"), (2, 1, 1, 1, 1, 1), "Not support dims = 6 in Conv(c6)!"),
    (N("ConvTranspose", ["x", "w"], ["y"], name="t2"), (2, 2), "Not support dims = 2 in ConvTranspose(t2)!"),
    (N("Add", ["x", "w"], ["y"], name="add"), (2,), "Unsupport op_type Add for channel for 'add'"),
])
def test_unsupported_layouts(ir, logs, node, shape, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ck._adjust_scale_zp(np.ones(2, np.float32), np.zeros(2, np.float32), {"qmethod": "channel"}, "w",
                            np.zeros(shape, np.float32), node, ir)


def test_group_expansion():
    x = np.arange(24, dtype=np.float32)
    s, z, flag = ck._adjust_scale_zp(x, x + 100, {"qmethod": "group4"}, "w", np.zeros((8, 10, 3, 3), np.float32),
                                     N("Conv", ["x", "w"], ["y"]))
    assert s.shape == (8, 10, 1, 1) and flag is True and s.dtype == np.float32
    for c in range(8):
        np.testing.assert_array_equal(s[c, :, 0, 0], [c] * 4 + [8 + c] * 4 + [16 + c] * 2)
    np.testing.assert_array_equal(z, s + 100)
    # Not a Conv weight: left as it is.
    bias = ck._adjust_scale_zp(x, x, {"qmethod": "group4"}, "b", np.zeros(8, np.float32),
                               N("Conv", ["x", "w", "b"], ["y"]))
    assert bias[0] is x and bias[2] is True


def group_reference(values, n, out, cin):
    """The group expansion as written: row g of the (-1, out) values holds group g."""
    rows = values.reshape(-1, out)
    full = np.zeros((out, cin, 1, 1), np.float64)
    for g in range(-(-cin // n)):
        full[:, g * n:(g + 1) * n, 0, 0] = rows[g][:, None]
    return full


EXPANSIONS = [
    # qmethod, weight shape: the expansion may hold exactly as many values as it is given
    ("group1", (2, 3, 3, 3)),
    ("group1", (3, 3, 1, 1)),
    ("group2", (4, 4, 3, 3)),
    ("group3", (2, 7, 1, 1)),
    ("group4", (8, 10, 3, 3)),
]


@pytest.mark.parametrize("qmethod,shape", EXPANSIONS)
def test_group_expansion_lays_out_groups_by_column(ir, qmethod, shape):
    n, (out, cin) = int(qmethod[5:]), shape[:2]
    count = out * -(-cin // n)
    x = np.arange(1, count + 1, dtype=np.float32)
    node = N("Conv", ["x", "w"], ["y"])
    s, z, flag = ck._adjust_scale_zp(x, x + 100, {"qmethod": qmethod}, "w", np.zeros(shape, np.float32), node)
    np.testing.assert_array_equal(s, group_reference(x, n, out, cin))
    np.testing.assert_array_equal(z, group_reference(x + 100, n, out, cin))
    assert s.dtype == z.dtype == np.float32 and flag is True
    # The scales it hands a Python caller fake-quantise as the native road does.
    w = np.random.default_rng(0).uniform(-3, 3, shape).astype(np.float32)
    par = {"name": "w", "dtype": "int8", "qmethod": qmethod, "scale": (x / 50).tolist(), "zero_point": [0] * count}
    s, z, _ = ck._adjust_scale_zp(np.float32(par["scale"]), np.float32(par["zero_point"]), par, "w", w, node, ir)
    np.testing.assert_array_equal(ck.fake_tensor(w, par, node, ir),
                                  ((np.clip(np.rint(w / s) + z, -128, 127) - z) * s).astype(np.float32))


def test_group_expansion_of_a_one_group_row():
    # group1 over (2, 3): scales 1..6 are three groups of two output channels.
    s, _, _ = ck._adjust_scale_zp(np.arange(1, 7, dtype=np.float32), np.zeros(6, np.float32), {"qmethod": "group1"},
                                  "w", np.zeros((2, 3, 3, 3), np.float32), N("Conv", ["x", "w"], ["y"]))
    np.testing.assert_array_equal(s[:, :, 0, 0], [[1, 3, 5], [2, 4, 6]])


@pytest.mark.parametrize("dtype,want", [(np.float32, np.float32), (np.float16, np.float16),
                                        (np.float64, np.float64), (np.int8, np.float32)])
def test_expansions_take_the_tensors_floating_type(ir, dtype, want):
    x = np.float32([0.5, 0.25, 2.0, 4.0])
    conv = N("Conv", ["x", "w"], ["y"])
    s, z, _ = ck._adjust_scale_zp(x, x, {"qmethod": "group1"}, "w", np.zeros((2, 2, 1, 1), dtype), conv)
    assert s.dtype == z.dtype == want
    np.testing.assert_array_equal(s[:, :, 0, 0], [[0.5, 2.0], [0.25, 4.0]])
    s, z, _ = ck._adjust_scale_zp(x[:2], x[:2], {"qmethod": "layer"}, "B", np.zeros((1, 2), dtype),
                                  lstm("forward"), ir)
    assert s.dtype == z.dtype == want and s.shape == (1, 2)
    np.testing.assert_array_equal(s, [[0.5, 0.25]])
    # Reshapes keep the given arrays' own type.
    s, _, _ = ck._adjust_scale_zp(x, x, {"qmethod": "channel"}, "w", np.zeros((4, 1, 1, 1), dtype), conv, ir)
    assert s.dtype == np.float32 and s.shape == (4, 1, 1, 1)


@pytest.mark.parametrize("width,a_count", [(8, 4), (7, 3), (2, 1)])
def test_recurrent_bias_halves(ir, width, a_count):
    s, z, flag = ck._adjust_scale_zp(np.float32([2.0, 5.0]), np.float32([0, 1]), {"qmethod": "layer"}, "B",
                                     np.zeros((1, width), np.float32), lstm("forward"), ir)
    assert s.shape == (1, width) and flag is True
    np.testing.assert_array_equal(s[0], [2.0] * a_count + [5.0] * (width - a_count))
    np.testing.assert_array_equal(z[0], [0] * a_count + [1] * (width - a_count))


def test_shape_from_the_entry(ir):
    s, _, _ = ck._adjust_scale_zp(np.ones(16, np.float32), np.zeros(16, np.float32),
                                  {"qmethod": "channel", "shape": [16, 3, 3, 3]}, node=N("Conv", ["x", "w"], ["y"]),
                                  name="w", ir=ir)
    assert s.shape == (16, 1, 1, 1)
    with pytest.raises(KeyError, match="shape"):
        ck._adjust_scale_zp(np.ones(1, np.float32), np.zeros(1, np.float32), {"qmethod": "layer"})
