"""Quantize/Dequantize models made with onnx.helper, as a quantisation-aware-trained model
comes: a Q->DQ pair behind every quantised tensor and int8 weights behind DequantizeLinear;
float models made QDQ by onnxruntime's static quantisation; and what a QDQ model means."""
import os

import numpy as np
import onnx
from onnx import helper

from onnx_models import init, make_model

SHAPE = [1, 3, 8, 8]


class QDQ:
    def __init__(self):
        self.nodes, self.inits = [], []

    def pair(self, x, out, scale, zp):
        """x -> QuantizeLinear -> DequantizeLinear -> out, with scalar scale and zero point."""
        s, z, q = out + "_s", out + "_z", out + "_q"
        self.inits += [init(s, np.float32(scale)), init(z, zp)]
        self.nodes += [helper.make_node("QuantizeLinear", [x, s, z], [q], name=out + "_Q"),
                       helper.make_node("DequantizeLinear", [q, s, z], [out], name=out + "_DQ")]

    def weight(self, name, codes, scales):
        """An int8 weight behind a per-channel DequantizeLinear."""
        self.inits += [init(name + "_i8", codes.astype(np.int8)), init(name + "_s", np.float32(scales)),
                       init(name + "_z", np.zeros(len(scales), np.int8))]
        self.nodes.append(helper.make_node("DequantizeLinear", [name + "_i8", name + "_s", name + "_z"], [name],
                                           name=name + "_DQ", axis=0))

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, name=outputs[0] + "_" + op, **attrs))


def cnn_qdq(seed=0):
    """Conv, Relu, MaxPool, Split and Concat between Q/DQ pairs; uint8 zero points on the
    input side, int8 ones inside."""
    rng = np.random.default_rng(seed)
    m = QDQ()
    m.pair("x", "xq", 0.02, np.uint8(128))
    m.weight("w", rng.integers(-127, 128, (4, 3, 3, 3)), rng.uniform(0.005, 0.02, 4))
    m.inits.append(init("b", rng.standard_normal(4).astype(np.float32) * 0.1))
    m.node("Conv", ["xq", "w", "b"], ["c"], pads=[1, 1, 1, 1])
    m.pair("c", "cq", 0.04, np.int8(3))
    m.node("Relu", ["cq"], ["r"])
    m.pair("r", "rq", 0.04, np.int8(3))
    m.node("MaxPool", ["rq"], ["p"], kernel_shape=[2, 2], strides=[2, 2])
    m.pair("p", "pq", 0.04, np.int8(3))
    m.inits.append(init("split", np.array([2, 2], np.int64)))
    m.node("Split", ["pq", "split"], ["s0", "s1"], axis=1)
    m.pair("s0", "s0q", 0.04, np.int8(3))
    m.pair("s1", "s1q", 0.04, np.int8(3))
    m.node("Concat", ["s1q", "s0q"], ["k"], axis=1)
    m.pair("k", "y", 0.04, np.int8(3))
    return make_model(m.nodes, [("x", SHAPE)], [("y", [1, 4, 4, 4])], m.inits)


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def static_qdq(folder, float_model, per_channel=True, pre_process=False, activation="QInt8", samples=8, seed=5):
    """`float_model` made QDQ by onnxruntime's static quantisation (int8 weights, MinMax over
    `samples` random inputs), after its own pre-processing when `pre_process` is set."""
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.shape_inference import quant_pre_process

    inp = float_model.graph.input[0]
    shape = [d.dim_value for d in inp.type.tensor_type.shape.dim]
    rng = np.random.default_rng(seed)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{inp.name: rng.standard_normal(shape).astype(np.float32)} for _ in range(samples)])

        def get_next(self):
            return next(self.it, None)

    src, dst = os.path.join(folder, "f.onnx"), os.path.join(folder, "q.onnx")
    onnx.save(float_model, src)
    if pre_process:
        quant_pre_process(src, os.path.join(folder, "p.onnx"))
        src = os.path.join(folder, "p.onnx")
    quantize_static(src, dst, Reader(), quant_format=QuantFormat.QDQ, activation_type=getattr(QuantType, activation),
                    weight_type=QuantType.QInt8, per_channel=per_channel)
    return onnx.load(dst)
