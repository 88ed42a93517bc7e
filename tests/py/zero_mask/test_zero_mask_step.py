"""The optimiser's sparsification step around the sparse-weights module, and the build
running it."""
import numpy as np
import pytest
from onnx import helper

import vexo.api.zero_mask as zm
from onnx_models import init, make_model, run_ort
from vexo.api.pass_driver import GraphOptimizer
from vexo.api.model_net import IRGraph
from vexo.api.vexo_api import VEXO


@pytest.fixture
def base(tmp_path, monkeypatch):
    """A Conv whose channel 1 never exceeds 0 on x >= 0, then a Relu, loaded into an API
    object; inputs_meta names a one-image dataset."""
    monkeypatch.chdir(tmp_path)
    w = np.ones((2, 3, 1, 1), np.float32)
    w[1] = -1
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    import onnx
    onnx.save(make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], [init("w", w)]), "m.onnx")
    (tmp_path / "one.txt").write_text("a.png\n")
    api = VEXO()
    assert api.config(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], target_platform="sx900") == 0
    assert api.load_onnx("m.onnx") == 0
    api.base.inputs_meta["dataset"] = str(tmp_path / "one.txt")
    return api.base


@pytest.fixture
def spy(monkeypatch):
    calls = []

    def install(result):
        def fake(ir, inputs_meta):
            calls.append(inputs_meta)
            return result
        monkeypatch.setattr(zm, "zero_mask", fake)
        return calls
    return install


@pytest.mark.parametrize("result, folds", [((True, True), 1), ((True, False), 0), ((False, False), 0)])
def test_the_step_folds_again_only_when_a_weight_became_zero(base, spy, result, folds, logs):
    calls = spy(result)
    opt = GraphOptimizer(base.ir, base.inputs_meta, None, None)
    assert opt.zero_mask(False) is result[0]
    assert len(calls) == 1 and calls[0] is not None
    debugs = logs.debugs
    assert debugs[0] == "zero_mask ..." and debugs[-2:] == ["zero_mask done.", ""]
    assert sum(d.endswith("fold_constant ...") for d in debugs) == folds


def test_a_result_of_another_length_is_an_error(base, spy, logs):
    spy((True,))
    with pytest.raises(ValueError, match="expected 2"):
        GraphOptimizer(base.ir, base.inputs_meta, None, None).zero_mask(False)


@pytest.mark.parametrize("sparse", [True, False])
def test_check_mode_dumps_the_graph_only_when_weights_changed(base, tmp_path, sparse, logs):
    base.ir.check = True
    if not sparse:
        base.inputs_meta["dataset"] = None  # unbounded input: nothing collapses
    assert GraphOptimizer(base.ir, base.inputs_meta, None, None).zero_mask(False) is sparse
    assert (tmp_path / "check4_zero_mask.onnx").exists() is sparse
    w = base.ir.get_const("w")
    assert bool(np.all(w[1] == 0)) is sparse and np.all(w[0] == 1)
    # Part of the weight is left: nothing to fold again.
    assert not any(d.endswith("fold_constant ...") for d in logs.debugs)


def test_build_runs_the_sparsification_on_the_image_range(tmp_path, monkeypatch, logs):
    import sys
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parents[1] / "vexo_base"))
    from build_models import loaded_api
    seen = []
    real = zm.zero_mask
    monkeypatch.setattr(zm, "zero_mask", lambda ir, meta: seen.append(dict(meta)) or real(ir, meta))
    monkeypatch.chdir(tmp_path)
    api = loaded_api(str(tmp_path))
    assert api.build(do_quantization=False) == 0
    (meta,) = seen
    assert meta["dataset"] is None


def clipped_conv_model(second_road):
    """x -> Conv -> Clip(0, -0.5), the constant -0.5 -> Add z -> y: the walk zeroes the whole
    weight. With `second_road` x also gives the output r through a Relu."""
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"),
             helper.make_node("Clip", ["c", "lo", "hi"], ["k"], name="clip"),
             helper.make_node("Add", ["k", "z"], ["y"], name="add")]
    outs = [("y", None)]
    if second_road:
        nodes.append(helper.make_node("Relu", ["x"], ["r"], name="relu"))
        outs.append(("r", None))
    inits = [init("w", np.linspace(-1, 1, 24, dtype=np.float32).reshape(2, 3, 2, 2)),
             init("lo", np.array(0, np.float32)), init("hi", np.array(-0.5, np.float32))]
    return make_model(nodes, [("x", [1, 3, 4, 4]), ("z", [1, 2, 3, 3])], outs, inits)


# The folding of a zeroed weight takes its node out and, with it, a graph input whose every
# road passes there (the step dropped x from the model's inputs): the caller feeds it.
@pytest.mark.parametrize("second_road, folded", [(False, False), (True, True)])
def test_a_zeroed_weight_is_folded_only_where_every_graph_input_stays(tmp_path, monkeypatch, second_road, folded,
                                                                      logs):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "one.txt").write_text("a.png b.png\n")
    model = clipped_conv_model(second_road)
    ir = IRGraph(model)
    meta = {"dataset": str(tmp_path / "one.txt"),
            "attrs": {n: {"idx": k, "shape": s, "layout": "nchw", "is_output": False, "range": [0, 1],
                          "origin_dynamic": False, "dtype": "float32", "mean": [0.0] * s[1], "std": [1.0] * s[1],
                          "rgb2bgr": False} for k, (n, s) in enumerate([("x", [1, 3, 4, 4]), ("z", [1, 2, 3, 3])])}}
    assert GraphOptimizer(ir, meta, {}, None).zero_mask(False) is True
    consts = {t.name for t in ir.model.graph.initializer}
    assert [i.name for i in ir.model.graph.input if i.name not in consts] == ["x", "z"]
    assert ("conv" not in [n.name for n in ir.model.graph.node]) is folded
    rng = np.random.default_rng(0)
    feeds = {"x": rng.uniform(0, 255, (1, 3, 4, 4)).astype(np.float32),
             "z": rng.uniform(0, 255, (1, 2, 3, 3)).astype(np.float32)}
    for got, want in zip(run_ort(ir.model, feeds), run_ort(model, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-6)
