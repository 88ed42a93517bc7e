"""The shape inference of a graph of many If and Loop nodes in runs of nodes (onnx copies every
name of the outer graph into each sub-graph it infers, so one whole run costs the square of
the graph) against the whole one. A graph this small goes whole unless the check mode is on;
with it on, every run's result is compared with the whole inference's, and the test compares
the model with the one the whole inference alone gives."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from vexo.api import model_net as mn
from vexo.api.model_net import IRGraph

OUT = helper.make_tensor_value_info


def nest(x, depth, uid, reads_const=False):
    """An If `depth` deep on `cond`: each level's then branch a Mul and an Add of `x` by `k`
    and the next level, its else branch a Sub (reading `kc`, a Constant node of the main
    graph, with `reads_const`)."""
    uid[0] += 1
    u = uid[0]
    then = [helper.make_node("Mul", [x, "k"], [f"tm{u}"]), helper.make_node("Add", [f"tm{u}", "k"], [f"ta{u}"])]
    out = f"ta{u}"
    if depth > 1:
        inner = nest(out, depth - 1, uid, reads_const)
        then.append(inner)
        out = inner.output[0]
    other = "kc" if reads_const else "k"
    then_g = helper.make_graph(then, f"then{u}", [], [OUT(out, TensorProto.FLOAT, None)])
    else_g = helper.make_graph([helper.make_node("Sub", [x, other], [f"es{u}"])], f"else{u}", [],
                               [OUT(f"es{u}", TensorProto.FLOAT, None)])
    return helper.make_node("If", ["cond"], [f"if{u}"], name=f"if{u}", then_branch=then_g, else_branch=else_g)


def loop(x, uid):
    """A Loop of two iterations adding `k` to `x`, its body reading `k` from outside."""
    uid[0] += 1
    u = uid[0]
    body = helper.make_graph(
        [helper.make_node("Identity", ["c_in"], [f"c_out{u}"]), helper.make_node("Add", ["v_in", "k"], [f"v_out{u}"])],
        f"body{u}",
        [OUT("i", TensorProto.INT64, []), OUT("c_in", TensorProto.BOOL, []), OUT("v_in", TensorProto.FLOAT, None)],
        [OUT(f"c_out{u}", TensorProto.BOOL, []), OUT(f"v_out{u}", TensorProto.FLOAT, None)])
    return helper.make_node("Loop", ["two", "", x], [f"loop{u}"], name=f"loop{u}", body=body)


def chain(n, depth=3, batch=1, kind="if"):
    """`n` nests (or Loops) one after the other behind a Relu, then a Relu. kind "const": the
    else branches read a Constant node made before all nests, and a Reshape after them takes
    its target from another (the runs take both along);
    "shadow": a branch defines a name of the main graph; "fresh": a NonZero at the end, whose
    size onnx names with a symbol of its own."""
    nodes = [helper.make_node("Greater", ["zero", "k"], ["cond"], name="cond"),
             helper.make_node("Constant", [], ["kc"], name="kc", value=onnx.numpy_helper.from_array(np.float32(0.5))),
             helper.make_node("Relu", ["x"], ["r"], name="r")]
    inits = [init("zero", np.array(0, np.float32)), init("k", np.array(1.5, np.float32)),
             init("two", np.array(2, np.int64))]
    uid, x = [0], "r"
    for _ in range(n):
        node = loop(x, uid) if kind == "loop" else nest(x, depth, uid, reads_const=kind == "const")
        nodes.append(node)
        x = node.output[0]
    if kind == "shadow":
        nodes[3].attribute[1].g.node[0].output[0] = "r"
        nodes[3].attribute[1].g.output[0].name = "r"
    if kind == "const":  # a target shape the Reshape's inference reads the values of
        nodes.insert(2, helper.make_node("Constant", [], ["flat"], name="flat",
                                         value=onnx.numpy_helper.from_array(np.array([-1], np.int64))))
        nodes.append(helper.make_node("Reshape", [x, "flat"], ["y"], name="y"))
    else:
        nodes.append(helper.make_node("Relu", [x], ["y"], name="y"))
    outputs = [("y", None)]
    if kind == "fresh":
        nodes.append(helper.make_node("NonZero", ["y"], ["nz"], name="nz"))
        outputs.append(("nz", None, TensorProto.INT64))
    return make_model(nodes, [("x", [batch, 3, 4, 4])], outputs, inits)


@pytest.fixture
def checked():
    """The check mode on for the test (off while `whole` infers); the runs made since it began."""
    was = mn._set_local_inference_check(True)
    start = mn._local_inference_counts()["chunked"]
    try:
        yield lambda: mn._local_inference_counts()["chunked"] - start
    finally:
        mn._set_local_inference_check(was)


def whole(model):
    """The model as the whole inference alone leaves it (a graph this small never goes in runs)."""
    was = mn._set_local_inference_check(False)
    try:
        before = mn._local_inference_counts()["chunked"]
        ir = IRGraph(model, initializer_dat={})
        ir.rebuild()
        assert mn._local_inference_counts()["chunked"] == before
        return ir.model.SerializeToString()
    finally:
        mn._set_local_inference_check(was)


@pytest.mark.parametrize("model", [chain(150), chain(150, batch="N"), chain(150, kind="const"), chain(300, kind="loop"),
                                   chain(40, depth=12)],
                         ids=["nests", "symbolic-batch", "constants-read-later", "loops", "deep"])
def test_runs_infer_as_the_whole_inference(model, checked):
    """Several runs each (the first inference, then a rebuild over the value infos it left),
    every one compared with the whole run."""
    ir = IRGraph(model, initializer_dat={})
    ir.rebuild()
    assert checked() >= 2
    assert ir.model.SerializeToString() == whole(model)


@pytest.mark.parametrize("kind", ["shadow", "fresh"])
def test_graphs_the_runs_cannot_serve_go_whole(kind, checked):
    """A branch defining a name of the main graph is refused before any run; a symbol made up
    in the last run refuses it, after the earlier runs wrote their results: those are taken
    back, and the whole run's result is the model's. (Inferred again, the NonZero's symbol is
    one its entry holds already: the runs then serve.)"""
    model = chain(150, kind=kind)
    ir = IRGraph(model, initializer_dat={})
    assert checked() == 0
    ir.rebuild()
    assert checked() == (kind == "fresh")
    assert ir.model.SerializeToString() == whole(model)
