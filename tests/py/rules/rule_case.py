"""The shared check of a rewrite rule: a small model built with onnx.helper goes through the
fusion pass with only the rule keys under test; the pattern must change as expected (or not
at all), onnxruntime must give the same outputs before and after on random inputs, and the
same run with the keys in the deny list must leave the model as it was."""
import numpy as np

from onnx_models import random_feeds, run_ort
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def fuse(model, keys, quant_tab=None, disable=(), **graph_kw):
    """The graph after fuse_ops with only `keys`, skipping `disable`; (graph, quant_tab)."""
    ir = IRGraph(model, **graph_kw)  # weights stay in the model, which onnxruntime then runs
    ir.verbose = True  # no progress bar in the test output
    opt = pd.GraphOptimizer(ir, None, None, None)
    tab = {} if quant_tab is None else quant_tab
    opt.fuse_ops(tab, passes=list(keys), passes_dis=list(disable), check_disable=True)
    return ir, tab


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
    rng = np.random.default_rng(0)
    for shape in sets:
        feeds = {name: rng.standard_normal(shape).astype(np.float32)}
        for r, g in zip(run_ort(model, feeds), run_ort(fused, feeds)):
            assert r.shape == g.shape, shape
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    return fused
