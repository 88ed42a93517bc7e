"""`optimize_onnx` against the graph's size on a chain of Relus whose every tensor carries a
quantisation annotation with its own scale and zero-point constants (the compile stood in
for), at a small and a large size; the ratio of the per-node times shows a step of the
annotation import that grows with the square of the graph (best of two runs).

    python3 bench/annotation_import_growth_bench.py [--sizes 2000,32000]
"""
import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def annotated_chain(n):
    nodes, prev = [], "x"
    for k in range(n):
        out = "y" if k == n - 1 else f"t{k}"
        nodes.append(helper.make_node("Relu", [prev], [out], name=f"r{k}"))
        prev = out
    vi = helper.make_tensor_value_info
    g = helper.make_graph(nodes, "g", [vi("x", TensorProto.FLOAT, [1, 4])], [vi("y", TensorProto.FLOAT, [1, 4])])
    for t in ["x", *(f"t{k}" for k in range(n - 1)), "y"]:
        a = g.quantization_annotation.add()
        a.tensor_name = t
        for key, val, dt in (("scale", 0.05, np.float32), ("zero_point", 0, np.int32)):
            c = numpy_helper.from_array(np.asarray([val], dt), f"{t}_quant_{key}")
            g.initializer.append(c)
            kv = a.quant_parameter_tensor_names.add()
            kv.key, kv.value = key, c.name
        kv = a.quant_parameter_tensor_names.add()
        kv.key, kv.value = "dtype", "int8"
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def timed(path, out):
    from vexo.api.vexo_api import VEXO
    best = float("inf")
    for _ in range(2):
        api = VEXO()
        api.config(target_platform="sx900", mean_values=[[0, 0, 0, 0]], std_values=[[1, 1, 1, 1]])

        def compiler(ir, quant_tab, api=api):
            with open(api.base.check_vexo_path, "wb") as f:
                f.write(b"model")
            return 0
        api.base._build_vexo = compiler
        t = time.perf_counter()
        assert api.optimize_onnx(path, out) == 0
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,32000")
    args = ap.parse_args()
    d = tempfile.mkdtemp()
    figures = []
    for n in (int(s) for s in args.sizes.split(",")):
        path = os.path.join(d, f"m{n}.onnx")
        onnx.save(annotated_chain(n), path)
        figures.append((timed(path, os.path.join(d, f"o{n}.onnx")), n))
    cells = ", ".join(f"{n}: {t / n * 1e6:.1f} us/node" for t, n in figures)
    ratio = (figures[-1][0] / figures[-1][1]) / (figures[0][0] / figures[0][1])
    print(f"annotation import {cells}; per-node ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
