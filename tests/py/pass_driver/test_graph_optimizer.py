"""The optimiser object: its fields, the graph it works on, and the output cosine check."""
import pytest
from onnx import helper

from onnx_models import make_model, random_feeds, run_ort, texts
from vexo import _probe
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def two_outputs():
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Neg", ["x"], ["z"], name="n")]
    return make_model(nodes, [("x", [2, 3])], [("y", [2, 3]), ("z", [2, 3])])


def test_new_optimizer_fields():
    ir = IRGraph(two_outputs(), initializer_dat={})
    opt = pd.GraphOptimizer(ir, None, None, None)
    assert opt.ir is ir
    assert opt.passes == [
        "eliminate_deadend", "eliminate_nop_dropout", "eliminate_nop_monotone_argmax", "eliminate_nop_pad",
        "eliminate_nop_transpose", "eliminate_unused_initializer", "fuse_consecutive_concats",
        "fuse_consecutive_log_softmax", "fuse_consecutive_transposes", "fuse_matmul_add_bias_into_gemm",
        "fuse_transpose_into_gemm", "nop"]
    assert opt.quant_tab == {} and opt.shapes_rt == {}
    assert opt.inputs_meta is None and opt.inputs_feed is None and opt.outputs_truth is None


def test_a_model_where_a_graph_is_asked_is_refused_by_name():
    model = two_outputs()
    with pytest.raises(TypeError, match="IRGraph.*ModelProto"):
        pd.GraphOptimizer(model, None, None, None)
    opt = pd.GraphOptimizer(IRGraph(model), None, None, None)
    with pytest.raises(TypeError, match="IRGraph.*ModelProto"):
        opt.ir = model
    tp = helper.make_node("Transpose", ["x"], ["y"], name="tp", perm=[1, 0])
    for call in (lambda: pd._make_perm_consistent_for_tp(model, 0, [tp]),
                 lambda: pd._shape_missing_check(model, 0)):
        with pytest.raises(TypeError, match="IRGraph.*ModelProto"):
            call()


def test_a_replaced_graph_is_the_one_later_passes_work_on(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    _probe.install_test_rules([dict(key="bp", ops=["Identity"], proc="bypass")], [], [])
    try:
        first = IRGraph(two_outputs(), initializer_dat={})
        nodes = [helper.make_node("Identity", ["x"], ["t"], name="i"), helper.make_node("Relu", ["t"], ["y"], name="r")]
        second = IRGraph(make_model(nodes, [("x", [2])], [("y", [2])]), initializer_dat={})
        first.verbose = second.verbose = True
        opt = pd.GraphOptimizer(first, None, None, None)
        opt.ir = second
        opt.fuse_ops()
        assert [n.name for n in second.model.graph.node] == ["r"]
        assert [n.name for n in first.model.graph.node] == ["r", "n"]
    finally:
        _probe.clear_test_rules()


@pytest.mark.parametrize("n_refs", [0, 1, 2])
def test_cosine_check_pairs_references_with_outputs_by_position(logs, n_refs):
    model = two_outputs()
    feeds = random_feeds(model)
    truth = run_ort(model, feeds)[:n_refs] if n_refs else None
    opt = pd.GraphOptimizer(IRGraph(model, initializer_dat={}), None, feeds, truth)
    opt._calc_cosine("stage")
    lines = texts(logs)
    if truth is None:
        assert lines == []  # no reference: nothing at all
        return
    assert lines[:2] == ["stage check ...", "stage check results:"]
    # later graph outputs without a reference are not compared
    assert [t.split(":")[0] for t in lines[2:]] == ['    "y"', '    "z"'][:n_refs]
    assert all("cosine = 1.0" in t for t in lines[2:])
