"""The four outside extended operators against their references: onnxruntime on the
standard sub-graphs they replace, or a NumPy statement of the same computation."""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest
from onnx import TensorProto, helper

from addon_kind_helpers import init, make_model, run_ort
from proposal_ref import numpy_proposal
from vexo.api.model_net import IRGraph
from vexo.base.addon_kind import addon_kind as ak
from vexo.base.addon_kind import exFcclipNonzero, gelu, lstm, proposal


def graph_of(node, inputs, outputs):
    return IRGraph(make_model([node], inputs, outputs))


# ---------------------------------------------------------------------------------- exGelu

def test_gelu_is_the_erf_form_in_float32():
    x = np.linspace(-6, 6, 97, dtype=np.float32).reshape(1, 97)
    node = helper.make_node("exGelu", ["x"], ["y"], name="g")
    ir = graph_of(node, [("x", [1, 97])], [("y", [1, 97])])
    (y,) = gelu.gelu_infer(ir, node, [x], None, {})
    erf = np.vectorize(math.erf)
    np.testing.assert_allclose(y, 0.5 * x * (1 + erf(x / np.sqrt(2))), rtol=1e-6, atol=1e-7)
    assert y.dtype == np.float32
    (ref,) = run_ort(make_model([helper.make_node("Gelu", ["x"], ["y"])], [("x", [1, 97])], [("y", [1, 97])],
                                opset=20), {"x": x})
    np.testing.assert_allclose(y, ref, rtol=1e-6, atol=1e-6)
    assert gelu.gelu_shape_infer(ir, node, [[1, None]], [np.float16]) == ([[1, None]], [np.dtype("float16")])



@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_gelu_gives_each_element_the_bits_of_its_own_formula(dtype):
    # Large enough for the pool to cut it and for many blocks, an odd length so that the last
    # piece is short, values of every band of erf's argument and both signs: the kernel visits
    # them out of order and on several threads, and each element must come out as the float32
    # formula with the C library's erff gives it alone.
    erff = ctypes.CDLL(ctypes.util.find_library("m")).erff
    erff.restype, erff.argtypes = ctypes.c_float, [ctypes.c_float]
    n = 5 * 8192 + 77
    x = (np.random.default_rng(0).standard_normal(n) * 3).astype(dtype)
    x[[0, 9000, n - 1]] = [np.nan, np.inf, -np.inf]
    node = helper.make_node("exGelu", ["x"], ["y"], name="g")
    ir = graph_of(node, [("x", [1, n])], [("y", [1, n])])
    (y,) = gelu.gelu_infer(ir, node, [x.reshape(1, n)], None, {})
    f = x.astype(np.float32)
    e = np.array([erff(v) for v in (f * np.float32(0.70710678118654752440)).tolist()], np.float32)
    with np.errstate(invalid="ignore"):  # -inf gives -inf * 0, a NaN, as the kernel has it
        ref = (np.float32(0.5) * f * (np.float32(1) + e)).astype(dtype)
    assert y.dtype == dtype and y.shape == (1, n)
    assert y.tobytes() == ref.reshape(1, n).tobytes()

# ----------------------------------------------------------------------------- exLSTM/exGRU

def rnn_case(op, direction, seq_lens=False, linear_before_reset=0, S=5, B=3, I=4, H=6, seed=0):
    rng = np.random.default_rng(seed)
    D = 2 if direction == "bidirectional" else 1
    G = 4 if op == "LSTM" else 3
    a = lambda *s: (rng.standard_normal(s) * 0.5).astype(np.float32)
    arrays = {"X": a(S, B, I), "W": a(D, G * H, I), "R": a(D, G * H, H), "B": a(D, 2 * G * H),
              "initial_h": a(D, B, H)}
    names = ["X", "W", "R", "B", "seq" if seq_lens else "", "initial_h"]
    if seq_lens:
        arrays["seq"] = np.array([S, 2, S - 1][:B], np.int32)
    if op == "LSTM":
        arrays.update(initial_c=a(D, B, H), P=a(D, 3 * H))
        names += ["initial_c", "P"]
    attrs = dict(hidden_size=H, direction=direction)
    if op == "GRU":
        attrs["linear_before_reset"] = linear_before_reset
    return arrays, names, attrs, (S, B, D, H)


def ort_rnn(op, arrays, names, attrs, dims):
    S, B, D, H = dims
    outs = ["Y", "Y_h"] + (["Y_c"] if op == "LSTM" else [])
    nodes = [helper.make_node(op, names, outs, **attrs),
             helper.make_node("Transpose", ["Y"], ["Yt"], perm=[0, 2, 1, 3]),
             helper.make_node("Reshape", ["Yt", "snc"], ["Y_snc"])]
    feeds = {n: arrays[n] for n in names if n}
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    model = make_model(nodes, inputs, [("Y", None), ("Y_snc", None)] + [(o, None) for o in outs[1:]],
                       [init("snc", np.array([S, B, D * H], np.int64))])
    y, y_snc, *states = run_ort(model, feeds)
    return y, y_snc, states


@pytest.mark.parametrize("op, direction, extra", [
    ("LSTM", "forward", {}),
    ("LSTM", "reverse", {}),
    ("LSTM", "bidirectional", {}),
    ("LSTM", "bidirectional", {"seq_lens": True}),
    ("GRU", "forward", {}),
    ("GRU", "reverse", {"seq_lens": True}),
    ("GRU", "bidirectional", {}),
    ("GRU", "bidirectional", {"linear_before_reset": 1}),
])
def test_recurrences_match_onnxruntime_in_both_layouts(op, direction, extra):
    arrays, names, attrs, dims = rnn_case(op, direction, **extra)
    S, B, D, H = dims
    y, y_snc, states = ort_rnn(op, arrays, names, attrs, dims)
    ex_op = "ex" + op
    outs = ["Y", "Y_h"] + (["Y_c"] if op == "LSTM" else [])
    for in_layout in ["snc", "sbnc"]:
        for out_layout, ref in [("snc", y_snc), ("sbnc", y)]:
            node = helper.make_node(ex_op, names, outs, name="rnn", input_layout=in_layout, output_layout=out_layout,
                                    sequence_size=S, batch_size=B, **attrs)
            x = arrays["X"] if in_layout == "snc" else arrays["X"].reshape(S, 1, B, -1)
            feeds = dict(arrays, X=x)
            ir = graph_of(node, [(n, list(feeds[n].shape), helper.np_dtype_to_tensor_dtype(feeds[n].dtype))
                                 for n in names if n], [(o, None) for o in outs])
            # The engine may hand over placeholders at omitted inputs or leave them out.
            for inputs in ([feeds[n] if n else None for n in names], [feeds[n] for n in names if n]):
                got = ak.extend_infer(ir, ir.node[0], inputs, None, {})
                assert len(got) == len(outs)
                np.testing.assert_allclose(got[0], ref, rtol=1e-5, atol=1e-5)
                for g, r in zip(got[1:], states):
                    np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
            in_shapes = [list(feeds[n].shape) for n in names if n]
            shapes, dtypes = lstm.lstm_shape_infer(ir, ir.node[0], in_shapes, [np.float32] * len(in_shapes))
            assert shapes == [list(t.shape) for t in got] and dtypes == [np.dtype("float32")] * len(outs)


def test_rnn_shape_takes_the_sequence_from_the_input_when_known():
    node = helper.make_node("exLSTM", ["X", "W", "R"], ["Y", "Y_h", "Y_c"], name="l", hidden_size=6,
                            sequence_size=5, batch_size=3, output_layout="snc", direction="bidirectional")
    ir = graph_of(node, [("X", [5, 3, 4]), ("W", [2, 24, 4]), ("R", [2, 24, 6])], [("Y", None)])
    shapes, _ = lstm.lstm_shape_infer(ir, node, [[9, 3, 4], [2, 24, 4], [2, 24, 6]], [np.float32] * 3)
    assert shapes == [[9, 3, 12], [2, 3, 6], [2, 3, 6]]
    shapes, _ = lstm.lstm_shape_infer(ir, node, [[None, None, 4], [2, 24, 4], [2, 24, 6]], [np.float32] * 3)
    assert shapes[0] == [5, 3, 12]


def test_rnn_refuses_other_activations():
    node = helper.make_node("exGRU", ["X", "W", "R"], ["Y", "Y_h"], name="gru", hidden_size=2,
                            activations=["Relu", "Tanh"])
    with pytest.raises(ValueError, match="exGRU 'gru': only the default activations are supported"):
        graph_of(node, [("X", [1, 1, 1]), ("W", [1, 6, 1]), ("R", [1, 6, 2])], [("Y", None)])


# ------------------------------------------------------------------------- exFcclipNonzero

def fcclip_pattern(s0, repeat, t_shape):
    """The fourteen-node attention-mask sub-graph the operator replaces (plus the nodes that
    build the ScatterND's all-false updates)."""
    s1 = [s0[0], repeat, s0[2], s0[3]]
    i_shape = [repeat, s0[2], s0[0], s0[3]]
    rows = int(np.prod(i_shape[:-1]))
    n = helper.make_node
    nodes = [
        n("Expand", ["X", "shape1"], ["e"]),
        n("Transpose", ["e"], ["t"], perm=[1, 2, 0, 3]),
        n("Less", ["t", "T"], ["M"]),
        n("Cast", ["M"], ["mc"], to=TensorProto.INT64),
        n("ReduceSum", ["mc", "last"], ["s"], keepdims=0),
        n("Equal", ["s", "width"], ["full"]),
        n("Reshape", ["full", "flat"], ["fr"]),
        n("NonZero", ["fr"], ["nz"]),
        n("Reshape", ["nz", "one_row"], ["nzr"]),
        n("Transpose", ["nzr"], ["nzt"], perm=[1, 0]),
        n("Reshape", ["nzt", "col"], ["idx"]),
        n("Reshape", ["M", "row_shape"], ["data"]),
        n("Shape", ["idx"], ["idx_shape"]),
        n("Slice", ["idx_shape", "zero", "one"], ["k"]),
        n("Concat", ["k", "width"], ["upd_shape"], axis=0),
        n("ConstantOfShape", ["upd_shape"], ["upd"], value=helper.make_tensor("v", TensorProto.BOOL, [1], [False])),
        n("ScatterND", ["data", "idx", "upd"], ["sc"]),
        n("Reshape", ["sc", "i_shape"], ["out"]),
    ]
    i64 = lambda v: np.array(v, np.int64)
    inits = [init("shape1", i64(s1)), init("last", i64([-1])), init("width", i64([s0[3]])), init("flat", i64([-1])),
             init("one_row", i64([1, -1])), init("col", i64([-1, 1])), init("row_shape", i64([rows, s0[3]])),
             init("zero", i64([0])), init("one", i64([1])), init("i_shape", i64(i_shape))]
    return make_model(nodes, [("X", s0), ("T", t_shape)], [("out", None, TensorProto.BOOL)], inits)


@pytest.mark.parametrize("s0, repeat, t_shape", [
    ([1, 1, 10, 6], 4, [4, 10, 1, 6]),
    ([2, 1, 5, 3], 3, [1]),
    ([1, 3, 4, 5], 3, [3, 4, 1, 5]),
])
def test_fcclip_nonzero_matches_the_subgraph(s0, repeat, t_shape):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(s0).astype(np.float32)
    t = (rng.standard_normal(t_shape) + 1.2).astype(np.float32)
    (ref,) = run_ort(fcclip_pattern(s0, repeat, t_shape), {"X": x, "T": t})
    assert ref.all(axis=-1).sum() == 0 and (x.reshape(-1) < 1.2).any()
    node = helper.make_node("exFcclipNonzero", ["X", "T"], ["out"], name="nz", repeat=repeat)
    ir = graph_of(node, [("X", s0), ("T", t_shape)], [("out", None, TensorProto.BOOL)])
    (got,) = exFcclipNonzero.exFcclipNonzero_infer(ir, node, [x, t], None, {})
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, ref)
    shapes, dtypes = exFcclipNonzero.exFcclipNonzero_shape_infer(ir, node, [s0, t_shape], [np.float32] * 2)
    assert shapes == [list(ref.shape)] and dtypes == [np.dtype("bool")]


def test_fcclip_nonzero_shape_falls_back_on_the_recorded_output():
    node = helper.make_node("exFcclipNonzero", ["X", "T"], ["out"], name="nz", repeat=2)
    ir = graph_of(node, [("X", [4, 5, 6]), ("T", [1])], [("out", [2, 5, 4, 6], TensorProto.BOOL)])
    shapes, _ = exFcclipNonzero.exFcclipNonzero_shape_infer(ir, node, [[4, 5, 6], [1]], [np.float32] * 2)
    assert shapes == [[2, 5, 4, 6]]


def test_fcclip_nonzero_clears_only_rows_that_mask_everything():
    node = helper.make_node("exFcclipNonzero", ["X", "T"], ["out"], name="nz", repeat=1)
    ir = graph_of(node, [("X", [1, 1, 2, 3]), ("T", [1])], [("out", None, TensorProto.BOOL)])
    x = np.array([[[[0, 0, 0], [0, 5, 0]]]], np.float32)
    (got,) = exFcclipNonzero.exFcclipNonzero_infer(ir, node, [x, np.array([1.0], np.float32)], None, {})
    np.testing.assert_array_equal(got, np.array([[[[False, False, False]], [[True, False, True]]]]))


# ------------------------------------------------------------------------------ exProposal

@pytest.mark.parametrize("post", [20, 100])
def test_proposal_matches_its_numpy_statement(post):
    rng = np.random.default_rng(5)
    A, H, W = 3, 6, 7
    anchors = np.array([[-8, -8, 23, 23], [-24, -8, 39, 23], [-8, -24, 23, 39]], np.float32)
    scores = rng.random((1, 2 * A, H, W)).astype(np.float32)
    deltas = (rng.standard_normal((1, 4 * A, H, W)) * 0.2).astype(np.float32)
    im_info = np.array([[90, 100, 1.0]], np.float32)
    attrs = dict(feat_stride=16, pre_nms_topn=60, post_nms_topn=post, nms_thresh=0.6, min_size=8.0)
    node = helper.make_node("exProposal", ["scores", "deltas", "im_info", "prop_anchors"], ["rois"], name="prop",
                            **attrs)
    ir = IRGraph(make_model([node], [("scores", list(scores.shape)), ("deltas", list(deltas.shape)),
                                     ("im_info", [1, 3])], [("rois", None)], [init("prop_anchors", anchors)]))
    (rois,) = proposal.proposal_infer(ir, node, [scores, deltas, im_info, anchors], None, {})
    ref = numpy_proposal(scores, deltas, im_info, anchors, 16, 60, post, 0.6, 8.0)
    # With room for more proposals than NMS keeps, the rows after the last one are zeros.
    assert rois.shape == (post, 5) and rois[-1].any() == (post == 20)
    np.testing.assert_allclose(rois, ref, rtol=1e-6, atol=1e-4)
    shapes, dtypes = proposal.proposal_shape_infer(ir, node, [list(scores.shape), list(deltas.shape), [1, 3], [3, 4]],
                                                   [np.float32] * 4)
    assert shapes == [[post, 5]] and dtypes == [np.dtype("float32")]
    assert [d.dim_value for d in ir.model.graph.output[0].type.tensor_type.shape.dim] == [post, 5]
