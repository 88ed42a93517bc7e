"""Layer sessions as the core opens them: a layer model that the session would hand to its
engine as it stands is run by the engine alone, with the session's results; any other goes
through the session, and so does a feed the bare engine does not take."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import vexo.api.session as session_mod
from onnx_models import init, make_model
from vexo import _probe
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RNG = np.random.default_rng(3)
W = RNG.standard_normal((4, 3, 3, 3)).astype(np.float32)
B = RNG.standard_normal(4).astype(np.float32)
X = RNG.standard_normal((1, 3, 6, 6)).astype(np.float32)


def conv_model(w=W, x_dims=(1, 3, 6, 6), op="Relu"):
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node(op, ["c"], ["y"], name="act")]
    return make_model(nodes, [("x", list(x_dims))], [("y", [1, 4, 6, 6])], [init("w", w), init("b", B)])


def run_plain(model, x):
    """onnxruntime on one thread without graph rewrites, as the layer sessions run it."""
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = opts.inter_op_num_threads = 1
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"]).run(
        None, {"x": x})[0]


def expected(w=W, x=X, op="Relu"):
    return run_plain(conv_model(w, x_dims=x.shape, op=op), x)


@pytest.fixture
def roads(monkeypatch):
    """How many bare engines and how many Sessions the test opened."""
    seen = {"bare": 0, "session": 0}
    bare, init_ = session_mod._bare_engine, Session.__init__

    def counted_bare(*args):
        seen["bare"] += 1
        return bare(*args)

    def counted_init(self, *args, **kw):
        seen["session"] += 1
        init_(self, *args, **kw)
    monkeypatch.setattr(session_mod, "_bare_engine", counted_bare)
    monkeypatch.setattr(Session, "__init__", counted_init)
    return seen


def held_apart(model, w):
    ir = IRGraph(model, initializer_dat={})
    ir.set_array(next(t for t in ir.model.graph.initializer if t.name == "w"), w)
    return ir


def graph_value(model, w):
    ir = IRGraph(model)
    ir.set_array(next(t for t in ir.model.graph.initializer if t.name == "w"), w)
    return ir


def float_data(model):
    for t in model.graph.initializer:
        t.CopyFrom(helper.make_tensor(t.name, t.data_type, t.dims, numpy_helper.to_array(t).ravel().tolist()))
    return model


W2 = (W * 0.5).astype(np.float32)
# (layer model, the graph it is opened over, the weights the session computes with, bare)
CASES = {
    "carried": (lambda: conv_model(), lambda m: IRGraph(m), W, True),
    "held_apart_equal": (lambda: conv_model(), lambda m: held_apart(m, W), W, True),
    # The session takes the graph's own value of a constant of the same name: not the bytes'.
    "graph_value_differs": (lambda: conv_model(), lambda m: graph_value(m, W2), W2, False),
    "held_apart_differs": (lambda: conv_model(), lambda m: held_apart(m, W2), W2, False),
    "values_not_raw": (lambda: float_data(conv_model()), lambda m: IRGraph(conv_model()), W, False),
    "open_dimension": (lambda: conv_model(x_dims=("n", 3, 6, 6)), lambda m: IRGraph(m), W, False),
    "ir_version_3": (lambda: conv_model(), lambda m: IRGraph(m), W, False),
    "extended_node": (lambda: conv_model(), lambda m: IRGraph(m), W, False),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_engine_alone_serves_exactly_the_layers_the_session_would_hand_it(roads, case):
    make, graph, w, bare = CASES[case]
    layer = make()
    ir = graph(conv_model())
    if case == "ir_version_3":
        layer.ir_version = 3
    if case == "extended_node":
        # A Reshape_ is the standard Reshape to the engine: the session's own road renames it.
        layer.graph.node[1].op_type = "Reshape_"
        layer.graph.node[1].input.append("shape")
        layer.graph.initializer.append(numpy_helper.from_array(np.array([1, 4, 6, 6], np.int64), "shape"))
    data = layer.SerializeToString()
    sess = _probe.open_layer_session(ir, data)
    assert (roads["bare"], roads["session"]) == ((1, 0) if bare else (0, 1))
    assert sess.inputs == ["x"] and sess.outputs == ["y"] and sess.node0 == "conv"
    want = expected(w, op="Identity" if case == "extended_node" else "Relu")
    np.testing.assert_array_equal(sess.run({"x": X})[0], want)


def test_feeds_the_bare_engine_does_not_take_go_to_a_session_over_the_opening_values(roads):
    ir = IRGraph(conv_model())
    sess = _probe.open_layer_session(ir, conv_model().SerializeToString())
    assert (roads["bare"], roads["session"]) == (1, 0)
    # The graph changes after the opening: the session computes with the values it opened with.
    ir.set_array(next(t for t in ir.model.graph.initializer if t.name == "w"), W2)
    x2 = RNG.standard_normal((2, 3, 6, 6)).astype(np.float32)
    np.testing.assert_array_equal(sess.run({"x": x2})[0], expected(W, x2))  # another batch
    np.testing.assert_array_equal(sess.run({"x": X, "w": W2})[0], expected(W2))  # a constant replaced
    np.testing.assert_array_equal(sess.run({"x": X})[0], expected(W))
    assert roads["session"] == 1  # one session serves every such feed


def test_a_session_class_put_in_place_opens_every_layer(monkeypatch, roads):
    made = []

    class Own(Session):
        def __init__(self, *args, **kw):
            made.append(self)
            super().__init__(*args, **kw)
    monkeypatch.setattr(session_mod, "Session", Own)
    sess = _probe.open_layer_session(IRGraph(conv_model()), conv_model().SerializeToString())
    np.testing.assert_array_equal(sess.run({"x": X})[0], expected())
    assert roads["bare"] == 0 and len(made) == 1


def test_a_layer_the_engine_refuses_goes_to_the_session(roads):
    # An inner value declared of a type the node does not make: the engine refuses the model
    # as given, and the session's rebuilt model declares its inputs and outputs only.
    layer = conv_model()
    layer.graph.value_info.append(helper.make_tensor_value_info("c", TensorProto.DOUBLE, [1, 4, 6, 6]))
    sess = _probe.open_layer_session(IRGraph(conv_model()), layer.SerializeToString())
    assert (roads["bare"], roads["session"]) == (1, 1)
    np.testing.assert_array_equal(sess.run({"x": X})[0], expected())
