"""The structural extended operators against independent references: NumPy einsum for the
products, onnxruntime for the convolutions, torch.fft for the transforms, and the element
orders the operators are defined by for the data moves."""
import re

import numpy as np
import pytest
import torch
from onnx import TensorProto, helper

from addon_kind_helpers import init, make_model, run_ort
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak
from vexo.base.addon_kind import (exDotAttend, exDotProduct, exStripFilter, exTaper, exUpFilterPad, irfftn, reorg,
                                  rfftn, roialign)

F32 = np.dtype("float32")


def node_graph(op, inputs, outputs=("y",), **attrs):
    """The node and a graph holding it, the inputs declared with their shapes."""
    node = helper.make_node(op, [n for n, _ in inputs], list(outputs), name="n0", **attrs)
    return node, IRGraph(make_model([node], list(inputs), [(o, None) for o in outputs]))


def rand(rng, *shape):
    return rng.standard_normal(shape).astype(np.float32)


# ----------------------------------------------------------------------------- exDotProduct

@pytest.mark.parametrize("a_shape, b_shape, c_shape, c_type", [
    ([1, 3, 1, 4], [2, 3, 1, 5], None, None),          # A's batch of 1 broadcasts
    ([2, 3, 1, 4], [1, 3, 1, 5], None, None),          # B's batch of 1 broadcasts
    ([2, 6, 1, 4], [2, 6, 1, 5], [1, 4, 1, 1], None),  # bias per output channel, added by default
    ([2, 6, 1, 4], [2, 6, 1, 5], [], "mul"),           # a scalar multiplied in
    ([3, 1, 1, 4], [3, 1, 1, 5], [1, 1, 1, 5], "add"),  # K = 1: outer products
    ([2, 256, 1, 300], [1, 256, 1, 200], None, None),  # large enough to be split over threads
    ([0, 3, 1, 4], [1, 3, 1, 5], None, None),          # an empty batch pairs with a batch of 1
    ([1, 3, 1, 4], [0, 3, 1, 5], [1, 4, 1, 1], None),
    # Zero-size dimensions give the empty (or for K = 0 the zero) result of MatMul's shape
    ([2, 3, 1, 0], [2, 3, 1, 5], None, None),          # N = 0
    ([1, 3, 1, 4], [2, 3, 1, 0], [1, 4, 1, 1], "mul"),  # M = 0
    ([2, 0, 1, 4], [2, 0, 1, 5], [1, 4, 1, 1], "add"),  # K = 0: zeros, then the bias
    ([0, 0, 1, 4], [1, 0, 1, 5], None, None),          # an empty batch and K = 0
])
def test_dot_product_is_the_einsum_of_its_operands(a_shape, b_shape, c_shape, c_type):
    rng = np.random.default_rng(0)
    a, b = rand(rng, *a_shape), rand(rng, *b_shape)
    ins = [("a", a_shape), ("b", b_shape)]
    arrays = [a, b]
    if c_shape is not None:
        c = rand(rng, *c_shape)
        ins.append(("c", c_shape))
        arrays.append(c)
    attrs = {"c_type": c_type} if c_type else {}
    node, ir = node_graph("exDotProduct", ins, **attrs)
    (out,) = exDotProduct.exDotProduct_infer(ir, node, arrays, None, {})
    batch = b_shape[0] if a_shape[0] == 1 else a_shape[0]
    ref = np.einsum("bkn,bkm->bnm", np.broadcast_to(a[:, :, 0], (batch,) + a[:, :, 0].shape[1:]),
                    b[:, :, 0])[:, :, None, :]
    if c_shape is not None:
        ref = ref * c if c_type == "mul" else ref + c
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-4)
    assert out.dtype == F32
    shapes, dtypes = exDotProduct.exDotProduct_shape_infer(ir, node, [s for _, s in ins], [F32] * len(ins))
    assert shapes == [list(out.shape)] and dtypes == [F32]


@pytest.mark.parametrize("c_shape, c_dtype, c_type", [
    ([1, 6, 1, 1], np.float32, "add"),   # a bias per output row, added into the product in place
    ([6, 1, 1], np.float32, "mul"),      # the same without the leading 1
    ([1, 1, 1, 5], np.float32, "add"),   # one per column: the broadcast add
    ([2, 6, 1, 1], np.float32, "add"),   # one per batch and row
    ([3, 1, 6, 1, 1], np.float32, "add"),  # enlarges the result
    ([1, 6, 1, 1], np.float64, "add"),   # promotes the result
    ([], np.float32, "mul"),
])
def test_dot_product_epilogue_is_the_product_then_numpys_operation(c_shape, c_dtype, c_type):
    rng = np.random.default_rng(2)
    a, b = rand(rng, 2, 3, 1, 6), rand(rng, 2, 3, 1, 5)
    c = rng.standard_normal(c_shape).astype(c_dtype)
    node, ir = node_graph("exDotProduct", [("a", [2, 3, 1, 6]), ("b", [2, 3, 1, 5]), ("c", c_shape)], c_type=c_type)
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a, b, c], None, {})
    (product,) = exDotProduct.exDotProduct_infer(ir, node, [a, b], None, {})
    ref = product * c if c_type == "mul" else product + c
    assert out.dtype == ref.dtype and out.shape == ref.shape
    np.testing.assert_array_equal(out, ref)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("c_shape, c_type", [([1, 301, 1, 1], "add"), ([301, 1, 1], "mul")])
def test_dot_product_bias_in_a_threaded_product_is_numpys_operation(dtype, c_shape, c_type):
    # Large enough to be split over threads, in row blocks that run from one batch into the
    # next: each block takes its own rows' bias, bit for bit as the operation after the product.
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal((2, 256, 1, 301)).astype(dtype), rng.standard_normal((2, 256, 1, 200)).astype(dtype)
    c = rng.standard_normal(c_shape).astype(dtype)
    node, ir = node_graph("exDotProduct", [("a", list(a.shape)), ("b", list(b.shape)), ("c", c_shape)], c_type=c_type)
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a, b, c], None, {})
    (product,) = exDotProduct.exDotProduct_infer(ir, node, [a, b], None, {})
    ref = product * c if c_type == "mul" else product + c
    assert out.dtype == ref.dtype == dtype and out.shape == ref.shape
    np.testing.assert_array_equal(out, ref)


def test_dot_product_shape_rules_and_the_compute_on_odd_inputs():
    node, ir = node_graph("exDotProduct", [("a", [1, 3, 2, 4]), ("b", [1, 3, 1, 5])])
    dtypes = [F32, np.dtype("float64"), F32]
    # An unknown batch is not 1, so A's stays; only the first dtype is reported.
    assert exDotProduct.exDotProduct_shape_infer(ir, node, [[None, 3, 1, 4], [2, 3, 1, 5]], dtypes) == \
        ([[None, 4, 1, 5]], [F32])
    assert len(dtypes) == 3
    # A's dimension 2 above 1: its elements are read as consecutive K x N blocks.
    a = np.arange(24, dtype=np.float32).reshape(1, 3, 2, 4)
    b = np.ones((1, 3, 1, 5), np.float32)
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a, b], None, {})
    ref = np.einsum("bkn,bkm->bnm", a.reshape(-1, 3, 4), b.reshape(-1, 3, 5)).reshape(-1, 4, 1, 5)
    np.testing.assert_array_equal(out, ref)
    # float64 with float32 promotes as NumPy does.
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a.astype(np.float64), b], None, {})
    assert out.dtype == np.float64
    # An omitted third input (empty name, fed as None by the session) adds nothing.
    node = helper.make_node("exDotProduct", ["a", "b", ""], ["y"], name="n1", c_type="add")
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a, b, None], None, {})
    np.testing.assert_array_equal(out, ref)


def test_dot_product_errors():
    rng = np.random.default_rng(1)
    a, b, c = rand(rng, 1, 3, 1, 4), rand(rng, 1, 3, 1, 5), rand(rng, 1, 4, 1, 1)
    node, ir = node_graph("exDotProduct", [("a", [1, 3, 1, 4]), ("b", [1, 3, 1, 5]), ("c", [1, 4, 1, 1])],
                          c_type="sub")
    with pytest.raises(ValueError, match="Unsupport c_type = sub"):
        exDotProduct.exDotProduct_infer(ir, node, [a, b, c], None, {})
    # Without a third input the c_type is never looked at.
    (out,) = exDotProduct.exDotProduct_infer(ir, node, [a, b], None, {})
    assert out.shape == (1, 4, 1, 5)
    with pytest.raises(ValueError, match="unpack"):
        exDotProduct.exDotProduct_infer(ir, node, [a[0], b], None, {})
    with pytest.raises(ValueError, match="unpack"):
        exDotProduct.exDotProduct_shape_infer(ir, node, [[3, 1, 4], [1, 3, 1, 5]], [F32, F32])
    with pytest.raises(ValueError, match="cannot reshape"):
        exDotProduct.exDotProduct_infer(ir, node, [rand(rng, 1, 2, 1, 5), b], None, {})


# ------------------------------------------------------------------------------ exDotAttend

def attention_ref(q, k, v, scale, mask=None):
    s = np.einsum("bkm,bkn->bmn", k.reshape(k.shape[0], q.shape[1], -1), q.reshape(q.shape[0], q.shape[1], -1))
    s = s.astype(np.float64) * scale
    if mask is not None:
        s = s + mask[:, :, 0, :]
    p = np.exp(s - s.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    o = np.einsum("bcm,bmn->bcn", v.reshape(v.shape[0], v.shape[1], -1), p)
    return o.reshape((o.shape[0], v.shape[1]) + q.shape[2:]), s, p


@pytest.mark.parametrize("q_shape, k_shape, v_shape, mask_shape, scale", [
    ([1, 4, 1, 6], [3, 4, 1, 5], [1, 2, 1, 5], None, None),   # no scale attribute: factor 1.0
    ([4, 8, 1, 6], [4, 8, 1, 5], [4, 3, 1, 5], [1, 5, 1, 6], 0.125),
    ([2, 8, 1, 7], [1, 8, 1, 9], [2, 5, 1, 9], [2, 9, 1, 7], 0.5),
    ([9, 64, 1, 256], [9, 64, 1, 256], [1, 32, 1, 256], [9, 256, 1, 1], 0.125),  # heads over threads
])
def test_dot_attend_is_the_einsum_attention(q_shape, k_shape, v_shape, mask_shape, scale):
    rng = np.random.default_rng(2)
    q, k, v = rand(rng, *q_shape), rand(rng, *k_shape), rand(rng, *v_shape)
    ins = [("q", q_shape), ("k", k_shape), ("v", v_shape)]
    arrays = [q, k, v]
    mask = None
    if mask_shape:
        mask = (rng.standard_normal(mask_shape) * 3).astype(np.float32)
        ins.append(("m", mask_shape))
        arrays.append(mask)
    node, ir = node_graph("exDotAttend", ins, **({"scale": scale} if scale else {}))
    (out,) = exDotAttend.exDotAttend_infer(ir, node, arrays, None, {})
    ref, _, _ = attention_ref(q, k, v, scale or 1.0, mask)
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-6)
    assert out.dtype == F32
    shapes, dtypes = exDotAttend.exDotAttend_shape_infer(ir, node, [s for _, s in ins], [F32] * len(ins))
    assert shapes == [list(out.shape)] and dtypes == [F32]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_dot_attend_heads_are_the_same_bits_alone_as_in_a_block(dtype):
    # A head's result does not depend on the thread it runs on, on the heads beside it or on
    # the state of the heap: the softmax's vector loops start where its scratch is aligned.
    rng = np.random.default_rng(4)
    heads, seq = 12, 130
    q, k, v = (rng.standard_normal((heads, 64, 1, seq)).astype(dtype) for _ in range(3))
    mask = np.where(rng.random((1, seq, 1, seq)) < 0.1, -10000.0, 0.0).astype(dtype)
    shapes = [("q", list(q.shape)), ("k", list(k.shape)), ("v", list(v.shape)), ("m", list(mask.shape))]
    node, ir = node_graph("exDotAttend", shapes, scale=0.125)
    (block,) = exDotAttend.exDotAttend_infer(ir, node, [q, k, v, mask], None, {})
    one = [(n, [1] + s[1:]) for n, s in shapes[:3]] + shapes[3:]
    node1, ir1 = node_graph("exDotAttend", one, scale=0.125)
    held = []
    for h in range(heads):
        held.append(np.empty(5000 + 8 * h, np.uint8))  # the heap moved by an odd amount each time
        (alone,) = exDotAttend.exDotAttend_infer(ir1, node1, [q[h:h + 1], k[h:h + 1], v[h:h + 1], mask], None, {})
        np.testing.assert_array_equal(alone[0], block[h], err_msg=f"head {h}")


def test_dot_attend_without_keys_is_zero(capfd):
    # No keys: nothing to weigh, so every output is 0, without a word from the GEMM about
    # the empty sum's zero-width operands.
    q, k, v = np.ones((2, 4, 1, 3), np.float32), np.ones((2, 4, 1, 0), np.float32), np.ones((2, 5, 1, 0), np.float32)
    node, ir = node_graph("exDotAttend", [("q", [2, 4, 1, 3]), ("k", [2, 4, 1, 0]), ("v", [2, 5, 1, 0])])
    (out,) = exDotAttend.exDotAttend_infer(ir, node, [q, k, v], None, {})
    np.testing.assert_array_equal(out, np.zeros((2, 5, 1, 3), np.float32))
    assert capfd.readouterr() == ("", "")


def test_dot_attend_records_its_intermediates():
    rng = np.random.default_rng(3)
    q, k, v = rand(rng, 2, 4, 1, 6), rand(rng, 2, 4, 1, 5), rand(rng, 2, 3, 1, 5)
    mask = np.zeros((1, 5, 1, 6), np.float32)
    node, ir = node_graph("exDotAttend", [("q", [2, 4, 1, 6]), ("k", [2, 4, 1, 5]), ("v", [2, 3, 1, 5]),
                                          ("m", [1, 5, 1, 6])], scale=0.5)
    own = ir.node[0]
    inters = {}
    (out,) = exDotAttend.exDotAttend_infer(ir, own, [q, k, v, mask], inters, {})
    names = [ir.get_attr(own, a, False) for a in ("q_matmul", "q_add", "q_softmax")]
    assert list(inters) == names and None not in names
    _, s, p = attention_ref(q, k, v, 0.5, mask)
    # The raw products are recorded before the scale; an all-zero mask changes nothing.
    np.testing.assert_allclose(inters[names[0]]["tensor"] * 0.5, s, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(inters[names[1]]["tensor"], s, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(inters[names[2]]["tensor"].sum(axis=1), 1, rtol=1e-6)
    (plain,) = exDotAttend.exDotAttend_infer(ir, own, [q, k, v], None, {})
    np.testing.assert_allclose(out, plain, rtol=1e-6, atol=1e-7)
    # A second run reuses the names on the node.
    again = {}
    exDotAttend.exDotAttend_infer(ir, own, [q, k, v], again, {})
    assert list(again) == [names[0], names[2]]


def test_dot_attend_masks_and_a_stable_softmax():
    # A -10000 mask entry silences that key for that query.
    q = np.ones((1, 2, 1, 3), np.float32)
    k = np.ones((1, 2, 1, 4), np.float32)
    v = np.arange(4, dtype=np.float32).reshape(1, 1, 1, 4)
    mask = np.zeros((1, 4, 1, 3), np.float32)
    mask[0, 2, 0, 1] = -10000
    node, ir = node_graph("exDotAttend", [("q", [1, 2, 1, 3]), ("k", [1, 2, 1, 4]), ("v", [1, 1, 1, 4]),
                                          ("m", [1, 4, 1, 3])])
    (out,) = exDotAttend.exDotAttend_infer(ir, node, [q, k, v, mask], None, {})
    np.testing.assert_allclose(out[0, 0, 0], [1.5, 4 / 3, 1.5], rtol=1e-6)
    x = np.array([[1000.0, 999.0]], np.float32).reshape(1, 2, 1)
    e = np.e
    np.testing.assert_allclose(exDotAttend.softmax(x, 1)[0, :, 0], [e / (e + 1), 1 / (e + 1)], rtol=1e-6)


def test_dot_attend_batch_mismatch_and_misfits():
    shapes = [[2, 4, 1, 6], [3, 4, 1, 5], [1, 2, 1, 5]]
    node, ir = node_graph("exDotAttend", [("q", [1, 4, 1, 6]), ("k", [1, 4, 1, 5]), ("v", [1, 2, 1, 5])])
    with pytest.raises(ValueError, match=r"sdpa batch mismatch for inputs: \[\[2, 4, 1, 6\], \[3, 4, 1, 5\], "
                                         r"\[1, 2, 1, 5\]\]"):
        exDotAttend.exDotAttend_shape_infer(ir, node, shapes, [F32] * 3)
    arrays = [np.zeros(s, np.float32) for s in shapes]
    with pytest.raises(ValueError, match=r"sdpa batch mismatch for inputs: \[\(2, 4, 1, 6\), \(3, 4, 1, 5\), "):
        exDotAttend.exDotAttend_infer(ir, node, arrays, None, {})
    # An unknown batch is a size other than 1: it stays beside 1, and clashes with 2.
    assert exDotAttend.exDotAttend_shape_infer(ir, node, [[None, 4, 1, 6], [1, 4, 1, 5], [1, 2, 1, 5]],
                                               [F32] * 3) == ([[None, 2, 1, 6]], [F32])
    with pytest.raises(ValueError, match="sdpa batch mismatch"):
        exDotAttend.exDotAttend_shape_infer(ir, node, [[None, 4, 1, 6], [2, 4, 1, 5], [1, 2, 1, 5]], [F32] * 3)
    # The mask takes no part in the batch rule of the shape function.
    assert exDotAttend.exDotAttend_shape_infer(ir, node, [[1, 4, 1, 6], [1, 4, 1, 5], [1, 2, 1, 5], [4, 5, 1, 6]],
                                               [F32] * 4)[0] == [[1, 2, 1, 6]]
    # The mask is added into the scores in place: a batch beyond theirs does not fit.
    mnode = helper.make_node("exDotAttend", ["q", "k", "v", "m"], ["y"], name="n0")
    with pytest.raises(ValueError, match="non-broadcastable"):
        exDotAttend.exDotAttend_infer(ir, mnode, [np.zeros(s, np.float32) for s in
                                                 ([1, 4, 1, 6], [1, 4, 1, 5], [2, 2, 1, 5], [2, 5, 1, 6])], None, {})


def q_entry(name, dtype, scale=1.0, zero_point=0):
    return {"name": name, "dtype": dtype, "qtype": "asym" if zero_point else "sym", "qmethod": "layer", "min": [],
            "max": [], "scale": [scale], "zero_point": [zero_point]}


def fake_ref(x, par):
    """NumPy's fake quantisation of a float32 tensor by a per-layer entry."""
    if par["dtype"] == "float16":
        return x.astype(np.float16).astype(np.float32)
    bits = int(par["dtype"][3:])
    s, z = np.float32(par["scale"][0]), np.float32(par["zero_point"][0])
    return (np.clip(np.round(x / s) + z, -2 ** (bits - 1), 2 ** (bits - 1) - 1) - z) * s


@pytest.mark.parametrize("with_mask, matmul, add, softmax", [
    (True, ("int8", 0.75), ("int16", 0.01, 5), ("int8", 1 / 255, -128)),
    (False, ("int16", 0.3), None, ("float16",)),
])
def test_dot_attend_fake_quantises_its_intermediates(with_mask, matmul, add, softmax):
    rng = np.random.default_rng(4)
    # Whole numbers make the products exact, so the recorded scores are NumPy's to the bit.
    q = rng.integers(-3, 4, (2, 4, 1, 6)).astype(np.float32)
    k = rng.integers(-3, 4, (2, 4, 1, 5)).astype(np.float32)
    v = rand(rng, 1, 3, 1, 5)
    mask = (rng.standard_normal((1, 5, 1, 6)) * 2).astype(np.float32)
    ins = [("q", [2, 4, 1, 6]), ("k", [2, 4, 1, 5]), ("v", [1, 3, 1, 5])] + ([("m", [1, 5, 1, 6])] * with_mask)
    arrays = [q, k, v] + [mask] * with_mask
    table = {name: q_entry(name, *par) for name, par in
             [("n0_q_matmul", matmul), ("n0_q_add", add), ("n0_q_softmax", softmax)] if par}
    node, ir = node_graph("exDotAttend", ins, scale=0.25)
    own = ir.node[0]
    # A fresh node with a table but no recording has no names yet: nothing is quantised.
    (plain,) = exDotAttend.exDotAttend_infer(ir, own, arrays, None, {})
    (unnamed,) = exDotAttend.exDotAttend_infer(ir, own, arrays, None, table)
    np.testing.assert_array_equal(unnamed, plain)
    assert ir.get_attr(own, "q_matmul", False) is None

    inters = {}
    (out,) = exDotAttend.exDotAttend_infer(ir, own, arrays, inters, table)
    keys = ["matmul", "add", "softmax"] if with_mask else ["matmul", "softmax"]
    names = [ir.get_attr(own, "q_" + key, False) for key in keys]
    assert names == list(table) == list(inters)
    rec = [inters[n]["tensor"] for n in names]
    # Each intermediate is recorded as it arrives and goes on fake-quantised.
    s = np.einsum("bkm,bkn->bmn", k[:, :, 0], q[:, :, 0])
    np.testing.assert_array_equal(rec[0], s)
    s = fake_ref(s, table[names[0]]) * 0.25
    if with_mask:
        s = s + mask[:, :, 0]
        np.testing.assert_array_equal(rec[1], s)
        s = fake_ref(s, table[names[1]])
    p = np.exp(s - s.max(axis=1, keepdims=True))
    np.testing.assert_allclose(rec[-1], p / p.sum(axis=1, keepdims=True), rtol=1e-6, atol=1e-7)
    ref = np.einsum("bcm,bmn->bcn", v[:, :, 0], fake_ref(rec[-1], table[names[-1]]))
    np.testing.assert_allclose(out[:, :, 0], ref, rtol=1e-5, atol=1e-6)
    assert out.dtype == F32 and np.abs(out - plain).max() > 1e-3
    # Later runs read the names from the node.
    (again,) = exDotAttend.exDotAttend_infer(ir, own, arrays, None, table)
    np.testing.assert_array_equal(again, out)


def test_dot_attend_update_q_tensor():
    x = np.array([0.2, 0.6, -1.3, 9.0], np.float32)
    table = {"t": q_entry("t", "int8", 0.5)}
    inters = {}
    out = exDotAttend._update_q_tensor(x, "t", inters, table)
    np.testing.assert_array_equal(out, fake_ref(x, table["t"]))
    assert inters == {"t": x} and inters["t"] is x
    assert exDotAttend._update_q_tensor(x, "other", None, table) is x
    with pytest.raises(TypeError):
        exDotAttend._update_q_tensor(x, "t", inters, None)


# ---------------------------------------------------------------------------- exStripFilter

def strip_case(rng, in_shape, w_shape, pads, strides=(1, 1), dilations=(1, 1), group=1, bias=False):
    x, w = rand(rng, *in_shape), rand(rng, *w_shape)
    attrs = dict(kernel_shape=w_shape[2:], pads=list(pads), strides=list(strides), dilations=list(dilations),
                 group=group)
    ins = [("x", in_shape), ("w", w_shape)]
    arrays = [x, w]
    if bias:
        ins.append(("b", [w_shape[0]]))
        arrays.append(rand(rng, w_shape[0]))
    return ins, arrays, attrs


@pytest.mark.parametrize("in_shape, w_shape, pads, strides, dilations, group, bias", [
    ([1, 16, 10, 1], [32, 16, 3, 3], [1, 2, 1, 0], [1, 1], [1, 1], 1, True),
    ([2, 4, 9, 8], [6, 2, 3, 2], [1, 1, 0, 0], [2, 1], [1, 1], 2, False),
    ([1, 3, 11, 7], [4, 3, 2, 3], [0, 4, 1, 0], [1, 2], [2, 2], 1, True),
])
def test_strip_filter_is_the_padded_conv(in_shape, w_shape, pads, strides, dilations, group, bias):
    rng = np.random.default_rng(4)
    ins, arrays, attrs = strip_case(rng, in_shape, w_shape, pads, strides, dilations, group, bias)
    node, ir = node_graph("exStripFilter", ins, **attrs)
    (out,) = exStripFilter.exStripFilter_infer(ir, node, arrays, None, {})
    conv = helper.make_node("Conv", [n for n, _ in ins], ["y"], **attrs)
    (ref,) = run_ort(make_model([conv], ins, [("y", None)]), dict(zip([n for n, _ in ins], arrays)))
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)
    assert out.dtype == F32
    (shape,), dtypes = exStripFilter.exStripFilter_shape_infer(ir, node, [s for _, s in ins], [F32] * len(ins))
    # One column: the shape function's W; H and the rest agree with the compute.
    assert shape == list(out.shape[:3]) + [1] and dtypes == [F32]


def test_strip_filter_shape_rules_and_bias_inputs():
    node, ir = node_graph("exStripFilter", [("x", [1, 16, 10, 8]), ("w", [32, 16, 3, 3])],
                          kernel_shape=[3, 3], pads=[1, 2, 1, 0])
    # The inferred W is 1 whatever the input's W; the compute has the true width.
    assert exStripFilter.exStripFilter_shape_infer(ir, node, [[1, 16, 10, 8], [32, 16, 3, 3]], [F32, F32]) == \
        ([[1, 32, 10, 1]], [F32])
    rng = np.random.default_rng(5)
    x, w = rand(rng, 1, 16, 10, 8), rand(rng, 32, 16, 3, 3)
    (out,) = exStripFilter.exStripFilter_infer(ir, node, [x, w], None, {})
    assert out.shape == (1, 32, 10, 8)
    # Only exactly three inputs supply a bias.
    (four,) = exStripFilter.exStripFilter_infer(ir, node, [x, w, rand(rng, 32), rand(rng, 32)], None, {})
    np.testing.assert_array_equal(four, out)
    # H_out truncates toward zero and has no lower bound.
    for stride, h_out in [(2, 0), (1, -2)]:
        n = helper.make_node("exStripFilter", ["x", "w"], ["y"], kernel_shape=[4, 1], pads=[0, 0, 0, 0],
                             strides=[stride, 1], dilations=[1, 1])
        assert exStripFilter.exStripFilter_shape_infer(ir, n, [[1, 1, 1, 1], [1, 1, 4, 1]], [F32, F32])[0] == \
            [[1, 1, h_out, 1]]


def test_strip_filter_of_a_conv_that_left_its_bias_out_runs_without_one():
    """A Conv may name its omitted bias with an empty name; its streaming copy keeps that input
    list, and the host run hands None for the empty name (it failed as a bias of 0 values)."""
    from onnx import numpy_helper

    from vexo.api.session import Session
    rng = np.random.default_rng(7)
    w, x = rand(rng, 3, 4, 3, 2), rand(rng, 1, 4, 6, 1)
    conv = helper.make_node("Conv", ["x", "w", ""], ["y"], name="c", kernel_shape=[3, 2], pads=[1, 1, 1, 0])
    model = make_model([conv], [("x", [1, 4, 6, 1])], [("y", None)], initializers=[numpy_helper.from_array(w, "w")])
    (ref,) = run_ort(model, {"x": x})
    strip = exStripFilter.convert(IRGraph(model), conv)
    assert strip.op_type == "exStripFilter" and list(strip.input) == ["x", "w", ""]
    streamed = make_model([strip], [("x", [1, 4, 6, 1])], [("y", None)], initializers=[numpy_helper.from_array(w, "w")])
    (y,) = Session(IRGraph(streamed)).run({"x": x})
    np.testing.assert_allclose(y, ref, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------- exUpFilterPad

@pytest.mark.parametrize("strides, pads, kernel", [
    ([3, 3], [1, 1, 1, 1], [3, 3]),
    ([3, 1], [0, 0, 1, 1], [3, 3]),
    ([1, 1], [0, 0, 0, 0], [3, 3]),
    ([5, 3], [2, 0, 1, 2], [4, 3]),
    # absent attributes take their defaults on both spatial axes
    (None, [1, 1, 1, 1], [3, 3]),
    ([2, 3], None, [3, 3]),
    (None, None, [2, 3]),
])
def test_up_filter_pad_and_a_flipped_kernel_conv_are_the_conv_transpose(strides, pads, kernel):
    rng = np.random.default_rng(6)
    x = rand(rng, 2, 3, 4, 5)
    w = rand(rng, 3, 2, *kernel)  # ConvTranspose weight: [C_in, C_out, KH, KW]
    attrs = {k: v for k, v in dict(kernel_shape=kernel, strides=strides, pads=pads).items() if v is not None}
    node, ir = node_graph("exUpFilterPad", [("x", [2, 3, 4, 5])], **attrs)
    (y,) = exUpFilterPad.exUpFilterPad_infer(ir, node, [x], None, {})
    flipped = np.ascontiguousarray(w.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])
    conv = helper.make_node("Conv", ["y", "w"], ["z"], kernel_shape=kernel)
    (z,) = run_ort(make_model([conv], [("y", list(y.shape)), ("w", list(flipped.shape))], [("z", None)]),
                   {"y": y, "w": flipped})
    deconv = helper.make_node("ConvTranspose", ["x", "w"], ["z"], **attrs)
    (ref,) = run_ort(make_model([deconv], [("x", [2, 3, 4, 5]), ("w", list(w.shape))], [("z", None)]),
                     {"x": x, "w": w})
    np.testing.assert_allclose(z, ref, rtol=1e-5, atol=1e-5)
    shapes, _ = exUpFilterPad.exUpFilterPad_shape_infer(ir, node, [[2, 3, 4, 5]], [F32])
    assert shapes == [list(y.shape)]


def test_up_filter_pad_placement():
    x = (np.arange(4) + 1).reshape(1, 1, 2, 2).astype(np.float16)
    node, ir = node_graph("exUpFilterPad", [("x", [1, 1, 2, 2])], kernel_shape=[3, 3], strides=[3, 3],
                          pads=[1, 1, 1, 1])
    (y,) = exUpFilterPad.exUpFilterPad_infer(ir, node, [x], None, {})
    expected = np.zeros((1, 1, 6, 6), np.float32)
    expected[0, 0, 1::3, 1::3] = [[1, 2], [3, 4]]
    np.testing.assert_array_equal(y, expected)
    assert y.dtype == np.float16  # the type its shape function declares, which the Conv after it reads
    assert exUpFilterPad.exUpFilterPad_shape_infer(ir, node, [[None, None, 2, 2]], [np.dtype("float16")]) == \
        ([[None, None, 6, 6]], [np.dtype("float16")])
    assert exUpFilterPad.exUpFilterPad_shape_infer(ir, node, [[1, 1, None, 2]], [F32]) == ([[1, 1, None, 6]], [F32])
    # A pad beyond kernel - 1 drops rows: top frame -1 loses input row 0.
    x = np.arange(12, dtype=np.int32).reshape(1, 1, 4, 3)
    node, ir = node_graph("exUpFilterPad", [("x", [1, 1, 4, 3])], kernel_shape=[1, 1], strides=[1, 1],
                          pads=[1, 0, 0, 0])
    (y,) = exUpFilterPad.exUpFilterPad_infer(ir, node, [x], None, {})
    np.testing.assert_array_equal(y, x[:, :, 1:])
    assert y.dtype == np.int32


@pytest.mark.parametrize("strides, pads, shown", [
    ([1, 1], [3, 0, 3, 0], "the pads [3, 0, 3, 0] with the kernel [1, 1] leave a plane of -3 x 3 from the input's 3 x 3"),
    ([-1, 1], [0, 0, 0, 0], "strides [-1, 1] must be at least 1"),
    ([2, 0], [0, 0, 0, 0], "strides [2, 0] must be at least 1"),
])
def test_up_filter_pad_refuses_a_plane_no_tensor_has(strides, pads, shown):
    # Else the graph would declare a negative size, or run a stride that places nothing.
    node = helper.make_node("exUpFilterPad", ["x"], ["y"], name="u0", kernel_shape=[1, 1], strides=strides, pads=pads)
    model = make_model([node, helper.make_node("Identity", ["y"], ["z"], name="id")], [("x", [1, 1, 3, 3])],
                       [("z", None)])
    message = re.escape(f"exUpFilterPad 'u0': {shown}")
    with pytest.raises(ValueError, match=message):
        IRGraph(model)
    _, ir = node_graph("Identity", [("x", [1, 1, 3, 3])])
    with pytest.raises(ValueError, match=message):
        exUpFilterPad.exUpFilterPad_infer(ir, node, [np.zeros((1, 1, 3, 3), np.float32)], None, {})


@pytest.mark.parametrize("attrs, x_shape, error, shown", [
    ({"kernel_shape": [3]}, [1, 1, 3, 3], IndexError, "kernel_shape [3] has fewer than 2 entries"),
    ({"kernel_shape": [3, 3], "pads": [1, 1, 1]}, [1, 1, 3, 3], IndexError, "pads [1, 1, 1] has fewer than 4"),
    ({"kernel_shape": [3, 3]}, [1, 3, 3], ValueError, "not enough values to unpack (expected 4, got 3)"),
    ({"kernel_shape": [3, 3]}, [1, 1, 1, 3, 3], ValueError, "too many values to unpack (expected 4)"),
])
def test_up_filter_pad_misfits_name_the_node(attrs, x_shape, error, shown):
    # A model load reports them: the message must say which node holds what.
    node = helper.make_node("exUpFilterPad", ["x"], ["y"], name="u0", **attrs)
    message = re.escape(f"exUpFilterPad 'u0': {shown}")
    with pytest.raises(error, match=message):
        IRGraph(make_model([node], [("x", x_shape)], [("y", None)]))
    _, ir = node_graph("Identity", [("x", x_shape)])
    with pytest.raises(error, match=message):
        exUpFilterPad.exUpFilterPad_infer(ir, node, [np.zeros(x_shape, np.float32)], None, {})


# ------------------------------------------------------------------------ exRfftn/exIRfftn

@pytest.mark.parametrize("norm", ["backward", "ortho", "forward"])
@pytest.mark.parametrize("shape, attrs, dtype", [
    ([2, 3, 4, 8], {}, np.float32),
    ([1, 2, 5, 7], {"dim": [2, 3]}, np.float64),
    ([2, 2, 6, 6], {"dim": [-1], "s": [9]}, np.float32),
    ([1, 3, 4, 10], {"s": [3, 12]}, np.float64),
])
def test_ffts_are_torch_fft(norm, shape, attrs, dtype):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(shape).astype(dtype)
    node, ir = node_graph("exRfftn", [("x", shape)], norm=norm, **attrs)
    (packed,) = rfftn.rfftn_infer(ir, node, [x], None, {})
    ref = torch.fft.rfftn(torch.from_numpy(x), s=attrs.get("s"), dim=attrs.get("dim"), norm=norm).numpy()
    tol = 1e-5 if dtype == np.float32 else 1e-12
    assert packed.dtype == dtype and packed.shape == (2,) + ref.shape
    np.testing.assert_allclose(packed[0], ref.real, rtol=tol, atol=tol * 10)
    np.testing.assert_allclose(packed[1], ref.imag, rtol=tol, atol=tol * 10)

    sizes = list(x.shape[-len(attrs["s"]):]) if "s" in attrs else list(x.shape)
    if "dim" in attrs and "s" not in attrs:
        sizes = [x.shape[d] for d in attrs["dim"]]
    inv_attrs = {"dim": attrs["dim"]} if "dim" in attrs else {}
    node, ir = node_graph("exIRfftn", [("p", list(packed.shape)), ("s", [len(sizes)])], norm=norm, **inv_attrs)
    (back,) = irfftn.irfftn_infer(ir, node, [packed, np.array(sizes, np.int64)], None, {})
    ref = torch.fft.irfftn(torch.complex(torch.from_numpy(packed[0]), torch.from_numpy(packed[1])), s=sizes,
                           dim=attrs.get("dim"), norm=norm).numpy()
    assert back.dtype == dtype and back.shape == ref.shape
    np.testing.assert_allclose(back, ref, rtol=tol, atol=tol * 10)
    if "s" not in attrs:
        np.testing.assert_allclose(back, x, rtol=tol * 10, atol=tol * 10)


def test_fft_vectors_and_shape_rules():
    x = np.array([1, 2, 3, 4], np.float32).reshape(1, 1, 1, 4)
    node, ir = node_graph("exRfftn", [("x", [1, 1, 1, 4])])
    (p,) = rfftn.rfftn_infer(ir, node, [x], None, {})
    np.testing.assert_allclose(p.reshape(2, 3), [[5, -1, -1], [0, 1, 0]], atol=1e-6)
    empty = helper.make_node("exRfftn", ["x"], ["y"])
    empty.attribute.extend([helper.make_attribute(a, [], attr_type=helper.AttributeProto.INTS) for a in ("s", "dim")])
    np.testing.assert_array_equal(rfftn.rfftn_infer(ir, empty, [x], None, {})[0], p)
    back_node, g = node_graph("exIRfftn", [("p", [2, 1, 1, 1, 3]), ("s", [4])])
    (back,) = irfftn.irfftn_infer(g, back_node, [p, np.array([1, 1, 1, 4], np.int64)], None, {})
    np.testing.assert_allclose(back.ravel(), [1, 2, 3, 4], rtol=1e-6)
    # An open length (a dynamic model) stays open rather than failing the model's load.
    for w, wh in [(8, 5), (7, 4), (1, 1), (None, None)]:
        assert rfftn.rfftn_shape_infer(ir, node, [[None, 3, 5, w]], [F32]) == ([[2, None, 3, 5, wh]], [F32])
    for wc, wo in [(4, 6), (1, 0), (None, None)]:
        assert irfftn.irfftn_shape_infer(g, back_node, [[2, 1, 3, 5, wc], [4]], [F32, np.dtype("int64")]) == \
            ([[1, 3, 5, wo]], [F32])
    bad = helper.make_node("exRfftn", ["x"], ["y"], norm="none")
    with pytest.raises(ValueError, match='Invalid normalization mode: "none"'):
        rfftn.rfftn_infer(ir, bad, [x], None, {})
    with pytest.raises(ValueError, match="at least one axis"):
        irfftn.irfftn_infer(g, back_node, [p, np.array([], np.int64)], None, {})


@pytest.mark.parametrize("shape, sizes, dim", [
    ([1, 2, 4, 7], [2, 4, 7], []),       # an odd length, which the half spectrum cannot tell
    ([1, 2, 4, 8], [3, 8], [2, 3]),      # another transformed axis cut
    ([1, 2, 4, 8], [4, -1], [2, 3]),     # -1: the even length of the half
])
def test_irfftn_records_the_sizes_its_constant_holds(shape, sizes, dim):
    """The inverse's output reaches an Add with the forward's input: a shape recorded other
    than the computed one fails the model's load (or leaves a wrong record behind)."""
    attrs = {"dim": dim} if dim else {}
    nodes = [helper.make_node("exRfftn", ["x"], ["p"], **attrs), helper.make_node("exIRfftn", ["p", "s"], ["b"], **attrs),
             helper.make_node("Mul", ["b", "b"], ["y"])]
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    model = make_model(nodes, [("x", shape)], [("y", None)], [init("s", np.array(sizes, np.int64))])
    ir = IRGraph(model)
    (p,) = rfftn.rfftn_infer(ir, nodes[0], [x], None, {})
    (back,) = irfftn.irfftn_infer(ir, nodes[1], [p, np.array(sizes, np.int64)], None, {})
    assert ir.get_shape("b") == list(back.shape) == ir.get_shape("y")
    assert irfftn.irfftn_shape_infer(ir, nodes[1], [list(p.shape), [len(sizes)]], [F32, np.dtype("int64")]) == \
        ([list(back.shape)], [F32])


# ---------------------------------------------------------------------------------- exTaper

def taper(mode, x, ws, nw):
    node, ir = node_graph("exTaper", [("x", list(x.shape))], mode=mode, window_sizes=ws, num_windows=nw)
    (y,) = exTaper.exTaper_infer(ir, node, [x], None, {})
    shapes, dtypes = exTaper.exTaper_shape_infer(ir, node, [list(x.shape)], [x.dtype])
    assert shapes == [list(y.shape)] and dtypes == [x.dtype]
    return y


@pytest.mark.parametrize("shape, ws, partition, num_first", [
    ([1, 1, 4, 4], [2, 2], [[0, 1, 4, 5], [2, 3, 6, 7], [8, 9, 12, 13], [10, 11, 14, 15]],
     [[0, 2, 8, 10], [1, 3, 9, 11], [4, 6, 12, 14], [5, 7, 13, 15]]),
    ([1, 1, 4, 6], [2, 3], [[0, 1, 2, 6, 7, 8], [3, 4, 5, 9, 10, 11], [12, 13, 14, 18, 19, 20],
                            [15, 16, 17, 21, 22, 23]],
     [[0, 2, 4, 12, 14, 16], [1, 3, 5, 13, 15, 17], [6, 8, 10, 18, 20, 22], [7, 9, 11, 19, 21, 23]]),
])
def test_taper_windows(shape, ws, partition, num_first):
    x = np.arange(np.prod(shape), dtype=np.int32).reshape(shape)
    part = taper("partition", x, ws, [2, 2])
    np.testing.assert_array_equal(part[0, 0], partition)
    assert part.dtype == np.int32
    np.testing.assert_array_equal(taper("partition_num_first", x, ws, [2, 2])[0, 0], num_first)
    np.testing.assert_array_equal(taper("reverse", part, ws, [2, 2]), x)


def test_taper_shape_rules_and_errors():
    node, ir = node_graph("exTaper", [("x", [1, 96, 56, 56])], mode="partition", window_sizes=[7, 7],
                          num_windows=[8, 8])
    assert exTaper.exTaper_shape_infer(ir, node, [[None, 96, 56, 56]], [F32, F32]) == \
        ([[None, 96, 64, 49]], [F32, F32])
    # The elements are taken in row-major order whatever H and W are.
    x = np.arange(16, dtype=np.float32)
    np.testing.assert_array_equal(taper("partition", x.reshape(1, 1, 2, 8), [2, 2], [2, 2]),
                                  taper("partition", x.reshape(1, 1, 4, 4), [2, 2], [2, 2]))
    g = ir
    bad = helper.make_node("exTaper", ["x"], ["y"], mode="Partition", window_sizes=[2, 2], num_windows=[2, 2])
    with pytest.raises(ValueError, match="^Unsupported mode: Partition$"):
        exTaper.exTaper_infer(g, bad, [x.reshape(1, 1, 4, 4)], None, {})
    with pytest.raises(ValueError, match="^Unsupported mode: Partition$"):
        exTaper.exTaper_shape_infer(g, bad, [[1, 1, 4, 4]], [F32])
    # A wrong rank fails at the split, before the mode.
    with pytest.raises(ValueError, match="unpack"):
        exTaper.exTaper_infer(g, bad, [x.reshape(1, 4, 4)], None, {})
    with pytest.raises(ValueError, match="unpack"):
        exTaper.exTaper_shape_infer(g, bad, [[1, 4, 4]], [F32])
    # (2^63 - 1)^2 wraps to 1: the extents read [1, 16], the input's count, and were taken.
    huge = helper.make_node("exTaper", ["x"], ["y"], mode="reverse", window_sizes=[2**63 - 1, 16],
                            num_windows=[2**63 - 1, 1])
    with pytest.raises(ValueError, match="give an output extent beyond 64 bits"):
        exTaper.exTaper_shape_infer(g, huge, [[1, 1, 4, 4]], [F32])


# --------------------------------------------------------------------------------- exReorg

@pytest.mark.parametrize("shape, stride, head", [
    ([1, 4, 2, 2], 2, [0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15]),
    ([1, 9, 3, 3], 3, [0, 3, 6, 27, 30, 33, 54, 57, 60, 1, 4, 7]),
])
def test_reorg_element_order(shape, stride, head):
    x = np.arange(np.prod(shape), dtype=np.int64).reshape(shape)
    node, ir = node_graph("exReorg", [("x", shape)], stride=stride)
    (y,) = reorg.reorg_infer(ir, node, [x], None, {})
    assert y.shape == (1, shape[1] * stride * stride, 1, 1) and y.dtype == np.int64
    np.testing.assert_array_equal(y.ravel()[:len(head)], head)
    # The same as SpaceToDepth of the input viewed as [N, C/s^2, H*s, W*s].
    n, c, h, w = shape
    view = x.reshape(n, c // stride ** 2, h * stride, w * stride).astype(np.float32)
    s2d = helper.make_node("SpaceToDepth", ["v"], ["o"], blocksize=stride)
    (ref,) = run_ort(make_model([s2d], [("v", list(view.shape))], [("o", None)]), {"v": view})
    np.testing.assert_array_equal(y.ravel(), ref.ravel())


def test_reorg_shapes():
    node, ir = node_graph("exReorg", [("x", [2, 8, 4, 6])], stride=2)
    x = np.random.default_rng(8).standard_normal((2, 8, 4, 6)).astype(np.float32)
    (y,) = reorg.reorg_infer(ir, node, [x], None, {})
    assert y.shape == (2, 32, 2, 3)
    assert reorg.reorg_shape_infer(ir, node, [[2, 8, 4, 6]], [F32]) == ([[2, 32, 2, 3]], [F32])
    assert reorg.reorg_shape_infer(ir, node, [[2, None, 4, None]], [F32]) == ([[2, None, 2, None]], [F32])
    with pytest.raises(ValueError, match=re.escape("not the input [2, 6, H, 4]")):
        reorg.reorg_shape_infer(ir, node, [[2, 6, None, 4]], [F32])  # the known sizes are still tested
    one, g = node_graph("exReorg", [("x", [2, 8, 4, 6])], stride=1)
    np.testing.assert_array_equal(reorg.reorg_infer(g, one, [x], None, {})[0], x)
    missing = helper.make_node("exReorg", ["x"], ["y"])
    with pytest.raises(KeyError, match="stride"):
        reorg.reorg_shape_infer(ir, missing, [[2, 8, 4, 6]], [F32])


@pytest.mark.parametrize("shape, stride, shown", [
    ([4, 8, 3, 4], 2, "stride 2 needs C a multiple of 4 and H and W multiples of 2, not the input [4, 8, 3, 4]"),
    ([2, 6, 4, 4], 2, "C a multiple of 4"),   # would regroup the channels across the two items
    ([1, 8, 12, 12], 3, "C a multiple of 9"),  # fewer channels than a block holds
    ([1, 4, 2, 2], -1, "stride -1 needs"),
])
def test_reorg_refuses_sizes_that_are_no_whole_blocks(shape, stride, shown):
    # Else the views take their batch from the element count: another batch than declared.
    node = helper.make_node("exReorg", ["x"], ["y"], name="r0", stride=stride)
    _, ir = node_graph("Identity", [("x", shape)])  # no graph holds the node: it would refuse to load
    message = re.escape("exReorg 'r0': ") + ".*" + re.escape(shown)
    with pytest.raises(ValueError, match=message):
        reorg.reorg_infer(ir, node, [np.zeros(shape, np.float32)], None, {})
    with pytest.raises(ValueError, match=message):
        reorg.reorg_shape_infer(ir, node, [shape], [F32])


@pytest.mark.parametrize("shape, stride, error, shown", [
    ([1, 4, 2, 2], 0, ValueError, "stride 0: integer division or modulo by zero"),
    ([4, 2, 2], 2, (ValueError, IndexError), "[N, C, H, W]"),
])
def test_reorg_misfits_name_the_node(shape, stride, error, shown):
    node = helper.make_node("exReorg", ["x"], ["y"], name="r0", stride=stride)
    message = re.escape("exReorg 'r0': ") + ".*" + re.escape(shown)
    with pytest.raises(error, match=message):
        IRGraph(make_model([node], [("x", shape)], [("y", None)]))
    _, ir = node_graph("Identity", [("x", shape)])
    with pytest.raises(error, match=message):
        reorg.reorg_infer(ir, node, [np.zeros(shape, np.float32)], None, {})


def test_reorg_stride_of_another_kind_names_the_node_and_the_attribute():
    node = helper.make_node("exReorg", ["x"], ["y"], name="r0", stride=2.0)
    with pytest.raises(TypeError, match=re.escape("expected an int attribute value, found float, for the attribute "
                                                  "'stride' of the exReorg node 'r0'")):
        IRGraph(make_model([node], [("x", [1, 8, 4, 4])], [("y", None)]))


# ------------------------------------------------------------------------------ exRoiAlign

def roialign_ref(x, table, **attrs):
    """onnxruntime's RoiAlign (opset 12) on the boxes and batch indices split from the table."""
    node = helper.make_node("RoiAlign", ["x", "rois", "bi"], ["y"], **attrs)
    model = make_model([node], [("x", list(x.shape)), ("rois", [table.shape[0], 4]),
                                ("bi", [table.shape[0]], TensorProto.INT64)], [("y", None)], opset=12)
    return run_ort(model, {"x": x, "rois": np.ascontiguousarray(table[:, 1:5]),
                           "bi": table[:, 0].astype(np.int64)})[0]


@pytest.mark.parametrize("extra, columns", [({}, 5), ({"mode": "max", "sampling_ratio": 2}, 5), ({}, 6)])
def test_roialign_is_onnx_roialign_with_the_batch_in_column_0(extra, columns):
    rng = np.random.default_rng(11)
    x = rand(rng, 2, 16, 32, 32)
    table = np.zeros((3, columns), np.float32)
    table[:, 0] = [0, 1.9, 1]  # 1.9 truncates to batch 1
    table[:, 1:5] = [[1, 2, 20, 30], [0, 0, 31, 31], [5.5, 3.2, 12.7, 9.1]]
    if columns == 6:
        table[:, 5] = 99
    attrs = dict(output_height=7, output_width=5, spatial_scale=0.5)
    node, ir = node_graph("exRoiAlign", [("x", [2, 16, 32, 32]), ("r", [3, columns])], **attrs, **extra)
    (y,) = roialign.roialign_infer(ir, node, [x, table], None, {})
    # Whatever else the node carries, the standard defaults rule: average, adaptive sampling.
    np.testing.assert_allclose(y, roialign_ref(x, table, **attrs), rtol=1e-5, atol=1e-6)
    assert y.shape == (3, 16, 7, 5) and y.dtype == F32
    assert roialign.roialign_shape_infer(ir, node, [[2, 16, 32, 32], [3, columns]], [F32, F32]) == \
        ([[3, 16, 7, 5]], [F32])


@pytest.mark.parametrize("x_name, table_name, out_name", [
    ("batch_indices", "r", "y"), ("x", "batch_indices", "y"), ("x", "r", "batch_indices"),
    ("x", "batch_indices", "batch_indices_1")])
def test_roialign_of_tensors_named_as_the_split_batch_indices(x_name, table_name, out_name):
    rng = np.random.default_rng(12)
    x = rand(rng, 2, 3, 8, 8)
    table = np.array([[0, 1, 1, 6, 6], [1, 0, 0, 7, 7]], np.float32)
    attrs = dict(output_height=2, output_width=3, spatial_scale=1.0)
    node, ir = node_graph("exRoiAlign", [(x_name, [2, 3, 8, 8]), (table_name, [2, 5])], outputs=(out_name,), **attrs)
    (y,) = roialign.roialign_infer(ir, node, [x, table], None, {})
    np.testing.assert_allclose(y, roialign_ref(x, table, **attrs), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("index, shown", [(np.nan, "nan"), (2.0 ** 70, "1.1805916207174113e+21"), (2.0, "2.0"), (-1.0, "-1.0")])
def test_roialign_batch_index_outside_the_input_is_named(index, shown):
    # NaN and 2^70 have no integer to truncate to: the run was handed an index the table
    # never held.
    node, ir = node_graph("exRoiAlign", [("x", [2, 3, 8, 8]), ("r", [2, 5])], output_height=2, output_width=2,
                          spatial_scale=1.0)
    table = np.array([[0, 1, 1, 6, 6], [index, 0, 0, 7, 7]], np.float32)
    with pytest.raises(ValueError, match=rf"batch index {re.escape(shown)} in row 1 .* outside \[0, 2\)"):
        roialign.roialign_infer(ir, node, [np.zeros((2, 3, 8, 8), np.float32), table], None, {})


def test_roialign_without_spatial_scale_has_shapes_but_no_compute():
    node, ir = node_graph("exRoiAlign", [("x", [1, 2, 8, 8]), ("r", [1, 5])], output_height=2, output_width=2)
    assert roialign.roialign_shape_infer(ir, node, [[1, 2, 8, 8], [1, 5]], [F32, F32]) == ([[1, 2, 2, 2]], [F32])
    with pytest.raises(KeyError, match="spatial_scale"):
        ak.extend_infer(ir, node, [np.zeros((1, 2, 8, 8), np.float32), np.zeros((1, 5), np.float32)], None, {})


# ------------------------------------------------------------------ through the registry

def test_a_graph_of_structural_operators_infers_the_shapes_it_computes():
    """Value infos of a chain of the operators equal the shapes the registry's computes give."""
    rng = np.random.default_rng(9)
    nodes = [
        helper.make_node("exReorg", ["x"], ["r"], stride=2),                                    # [1, 16, 4, 4]
        helper.make_node("exTaper", ["r"], ["t"], mode="partition", window_sizes=[2, 2], num_windows=[2, 2]),
        helper.make_node("exUpFilterPad", ["t"], ["u"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("exDotProduct", ["a", "u2"], ["d"]),
        helper.make_node("exRfftn", ["d"], ["f"]),
    ]
    reshape = helper.make_node("Reshape", ["u", "shape"], ["u2"])
    model = make_model([nodes[0], nodes[1], nodes[2], reshape, nodes[3], nodes[4]],
                       [("x", [1, 4, 8, 8]), ("a", [1, 16, 1, 6])], [("f", None)],
                       initializers=[helper.make_tensor("shape", TensorProto.INT64, [4], [1, 16, 1, 81])])
    ir = IRGraph(model)
    inferred, has = ak.update_model_value_info(ir, model)
    assert has
    from addon_kind_helpers import run_node_by_node, shapes_in
    values = run_node_by_node(ir, model, {"x": rand(rng, 1, 4, 8, 8), "a": rand(rng, 1, 16, 1, 6)})
    declared = shapes_in(inferred)
    for name in ["r", "t", "u", "d", "f"]:
        assert declared[name] == list(values[name].shape), name


@pytest.mark.parametrize("op, attrs, inferred", [
    ("exRfftn", {}, [2, 1, 4, "", ""]),
    ("exReorg", {"stride": 2}, [1, 16, "", ""]),
    ("exUpFilterPad", {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, [1, 4, "", ""]),
])
def test_a_model_of_open_sides_loads_with_the_sides_left_open(op, attrs, inferred):
    # A model exported with dynamic height and width: its load once failed on the unknown size.
    model = make_model([helper.make_node(op, ["x"], ["y"], **attrs)], [("x", [1, 4, "H", "W"])], [("y", None)])
    assert IRGraph(model).get_shape("y") == inferred


def test_session_runs_attention_and_product_nodes_and_collects_the_intermediates():
    from onnx import numpy_helper
    from vexo.api.session import Session
    rng = np.random.default_rng(10)
    w = rand(rng, 1, 3, 1, 4)
    nodes = [helper.make_node("exDotAttend", ["q", "k", "v"], ["o"], name="att", scale=0.5),
             helper.make_node("Relu", ["o"], ["r"], name="relu"),
             helper.make_node("exDotProduct", ["w", "r"], ["y"], name="dp")]
    model = make_model(nodes, [("q", [2, 8, 1, 6]), ("k", [2, 8, 1, 5]), ("v", [2, 3, 1, 5])], [("y", None)],
                       initializers=[numpy_helper.from_array(w, "w")])
    sess = Session(IRGraph(model))
    q, k, v = rand(rng, 2, 8, 1, 6), rand(rng, 2, 8, 1, 5), rand(rng, 2, 3, 1, 5)
    inters = {}
    (y,) = sess.run({"q": q, "k": k, "v": v}, inters)
    o, _, _ = attention_ref(q, k, v, 0.5)
    ref = np.einsum("kn,bkm->bnm", w[0, :, 0], np.maximum(o, 0)[:, :, 0])[:, :, None, :]
    np.testing.assert_allclose(y, ref, rtol=1e-5, atol=1e-5)
    assert sorted(inters) == ["att_q_matmul", "att_q_softmax"]
    # A quantised host run: the attention weights reach the values at the table's precision.
    table = {"att_q_softmax": q_entry("att_q_softmax", "int8", 1 / 255, -128)}
    inters = {}
    (yq,) = sess.run({"q": q, "k": k, "v": v}, inters, table)
    p = fake_ref(inters["att_q_softmax"]["tensor"], table["att_q_softmax"])
    o = np.einsum("bcm,bmn->bcn", v[:, :, 0], p)
    np.testing.assert_allclose(yq[:, :, 0], np.einsum("kn,bkm->bnm", w[0, :, 0], np.maximum(o, 0)),
                               rtol=1e-5, atol=1e-5)
    assert np.abs(yq - y).max() > 1e-4
