"""The hybrid proposal on a 6-layer CNN: the layer whose range was cut is raised first with
its similarity as comment, the stop rules, the refused targets and types, and what the
proposal leaves in the caller's objects."""
import copy
import io
import math
import re

import numpy as np
import pytest
import ruamel.yaml

import vexo.api.session as session_mod
from mix_models import (batch_moved, batch_moved_dataset, calibrated, cnn, cut_range, dataset, hybrid_cfg,
                        layer_norm, layer_norm_dataset)
from vexo.api.mix_plan import HybridProposal
from vexo.api.model_net import IRGraph


def comments(cmap):
    """The map's own comment and the per-key comments, as text without the mark."""
    own = cmap.ca.comment[0].value.strip().lstrip("# ") if cmap.ca.comment else None
    keys = {k: v[2].value.strip().lstrip("# ") for k, v in cmap.ca.items.items()}
    return own, keys


def as_yaml(cmap):
    out = io.StringIO()
    ruamel.yaml.YAML().dump({"custom_quantize_layers": cmap}, out)
    return out.getvalue()


@pytest.fixture
def int8_model(tmp_path):
    param = dataset(tmp_path)
    ir, tab = calibrated(IRGraph(cnn()), param)
    return ir, param, tab


@pytest.fixture(autouse=True)
def similarity_stop(monkeypatch):
    monkeypatch.delenv("GEN_HYBRID_MODEL", raising=False)


def test_the_layer_with_a_cut_range_is_raised_first(int8_model):
    ir, param, tab = int8_model
    cut_range(tab, "r2")
    tab_before, model_before = copy.deepcopy(tab), ir.model.SerializeToString()
    texts = []
    for _ in range(2):
        cfg = hybrid_cfg(tab)
        result = HybridProposal(ir, param, tab, cfg).proposal(2)
        texts.append(as_yaml(result))
        # Layer 2 (conv2 + relu2) comes first; the comment sits on the layer's last output.
        assert list(result)[:2] == ["c2", "r2"]
        assert set(result.values()) == {"float16"}
        own, keys = comments(result)
        fully_quantised = float(own)
        assert math.isfinite(fully_quantised) and fully_quantised < 0.999765
        assert "c2" not in keys and math.isfinite(float(keys["r2"]))
        # The last raised layer's similarity is the one that ended the search.
        assert float(keys[list(result)[-1]]) > 0.999765
        # The caller's section holds what the search tried last: the result's layers.
        assert dict(cfg["custom_quantize_layers"]) == dict(result)
    assert texts[0] == texts[1]
    assert tab == tab_before and ir.model.SerializeToString() == model_before


def test_weights_in_the_message_and_held_apart_give_the_same_proposal(tmp_path):
    # The layer sessions must see the fake-quantised weights wherever the graph keeps them.
    param = dataset(tmp_path)
    texts = []
    for store in (None, {}):
        ir, tab = calibrated(IRGraph(cnn(), initializer_dat=store), param)
        cut_range(tab, "r2")
        texts.append(as_yaml(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)))
    assert texts[0] == texts[1]


def test_an_int4_model_raises_layers_to_int8(tmp_path, monkeypatch):
    param = dataset(tmp_path, dtype="int4")
    ir, tab = calibrated(IRGraph(cnn()), param)
    monkeypatch.setenv("GEN_HYBRID_MODEL", "1")
    result = HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)
    assert len(result) == 11 and set(result.values()) == {"int8"}
    # Raising every layer brings the int4 model closer to float than none.
    own, keys = comments(result)
    assert float(keys[list(result)[-1]]) > float(own)


@pytest.mark.parametrize("env, all_layers", [(None, False), ("1", True), ("01", False), ("true", False)])
def test_gen_hybrid_model_drops_only_the_similarity_stop(int8_model, monkeypatch, env, all_layers):
    ir, param, tab = int8_model
    if env is not None:
        monkeypatch.setenv("GEN_HYBRID_MODEL", env)
    result = HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)
    own, keys = comments(result)
    assert float(own) > 0.999765  # the fully quantised model is already close
    if all_layers:
        # 7 entries, at most 12: every one is evaluated, so every layer is listed.
        assert sorted(result) == sorted([f"c{i}" for i in range(6)] + [f"r{i}" for i in range(5)])
        assert len(keys) == 6
    else:
        assert dict(result) == {} and keys == {}


def test_an_output_missing_from_the_parameters_is_passed_over(int8_model, monkeypatch):
    ir, param, tab = int8_model
    monkeypatch.setenv("GEN_HYBRID_MODEL", "1")
    cfg = hybrid_cfg(tab)
    del cfg["quantize_parameters"]["r3"]
    result = HybridProposal(ir, param, tab, cfg).proposal(2)
    assert "r3" not in result and "c3" in result
    # The last node of layer 3 has nothing to list, so that layer's similarity stands nowhere.
    assert "c3" not in comments(result)[1]


@pytest.mark.parametrize("target, dtype_w, dtype_a, message", [
    ("t3", "int8", "int8", "Hybrid proposal not support at lq310/lq320!"),
    ("w1", "int8", "int8", "Hybrid proposal not support at lq310b/lq320b!"),
    ("lite", "int8", "int16", "Hybrid proposal not support dtype_w = int8 & dtype_a = int16!"),
    ("lite", "float32", "float32", "Hybrid proposal not support dtype_w = float32 & dtype_a = float32!"),
    ("t3", "int4", "int8", "Hybrid proposal not support dtype_w = int4 & dtype_a = int8!"),
])
def test_refused_targets_and_types(int8_model, logs, target, dtype_w, dtype_a, message):
    ir, param, tab = int8_model
    ir.npu_target = target
    param = dict(param, dtype_w=dtype_w, dtype_a=dtype_a)
    with pytest.raises(ValueError) as e:
        HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(1)
    assert str(e.value) == message


@pytest.mark.parametrize("edit, error, message", [
    # A name written as a bare number in YAML loads as one; it is read as its text.
    (lambda cfg: cfg["custom_quantize_layers"].update({1: "int16"}), ValueError,
     "Invalid operands name '1' in custom_quantize_layers!"),
    (lambda cfg: cfg["quantize_parameters"].update({"c1": [1, 2]}), TypeError,
     "The quantize_parameters['c1'] must be a mapping!"),
])
def test_a_configuration_of_other_kinds_of_keys_or_records_is_named(int8_model, logs, edit, error, message):
    ir, param, tab = int8_model
    cfg = hybrid_cfg(tab)
    edit(cfg)
    with pytest.raises(error) as e:
        HybridProposal(ir, param, tab, cfg).proposal(1)
    assert str(e.value) == message


@pytest.mark.parametrize("edit, message", [
    (lambda p, cfg: p.pop("dtype_w"), r"The quantiser's configuration \(param\) has no 'dtype_w': the weight data"),
    (lambda p, cfg: p.pop("inputs_meta"), r"\(param\) has no 'inputs_meta': the input metadata"),
    (lambda p, cfg: p["inputs_meta"]["attrs"].clear(), r"param\['inputs_meta'\]\['attrs'\] has no 'x'"),
    (lambda p, cfg: cfg.pop("quantize_parameters"), r"The hybrid configuration has no 'quantize_parameters': the "
                                                    r"range of each quantised tensor"),
])
def test_a_missing_key_is_named_with_what_holds_it(int8_model, logs, edit, message):
    ir, param, tab = int8_model
    param, cfg = copy.deepcopy(param), hybrid_cfg(tab)
    edit(param, cfg)
    with pytest.raises(KeyError, match=message):
        HybridProposal(ir, param, tab, cfg).proposal(1)


def test_a_graph_without_batch_one_cannot_be_proposed(tmp_path, logs):
    param = dataset(tmp_path)
    ir = IRGraph(cnn(batch=2))
    with pytest.raises(ValueError, match=r"^This model does not support expand batch, Therefore, the 'proposal' "
                                         r"function cannot be used!!$"):
        HybridProposal(ir, param, {}, {"custom_quantize_layers": {}, "quantize_parameters": {}}).proposal(1)


def test_an_empty_dataset_list_is_named_not_the_model(int8_model, logs):
    ir, param, tab = int8_model
    path = param["inputs_meta"]["dataset"]
    open(path, "w").close()
    with pytest.raises(ValueError) as e:
        HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(1)
    assert str(e.value) == f"The dataset list '{path}' has no sample!"


def test_no_dataset_is_named_not_read_as_a_file_called_none(int8_model, logs):
    # A build without quantisation keeps the entry as None; a level above 0 still asks for a proposal.
    ir, param, tab = int8_model
    param["inputs_meta"]["dataset"] = None
    with pytest.raises(ValueError, match=r"^The hybrid proposal runs the calibration samples, but no dataset was "
                                         r"given: build with do_quantization = True and a dataset, or set "
                                         r"quantized_hybrid_level = 0$"):
        HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(1)


def test_a_graph_that_moves_its_batch_axis_is_proposed_sample_by_sample(tmp_path, logs):
    # Rewrites leave a transformer with Transposes that carry the batch axis inward: no batch
    # can be added, and the samples go through one by one instead.
    param = batch_moved_dataset(tmp_path)
    ir, tab = calibrated(IRGraph(batch_moved()), param)
    own = {}
    for size in (1, 2, 4):
        own[size] = float(comments(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(size))[0])
        assert math.isfinite(own[size])
    assert own[1] != own[2] != own[4]  # every sample counts
    assert [t for lvl, t in logs if lvl == "INFO" and "one by one" in t] == [
        "The samples of the proposal run one by one: the model cannot take 2 as one batch.",
        "The samples of the proposal run one by one: the model cannot take 4 as one batch."]


def test_no_similarity_is_nan_and_an_overflowing_layer_goes_to_int16(tmp_path, logs):
    # The squares of the large row overflow float16, and the int8 Div divides by divisors
    # rounded to zero. No NaN may stand as a similarity, the layers whose float16 run
    # overflows are raised to int16, whose grid clips, and the rest may then take float16.
    param = layer_norm_dataset(tmp_path)
    ir, tab = calibrated(IRGraph(layer_norm()), param)
    result = HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)
    own, keys = comments(result)
    assert all(math.isfinite(float(v)) for v in [own, *keys.values()])
    assert "nan" not in as_yaml(result)
    assert {k: result[k] for k in ("sq", "var")} == {"sq": "int16", "var": "int16"}
    assert set(result.values()) == {"int16", "float16"}
    said = [t for lvl, t in logs if "hybrid proposal" in t]
    assert len(said) == 1
    assert "2 layers overflow in float16 and are raised to int16 instead." in said[0]
    short = re.search(r"The hybrid proposal stops short of its goal: the best similarity it reached is (\S+), ", said[0])
    assert not short or max(float(v) for v in [own, *keys.values()]) <= float(short.group(1)) < 0.999765


def test_a_layer_whose_calibrated_range_passes_float16_goes_to_int16(tmp_path, logs):
    # The proposal's own sample is mild; the large row is in a later calibration sample only,
    # so no float16 run of the proposal overflows, but the squares' range passes float16's.
    param = layer_norm_dataset(tmp_path)
    rng = np.random.default_rng(2)
    np.save(tmp_path / "s0.npy", rng.standard_normal((1, 4, 16)).astype(np.float32))
    big = np.load(tmp_path / "s3.npy")
    np.save(tmp_path / "s3.npy", big * np.float32(3))
    ir, tab = calibrated(IRGraph(layer_norm()), param)
    assert tab["sq"]["max"][0] > 65504 > np.load(tmp_path / "s0.npy").max() ** 2
    result = HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(1)
    assert result.get("sq") == "int16" and "float16" not in {result.get(k) for k in ("sq", "var")}
    said = [t for lvl, t in logs if "hybrid proposal" in t]
    assert len(said) == 1 and "overflow in float16 and are raised to int16 instead." in said[0]


def test_a_session_class_with_a_run_of_its_own_sees_every_run(int8_model, monkeypatch):
    # Layer runs may go to the engine past `Session.run`; a class that gives its own `run`
    # (a caller recording the runs) must see them all, and the proposal stays the same.
    ir, param, tab = int8_model
    cut_range(tab, "r2")
    texts, counts, base = [], [], session_mod.Session
    for asks_each_run in (False, True):
        runs = []

        class Own(base):
            def run(self, feed, *args, **kw):
                runs.append(self)
                return super().run(feed, *args, **kw)

        if asks_each_run:
            # A road that never opens: every run goes through `run`, the count to meet.
            Own._engine_road = lambda self: None
        monkeypatch.setattr(session_mod, "Session", Own)
        texts.append(as_yaml(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)))
        counts.append(len(runs))
    monkeypatch.undo()
    texts.append(as_yaml(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)))
    assert counts[0] == counts[1] and counts[0] > len({id(s) for s in runs})
    assert texts[0] == texts[1] == texts[2]


def test_layer_runs_go_to_the_engine_from_the_first_on(int8_model, monkeypatch):
    # Every layer of the CNN fits the engine as given: not one run, a session's first
    # included, takes the session's own `run`, and the proposal is the one it was.
    ir, param, tab = int8_model
    cut_range(tab, "r2")
    expected = as_yaml(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2))
    runs, base_run = [], session_mod.Session.run

    def counted(self, *args, **kw):
        runs.append(self)
        return base_run(self, *args, **kw)
    monkeypatch.setattr(session_mod.Session, "run", counted)
    assert as_yaml(HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)) == expected
    assert runs == []


def test_constants_come_back_when_a_session_cannot_be_built(tmp_path, monkeypatch):
    param = dataset(tmp_path)
    # Weights held apart: a layer session's fake values go into the graph's own store.
    ir, tab = calibrated(IRGraph(cnn(), initializer_dat={}), param)
    originals = {t.name: np.array(ir.get_array(t)) for t in ir.model.graph.initializer}
    built = []

    class Failing(session_mod.Session):
        def __init__(self, *args, **kw):
            built.append(1)
            if len(built) == 7:  # the first session over fake-quantised weights
                raise RuntimeError("no session")
            super().__init__(*args, **kw)

    monkeypatch.setattr(session_mod, "Session", Failing)
    hp = HybridProposal(ir, param, tab, hybrid_cfg(tab))
    with pytest.raises(RuntimeError, match="no session"):
        hp.proposal(2)
    for t in hp.ir.model.graph.initializer:
        np.testing.assert_array_equal(hp.ir.get_array(t), originals[t.name])
    for t in ir.model.graph.initializer:
        np.testing.assert_array_equal(ir.get_array(t), originals[t.name])


def test_a_network_from_pytorch_raises_the_layer_with_the_cut_range(tmp_path):
    # A small residual classifier defined in PyTorch, imported and fused as the build does
    # (batch norms folded into the convolutions, the linear head as a 1x1 convolution between
    # reshapes): its layers are no plain chain of equal blocks.
    torch = pytest.importorskip("torch")
    import warnings
    from torch_models import correct_and_fuse, export

    class Block(torch.nn.Module):
        def __init__(self, c):
            super().__init__()
            self.a, self.bn = torch.nn.Conv2d(c, c, 3, padding=1), torch.nn.BatchNorm2d(c)
            self.b = torch.nn.Conv2d(c, c, 3, padding=1)

        def forward(self, x):
            return torch.relu(x + self.b(torch.relu(self.bn(self.a(x)))))

    # Seeded before the layers draw their weights: else they follow the tests run before.
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.BatchNorm2d(16), torch.nn.ReLU(),
                              Block(16), torch.nn.MaxPool2d(2), Block(16), torch.nn.Flatten(),
                              torch.nn.Linear(16 * 8 * 8, 10)).eval()
    for m in net.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.running_mean.uniform_(-0.1, 0.1)
            m.running_var.uniform_(0.5, 1.5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ir = correct_and_fuse(export(net, (1, 3, 16, 16), tmp_path))
    attrs = {ir.model.graph.input[0].name: {"idx": 0, "shape": [1, 3, 16, 16], "layout": "nchw", "rgb2bgr": False,
                                            "mean": [0.0] * 3, "std": [1.0] * 3, "dtype": "float32"}}
    param = dict(dataset(tmp_path), inputs_meta={"dataset": str(tmp_path / "list.txt"), "attrs": attrs})
    rng = np.random.default_rng(1)
    for i in range(3):  # in place of the 8 x 8 samples
        np.save(tmp_path / f"s{i}.npy", rng.standard_normal((1, 3, 16, 16)).astype(np.float32))
    ir, tab = calibrated(ir, param)
    # The inner activation of the second block.
    convs = [n for n in ir.model.graph.node if n.op_type == "Conv"]
    cut = next(n.output[0] for n in ir.model.graph.node if n.op_type == "Relu" and n.input[0] == convs[3].output[0])
    cut_range(tab, cut)
    texts = []
    for _ in range(2):
        result = HybridProposal(ir, param, tab, hybrid_cfg(tab)).proposal(2)
        texts.append(as_yaml(result))
        assert list(result)[:2] == [convs[3].output[0], cut]
        assert set(result.values()) == {"float16"}
        own, keys = comments(result)
        assert float(own) < 0.999765 and float(keys[list(result)[-1]]) > 0.999765
        assert all(math.isfinite(float(v)) for v in keys.values())
    assert texts[0] == texts[1]
