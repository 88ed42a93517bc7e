"""Hybrid layers: the user's custom ranges between two tensors and the default layers chosen by
entropy."""
import numpy as np
import pytest
from onnx import helper
from ruamel.yaml.comments import CommentedMap

from onnx_models import make_model, texts
from vexo.api.model_net import IRGraph
from vexo.api.quantizer import Quantizer

CFG = "/out/net.quantization.cfg"


def graph(edges, inputs, outputs, target="lite"):
    """edges: (node name, op, inputs, outputs); every tensor is [1, 4]."""
    nodes = [helper.make_node(op, ins, outs, name=name) for name, op, ins, outs in edges]
    ir = IRGraph(make_model(nodes, [(i, [1, 4]) for i in inputs], [(o, [1, 4]) for o in outputs]))
    ir.npu_target = target
    return ir


def quantizer(ir, skip=()):
    q = Quantizer(ir, {"dtype_a": "int8", "dtype_w": "int8", "qalgorithm": "normal"})
    names = [t for n in ir.node for t in list(n.input) + list(n.output)]
    q.quant_tab = {t: {"name": t, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0], "max": [1.0],
                       "scale": [], "zero_point": []} for t in dict.fromkeys(names) if t not in skip}
    return q


def diamond(target="lite"):
    #        a -> b1 -> b2 \
    #  x -> s                j -> y ;  a -> side -> z (leaves the range)
    #        a -> c1 ------/
    return graph([("s", "Relu", ["x"], ["a"]),
                  ("side", "Neg", ["a"], ["z"]),
                  ("b1", "Relu", ["a"], ["b"]),
                  ("b2", "Neg", ["b"], ["bb"]),
                  ("c1", "Neg", ["a"], ["c"]),
                  ("j", "Add", ["bb", "c"], ["y"])], ["x"], ["y", "z"], target)


def test_diamond_takes_both_branches_in_depth_first_order_and_leaves_the_side_branch():
    q = quantizer(diamond())
    out = q._hybrid_custom(CFG, [["x", "y"]])
    assert isinstance(out, CommentedMap)
    # forward discovery from s: side (not on a path), b1, b2, j, c1
    assert list(out.items()) == [("a", "float16"), ("b", "float16"), ("bb", "float16"), ("y", "float16"),
                                 ("c", "float16")]


def test_int16_on_t3_and_w1_and_unquantised_outputs_skipped():
    for target, dtype in [("t3", "int16"), ("w1", "int16"), ("v2", "float16")]:
        q = quantizer(diamond(target), skip=("b",))
        assert list(q._hybrid_custom(CFG, [["x", "y"]]).items()) == [(t, dtype) for t in ["a", "bb", "y", "c"]]


def test_shared_tensors_once_one_node_ranges_and_only_the_first_consumer_starts(logs):
    q = quantizer(diamond())
    # ["a", "b"] starts at `side`, the first reader of a, from which b is out of reach
    out = q._hybrid_custom(CFG, [["b", "y"], ["a", "b"], ["x", "a"], ["b", "bb"]])
    assert list(out) == ["bb", "y", "a"]
    assert len([t for t in texts(logs, "WARNING") if "['a', 'b']" in t]) == 1


def test_reversed_pair_warns_and_adds_nothing(logs):
    q = quantizer(diamond())
    out = q._hybrid_custom(CFG, [["b", "a"]])
    assert isinstance(out, CommentedMap) and dict(out) == {}
    assert any("Cannot find the quantization layer corresponding to the ['b', 'a'] in the custom_hybrid, "
               f"custom_quantize_layers in the {CFG} is empty" in t for t in texts(logs, "WARNING"))


@pytest.mark.parametrize("pairs, message", [
    ([["x"]], "Custom hybrid quantization only supports single input name and singel output name, "
              "rewirte custom_hybrid"),
    ([["x", "y", "z"]], "Custom hybrid quantization only supports"),
    ([[5, "y"]], "The input name 5 must be a str"),
    ([["x", 2.5]], "The output name 2.5 must be a str"),
    ([["", "y"]], "The input name  is not exists. Please open the '/out/net.model' using netron to view the input name"),
    ([[None, "y"]], "The input name None is not exists."),
    ([["x", "y"], ["x", "yy"]], "The output name yy is not exists. Please open the '/out/net.model' using netron "
                                "to view the output name"),
    ([["y", "y"]], "The input name y of the custom_hybrid is read by no node"),
    ([["x", "x"]], "The output name x of the custom_hybrid is written by no node"),
])
def test_bad_pairs_are_refused_with_their_message(pairs, message, logs):
    q = quantizer(diamond())
    with pytest.raises(ValueError, match=None) as err:
        q._hybrid_custom(CFG, pairs)
    assert message in str(err.value)


@pytest.mark.parametrize("path, model", [("./v1.2/net.quantization.cfg", "./v1.2/net.model"),
                                         # step 1 names its files after the whole stem of a dotted model name
                                         ("/out/res.net.v2.quantization.cfg", "/out/res.net.v2.model"),
                                         ("/out/net.cfg", "/out/net.model")])
def test_model_file_is_named_after_the_file_name_not_a_dotted_folder(logs, path, model):
    q = quantizer(diamond())
    with pytest.raises(ValueError) as err:
        q._hybrid_custom(path, [["nope", "y"]])
    assert f"Please open the '{model}' using netron" in str(err.value)


def test_a_long_chain_does_not_exhaust_the_stack():
    n = 10000
    edges = [(f"n{k}", "Relu", [f"t{k}"], [f"t{k + 1}"]) for k in range(n)]
    q = quantizer(graph(edges, ["t0"], [f"t{n}"]))
    out = q._hybrid_custom(CFG, [["t0", f"t{n}"]])
    assert len(out) == n and list(out)[-1] == f"t{n}"


def test_default_layers_follow_the_entropy_thresholds(tmp_path):
    from vexo.api.model_net import IRGraph as G
    ir = diamond()
    q = quantizer(ir)
    assert q.entropy is None and q._hybrid_default() == {} and not isinstance(q._hybrid_default(), CommentedMap)

    # a calibrated quantiser with entropies: every selected name reaches a threshold
    rng = np.random.default_rng(0)
    paths = []
    for k in range(3):
        paths.append(tmp_path / f"s{k}.npy")
        sample = rng.standard_normal((1, 4)).astype(np.float32)
        sample[0, 0] = 40.0 * (k + 1)  # one large magnitude: a high entropy figure
        np.save(paths[-1], sample)
    (tmp_path / "list.txt").write_text("".join(f"{p.name}\n" for p in paths))
    meta = {"dataset": str(tmp_path / "list.txt"), "attrs": {"x": {"idx": 0, "layout": "nchw", "rgb2bgr": False,
                                                                   "mean": [0.0], "std": [1.0], "dtype": "float32",
                                                                   "shape": [1, 4]}}}
    ir = G(ir.model)
    q = Quantizer(ir, {"dtype_a": "int8", "dtype_w": "int8", "qalgorithm": "kl_divergence", "qnbins": 1024,
                       "qtype": "asym", "qmethod": "layer", "inputs_meta": meta}, cal_entropy=True)
    q._get_layer_range()
    q._get_const_range()
    out = q._hybrid_default()
    assert isinstance(out, CommentedMap) and set(out.values()) <= {"float16"}
    chosen = [k for k, v in q.entropy.items() if v >= 0.51 and ir.pre_nodes(k)]
    assert chosen and all(k in out for k in chosen)
    assert "x" not in out  # a graph input has no producer
