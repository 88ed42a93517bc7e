"""The hybrid configuration file: its text, the writer's choices of custom layers, a failed
write, and the loader's rules, range edits and re-search."""
import copy
import os
import re

import numpy as np
import pytest
from onnx import helper
from ruamel.yaml import YAML
from ruamel.yaml.comments import CommentedMap

from onnx_models import init, make_model, texts
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer


def entry(name, lo, hi, scale, zp, qmethod="layer", **extra):
    return dict({"name": name, "dtype": "int8", "qtype": "asym", "qmethod": qmethod, "min": lo, "max": hi,
                 "scale": scale, "zero_point": zp}, **extra)


def relu_quantizer(**param):
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", [1, 4])], [("y", [1, 4])]))
    q = Quantizer(ir, dict({"dtype_a": "int8", "dtype_w": "int8", "qalgorithm": "normal"}, **param))
    q.quant_tab = {"x": entry("x", [-1.5], [0.1], [0.1 / 3], [-12], ori_min=[-2.0], ori_max=[1e-05]),
                   "w": entry("w", [-1.0, -2.0], [1.0, 2.0], [0.1, 0.2], [0, 0], qmethod="channel"),
                   "y": entry("y", [0.0], [2.0], [2 / 255], [-128])}
    return q


TWO_ENTRIES = """\
custom_quantize_layers: {}
quantize_parameters:
    x:
        qtype: asym
        qmethod: layer
        dtype: int8
        min:
        -   -1.5
        max:
        -   0.1
        scale:
        -   0.03333333333333333
        zero_point:
        -   -12
        ori_min:
        -   -2.0
        ori_max:
        -   1e-05
    y:
        qtype: asym
        qmethod: layer
        dtype: int8
        min:
        -   0.0
        max:
        -   2.0
        scale:
        -   0.00784313725490196
        zero_point:
        -   -128
"""


def test_two_entry_table_gives_the_expected_text(tmp_path, logs):
    path = tmp_path / "net.quantization.cfg"
    doc = relu_quantizer().save_hybrid_cfg(str(path))
    assert path.read_text(encoding="utf-8") == TWO_ENTRIES
    assert isinstance(doc, CommentedMap) and list(doc) == ["custom_quantize_layers", "quantize_parameters"]
    assert list(doc["quantize_parameters"]) == ["x", "y"]  # the per-channel weight is not shown
    assert texts(logs, "WARNING") == []


def test_empty_table_and_existing_file(tmp_path, logs):
    path = tmp_path / "net.quantization.cfg"
    path.write_text("old content that is much longer than the new one\n" * 20)
    q = relu_quantizer()
    q.quant_tab = {}
    q.save_hybrid_cfg(str(path))
    assert path.read_text() == "custom_quantize_layers: {}\nquantize_parameters: {}\n"
    assert len([t for t in texts(logs, "WARNING") if f"The {path} exists, rewrite it!" in t]) == 1


def test_custom_pairs_fill_the_layers(tmp_path):
    path = tmp_path / "net.quantization.cfg"
    doc = relu_quantizer().save_hybrid_cfg(str(path), custom_hybrid=[["x", "y"]])
    assert dict(doc["custom_quantize_layers"]) == {"y": "float16"}
    assert path.read_text().startswith("custom_quantize_layers:\n    y: float16\nquantize_parameters:\n")


def test_names_read_back_as_written(tmp_path):
    # NEL is a line break to the reader: left in single quotes it folds into a blank.
    names = ["1", "null", "a: b", "#c", "- d", " e ", "x\ty", "é", "\u2028", "a\x85b", "\x85"]
    q = relu_quantizer()
    q.quant_tab = {n: entry(n, [-1.5], [0.1], [0.1 / 3], [-12]) for n in names}
    path = tmp_path / "net.quantization.cfg"
    q.save_hybrid_cfg(str(path))
    with open(path, encoding="utf-8") as f:
        doc = YAML(typ="rt", pure=True).load(f)
    assert list(doc["quantize_parameters"]) == names
    assert [r["dtype"] for r in doc["quantize_parameters"].values()] == ["int8"] * len(names)


def test_failed_write_leaves_the_old_file_whole(tmp_path, monkeypatch, logs):
    path = tmp_path / "net.quantization.cfg"
    path.write_text(TWO_ENTRIES)

    def broken_dump(self, data, stream):
        stream.write("custom_quantize_layers: {")
        raise RuntimeError("emitter failed")

    monkeypatch.setattr(YAML, "dump", broken_dump)
    with pytest.raises(RuntimeError, match="emitter failed"):
        relu_quantizer().save_hybrid_cfg(str(path))
    assert path.read_text() == TWO_ENTRIES
    assert os.listdir(tmp_path) == ["net.quantization.cfg"]


def test_a_linked_path_writes_the_file_it_links_to(tmp_path):
    real = tmp_path / "shared" / "net.quantization.cfg"
    real.parent.mkdir()
    real.write_text("old\n")
    link = tmp_path / "net.quantization.cfg"
    link.symlink_to(real)
    relu_quantizer().save_hybrid_cfg(str(link))
    assert link.is_symlink() and real.read_text() == TWO_ENTRIES
    assert os.listdir(real.parent) == ["net.quantization.cfg"]


# ---- the loader over a calibrated Conv-Relu-Conv model

RNG = np.random.default_rng(2)


def conv_relu_conv():
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["t"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["t"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2")]
    inits = [init("w1", RNG.standard_normal((2, 3, 3, 3)).astype(np.float32)),
             init("b1", RNG.standard_normal(2).astype(np.float32)),
             init("w2", RNG.standard_normal((2, 2, 1, 1)).astype(np.float32))]
    return make_model(nodes, [("x", [1, 3, 8, 8])], [("y", [1, 2, 8, 8])], inits)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    d = tmp_path_factory.mktemp("data")
    for k in range(4):
        np.save(d / f"s{k}.npy", RNG.standard_normal((1, 3, 8, 8)).astype(np.float32))
    (d / "list.txt").write_text("".join(f"s{k}.npy\n" for k in range(4)))
    return str(d / "list.txt")


def calibrated(dataset, alg="normal", **capture):
    meta = {"dataset": dataset, "attrs": {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                                                "std": [1.0] * 3, "dtype": "float32", "shape": [1, 3, 8, 8]}}}
    param = {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
             "qnbins": 1024, "inputs_meta": meta}
    q = Quantizer(IRGraph(conv_relu_conv()), param)
    assert q.run(meta) == 0
    param["qalgorithm"] = alg
    return Quantizer(q.ir, param), q.quant_tab


def restored(dataset, alg="normal"):
    q, tab = calibrated(dataset, alg)
    q.quant_tab = copy.deepcopy(tab)
    return q, tab


def edit(path, fn):
    yaml = YAML(typ="rt", pure=True)
    yaml.indent(mapping=4, sequence=4, offset=0)
    with open(path, encoding="utf-8") as f:
        doc = yaml.load(f)
    fn(doc)
    with open(path, "w", encoding="utf-8") as f:
        yaml.dump(doc, f)


def test_the_proposal_fills_the_layers_and_wins_over_custom_pairs(dataset, tmp_path, logs):
    q, tab = restored(dataset)
    path = tmp_path / "p.quantization.cfg"
    doc = q.save_hybrid_cfg(str(path), proposal=True, proposal_dataset_size=2, custom_hybrid=[["x", "r"]])
    layers = doc["custom_quantize_layers"]
    # The proposal's map carries the similarity of the fully quantised model as its comment.
    assert layers.ca.comment is not None
    assert set(layers) <= set(doc["quantize_parameters"]) and set(layers.values()) <= {"float16"}
    written = YAML(typ="rt", pure=True).load(path.read_text())
    assert dict(written["custom_quantize_layers"]) == dict(layers)
    assert q.quant_tab == tab  # the proposal measures on copies


# File names as the file system gives them: bytes that are not UTF-8 come as escapes.
@pytest.mark.parametrize("name", ["net.quantization.cfg", "net_é.quantization.cfg",
                                  os.fsdecode(b"net\x86.quantization.cfg")], ids=["ascii", "utf8", "not-utf8"])
def test_unchanged_file_reloads_without_a_changed_range(dataset, tmp_path, logs, name):
    q, tab = restored(dataset)
    path = str(tmp_path / name)
    q.save_hybrid_cfg(path)
    assert os.listdir(tmp_path) == [name]
    q.load_hybrid_cfg(path)
    for name, e in q.quant_tab.items():
        assert "custom" not in e, name
        assert (e["min"], e["max"]) == (tab[name]["min"], tab[name]["max"]), name
    assert not any("were changed" in t for t in texts(logs, "WARNING"))


# Floats whose last digit ruamel.yaml cuts when it saves the file again (the last: negative,
# 13 digits); the mangled values are the same at the precision the file carries them.
CUT_BY_RESAVE = [6.127450980392157e-05, -9.29672793825065e-06, 9.047773072017874e-08, -5.3454388219839e-08]


def test_a_file_saved_again_by_a_yaml_library_reloads_unchanged(dataset, tmp_path, logs):
    q, _ = restored(dataset, "kl_divergence")
    before = q.quant_tab
    before["r"].update(scale=[CUT_BY_RESAVE[0]], min=[CUT_BY_RESAVE[3]], max=[CUT_BY_RESAVE[2]],
                       ori_min=[CUT_BY_RESAVE[1]])
    q.quant_tab = copy.deepcopy(before)
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path)
    edit(path, lambda d: None)
    resaved = YAML(typ="rt", pure=True).load(open(path))["quantize_parameters"]["r"]
    assert resaved["scale"][0] != CUT_BY_RESAVE[0] and resaved["min"][0] != CUT_BY_RESAVE[3]
    q.load_hybrid_cfg(path)
    assert "custom" not in q.quant_tab["r"]
    assert (q.quant_tab["r"]["min"], q.quant_tab["r"]["max"]) == (before["r"]["min"], before["r"]["max"])


def test_edited_min_with_normal_records_custom_and_a_new_scale(dataset, tmp_path, logs):
    q, tab = restored(dataset)
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path)
    edit(path, lambda d: d["quantize_parameters"]["r"]["min"].__setitem__(0, -0.5))
    q.load_hybrid_cfg(path)
    e = q.quant_tab["r"]
    assert e["min"][0] == -0.5 and e["custom"]["min_from"] == tab["r"]["min"] and e["custom"]["min_to"] == [-0.5]
    assert e["scale"] != tab["r"]["scale"]
    assert any("quantize_parameters['r'] were changed" in t for t in texts(logs, "WARNING"))


@pytest.mark.parametrize("alg, change, message", [
    ("normal", lambda r: r.__setitem__("qtype", "sym"),
     "The quantize_parameters['r']['qtype'] is not allowed to be modified!"),
    ("normal", lambda r: r.__setitem__("bits", 8), "The quantize_parameters['r']['bits'] is invalid!"),
    # Written as the escape "\uDC80", read back as a lone surrogate.
    ("normal", lambda r: r.__setitem__("qtype", "a\udc80"),
     "The quantize_parameters['r']['qtype'] is not allowed to be modified!"),
    ("normal", lambda r: r.pop("max"), "The quantize_parameters['r']['max'] is missing!"),
    # Close to the written value, but not at the precision the file carries.
    ("normal", lambda r: r["scale"].__setitem__(0, float(f"{r['scale'][0]:.6g}")),
     "The quantize_parameters['r']['scale'] is not allowed to be modified!"),
    ("normal", lambda r: r["scale"].__setitem__(0, r["scale"][0] * (1 + 1e-11)),
     "The quantize_parameters['r']['scale'] is not allowed to be modified!"),
    ("kl_divergence", lambda r: r["max"].__setitem__(0, r["max"][0] * (1 + 1e-11)),
     "Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence"),
    ("normal", lambda r: r.__setitem__("min", []), "The quantize_parameters['r']['min'] is empty!"),
    ("normal", lambda r: r.__setitem__("max", []), "The quantize_parameters['r']['max'] is empty!"),
    ("kl_divergence", lambda r: r["max"].__setitem__(0, 9.0),
     "Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence"),
])
def test_refused_edits(dataset, tmp_path, alg, change, message, logs):
    q, _ = restored(dataset, alg)
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path)
    edit(path, lambda d: change(d["quantize_parameters"]["r"]))
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(path)
    assert str(err.value) == message


def test_custom_layers_from_the_file_get_converters(dataset, tmp_path, logs):
    q, _ = restored(dataset)
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path, custom_hybrid=[["t", "r"]])
    q.load_hybrid_cfg(path)
    assert q.quant_tab["r"]["dtype"] == "float16"
    assert any(n.op_type == "exDataConvert" and n.input[0] == "r" for n in q.ir.node)


@pytest.fixture
def fake_mmse(monkeypatch):
    """Stands in for the MMSE search: records each run and widens one weight's range."""
    import vexo.api.err_calib as err_calib
    runs = []

    class Fake:
        def __init__(self, ir, param, quant_tab):
            self.ir, self.param, self.quant_tab = ir, param, quant_tab

        def run(self):
            runs.append(self.param["qalgorithm"])
            self.quant_tab["w2"]["max"] = [m * 2 for m in self.quant_tab["w2"]["max"]]

    monkeypatch.setattr(err_calib, "MmseQaunt2", Fake)
    return runs


def test_mmse_runs_the_search_again_and_finishes_after_it(dataset, tmp_path, fake_mmse, logs):
    q, tab = restored(dataset, "mmse")
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path)
    q.load_hybrid_cfg(path)
    assert fake_mmse == ["mmse"]
    w2 = q.quant_tab["w2"]
    assert w2["max"] == [m * 2 for m in tab["w2"]["max"]] and w2["scale"] != tab["w2"]["scale"]


def test_run_with_mmse_calls_the_search(dataset, fake_mmse, logs):
    q, _ = calibrated(dataset, "mmse")
    q.run({"attrs": {}})
    assert fake_mmse == ["mmse"]


def test_documents_given_as_mappings_and_other_kinds(dataset, logs):
    q, tab = restored(dataset)
    n_nodes = len(q.ir.node)
    params = {k: {"min": [-0.25] if k == "r" else v["min"], "max": v["max"]}
              for k, v in tab.items() if v["qmethod"] == "layer"}
    q.load_hybrid_cfg({"custom_quantize_layers": None, "quantize_parameters": params})
    assert len(q.ir.node) == n_nodes and q.quant_tab["r"]["custom"]["min_to"] == [-0.25]
    for bad in (5, [1]):
        with pytest.raises(ValueError, match="^Meet unexpected error$"):
            q.load_hybrid_cfg(bad)
    with pytest.raises(KeyError, match="quantize_parameters"):
        q.load_hybrid_cfg({"custom_quantize_layers": {}})


def test_a_mapping_may_hold_numpy_arrays(dataset, logs):
    # A document built in a script: ranges as arrays and array scalars stand for their lists.
    q, tab = restored(dataset)
    params = {k: {"min": np.array([-0.25] if k == "r" else v["min"]), "max": np.asarray(v["max"], np.float64)}
              for k, v in tab.items() if v["qmethod"] == "layer"}
    params["r"]["max"] = np.float64(tab["r"]["max"][0]).reshape(1)
    q.load_hybrid_cfg({"custom_quantize_layers": None, "quantize_parameters": params})
    assert q.quant_tab["r"]["custom"]["min_to"] == [-0.25] and q.quant_tab["r"]["max"] == tab["r"]["max"]


def alias_bomb(levels):
    """Each list an alias of the one before, nine times over: 9 ** levels values from a few lines."""
    lines = ["l0: &l0 [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]"]
    lines += [f"l{k}: &l{k} [{', '.join([f'*l{k - 1}'] * 9)}]" for k in range(1, levels)]
    return "\n".join(lines) + f"\ncustom_quantize_layers: {{}}\nquantize_parameters:\n  r: {{scale: *l{levels - 1}}}\n"


@pytest.mark.parametrize("content, message", [
    # deep enough for the reader's recursion to pass the interpreter's limit even where a
    # framework imported before raised it (TensorFlow sets 3,000)
    ("custom_quantize_layers: {}\nquantize_parameters:\n  r:\n    scale: " + "[" * 900 + "]" * 900 + "\n",
     "The hybrid configuration '{path}' nests its values too deeply to be read!"),
    (b"\x80custom_quantize_layers: {}\n", "The hybrid configuration '{path}' is not UTF-8 text ('utf-8' codec can't "
                                         "decode byte 0x80 in position 0: invalid start byte)!"),
    (alias_bomb(7), "The quantize_parameters['r']['scale'] holds more than 4194304 values!"),
], ids=["nested", "not-utf8", "aliases"])
def test_hostile_files_are_refused_naming_what_is_wrong(dataset, tmp_path, logs, content, message):
    q, _ = restored(dataset)
    path = tmp_path / "bad.quantization.cfg"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises((ValueError, TypeError), match="^" + re.escape(message.format(path=path)) + "$"):
        q.load_hybrid_cfg(str(path))


def test_a_mapping_nested_too_deeply_is_refused_naming_the_field(dataset, logs):
    q, _ = restored(dataset)
    deep = []
    for _ in range(1000):
        deep = [deep]
    with pytest.raises(TypeError, match=re.escape("The quantize_parameters['r']['scale'] nests lists more than 32 "
                                                  "deep!")):
        q.load_hybrid_cfg({"custom_quantize_layers": {}, "quantize_parameters": {"r": {"scale": deep}}})


def test_empty_file_and_unknown_algorithm(dataset, tmp_path, logs):
    q, _ = restored(dataset, "gdq")
    empty = tmp_path / "empty.quantization.cfg"
    empty.write_text("")
    with pytest.raises(KeyError, match="quantize_parameters"):
        q.load_hybrid_cfg(str(empty))
    path = str(tmp_path / "net.quantization.cfg")
    q.save_hybrid_cfg(path)
    with pytest.raises(ValueError, match="^Unsupport quantized_algorithm gdq$"):
        q.load_hybrid_cfg(path)


@pytest.mark.parametrize("size", [0, -3])
def test_a_proposal_size_below_one_is_named_and_nothing_is_written(tmp_path, size):
    np.save(tmp_path / "s0.npy", np.zeros((1, 4), np.float32))
    (tmp_path / "list.txt").write_text("s0.npy\n")
    path = tmp_path / "net.quantization.cfg"
    path.write_text(TWO_ENTRIES)
    q = relu_quantizer(inputs_meta={"dataset": str(tmp_path / "list.txt")})
    with pytest.raises(ValueError, match=re.escape("The proposal_dataset_size must >= 1!")):
        q.save_hybrid_cfg(str(path), True, size)
    assert path.read_text() == TWO_ENTRIES
