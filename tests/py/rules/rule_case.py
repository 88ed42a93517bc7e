"""The shared check of a rewrite rule: a small model built with onnx.helper goes through the
fusion pass with only the rule keys under test; the pattern must change as expected (or not
at all), onnxruntime must give the same outputs before and after on random inputs, and the
same run with the keys in the deny list must leave the model as it was."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import random_feeds, run_ort
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import oracle  # noqa: E402 - runs the toolkit's float converters too


def fuse(model, keys, quant_tab=None, disable=(), **graph_kw):
    """The graph after fuse_ops with only `keys`, skipping `disable`; (graph, quant_tab)."""
    ir = IRGraph(model, **graph_kw)  # weights stay in the model, which onnxruntime then runs
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    tab = {} if quant_tab is None else quant_tab
    opt.fuse_ops(tab, passes=list(keys), passes_dis=list(disable), check_disable=True)
    return ir, tab


def with_bad_attr(model, node, name, value):
    """`model` with every shape recorded from its valid form, then `node`'s attribute `name`
    set to an out-of-range `value`: recorded shapes that no longer fit the node, as a model
    may carry them."""
    model = onnx.shape_inference.infer_shapes(model)
    (n,) = [n for n in model.graph.node if n.name == node]
    kept = [a for a in n.attribute if a.name != name]
    del n.attribute[:]
    n.attribute.extend(kept + [helper.make_attribute(name, value)])
    return model


def op_types(model):
    return [n.op_type for n in model.graph.node]


def nodes_text(model):
    return [str(n) for n in model.graph.node]


def assert_same_outputs(before, after, feeds, exact):
    ref, got = run_ort(before, feeds), run_ort(after, feeds)
    assert len(ref) == len(got)
    for r, g in zip(ref, got):
        assert r.shape == g.shape and r.dtype == g.dtype
        if exact:
            np.testing.assert_array_equal(g, r)
        else:
            # The rewrite may sum in another order (a Gemm made a Conv adds thousands of
            # terms in the other kernel's order): the error follows the outputs' size.
            size = float(np.abs(r[np.isfinite(r)]).max(initial=1.0))
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5 * max(1.0, size))


def check_rule(model, keys, after_ops=None, exact=False, feeds=None, same_outputs=True, quant_tab=None, **graph_kw):
    """Runs the rules `keys` on `model`. `after_ops` is the op-type list the rules must
    leave, None when they must not fire (nodes unchanged). `same_outputs` False for the
    folds allowed to move results. Returns the fused model."""
    feeds = random_feeds(model) if feeds is None else feeds
    ir, _ = fuse(model, keys, quant_tab=quant_tab, **graph_kw)
    fused = ir.model
    if after_ops is None:
        assert nodes_text(fused) == nodes_text(model)
    else:
        assert op_types(fused) == list(after_ops)
        # The deny list keeps the pattern.
        kept, _ = fuse(model, keys, quant_tab=quant_tab, disable=keys, **graph_kw)
        assert op_types(kept.model) == op_types(model)
    assert [o.name for o in fused.graph.output] == [o.name for o in model.graph.output]
    if same_outputs:
        assert_same_outputs(model, fused, feeds, exact)
    return fused


def check_every_set(model, keys, sets, after_ops):
    """Runs the rules `keys` on `model` whose one input has the shapes `sets` (several input
    shape sets, the largest first). The rules must leave `after_ops` and give onnxruntime's
    outputs in every set: the pass takes a firing made in the first set for all of them."""
    name = model.graph.input[0].name
    ir, _ = fuse(model, keys, dynamic_shapes={name: sets}, dynamic_diff={})
    fused = ir.model
    assert op_types(fused) == list(after_ops)
    diff, shapes = dict(ir.dynamic_diff or {}), dict(ir.dynamic_shapes or {})
    rng = np.random.default_rng(0)
    for k, shape in enumerate(sets):
        feeds = {name: rng.standard_normal(shape).astype(np.float32)}
        # Each set runs with the constants the pass wrote for it.
        fused_k = oracle.per_set_model(fused, diff, shapes, {name: sets}, k)
        for r, g in zip(run_ort(model, feeds), run_ort(fused_k, feeds)):
            assert r.shape == g.shape, shape
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    return fused


# Axis values out of range for any rank the rules read: the int32 limits, and 2^40, which a
# reader that keeps 32 bits wraps to axis 0.
HUGE_AXES = (2**31 - 1, -2**31, 2**40)


def with_recorded_shapes(model):
    """A copy of `model` that records the shape and type of every tensor its nodes write, the
    way a model carries them: a node then given values out of range still has them."""
    ir = IRGraph(model)

    def recorded(name):
        return helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(np.dtype(ir.get_dtype(name))),
                                             ir.get_shape(name))
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    outs = {o.name for o in g.output}
    for o in g.output:
        o.CopyFrom(recorded(o.name))
    del g.value_info[:]
    g.value_info.extend(recorded(y) for k in g.node for y in k.output
                        if y and y not in outs and ir.get_shape(y) is not None)
    return m


def out_of_range_forms(model, slot, rank, perm=False):
    """`model` with what node 'n' reads at `slot` (an attribute, or the index of a constant
    input) made out of range for `rank` dimensions, one form each: an axis past the rank,
    below -rank or huge; for a list also one axis named twice; for a perm also one too short,
    with a negative entry or with an entry named twice. Shapes stay recorded as `model` has
    them (with_recorded_shapes). Returns {form: model}."""
    node = next(n for n in model.graph.node if n.name == "n")
    if isinstance(slot, str):
        base = helper.get_attribute_value(next(a for a in node.attribute if a.name == slot))
    else:
        base = numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == node.input[slot]))
        base = base.tolist()
    values = {f"axis_{v}": v for v in (rank, -rank - 1, *HUGE_AXES)}
    if isinstance(base, list):
        values = {k: base[:-1] + [v] for k, v in values.items()}
        if perm:
            values["repeated"] = [base[0], base[0], *base[2:]]
            values["short"] = base[:-1]
            values["negative"] = base[:-1] + [-1]
        elif len(base) > 1:
            values["repeated"] = [base[0], base[0] - rank if base[0] >= 0 else base[0] + rank, *base[2:]]
    recorded = with_recorded_shapes(model)
    forms = {}
    for form, value in values.items():
        m = onnx_copy(recorded)
        n = next(n for n in m.graph.node if n.name == "n")
        if isinstance(slot, str):
            next(a for a in n.attribute if a.name == slot).CopyFrom(helper.make_attribute(slot, value))
        else:
            t = next(t for t in m.graph.initializer if t.name == n.input[slot])
            t.CopyFrom(numpy_helper.from_array(np.array(value, np.int64), t.name))
        forms[form] = m
    return forms


def onnx_copy(model):
    m = onnx.ModelProto()
    m.CopyFrom(model)
    return m


BRANCH_COND = "branch_cond"


def with_branch(model, then_nodes, else_nodes):
    """A copy of `model` with an If on a new boolean input whose branches hold the nodes given
    (the last of each writing "branch_value"), its result the new model output "branch_out":
    readers inside branches, which the graph's reader lists hold beside its own nodes and a
    rule may only rewire through the If."""
    m = onnx_copy(model)
    out = [helper.make_tensor_value_info("branch_value", onnx.TensorProto.FLOAT, None)]
    m.graph.node.append(helper.make_node("If", [BRANCH_COND], ["branch_out"], name="branch_if",
                                         then_branch=helper.make_graph(then_nodes, "then", [], out),
                                         else_branch=helper.make_graph(else_nodes, "else", [], out)))
    m.graph.input.append(helper.make_tensor_value_info(BRANCH_COND, onnx.TensorProto.BOOL, []))
    m.graph.output.append(helper.make_tensor_value_info("branch_out", onnx.TensorProto.FLOAT, None))
    return m


def with_branch_reader(model, then_reads, else_reads=None):
    """with_branch: the then branch negates the outer tensor `then_reads`, the else branch takes
    the Abs of `else_reads` (the same one by default)."""
    return with_branch(model, [helper.make_node("Neg", [then_reads], ["branch_value"], name="branch_neg")],
                       [helper.make_node("Abs", [else_reads or then_reads], ["branch_value"], name="branch_abs")])


def branch_feeds(model):
    """random_feeds of a model from with_branch_reader, once for each branch."""
    return [dict(random_feeds(model), **{BRANCH_COND: np.array(c)}) for c in (True, False)]


@pytest.fixture
def fuse_audit():
    """The fusion pass's audit on for the test: a firing that changes a node it does not hold
    (an If whose branch it rewired directly) fails by name."""
    was = pd._set_fuse_audit(True)
    yield
    pd._set_fuse_audit(was)
