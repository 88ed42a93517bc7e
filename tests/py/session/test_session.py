"""The reference inference: plain models against onnxruntime, extended operators against
the node-by-node reference, constant copies and initializer feeds."""
import math
import os
import subprocess
import sys
import textwrap
import pickle

import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, vi
from onnx_models import run_ort as run_plain

from vexo.api.model_net import IRGraph
from vexo.api.session import Session


def run_ort(model, feeds):
    # The Session hands the model to the engine with its optimisations on, bit for bit.
    return run_plain(model, feeds, optimise=True)


def conv_model(batch=1):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    return make_model(nodes, [("x", [batch, 3, 8, 8])], [("y", [batch, 4, 8, 8])], [init("w", w), init("b", b)])


def gelu_model():
    s = np.array([2.0], np.float32)
    nodes = [helper.make_node("Mul", ["x", "s"], ["m"], name="mul"),
             helper.make_node("exGelu", ["m"], ["g"], name="gelu"),
             helper.make_node("Add", ["g", "x"], ["a"], name="add"),
             helper.make_node("Relu", ["a"], ["y"], name="relu")]
    return make_model(nodes, [("x", [2, 5])], [("y", [2, 5]), ("g", [2, 5])], [init("s", s)])


def gelu_ref(x, s=2.0):
    m = x * np.float32(s)
    g = 0.5 * m * (1 + np.vectorize(math.erf)(m / np.sqrt(2)))
    return np.maximum(g + x, 0).astype(np.float32), g.astype(np.float32)


def test_plain_model_matches_onnxruntime_and_describes_itself():
    model = conv_model()
    ir = IRGraph(model)
    sess = Session(ir)
    assert sess
    assert [(d.name, d.shape, d.type) for d in sess.get_inputs()] == [("x", [1, 3, 8, 8], "tensor(float)")]
    assert [(d.name, d.shape) for d in sess.get_outputs()] == [("y", [1, 4, 8, 8])]
    assert sess.get_node0_name() == "conv"
    x = np.random.default_rng(1).standard_normal((1, 3, 8, 8)).astype(np.float32)
    x_before = x.copy()
    out = sess.run({"x": x, "unknown": 1})
    np.testing.assert_allclose(out[0], run_ort(model, {"x": x})[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(x, x_before)
    assert out is not sess.run({"x": x}) and isinstance(out, list)
    pickle.dumps(out)
    # One session serves another batch and spatial size.
    x2 = np.ones((2, 3, 5, 6), np.float32)
    assert sess.run({"x": x2})[0].shape == (2, 4, 5, 6)


def test_sessions_over_the_same_values_hand_out_descriptors_of_their_own():
    ir = IRGraph(conv_model())
    data = conv_model().SerializeToString()
    first, second = Session(ir, data), Session(ir, data)
    first.get_inputs()[0].shape[0] = 99
    first.get_inputs()[0].name = "changed"
    first.get_inputs().append("junk")
    first.get_outputs().clear()
    # Nor does an edit reach the session that handed the descriptors out, nor its runs.
    for sess in (first, second):
        assert [(d.name, d.shape) for d in sess.get_inputs()] == [("x", [1, 3, 8, 8])]
        assert [(d.name, d.shape) for d in sess.get_outputs()] == [("y", [1, 4, 8, 8])]
    assert first.run({"x": np.ones((1, 3, 8, 8), np.float32)})[0].shape == (1, 4, 8, 8)
    assert [(d.name, d.shape) for d in Session(ir, data).get_inputs()] == [("x", [1, 3, 8, 8])]
    # Values that differ only in a dimension's kind (a size, a name, unknown) read apart.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu")]
    for dims in ([2, "n", None], [2, 3, None], [2, "n", 4]):
        model = helper.make_model(helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                                                    [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)]),
                                  opset_imports=[helper.make_opsetid("", 13)])
        assert Session(IRGraph(model), model.SerializeToString()).get_inputs()[0].shape == dims


def test_constants_are_copied_at_construction_and_feeds_override_them():
    model = conv_model()
    ir = IRGraph(model)
    sess = Session(ir)
    x = np.ones((1, 3, 8, 8), np.float32)
    ref = sess.run({"x": x})[0]
    ir.set_const("b", np.full(4, 100, np.float32))
    np.testing.assert_array_equal(sess.run({"x": x})[0], ref)
    # A feed entry for an initializer is used for that run only.
    zero_w = np.zeros((4, 3, 3, 3), np.float32)
    out = sess.run({"x": x, "w": zero_w, "b": np.full(4, -1.0, np.float32)})[0]
    np.testing.assert_array_equal(out, np.zeros_like(ref))
    np.testing.assert_array_equal(sess.run({"x": x})[0], ref)
    # Float64 overrides take the constant's element type.
    out = sess.run({"x": x, "b": np.full(4, 3.0)})[0]
    assert out.dtype == np.float32


def test_constant_inputs_are_left_out_of_the_descriptors():
    model = conv_model()
    model.graph.input.extend([vi("w", [4, 3, 3, 3])])
    sess = Session(IRGraph(model))
    assert [d.name for d in sess.get_inputs()] == ["x"]


def test_layer_model_is_copied_and_graph_data_backs_dataless_records():
    model = conv_model()
    ir = IRGraph(model)
    layer = ir.model
    sess = Session(ir, layer, forbit_release=True)
    del layer.graph.node[:]
    x = np.ones((1, 3, 8, 8), np.float32)
    np.testing.assert_allclose(sess.run({"x": x})[0], run_ort(model, {"x": x})[0], rtol=1e-5, atol=1e-5)


def test_extended_operator_runs_between_engine_stretches():
    ir = IRGraph(gelu_model())
    sess = Session(ir)
    x = np.linspace(-2, 2, 10, dtype=np.float32).reshape(2, 5)
    y, g = sess.run({"x": x})
    ry, rg = gelu_ref(x)
    np.testing.assert_allclose(y, ry, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(g, rg, rtol=1e-5, atol=1e-6)
    assert y.dtype == np.float32
    # Two stretches around the extended node, one engine each.
    stretches = [s for s in sess._plan if hasattr(s, "engines")]
    assert [[n.name for n in s.nodes] for s in stretches] == [["mul"], ["add", "relu"]]
    # The initializer of the first stretch is overridden by the feed; only that stretch
    # needs an engine that takes it as an input.
    y3, _ = sess.run({"x": x, "s": np.array([3.0], np.float32)})
    np.testing.assert_allclose(y3, gelu_ref(x, 3.0)[0], rtol=1e-5, atol=1e-6)
    assert [len(s.engines) for s in stretches] == [2, 1]


def bf16_after_extended_model():
    # x -> Cast(bf16) -> b | exGelu between the stretches | Cast(b) -> f, y = g + f: b goes from
    # one stretch to the next.
    nodes = [helper.make_node("Cast", ["x"], ["b"], name="to_bf16", to=TensorProto.BFLOAT16),
             helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
             helper.make_node("Cast", ["b"], ["f"], name="to_f32", to=TensorProto.FLOAT),
             helper.make_node("Add", ["g", "f"], ["y"], name="add")]
    x = np.array([[0.5, -1.25, 2.0, 3.0, -0.75]] * 2, np.float32)  # exact in bfloat16
    return make_model(nodes, [("x", [2, 5])], [("y", [2, 5])]), {"x": x}, gelu_ref(x, 1.0)[1] + x


def fed_sizes_after_extended_model():
    # exGelu -> Resize(sizes fed): the stretch's declared length of sizes is the engine's rank.
    nodes = [helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
             helper.make_node("Resize", ["g", "", "", "sizes"], ["y"], name="resize", mode="nearest")]
    x = np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 1, 2, 2)
    model = make_model(nodes, [("x", [1, 1, 2, 2]), ("sizes", [4], TensorProto.INT64)], [("y", None)], opset=15)
    return model, {"x": x, "sizes": np.array([1, 1, 4, 4], np.int64)}, \
        gelu_ref(x, 1.0)[1].repeat(2, axis=2).repeat(2, axis=3)


@pytest.mark.parametrize("build", [bf16_after_extended_model, fed_sizes_after_extended_model],
                         ids=["bfloat16_between_stretches", "fed_sizes"])
def test_stretches_around_an_extended_operator_run_what_one_engine_runs(build):
    model, feeds, want = build()
    got = Session(IRGraph(model)).run(feeds)
    np.testing.assert_allclose(got[0], want, rtol=1e-5, atol=1e-6)


def test_extended_operator_gets_the_callers_record_and_table():
    from vexo.base.addon_kind import addon_kind as ak
    seen = []

    def infer(ir, node, inputs, inters, quant_tab):
        seen.append((node.name, inters, quant_tab, inputs[1]))
        if inters is not None:
            inters[node.name + "_m"] = {"tensor": inputs[0], "dtype": "int16", "qtype": "sym"}
        return [inputs[0] * 2]

    def shape_infer(ir, node, in_shapes, in_dtypes):
        return [in_shapes[0]], [in_dtypes[0]]

    ak.addon_kinds["exSessTwice"] = {"infer": infer, "shape_infer": shape_infer}
    nodes = [helper.make_node("exSessTwice", ["x", ""], ["d"], name="tw"),
             helper.make_node("Relu", ["d"], ["y"], name="relu")]
    sess = Session(IRGraph(make_model(nodes, [("x", [2, 3])], [("y", [2, 3])])))
    x = -np.ones((2, 3), np.float32)
    inters, tab = {}, {"d": {"dtype": "int8"}}
    np.testing.assert_array_equal(sess.run({"x": x}, inters, tab)[0], np.zeros((2, 3), np.float32))
    assert seen[0][0] == "tw" and seen[0][1] is inters and seen[0][2] is tab and seen[0][3] is None
    assert list(inters) == ["tw_m"] and inters["tw_m"]["tensor"] is x
    sess.run({"x": x})
    assert seen[1][1] is None and seen[1][2] == {}


def test_quantised_run_follows_the_table_as_it_stands_at_each_run():
    from vexo.base.addon_kind import addon_kind as ak
    nodes = [helper.make_node("exStandardize", ["x"], ["s0"], name="st0", mode="layer", axes=[-1], eps=1e-5),
             helper.make_node("exStandardize", ["s0"], ["s1"], name="st1", mode="layer", axes=[-1], eps=1e-5),
             helper.make_node("Relu", ["s1"], ["y"], name="relu")]
    ir = IRGraph(make_model(nodes, [("x", [2, 8])], [("y", [2, 8])]))
    ir.npu_target = "t3"  # the target whose layer normalisation fakes its intermediates
    sess = Session(ir)
    x = np.random.default_rng(1).standard_normal((2, 8)).astype(np.float32)
    inters = {}
    plain = sess.run({"x": x}, inters, {})[0]
    tab = {n: {"name": n, "dtype": "int16", "qtype": "sym", "qmethod": "layer", "min": [], "max": [],
               "scale": [0.25], "zero_point": [0]} for n in inters}

    def node_by_node():
        v = x
        for node in ir.node[:2]:
            v = ak.extend_infer(ir, node, [v], None, tab)[0]
        return np.maximum(v, 0)

    coarse = sess.run({"x": x}, None, tab)[0]
    np.testing.assert_array_equal(coarse, node_by_node())
    assert not np.array_equal(coarse, plain)
    # The caller's edits between runs are what the next run applies.
    for entry in tab.values():
        entry["scale"] = [0.125]
    finer = sess.run({"x": x}, None, tab)[0]
    np.testing.assert_array_equal(finer, node_by_node())
    assert not np.array_equal(finer, coarse)
    tab.clear()
    np.testing.assert_array_equal(sess.run({"x": x}, None, tab)[0], plain)


def test_lstm_extended_node_matches_the_standard_operator():
    rng = np.random.default_rng(3)
    S, B, I, H = 4, 2, 3, 5
    W = (rng.standard_normal((1, 4 * H, I)) * 0.5).astype(np.float32)
    R = (rng.standard_normal((1, 4 * H, H)) * 0.5).astype(np.float32)
    X = rng.standard_normal((S, B, I)).astype(np.float32)
    def model(op):
        node = helper.make_node(op, ["X", "W", "R"], ["Y", "Y_h", "Y_c"], name="l", hidden_size=H)
        return make_model([node], [("X", [S, B, I])], [("Y", [S, 1, B, H]), ("Y_h", [1, B, H])],
                          [init("W", W), init("R", R)])
    ref = run_ort(model("LSTM"), {"X": X})
    got = Session(IRGraph(model("exLSTM"))).run({"X": X})
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


def test_model_without_outputs_gives_an_empty_list():
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [("x", [1, 2])], [("y", [1, 2])])
    ir = IRGraph(model)
    layer = ir.model
    del layer.graph.output[:]
    assert Session(ir, layer).run({"x": np.ones((1, 2), np.float32)}) == []


def chain_model(blocks=25, c=8, hw=8):
    """Blocks of Conv, Relu, MatMul and a residual Add: 4 * blocks standard nodes."""
    rng = np.random.default_rng(5)
    nodes, inits, x = [], [], "x"
    for b in range(blocks):
        p = f"b{b}_"
        inits += [init(p + "w", (rng.standard_normal((c, c, 3, 3)) * 0.2).astype(np.float32)),
                  init(p + "bias", (rng.standard_normal(c) * 0.1).astype(np.float32)),
                  init(p + "m", (rng.standard_normal((hw, hw)) * 0.3).astype(np.float32))]
        nodes += [helper.make_node("Conv", [x, p + "w", p + "bias"], [p + "c"], name=p + "conv", pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [p + "c"], [p + "r"], name=p + "relu"),
                  helper.make_node("MatMul", [p + "r", p + "m"], [p + "mm"], name=p + "mm"),
                  helper.make_node("Add", [p + "mm", x], [p + "out"], name=p + "add")]
        x = p + "out"
    return make_model(nodes, [("x", [1, c, hw, hw])], [(x, [1, c, hw, hw])], inits)


@pytest.fixture
def engine_builds(monkeypatch):
    """The models of the engine sessions built while the test runs, as the engine sees them."""
    import vexo.api.session as session_mod
    built = []
    real = session_mod._Engine

    def counting(data, *args, **kwargs):
        engine = real(data, *args, **kwargs)
        built.append(engine)
        return engine

    monkeypatch.setattr(session_mod, "_Engine", counting)
    return built


def engine_inputs(engine):
    from onnx import ModelProto
    return [i.name for i in ModelProto.FromString(engine.model_bytes).graph.input]


@pytest.mark.parametrize("binding", ["known", "absent", "other"])
def test_engines_come_from_the_public_class_where_the_binding_differs(monkeypatch, binding):
    import vexo.api.session as session_mod
    if binding == "absent":
        monkeypatch.setattr(session_mod, "_binding", lambda: None)
    elif binding == "other":
        class Other:  # a binding whose session class takes other arguments
            class InferenceSession:
                def __init__(self, *args):
                    raise TypeError("incompatible function arguments")
        monkeypatch.setattr(session_mod, "_binding", lambda: Other)
    model = conv_model()
    x = np.random.default_rng(5).standard_normal((2, 3, 8, 8)).astype(np.float32)
    sess = Session(IRGraph(model), model.SerializeToString())
    # The model as given (its declared batch of one), then the model rebuilt for two.
    np.testing.assert_array_equal(sess.run({"x": x[:1]})[0], run_ort(model, {"x": x[:1]})[0])
    np.testing.assert_array_equal(sess.run({"x": x})[0], run_ort(conv_model(batch=2), {"x": x})[0])


@pytest.mark.parametrize("in_place", [True, False])
def test_standard_model_runs_as_one_engine_with_constants_as_initializers(engine_builds, monkeypatch, in_place):
    import vexo.api.session as session_mod
    # Weights handed to the engine from the session's memory, or written into its model.
    monkeypatch.setattr(session_mod, "_IN_PLACE_BYTES", 0 if in_place else 1 << 40)
    model = chain_model()
    assert len(model.graph.node) == 100
    sess = Session(IRGraph(model))
    feeds = [np.random.default_rng(k).standard_normal((1, 8, 8, 8)).astype(np.float32) for k in range(3)]
    got = [sess.run({"x": x})[0] for x in feeds]
    assert len(engine_builds) == 1
    # Only the data input is fed: the engine holds the weights and may fold and pre-pack them.
    assert engine_inputs(engine_builds[0]) == ["x"]
    engine_builds.clear()
    for x, y in zip(feeds, got):
        np.testing.assert_array_equal(y, run_ort(model, {"x": x})[0])


@pytest.mark.parametrize("case, as_given", [
    ("model", True),
    ("constants listed as inputs", False),  # the engine gets them as constants only
    ("graph holds other values", False),  # the graph's values win, as for a ModelProto
    ("constant in typed fields", False),  # the bytes hold no raw values to read in place
    ("other shape", False),
    ("replaced constant", False),
])
def test_serialized_model_reaches_the_engine_as_given_where_its_bytes_fit(engine_builds, case, as_given):
    model = conv_model()
    ir = IRGraph(model)
    layer = type(model)()
    layer.CopyFrom(model)
    x = np.random.default_rng(1).standard_normal((2, 3, 5, 6) if case == "other shape" else (1, 3, 8, 8))
    feed = {"x": x.astype(np.float32)}
    if case == "constants listed as inputs":
        layer.graph.input.extend([vi("w", [4, 3, 3, 3]), vi("b", [4])])
    if case == "graph holds other values":
        next(t for t in layer.graph.initializer if t.name == "b").CopyFrom(init("b", np.full(4, 9, np.float32)))
    if case == "constant in typed fields":
        b = next(t for t in layer.graph.initializer if t.name == "b")
        b.CopyFrom(helper.make_tensor("b", TensorProto.FLOAT, [4], ir.get_array(b).tolist()))
    if case == "replaced constant":
        feed["b"] = np.zeros(4, np.float32)
    ref = Session(ir, layer).run(feed)[0]
    data = layer.SerializeToString()
    engine_builds.clear()
    sess = Session(ir, data)
    assert [d.name for d in sess.get_inputs()] == ["x"]
    got = [sess.run(feed)[0], sess.run(feed)[0]]
    assert [b.model_bytes == data for b in engine_builds] == [as_given]
    for out in got:
        np.testing.assert_array_equal(out, ref)
    if case != "other shape":
        m = type(model)()
        m.CopyFrom(model)
        if case == "replaced constant":
            next(t for t in m.graph.initializer if t.name == "b").CopyFrom(init("b", feed["b"]))
        np.testing.assert_allclose(got[0], run_ort(m, {"x": feed["x"]})[0], rtol=1e-5, atol=1e-5)


def test_engines_over_models_as_given_get_their_own_sessions_settings(monkeypatch):
    import vexo.api.session as session_mod
    seen = []
    real = session_mod._Engine

    def recording(data, opts, *args, **kwargs):
        seen.append((opts.intra_op_num_threads, opts.log_severity_level, opts.enable_mem_pattern))
        return real(data, opts, *args, **kwargs)

    monkeypatch.setattr(session_mod, "_Engine", recording)
    model = conv_model()
    ir = IRGraph(model)
    x = np.random.default_rng(3).standard_normal((1, 3, 8, 8)).astype(np.float32)
    settings = [{"intra_op_num_threads": 1}, {"intra_op_num_threads": 2},
                {"intra_op_num_threads": 1, "log_severity_level": 4}, {"intra_op_num_threads": 1},
                {"enable_mem_pattern": False}]
    for options in settings:
        sess = Session(ir, model.SerializeToString())
        sess.engine_options = dict(options)
        np.testing.assert_array_equal(sess.run({"x": x})[0], run_ort(model, {"x": x})[0])
    # A model this small has no work for the engine's pool: one thread unless the caller says.
    assert seen == [(o.get("intra_op_num_threads", 1), o.get("log_severity_level", 3),
                     o.get("enable_mem_pattern", True)) for o in settings]


def test_initializer_overrides_last_one_run_and_reuse_engines(engine_builds):
    model = conv_model()
    x = np.random.default_rng(2).standard_normal((1, 3, 8, 8)).astype(np.float32)
    w2 = np.random.default_rng(4).standard_normal((4, 3, 3, 3)).astype(np.float32)
    b2 = np.arange(4, dtype=np.float32)
    changed = {"w": init("w", w2), "b": init("b", b2)}
    cases = []
    for over in ({"w": w2}, {"b": b2}, {"w": w2, "b": b2}, {"w": w2}):
        m = type(model)()
        m.CopyFrom(model)
        for name in over:
            next(t for t in m.graph.initializer if t.name == name).CopyFrom(changed[name])
        cases.append((over, run_ort(m, {"x": x})[0]))
    ref = run_ort(model, {"x": x})[0]
    engine_builds.clear()
    sess = Session(IRGraph(model))
    np.testing.assert_array_equal(sess.run({"x": x})[0], ref)
    for over, expected in cases:
        np.testing.assert_allclose(sess.run({"x": x, **over})[0], expected, rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(sess.run({"x": x})[0], ref)
    # One engine without replaced constants and one per set of replaced names.
    assert len(engine_builds) == 4
    # A replacing value of another shape (here fewer output channels) is taken as given.
    y = sess.run({"x": x, "w": w2[:2], "b": b2[:2]})[0]
    assert y.shape == (1, 2, 8, 8)
    np.testing.assert_array_equal(sess.run({"x": x})[0], ref)


def test_constants_of_every_storage_reach_the_outputs():
    big = np.arange(128 * 128, dtype=np.float32).reshape(128, 128)
    consts = {"f16": np.arange(6, dtype=np.float16).reshape(2, 3), "flag": np.array([True, False]),
              "n": np.array(5, np.int64), "empty": np.zeros((0, 3), np.float32), "big": big}
    elem = {"f16": TensorProto.FLOAT16, "flag": TensorProto.BOOL, "n": TensorProto.INT64,
            "empty": TensorProto.FLOAT, "big": TensorProto.FLOAT}
    nodes = [helper.make_node("Identity", [k], [k + "_y"], name=k) for k in consts]
    outs = [vi(k + "_y", list(v.shape), elem[k]) for k, v in consts.items()]
    # The engine's own shape inference reads the shape constant of a Reshape.
    nodes.append(helper.make_node("Reshape", ["big", "to"], ["flat"], name="flat"))
    outs.append(vi("flat", [4, 4096]))
    inits = [init(k, v) for k, v in consts.items()] + [init("to", np.array([4, -1], np.int64))]
    ir = IRGraph(make_model(nodes, [], outs, inits))
    # An output of a layer model may be a constant itself.
    layer = ir.model
    layer.graph.output.append(vi("n", [], TensorProto.INT64))
    sess = Session(ir, layer)
    got = sess.run({})
    for (k, v), y in zip(consts.items(), got):
        assert y.dtype == v.dtype, k
        np.testing.assert_array_equal(y, v)
    np.testing.assert_array_equal(got[len(consts)], big.reshape(4, -1))
    got[-1][...] = 7
    assert sess.run({})[-1] == 5


def bf16_across_gelu(out_bf16):
    """x cast to bfloat16 before an extended node and read after it: the bfloat16 value
    crosses from one stretch to the next (and, with `out_bf16`, is a graph output too)."""
    nodes = [helper.make_node("Cast", ["x"], ["b"], name="to_bf16", to=TensorProto.BFLOAT16),
             helper.make_node("exGelu", ["x"], ["g"], name="gelu"),
             helper.make_node("Cast", ["b"], ["y"], name="to_f32", to=TensorProto.FLOAT)]
    outs = [("y", [2, 3]), ("g", [2, 3])] + ([("b", [2, 3], TensorProto.BFLOAT16)] if out_bf16 else [])
    return make_model(nodes, [("x", [2, 3])], outs)


# The engine hands no bfloat16 value to NumPy: such values cross between steps as float32.
@pytest.mark.parametrize("out_bf16", [False, True], ids=["inner", "also_output"])
def test_a_bfloat16_value_crosses_between_stretches(out_bf16):
    x = np.array([[1.5, -2.0, 0.25], [3.0, -0.5, 8.0]], np.float32)  # each a bfloat16 value exactly
    got = Session(IRGraph(bf16_across_gelu(out_bf16))).run({"x": x})
    np.testing.assert_array_equal(got[0], x)
    assert got[0].dtype == np.float32
    if out_bf16:
        assert got[2].dtype.name == "bfloat16"
        np.testing.assert_array_equal(got[2].astype(np.float32), x)


def one_thread(sess):
    sess.engine_options = {"intra_op_num_threads": 1, "inter_op_num_threads": 1}
    return sess


@pytest.mark.parametrize("case", ["standard", "replaced constant", "extended node"])
def test_feeds_run_side_by_side_only_where_the_runs_are_independent(case, monkeypatch):
    import threading
    rng = np.random.default_rng(9)
    if case == "extended node":
        ir, shape = IRGraph(gelu_model()), (2, 5)
    else:
        ir, shape = IRGraph(conv_model()), (1, 3, 8, 8)
    feeds = [{"x": rng.standard_normal(shape).astype(np.float32)} for _ in range(12)]
    if case == "replaced constant":
        feeds[5]["w"] = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    expected = [one_thread(Session(ir)).run(f) for f in feeds]
    threads = []
    real_run = Session.run

    def recording_run(self, *args):
        threads.append(threading.current_thread().name)
        return real_run(self, *args)

    import vexo.api.session as session_mod
    monkeypatch.setattr(session_mod, "_LOCKED_SECONDS", 1e-12)  # however short a run
    monkeypatch.setattr(Session, "run", recording_run)
    got = one_thread(Session(ir))._run_feeds(feeds)
    assert len(got) == len(feeds)
    for g, e in zip(got, expected):
        assert len(g) == len(e)
        for a, b in zip(g, e):
            np.testing.assert_array_equal(a, b)
    on_workers = [t.startswith("vexo-session") for t in threads]
    # The first run builds the engines, the next two are timed.
    assert not any(on_workers[:3])
    assert all(on_workers[3:]) if case == "standard" else not any(on_workers)


def test_a_failing_feed_among_side_by_side_runs_raises_as_alone():
    ir = IRGraph(conv_model())
    x = np.zeros((1, 3, 8, 8), np.float32)
    feeds = [{"x": x}] * 4 + [{}] + [{"x": x}] * 3
    with pytest.raises(ValueError, match="input 'x' is not fed"):
        one_thread(Session(ir))._run_feeds(feeds)


def test_feeds_with_inters_gather_each_runs_internal_tensors_in_feed_order():
    rng = np.random.default_rng(12)
    nodes = [helper.make_node("exDotAttend", ["q", "k", "v"], ["o"], name="att", scale=0.5),
             helper.make_node("Relu", ["o"], ["y"], name="relu")]
    ir = IRGraph(make_model(nodes, [("q", [1, 4, 1, 6]), ("k", [1, 4, 1, 5]), ("v", [1, 3, 1, 5])], [("y", None)]))
    feeds = [{n: rng.standard_normal(s).astype(np.float32) for n, s in
              (("q", (1, 4, 1, 6)), ("k", (1, 4, 1, 5)), ("v", (1, 3, 1, 5)))} for _ in range(5)]
    one_by_one = []
    for f in feeds:
        rec = {}
        Session(ir).run(f, rec)
        one_by_one.append(rec)
    inters = {}
    outs = Session(ir)._run_feeds(feeds, inters)
    assert list(inters) == ["att_q_matmul", "att_q_softmax"]
    for name, kept in inters.items():
        assert len(kept["tensors"]) == len(feeds) and kept["dtype"] is None and kept["qtype"] is None
        for got, rec in zip(kept["tensors"], one_by_one):
            np.testing.assert_array_equal(got, rec[name]["tensor"])
    # The table reaches the extended operator of every run.
    table = {"att_q_softmax": {"name": "att_q_softmax", "dtype": "int8", "qtype": "asym", "qmethod": "layer",
                               "min": [0.0], "max": [1.0], "scale": [1 / 255], "zero_point": [-128]}}
    quant = Session(ir)._run_feeds(feeds, None, table)
    for f, q, plain in zip(feeds, quant, outs):
        np.testing.assert_array_equal(q[0], Session(ir).run(f, None, table)[0])
        assert np.abs(q[0] - plain[0]).max() > 0


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs a process that may use two CPUs or more")
def test_engines_stay_on_the_cpus_the_process_may_use():
    # The engine's default pool pins a worker to every core of the machine; a process held
    # to one CPU must not get workers elsewhere.
    code = textwrap.dedent("""
        import os
        cpu = min(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})  # before any import starts a thread
        import numpy as np
        from onnx import helper, TensorProto
        from vexo.api.model_net import IRGraph
        from vexo.api.session import Session
        g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])])
        sess = Session(IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])))
        y = sess.run({"x": np.array([-1, 0, 1, 2], np.float32)})[0]
        tasks = os.listdir(f"/proc/{os.getpid()}/task")
        print(y.tolist(), sorted({c for t in tasks for c in os.sched_getaffinity(int(t))} - {cpu}))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "[0.0, 0.0, 1.0, 2.0] []\n"), run.stderr


def test_outputs_left_unnamed_where_all_are_required_run():
    # The engine crashes the process on a Split or Loop with an unnamed output (the checker
    # takes such a model) and fails naming nothing on such an If: run apart, so that a crash
    # fails the test. A Split at the top and in an If branch, an If and a Loop output left out.
    code = textwrap.dedent("""
        import numpy as np
        from onnx import helper, TensorProto
        from vexo.api.model_net import IRGraph
        from vexo.api.session import Session
        F, B, I64 = TensorProto.FLOAT, TensorProto.BOOL, TensorProto.INT64
        vi = helper.make_tensor_value_info
        branch = helper.make_graph([helper.make_node("Split", ["x"], ["", "b1", ""], axis=1, name="inner"),
                                    helper.make_node("Neg", ["b1"], ["b2"])], "b", [], [vi("b1", F, [1, 2]), vi("b2", F, [1, 2])])
        body = helper.make_graph([helper.make_node("Identity", ["cond"], ["co"]), helper.make_node("Add", ["v", "v"], ["vo"]),
                                  helper.make_node("Identity", ["v"], ["sc"])], "body",
                                 [vi("i", I64, []), vi("cond", B, []), vi("v", F, [1, 6])],
                                 [vi("co", B, []), vi("vo", F, [1, 6]), vi("sc", F, [1, 6])])
        nodes = [helper.make_node("Split", ["x"], ["s0", "", "s2"], axis=1, name="sp"),
                 helper.make_node("Concat", ["s0", "s2"], ["y"], axis=1, name="cat"),
                 helper.make_node("If", ["c"], ["", "z"], then_branch=branch, else_branch=branch),
                 helper.make_node("Loop", ["n", "c", "x"], ["", "w"], body=body)]
        g = helper.make_graph(nodes, "g", [vi("x", F, [1, 6]), vi("c", B, [])],
                              [vi("y", F, [1, 4]), vi("z", F, [1, 2]), vi("w", F, [2, 1, 6])],
                              [helper.make_tensor("n", I64, [], [2])])
        model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
        before = model.SerializeToString()
        x = np.arange(6, dtype=np.float32).reshape(1, 6)
        for given in (model, before):
            y, z, w = Session(IRGraph(model), given).run({"x": x, "c": np.array(True)})
            print(y.tolist(), z.tolist(), w[:, 0, 1].tolist())
        print(model.SerializeToString() == before)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "[[0.0, 1.0, 4.0, 5.0]] [[-2.0, -3.0]] [1.0, 2.0]\n" * 2 + "True\n"), \
        run.stderr


@pytest.mark.parametrize("case", ["bytes", "model", "open dimension", "extended node"])
def test_a_bound_session_serves_only_models_as_given_and_computes_what_run_does(case):
    from onnxruntime.capi import _pybind_state as C
    model = gelu_model() if case == "extended node" else conv_model()
    if case == "open dimension":
        model.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "n"
    x = np.random.default_rng(2).standard_normal([d.dim_value or 1 for d in
                                                  model.graph.input[0].type.tensor_type.shape.dim]).astype(np.float32)
    sess = Session(IRGraph(model), model if case == "model" else model.SerializeToString())
    want = sess.run({"x": x})
    bound = sess._bound_session()
    if case != "bytes":
        assert bound is None
        return
    # Bound to arrays of the caller's, written again at each run.
    dev = C.OrtDevice(C.OrtDevice.cpu(), C.OrtDevice.default_memory(), 0)
    io = C.SessionIOBinding(bound)
    y = np.full(want[0].shape, np.nan, np.float32)
    io.bind_input("x", dev, x.dtype, list(x.shape), x.ctypes.data)
    io.bind_output("y", dev, y.dtype, list(y.shape), y.ctypes.data)
    for _ in range(2):
        bound.run_with_iobinding(io, C.RunOptions())
        np.testing.assert_array_equal(y, want[0])
        x *= 2
        want = sess.run({"x": x})


@pytest.mark.parametrize("op", ["Relu", "exGelu"], ids=["one_engine", "around_an_extended_operator"])
def test_an_input_that_is_also_an_output_comes_back_as_a_copy(op):
    model = make_model([helper.make_node(op, ["x"], ["y"], name="n")], [("x", [2, 3])], [("y", [2, 3]), ("x", [2, 3])])
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    out = Session(IRGraph(model)).run({"x": x})
    np.testing.assert_array_equal(out[1], x)
    assert not np.shares_memory(out[1], x)


@pytest.mark.parametrize("road", ["model", "bytes", "extended"])
def test_a_feed_of_the_other_byte_order_runs_on_its_values(road):
    # An array loaded from a file written on a big-endian machine: the engine would read its
    # bytes as native, the rebuilt road could not type it.
    model = gelu_model() if road == "extended" else conv_model()
    x = np.random.default_rng(1).standard_normal([d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim])
    x = x.astype(np.float32)
    swapped = x.astype(x.dtype.newbyteorder(">" if np.little_endian else "<"))
    kept = swapped.copy()
    ir = IRGraph(model)
    sess = Session(ir, model.SerializeToString() if road == "bytes" else model)
    want = sess.run({"x": x})
    got = sess.run({"x": swapped})
    for w, g in zip(want, got):
        np.testing.assert_array_equal(g, w)
    assert swapped.dtype == kept.dtype and np.array_equal(swapped, kept)
