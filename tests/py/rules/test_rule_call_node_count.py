"""A rule function called directly reads its matched nodes by position: a list shorter than
its chain is refused with an error naming the rule, instead of reading past the list. The
calls run in a child process, so that a crash fails the tests instead of the worker."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import importlib, json, sys
import numpy as np
import onnx
from onnx import helper, numpy_helper
from vexo.api import fuse_rules as fr
from vexo.api.model_net import IRGraph

MODULES = ("reduce", "conv", "matmul", "swap", "dims", "active", "pointwise", "other", "lstm")
for mod in MODULES:
    importlib.import_module("vexo.api.rules." + mod)

def outcome(fn, ir, nodes):
    try:
        fn(ir, nodes)
        return ["returned", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]

x = helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 8, 8])
y = helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 4, 10, 10])
inits = [numpy_helper.from_array(np.ones((4, 3, 3, 3), np.float32), "w"),
         numpy_helper.from_array(np.array([0, 0, 2, 2, 0, 0, 2, 2], np.int64), "p")]
graph = helper.make_graph([helper.make_node("Pad", ["x", "p"], ["t"], name="pad"),
                           helper.make_node("Conv", ["t", "w"], ["y"], name="conv")], "g", [x], [y], inits)
ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
pad, conv = list(ir.model.graph.node)

out = {"named": {}, "tables": {}, "functions": {}}
named = json.loads(sys.argv[1])
for label, (set_name, key, picks) in named.items():
    nodes = [{"pad": pad, "conv": conv}[p] for p in picks]
    out["named"][label] = outcome(getattr(fr, set_name)[key]["proc"], ir, nodes)
# Every entry one node short of its chain.
for set_name in ("fuse_rules", "convert_rules", "hardware_rules"):
    for key, entry in getattr(fr, set_name).items():
        n = len(entry["ops"])
        out["tables"][key] = [n] + outcome(entry["proc"], ir, [pad] * (n - 1))
# Every rule function a module binds under its own name, given no node.
kind = type(fr.fuse_rules["fuse_pad_into_conv"]["proc"])
for mod in MODULES:
    m = importlib.import_module("vexo.api.rules." + mod)
    for name in dir(m):
        if isinstance(getattr(m, name), kind):
            out["functions"][mod + "." + name] = outcome(getattr(m, name), ir, [])
print(json.dumps(out))
"""

NAMED = {
    "pad_alone": ("fuse_rules", "fuse_pad_into_conv", ["pad"], "takes a chain of 2 nodes, but was given 1"),
    "abs_no_node": ("convert_rules", "convert_abs_to_leakyrelu", [], "takes a chain of 1 node, but was given 0"),
    "pad_and_conv": ("fuse_rules", "fuse_pad_into_conv", ["pad", "conv"], None),
}


@pytest.fixture(scope="module")
def outcomes():
    arg = json.dumps({k: v[:3] for k, v in NAMED.items()})
    run = subprocess.run([sys.executable, "-c", CHILD, arg], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("label", NAMED)
def test_a_short_node_list_is_refused_naming_the_rule(outcomes, label):
    _, key, _, message = NAMED[label]
    kind, text = outcomes["named"][label]
    if message is None:
        assert kind == "returned"  # a full chain still reaches the rule
    else:
        assert (kind, text) == ("ValueError", f"The rule {key} {message}")


def test_every_table_entry_and_bound_function_checks_its_node_count(outcomes):
    wrong = {k: v for k, v in outcomes["tables"].items()
             if v[1:] != ["ValueError", f"The rule {k} takes a chain of {v[0]} node{'' if v[0] == 1 else 's'}, "
                                         f"but was given {v[0] - 1}"]}
    assert not wrong
    assert {"lstm._p_replace_lstm_union", "conv._p_replace_channel_shuffle_by_conv"} <= set(outcomes["functions"])
    wrong = {k: v for k, v in outcomes["functions"].items()
             if v[0] != "ValueError" or not v[1].startswith(f"The rule {k.split('.', 1)[1]} takes a chain of ")}
    assert not wrong
