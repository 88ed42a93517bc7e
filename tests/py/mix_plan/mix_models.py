"""A small Conv-Relu CNN, its calibration dataset and its calibrated int8/int4 table, and
the hybrid configuration the quantiser hands to a proposal."""
import numpy as np
from onnx import helper

from onnx_models import init, make_model


def cnn(n_layers=6, c=4, batch=1):
    """n_layers Conv(-Relu) blocks on a 1x3x8x8 input; output "c{n-1}"."""
    rng = np.random.default_rng(3)
    nodes, inits, x, cin = [], [], "x", 3
    for i in range(n_layers):
        inits += [init(f"w{i}", (rng.standard_normal((c, cin, 3, 3)) * 0.3).astype(np.float32)),
                  init(f"b{i}", (rng.standard_normal(c) * 0.1).astype(np.float32))]
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], name=f"conv{i}", pads=[1, 1, 1, 1]))
        if i < n_layers - 1:
            nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}"))
            x = f"r{i}"
        cin = c
    last = f"c{n_layers - 1}"
    return make_model(nodes, [("x", [batch, 3, 8, 8])], [(last, [batch, c, 8, 8])], inits)


def dataset(tmp_path, n=3, dtype="int8"):
    rng = np.random.default_rng(1)
    for i in range(n):
        np.save(tmp_path / f"s{i}.npy", rng.standard_normal((1, 3, 8, 8)).astype(np.float32))
    (tmp_path / "list.txt").write_text("".join(f"s{i}.npy\n" for i in range(n)))
    attrs = {"x": {"idx": 0, "shape": [1, 3, 8, 8], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * 3,
                   "std": [1.0] * 3, "dtype": "float32"}}
    return {"qtype": "asym", "dtype_w": dtype, "dtype_a": dtype, "qmethod": "layer", "qalgorithm": "normal",
            "qnbins": 1024, "inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}


def calibrated(ir, param):
    """The quantiser's graph and finished table."""
    from vexo.api.quantizer import Quantizer
    q = Quantizer(ir, param)
    q.run(None, disable_fp16_hybrid=True)
    return q.ir, q.quant_tab


def hybrid_cfg(tab):
    """As the build makes it: no custom layers, the per-layer entries' parameters."""
    return {"custom_quantize_layers": {},
            "quantize_parameters": {k: {f: v[f] for f in ("dtype", "min", "max")}
                                    for k, v in tab.items() if v["qmethod"] == "layer"}}


def cut_range(tab, name, factor=0.1):
    for f in ("min", "max", "ori_min", "ori_max", "scale"):
        tab[name][f] = [v * factor for v in tab[name][f]]


def batch_moved(c=4, w=8):
    """A Transpose that carries the batch axis inward (1x4x1x8 -> 1x8x1x4), as the fused
    LayerNorm means of a transformer do, then Mul-Relu-Mul: no batch can be added to it."""
    rng = np.random.default_rng(5)
    inits = [init("k0", (rng.standard_normal((1, w, 1, c)) * 0.5 + 1).astype(np.float32)),
             init("k1", (rng.standard_normal((1, w, 1, c)) * 0.5 + 1).astype(np.float32))]
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=[2, 3, 0, 1]),
             helper.make_node("Mul", ["t", "k0"], ["m0"], name="mul0"),
             helper.make_node("Relu", ["m0"], ["r0"], name="relu0"),
             helper.make_node("Mul", ["r0", "k1"], ["y"], name="mul1")]
    return make_model(nodes, [("x", [1, c, 1, w])], [("y", [1, w, 1, c])], inits)


def batch_moved_dataset(tmp_path, n=4, c=4, w=8):
    rng = np.random.default_rng(2)
    for i in range(n):
        np.save(tmp_path / f"s{i}.npy", rng.standard_normal((1, c, 1, w)).astype(np.float32))
    (tmp_path / "list.txt").write_text("".join(f"s{i}.npy\n" for i in range(n)))
    attrs = {"x": {"idx": 0, "shape": [1, c, 1, w], "layout": "nchw", "rgb2bgr": False, "mean": [0.0] * c,
                   "std": [1.0] * c, "dtype": "float32"}}
    return {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
            "qnbins": 1024, "inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}


def layer_norm(rows=4, width=16):
    """A LayerNorm as exporters decompose it, the means taken as products (MatMul by a column
    of 1/width): Sub, Pow, the mean, Add eps, Sqrt, Div, then the scale and shift."""
    col = np.full((width, 1), 1.0 / width, np.float32)
    rng = np.random.default_rng(7)
    inits = [init("col", col), init("two", np.array(2.0, np.float32)), init("eps", np.array(1e-12, np.float32)),
             init("gamma", (rng.standard_normal(width) * 0.2 + 1).astype(np.float32)),
             init("beta", (rng.standard_normal(width) * 0.1).astype(np.float32))]
    nodes = [helper.make_node("MatMul", ["x", "col"], ["mean"], name="mean"),
             helper.make_node("Sub", ["x", "mean"], ["d"], name="sub"),
             helper.make_node("Pow", ["d", "two"], ["sq"], name="pow"),
             helper.make_node("MatMul", ["sq", "col"], ["var"], name="var"),
             helper.make_node("Add", ["var", "eps"], ["ve"], name="add_eps"),
             helper.make_node("Sqrt", ["ve"], ["s"], name="sqrt"),
             helper.make_node("Div", ["d", "s"], ["n"], name="div"),
             helper.make_node("Mul", ["n", "gamma"], ["g"], name="scale"),
             helper.make_node("Add", ["g", "beta"], ["y"], name="shift")]
    return make_model(nodes, [("x", [1, rows, width])], [("y", [1, rows, width])], inits)


def layer_norm_dataset(tmp_path, n=4, rows=4, width=16):
    """Token rows as a transformer's residual stream holds them: one row of a few hundred,
    whose squares pass float16's largest value, beside ordinary rows, whose squares int8
    rounds to zero beside it (0 / 0 in the int8 Div)."""
    rng = np.random.default_rng(4)
    for i in range(n):
        x = rng.standard_normal((1, rows, width)).astype(np.float32) * 2
        x[0, 0] = rng.standard_normal(width) * 120
        np.save(tmp_path / f"s{i}.npy", x)
    (tmp_path / "list.txt").write_text("".join(f"s{i}.npy\n" for i in range(n)))
    attrs = {"x": {"idx": 0, "shape": [1, rows, width], "layout": "nchw", "rgb2bgr": False, "mean": [0.0],
                   "std": [1.0], "dtype": "float32"}}
    return {"qtype": "asym", "dtype_w": "int8", "dtype_a": "int8", "qmethod": "layer", "qalgorithm": "normal",
            "qnbins": 1024, "inputs_meta": {"dataset": str(tmp_path / "list.txt"), "attrs": attrs}}
