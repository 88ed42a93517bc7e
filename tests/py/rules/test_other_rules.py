"""The miscellaneous rule module: an attention mask computed through NonZero and ScatterND
collapses to one exFcclipNonzero node, whose reference computation gives what
onnxruntime gives for the fourteen nodes."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import fuse, op_types, run_ort
from vexo.api import fuse_rules
from vexo.api.model_net import IRGraph
from vexo.api.rules import other
from vexo.base.addon_kind import exFcclipNonzero

n = helper.make_node
MASK_OPS = ["Cast", "ReduceSum", "Equal", "Reshape", "NonZero", "Reshape", "Transpose", "Reshape", "ScatterND",
            "Reshape"]


def test_other_tables():
    assert list(other.fuse_other) == ["fuse_fcclip_nonzero"] and other.cvt_other == {}
    e = other.fuse_other["fuse_fcclip_nonzero"]
    assert e["ops"] == MASK_OPS and e["n_pre_nodes"] == [1] * 8 + [2, 1] and e["q_equal"] is False
    assert e is fuse_rules.fuse_rules["fuse_fcclip_nonzero"]


def mask_model(s0=(1, 1, 10, 6), repeat=4, perm=(1, 2, 0, 3), shape_const=True, data_of="M", extra_reader=False,
               width=None, upd=False, axis=-1, s1=None, t_shape=None):
    """X -> Expand -> Transpose -> Less(T) -> M, then the ten-node run that clears every
    all-true last-axis row of M (the ScatterND's updates are one row: one row is full)."""
    s1 = list(s1 or [s0[0], repeat, s0[-2], s0[-1]])
    i_shape = [s1[1], s1[2], s1[0], s1[3]]
    rows, w = int(np.prod(i_shape[:-1])), i_shape[3]
    nodes = [
        n("Shape", ["S"], ["shape1"], name="shape_of") if not shape_const else None,
        n("Expand", ["X", "shape1"], ["e"], name="expand"),
        n("Transpose", ["e"], ["t"], name="tp", perm=list(perm)),
        n("Less", ["t", "T"], ["M"], name="less"),
        n("Reshape", [data_of, "row_shape"], ["data"], name="rows"),
        n("Cast", ["M"], ["mc"], name="cast", to=TensorProto.INT64),
        n("ReduceSum", ["mc", "last"], ["s"], name="rsum", keepdims=0),
        n("Equal", ["s", "width"], ["full"], name="eq"),
        n("Reshape", ["full", "flat"], ["fr"], name="rs3"),
        n("NonZero", ["fr"], ["nz"], name="nonzero"),
        n("Reshape", ["nz", "one_row"], ["nzr"], name="rs5"),
        n("Transpose", ["nzr"], ["nzt"], name="tp6", perm=[1, 0]),
        n("Reshape", ["nzt", "col"], ["idx"], name="rs7"),
        n("ScatterND", ["data", "idx", "upd"], ["sc"], name="scatter"),
        n("Reshape", ["sc", "i_shape"], ["out"], name="rs9"),
    ]
    i64 = lambda v: np.array(v, np.int64)
    inits = [init("last", i64([axis])), init("width", i64([w if width is None else width])), init("flat", i64([-1])), init("one_row", i64([1, -1])),
             init("col", i64([-1, 1])), init("row_shape", i64([rows, w])), init("i_shape", i64(i_shape)),
             init("upd", np.full([1, w], upd, np.bool_))]
    ins = [("X", list(s0)), ("T", list(t_shape or i_shape))]
    if shape_const:
        inits.append(init("shape1", i64(s1)))
    else:
        ins.append(("S", s1))
    if data_of != "M":
        ins.append((data_of, i_shape, TensorProto.BOOL))
    outs = [("out", None, TensorProto.BOOL)] + ([("M", None, TensorProto.BOOL)] if extra_reader else [])
    return make_model([x for x in nodes if x is not None], ins, outs, inits)


def mask_feeds(s0=(1, 1, 10, 6), repeat=4, seed=3, s1=None):
    rng = np.random.default_rng(seed)
    s1 = list(s1 or [s0[0], repeat, *s0[2:]])
    x = rng.standard_normal(s0).astype(np.float32)
    t = np.full([s1[1], s1[2], s1[0], s1[3]], -0.5, np.float32)
    t[0, 0, 0, :] = 10.0  # this row is all true
    m = np.transpose(np.broadcast_to(x, s1), [1, 2, 0, 3]) < t
    assert m.all(axis=-1).sum() == 1 and m.any()
    return {"X": x, "T": t}


# The Expand may broadcast more than axis 1 when T brings those axes to their size.
@pytest.mark.parametrize("kw", [{}, dict(s0=(1, 1, 1, 6), s1=(2, 4, 10, 6))])
def test_mask_subgraph_collapses_to_one_node(kw):
    model = mask_model(**kw)
    ir, tab = fuse(model, ["fuse_fcclip_nonzero"])
    assert op_types(ir.model) == ["exFcclipNonzero"] and tab == {}
    node = ir.model.graph.node[0]
    assert (node.name, list(node.input), list(node.output)) == ("nonzero", ["X", "T"], ["out"])
    assert [(a.name, a.type, a.i) for a in node.attribute] == [("repeat", helper.AttributeProto.INT, 4)]
    feeds = mask_feeds(**kw)
    (want,) = run_ort(model, feeds)
    (got,) = exFcclipNonzero.exFcclipNonzero_infer(ir, node, [feeds["X"], feeds["T"]], None, {})
    np.testing.assert_array_equal(got, want)
    assert not want.all(axis=-1).any()


def test_mask_subgraph_builds_and_runs_as_the_fused_node(tmp_path):
    # On a build's road the operator correction first spreads the Equal's width over the
    # sums' shape; the fusion must still take the block, or the NonZero stops the build.
    from vexo.api.vexo_api import VEXO
    model = mask_model()
    path = str(tmp_path / "mask.onnx")
    onnx.save(model, path)
    feeds = mask_feeds()
    (want,) = run_ort(model, feeds)
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_onnx(path) == 0
    assert api.build(do_quantization=False) == 0
    assert op_types(api.base.ir.model) == ["exFcclipNonzero"]
    assert api.init_runtime() == 0
    (got,) = api.inference([feeds["X"], feeds["T"]], "nchw")
    api.release()
    np.testing.assert_array_equal(got.reshape(want.shape).astype(bool), want)

def matched(model):
    """The graph and the ten nodes the pass offers the rule, from the Cast on."""
    ir = IRGraph(model)
    nodes = list(ir.model.graph.node)
    at = [x.name for x in nodes].index("cast")
    return ir, nodes[at:at + 10]


@pytest.mark.parametrize("kw", [
    dict(perm=(0, 2, 1, 3)),
    dict(shape_const=False),
    dict(data_of="other"),
    dict(extra_reader=True),  # the Less's result is also a model output
    # The run clears other rows than the fused operator, or writes true over them.
    dict(width=5),
    dict(upd=True),
    dict(axis=0),
    # The fused operator repeats axis 1 of a 4-D X alone: an Expand that also broadcasts
    # other axes, where T does not bring them to size, or that adds axes, is another mask.
    dict(s0=(1, 1, 1, 6), s1=(1, 4, 10, 6), t_shape=(6,)),
    dict(s0=(1, 1, 10, 6), s1=(2, 4, 10, 6), t_shape=(1,)),
    dict(s0=(1, 10, 6), s1=(1, 4, 10, 6)),
])
def test_mask_subgraph_that_differs_stays(kw):
    ir, nodes = matched(mask_model(**kw))
    assert [x.op_type for x in nodes] == MASK_OPS
    assert other.fuse_other["fuse_fcclip_nonzero"]["proc"](ir, nodes) == ([], [])


def test_mask_rule_declines_a_cast_of_a_graph_input():
    model = mask_model()
    run = list(model.graph.node)[4:]
    model = make_model(run, [("M", [4, 10, 1, 6], TensorProto.BOOL), ("data", [40, 6], TensorProto.BOOL)],
                       [("out", None, TensorProto.BOOL)], list(model.graph.initializer))
    ir, nodes = matched(model)
    assert other.fuse_other["fuse_fcclip_nonzero"]["proc"](ir, nodes) == ([], [])
