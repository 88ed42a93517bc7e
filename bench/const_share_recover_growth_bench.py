"""The merge of shared-constant copies after quantisation against the graph's size: a chain
of n Adds that all read one constant, each but the first through a copy of its own (as the
correction pass leaves them), every copy still equal to the constant and without a
quantisation record, so that every reader goes back to the constant. The ratio of the
per-node times shows a step that grows with the number of copies (best of two runs).

    python3 bench/const_share_recover_growth_bench.py [--sizes 2000,16000]
"""
import os
import sys
import time
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import growth_report  # noqa: E402


def shared_chain(n):
    value = np.ones((1, 4), np.float32)
    nodes, inits, copies, prev = [], [numpy_helper.from_array(value, "c")], [], "x"
    for k in range(n):
        name = "c" if k == 0 else f"c_{k}"
        if k:
            inits.append(numpy_helper.from_array(value, name))
            copies.append(name)
        out = "y" if k == n - 1 else f"t{k}"
        nodes.append(helper.make_node("Add", [prev, name], [out], name=f"a{k}"))
        prev = out
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi("y", TensorProto.FLOAT, [1, 4])],
                          inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), copies


def per_node_us(n):
    from vexo.api.vexo_api import VEXO
    model, copies = shared_chain(n)
    best = float("inf")
    for _ in range(2):
        api = VEXO()
        api.config(target_platform="sx900", mean_values=[[0] * 4], std_values=[[1] * 4])
        base = api.base
        base._create_ir_and_inputs_meta(model)
        base.ir.const_share_tab = {"c": copies}
        base.quantizer = SimpleNamespace(quant_tab={})
        t = time.perf_counter()
        base._recover_const_share()
        best = min(best, time.perf_counter() - t)
        assert all(node.input[1] == "c" for node in base.ir.node)
    return best / n * 1e6


if __name__ == "__main__":
    growth_report.main(per_node_us, "node", "2000,16000")
