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
