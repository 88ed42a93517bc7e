"""Quantize/Dequantize models made with onnx.helper, as a quantisation-aware-trained model
comes: a Q->DQ pair behind every quantised tensor and int8 weights behind DequantizeLinear."""
import numpy as np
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
