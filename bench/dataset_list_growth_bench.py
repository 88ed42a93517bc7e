"""The layout editor's dataset conversion against the length of the list: every line names a
file "0.bin" in a folder of its own (a folder per class, as many datasets lie), copied for an
input without a transform, so each line's new name and its check against the files read and
written come out per line; the ratio of the per-line times at a small and a large size shows
a step that grows with the list (best of two runs).

    python3 bench/dataset_list_growth_bench.py [--sizes 2000,16000]
"""
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import onnx  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

from growth_report import main  # noqa: E402


def per_line_us(n):
    from vexo.utils import _io_remap
    folder = tempfile.mkdtemp(prefix="dataset_list_bench_")
    try:
        vi = helper.make_tensor_value_info
        nodes = [helper.make_node("Identity", ["raw"], ["o"]), helper.make_node("Identity", ["feat"], ["o2"])]
        g = helper.make_graph(nodes, "g", [vi("raw", TensorProto.FLOAT, [1]), vi("feat", TensorProto.FLOAT, [2, 3])],
                              [vi("o", TensorProto.FLOAT, None), vi("o2", TensorProto.FLOAT, None)])
        onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), os.path.join(folder, "m.onnx"))
        lines = []
        for k in range(n):
            os.makedirs(os.path.join(folder, f"d{k}"))
            with open(os.path.join(folder, f"d{k}", "0.bin"), "wb") as f:
                f.write(b"x")
            lines.append(f"d{k}/0.bin\n")
        with open(os.path.join(folder, "set.txt"), "w") as f:
            f.writelines(lines)
        best = float("inf")
        for _ in range(2):
            t = time.perf_counter()
            _io_remap.onnx_edit(os.path.join(folder, "m.onnx"), os.path.join(folder, "e.onnx"), {"feat": "a,b->b,a"},
                                dataset=os.path.join(folder, "set.txt"))
            best = min(best, time.perf_counter() - t)
        return best / n * 1e6
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main(per_line_us, "line", "2000,16000")
