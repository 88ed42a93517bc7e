"""The recurrent rule module: unrolled and paired LSTMs fuse into one LSTM, the layout
nodes after an LSTM or GRU fold into exLSTM/exGRU, and the LSTM batch is widened to a
multiple of 4; onnxruntime (or the exLSTM reference) gives the same outputs."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds
from rule_case import check_rule, fuse, nodes_text, op_types, run_ort
from vexo.api import fuse_rules
from vexo.api.rules import lstm
from vexo.base.addon_kind import lstm as lstm_kind

n = helper.make_node
I, H = 5, 4


def weights(prefix, seed, dirs=1):
    rng = np.random.default_rng(seed)
    w = lambda *s: (rng.standard_normal(s) * 0.5).astype(np.float32)
    return [init(prefix + "W", w(dirs, 4 * H, I)), init(prefix + "R", w(dirs, 4 * H, H)),
            init(prefix + "B", w(dirs, 8 * H))]


def test_lstm_tables():
    assert list(lstm.fuse_lstm) == ["align_lstm_batch", "fuse_lstm_union", "fuse_forward_backward_bilstm",
                                    "replace_lstm_union", "replace_lstm_union2", "replace_lstm_union3",
                                    "replace_lstm_union6", "replace_lstm_union7", "replace_lstm_union8",
                                    "replace_lstm_union9"]
    assert list(lstm.cvt_lstm) == ["fuse_lstm_transpose_reshape", "fuse_gru_transpose_reshape"]
    bi = lstm.fuse_lstm["fuse_forward_backward_bilstm"]
    assert bi["n_pre_nodes"] == [1] * 6 + [2] and bi["q_equal"] is False
    assert "q_equal" not in lstm.fuse_lstm["align_lstm_batch"] and lstm.fuse_lstm["fuse_lstm_union"]["q_equal"] is False
    assert lstm.cvt_lstm["fuse_gru_transpose_reshape"]["ops"] == ["GRU"]
    assert lstm.fuse_lstm["align_lstm_batch"] is fuse_rules.fuse_rules["align_lstm_batch"]


# ---- unrolled LSTM ----

def unrolled_model(steps=3, backward=False, vary_w=False, concat_extra=False, split_extra=False, state_out=False):
    """X [steps, 1, I] -> Split -> one single-step LSTM per slice chained through Y_h, Y_c
    -> Concat of the step outputs. `backward`: the chain starts at the last slice."""
    order = list(reversed(range(steps))) if backward else list(range(steps))
    xs = [f"x{i}" for i in range(steps)]
    nodes = [n("Split", ["X"], xs, name="split", axis=0)]
    inits = weights("", 1) + [init("seq1", np.array([1], np.int32)), init("h0", np.zeros([1, 1, H], np.float32)),
                              init("c0", np.zeros([1, 1, H], np.float32))]
    if vary_w:
        inits += [init("W2", np.ones([1, 4 * H, I], np.float32))]
    h, c, ys = "h0", "c0", []
    for k, i in enumerate(order):
        w = "W2" if vary_w and k == steps - 1 else "W"
        nodes.append(n("LSTM", [xs[i], w, "R", "B", "seq1", h, c], [f"y{k}", f"h{k + 1}", f"c{k + 1}"],
                       name=f"step{k}", hidden_size=H))
        h, c = f"h{k + 1}", f"c{k + 1}"
        ys.append(f"y{k}")
    if concat_extra:
        ys.append("y0")
    nodes.append(n("Concat", ys, ["Y"], name="concat", axis=0))
    outs = [("Y", None)] + ([(h, None)] if state_out else [])
    if split_extra:  # a reader of a slice outside the chain keeps the Split
        nodes.insert(1, n("Relu", ["x0"], ["x0r"], name="relu"))
        outs.append(("x0r", None))
    return make_model(nodes, [("X", [steps, 1, I])], outs, inits)


@pytest.mark.parametrize("steps,backward,split_extra,after", [
    (3, False, False, ["LSTM", "Reshape"]),
    (3, True, False, ["ReverseSequence", "LSTM", "Reshape"]),
    (1, False, False, ["ReverseSequence", "LSTM", "Reshape"]),  # slice 0 is also the last
    (3, False, True, ["LSTM", "Reshape", "Split", "Relu"]),
])
def test_unrolled_steps_fuse_to_one_lstm(steps, backward, split_extra, after):
    fused = check_rule(unrolled_model(steps, backward, split_extra=split_extra), ["fuse_lstm_union"], after)
    lstm_node = fused.graph.node[after.index("LSTM")]
    assert lstm_node.name == f"step{steps - 1}_fuse" and lstm_node.input[1:4] == ["W", "R", "B"]


# different weights in one step; a Concat of more inputs than steps; the last state read
@pytest.mark.parametrize("kw", [dict(vary_w=True), dict(concat_extra=True), dict(state_out=True)])
def test_unrolled_chain_that_breaks_stays(kw):
    check_rule(unrolled_model(3, **kw), ["fuse_lstm_union"], None)


# ---- bidirectional pair ----

def bilstm_model(linked=True, extra_reader=False, seq_input=True, s=6, split=None):
    """X -> ReverseSequence -> LSTM_b -> Reshape -> ReverseSequence, X -> LSTM_f -> Reshape,
    joined on the hidden axis (batch 1). `split`: X comes from a Relu that also feeds a Split
    whose outputs are "unread" or "read"."""
    inits = weights("f", 2) + weights("b", 3) + [
        init("seq_b", np.array([s], np.int64)), init("shape3", np.array([s, 1, H], np.int64)),
        init("h0", np.zeros([1, 1, H], np.float32)), init("c0", np.zeros([1, 1, H], np.float32)),
        init("seq_i", np.array([s], np.int32))]
    f_x = "X" if linked else "Z"
    nodes = [
        n("ReverseSequence", ["X", "seq_b"], ["xr"], name="rev1", time_axis=0, batch_axis=1),
        n("LSTM", ["xr", "fW", "fR", "fB", "", "h0", "c0"], ["yb", "yb_h"], name="lstm_b", hidden_size=H),
        n("Reshape", ["yb", "shape3"], ["yb3"], name="rs_b"),
        n("ReverseSequence", ["yb3", "seq_b"], ["ybr"], name="rev2", time_axis=0, batch_axis=1),
        n("LSTM", [f_x, "bW", "bR", "bB", "seq_i" if seq_input else "", "h0", "c0"], ["yf"], name="lstm_f",
          hidden_size=H),
        n("Reshape", ["yf", "shape3"], ["yf3"], name="rs_f"),
        n("Concat", ["yf3", "ybr"], ["Y"], name="concat", axis=2),
    ]
    ins = [("X", [s, 1, I])] + ([("Z", [s, 1, I])] if not linked else [])
    outs = [("Y", None)] + ([("yb_h", None)] if extra_reader else [])
    if split:
        ins = [("X0", [s, 1, I])]
        nodes[:0] = [n("Relu", ["X0"], ["X"], name="relu"), n("Split", ["X"], ["p0", "p1"], name="split", axis=0)]
        if split == "read":
            outs.append(("p0", None))
    return make_model(nodes, ins, outs, inits)


@pytest.mark.parametrize("seq_input,split,after", [
    (True, None, ["LSTM", "Reshape"]),
    (False, None, ["LSTM", "Reshape"]),
    (True, "unread", ["Relu", "LSTM", "Reshape"]),  # the idle Split of X goes too
])
def test_forward_and_reversed_lstm_fuse_to_bidirectional(seq_input, split, after):
    fused = check_rule(bilstm_model(seq_input=seq_input, split=split), ["fuse_forward_backward_bilstm"], after)
    node = fused.graph.node[after.index("LSTM")]
    assert node.name == "lstm_f" and node.input[0] == "X" and (node.input[4] != "") == seq_input
    assert {a.name: helper.get_attribute_value(a) for a in node.attribute}["direction"] == b"bidirectional"


@pytest.mark.parametrize("kw", [dict(linked=False), dict(extra_reader=True), dict(split="read")])
def test_bidirectional_pair_that_is_not_self_contained_stays(kw):
    check_rule(bilstm_model(**kw), ["fuse_forward_backward_bilstm"], None)


def test_bidirectional_pair_with_state_from_outside_declines():
    model = bilstm_model()
    model.graph.input.append(helper.make_tensor_value_info("H0", TensorProto.FLOAT, [1, 1, H]))
    model.graph.node[4].input[5] = "H0"
    check_rule(model, ["fuse_forward_backward_bilstm"], None)


# ---- exLSTM / exGRU layout ----

def rnn_layout_model(op="LSTM", dirs=2, s=5, b=2, tail="transpose_reshape", **attrs):
    g = 3 if op == "GRU" else 4
    rng = np.random.default_rng(4)
    w = lambda *sh: (rng.standard_normal(sh) * 0.5).astype(np.float32)
    inits = [init("W", w(dirs, g * H, I)), init("R", w(dirs, g * H, H)), init("B", w(dirs, 2 * g * H)),
             init("snc", np.array([s, b, dirs * H], np.int64)), init("flat", np.array([s * b, dirs * H], np.int64))]
    direction = attrs.pop("direction", "bidirectional" if dirs == 2 else "forward")
    nodes = [n(op, ["X", "W", "R", "B"], ["y", "y_h"], name="rnn", hidden_size=H, direction=direction, **attrs)]
    if tail == "reshape":
        nodes.append(n("Reshape", ["y", "snc"], ["Y"], name="rs"))
    else:
        nodes.append(n("Transpose", ["y"], ["yt"], name="tp", perm=[0, 2, 1, 3]))
        nodes.append(n("Reshape", ["yt", "snc" if tail == "transpose_reshape" else "flat"], ["Y"], name="rs"))
    return make_model(nodes, [("X", [s, b, I])], [("Y", None)], inits, opset=14)


def ex_outputs(ir, feeds, model=None):
    """The fused graph (`model`, by default the graph's own) run node by node: exLSTM/exGRU
    through its reference, the rest alone through onnxruntime."""
    from onnx import numpy_helper
    model = ir.model if model is None else model
    vals = dict(feeds)
    vals.update({t.name: numpy_helper.to_array(t) for t in model.graph.initializer})
    for node in model.graph.node:
        ins = [vals[i] for i in node.input if i]
        if node.op_type in ("exLSTM", "exGRU"):
            outs = lstm_kind.lstm_infer(ir, node, ins, None, {})
        else:
            m = make_model([node], [(i, list(vals[i].shape), helper.np_dtype_to_tensor_dtype(vals[i].dtype))
                                    for i in node.input if i], [(o, None) for o in node.output if o], opset=14)
            outs = run_ort(m, {i: vals[i] for i in node.input if i})
        vals.update(zip(node.output, outs))
    return [vals[o.name] for o in model.graph.output]


@pytest.mark.parametrize("op,dirs,tail,after", [
    ("LSTM", 2, "transpose_reshape", ["exLSTM"]),
    ("LSTM", 1, "reshape", ["exLSTM"]),
    ("GRU", 2, "transpose_reshape", ["exGRU"]),
    ("LSTM", 2, "transpose_flat", ["exLSTM", "Reshape", "Reshape"]),  # the Transpose form
])
def test_layout_nodes_fold_into_extended_rnn(op, dirs, tail, after):
    model = rnn_layout_model(op, dirs, tail=tail)
    key = "fuse_gru_transpose_reshape" if op == "GRU" else "fuse_lstm_transpose_reshape"
    feeds = random_feeds(model)
    ir, _ = fuse(model, [key])
    assert op_types(ir.model) == after and ir.has_addon_kind
    kept, _ = fuse(model, [key], disable=[key])
    assert op_types(kept.model) == op_types(model)
    node = ir.model.graph.node[0]
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    assert attrs["input_layout"] == b"snc" and attrs["sequence_size"] == 5 and attrs["batch_size"] == 2
    assert ("has_dropout" in attrs) == (op == "LSTM") and attrs["hidden_size"] == H
    for got, want in zip(ex_outputs(ir, feeds), run_ort(model, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("kw", [dict(clip=3.0), dict(direction="reverse", dirs=1), dict(layout_perm=True),
                                dict(sizes_fed=True),
                                # a Reshape alone keeps Y's [dirs, batch] order, which "snc" swaps
                                dict(tail="reshape"),
                                dict(y_out=True)])
def test_layout_fold_declines(kw):
    if kw.pop("y_out", False):  # Y itself a graph output: the fold would leave it unwritten
        model = rnn_layout_model()
        model.graph.output.append(helper.make_tensor_value_info("y", TensorProto.FLOAT, None))
    elif kw.pop("sizes_fed", False):  # the Reshape's sizes a graph input
        model = rnn_layout_model(tail="reshape", dirs=1)
        snc = next(t for t in model.graph.initializer if t.name == "snc")
        model.graph.initializer.remove(snc)
        model.graph.input.append(helper.make_tensor_value_info("snc", TensorProto.INT64, [3]))
        del model.graph.output[:]  # its sizes declared, as an export records them
        model.graph.output.append(helper.make_tensor_value_info("Y", TensorProto.FLOAT, [5, 2, H]))
    elif kw.pop("layout_perm", False):
        model = rnn_layout_model(tail="transpose_flat")
        model.graph.node[1].attribute[0].ints[:] = [2, 0, 1, 3]
    else:
        dirs = kw.pop("dirs", 2)
        model = rnn_layout_model(dirs=dirs, **kw)
    ir, _ = fuse(model, ["fuse_lstm_transpose_reshape"])
    assert op_types(ir.model) == op_types(model) and not ir.has_addon_kind


# ---- batch alignment ----

def batch_model(batch=3, state="input", y_only=False):
    """LSTM over batch `batch` with its initial states a graph input, a constant or omitted."""
    inits = weights("", 5)
    ins = [("X", [4, batch, I])]
    if state == "input":
        ins += [("h0", [1, batch, H]), ("c0", [1, batch, H])]
    elif state == "const":
        rng = np.random.default_rng(6)
        inits += [init("h0", rng.standard_normal([1, batch, H]).astype(np.float32)),
                  init("c0", rng.standard_normal([1, batch, H]).astype(np.float32))]
    states = ["h0", "c0"] if state != "none" else ["", ""]
    outs = ["Y"] if y_only else ["Y", "Y_h", "Y_c"]
    node = n("LSTM", ["X", "W", "R", "B", ""] + states, outs, name="lstm", hidden_size=H)
    return make_model([node], ins, [(o, None) for o in outs], inits)


@pytest.mark.parametrize("batch,state,y_only,target,after", [
    (3, "input", False, "lite", ["Pad"] * 3 + ["LSTM"] + ["Slice"] * 3),
    (3, "input", False, "w2", ["Concat"] * 3 + ["LSTM"] + ["Slice"] * 3),
    (6, "const", False, "w2", ["Concat", "LSTM"] + ["Slice"] * 3),  # constants widen as constants
    (5, "none", True, "lite", ["Pad", "LSTM", "Slice"]),
])
def test_lstm_batch_widens_to_multiple_of_four(batch, state, y_only, target, after):
    fused = check_rule(batch_model(batch, state, y_only), ["align_lstm_batch"], after, npu_target=target)
    node = fused.graph.node[after.index("LSTM")]
    assert node.name == "lstm" and [o.name for o in fused.graph.output] == (["Y"] if y_only else ["Y", "Y_h", "Y_c"])


@pytest.mark.parametrize("batch", [1, 4, 8])
def test_lstm_batch_already_aligned_stays(batch):
    check_rule(batch_model(batch), ["align_lstm_batch"], None)


@pytest.mark.parametrize("state_shape", [[], [3]])
def test_constant_state_without_a_batch_axis_is_left_to_the_node(state_shape):
    # The model is invalid; the rule has no axis 1 to widen and must leave it as it is.
    inits = weights("", 5) + [init("h0", np.zeros(state_shape, np.float32))]
    model = make_model([n("LSTM", ["X", "W", "R", "B", "", "h0"], ["Y"], name="lstm", hidden_size=H)],
                       [("X", [4, 3, I])], [("Y", None)], inits)
    ir, _ = fuse(model, ["align_lstm_batch"])
    assert nodes_text(ir.model) == nodes_text(model)


def test_widened_lstm_is_not_widened_again():
    ir, _ = fuse(batch_model(3), ["align_lstm_batch"])
    before = [str(x) for x in ir.model.graph.node]
    from vexo.api import pass_driver as pd
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes=["align_lstm_batch"], passes_dis=[],
                                                     check_disable=True)
    assert [str(x) for x in ir.model.graph.node] == before


# ---- the quantisation table across the rewrites ----

def tensor_values(model, feeds):
    """Every float tensor of `model` (inputs, constants, node outputs) on `feeds`."""
    from onnx import numpy_helper
    m = make_model(list(model.graph.node), [(i.name, [d.dim_value for d in i.type.tensor_type.shape.dim])
                                            for i in model.graph.input],
                   [(o, None) for nd in model.graph.node for o in nd.output if o], list(model.graph.initializer))
    vals = dict(zip([o.name for o in m.graph.output], run_ort(m, feeds)))
    vals.update(feeds)
    vals.update({t.name: numpy_helper.to_array(t) for t in model.graph.initializer})
    return {k: v for k, v in vals.items() if v.dtype == np.float32}


# New constants (joined directions, widened initial states) stand for constants that had
# entries: they get entries covering their values, and the bias finishing can read them.
@pytest.mark.parametrize("model,key", [(batch_model(3, "const"), "align_lstm_batch"),
                                       (bilstm_model(), "fuse_forward_backward_bilstm")],
                         ids=["widened states", "joined directions"])
def test_new_recurrent_constants_get_entries_under_a_table(model, key):
    from onnx import numpy_helper
    from vexo.api import calib_kit as ck
    tab = {k: {"name": k, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [float(min(v.min(), 0))],
               "max": [float(max(v.max(), 0))], "scale": [], "zero_point": [], "ori_min": [float(v.min())],
               "ori_max": [float(v.max())]} for k, v in tensor_values(model, random_feeds(model)).items()}
    ir, tab = fuse(model, [key], quant_tab=tab)
    (rnn,) = [x for x in ir.model.graph.node if x.op_type == "LSTM"]
    consts = {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}
    for k in (1, 2, 3, 5, 6):
        name = rnn.input[k]
        e = tab[name]
        assert min(e["min"]) <= consts[name].min() and consts[name].max() <= max(e["max"]), name
    meta = {i: {"shape": ir.get_shape(i), "mean": [0.0], "std": [1.0]} for i in ir.inputs}
    ck.compute_param(ir, tab, {"inputs_meta": {"attrs": meta}})
    assert len(tab[rnn.input[3]]["scale"]) == len(tab[rnn.input[3]]["zero_point"]) > 0
