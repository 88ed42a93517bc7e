"""The build request on a ResNet-50-class model made by code, beside onnxruntime's
`quantize_static` on the same model and images, in one run.

The model: ResNet-50's topology (stem, bottleneck stages of 3, 4, 6 and 3 blocks, 53
convolutions with BatchNormalization, global pooling, a 1000-way Gemm) with random weights,
on a 1x3xHWxHW input; the images: 100 calibration samples (.npy files in a dataset list)
and a few held-out ones. Ours: `VEXO.build` (w8a8, per-channel weights, min/max), reading
and pre-processing the files itself; it runs to the compiler hand-off, and the whole build
where the compiler is there. onnxruntime: `quantize_static` with per-channel int8 weights
and MinMax calibration after its pre-processing `quant_pre_process` (which folds the
BatchNormalizations, as our build does; timed with it), fed the same arrays from memory. Accuracy: the cosine of the int8
outputs to the float model's, ours through the simulator, theirs by running the quantised
model, averaged over the held-out images.

    python bench/build_bench.py [HW]        (after make build; HW defaults to 224)
"""
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

N_CALIB, N_TEST = 100, 5


def resnet50(hw, seed=0):
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    count = [0]

    def const(name, value):
        inits.append(numpy_helper.from_array(value.astype(np.float32), name))
        return name

    def conv_bn(x, cin, cout, k, stride=1, relu=True):
        i = count[0] = count[0] + 1
        w = rng.standard_normal((cout, cin, k, k)) * np.sqrt(2.0 / (cin * k * k))
        ins = [x, const(f"w{i}", w)]
        nodes.append(helper.make_node("Conv", ins, [f"c{i}"], name=f"conv{i}", pads=[k // 2] * 4,
                                      strides=[stride, stride]))
        bn = [const(f"g{i}", rng.uniform(0.5, 1.0, cout)), const(f"be{i}", rng.normal(0, 0.1, cout)),
              const(f"m{i}", rng.normal(0, 0.1, cout)), const(f"v{i}", rng.uniform(0.8, 1.2, cout))]
        nodes.append(helper.make_node("BatchNormalization", [f"c{i}"] + bn, [f"n{i}"], name=f"bn{i}"))
        if not relu:
            return f"n{i}"
        nodes.append(helper.make_node("Relu", [f"n{i}"], [f"r{i}"], name=f"relu{i}"))
        return f"r{i}"

    x = conv_bn("x", 3, 64, 7, 2)
    nodes.append(helper.make_node("MaxPool", [x], ["pool0"], name="pool0", kernel_shape=[3, 3], pads=[1] * 4,
                                  strides=[2, 2]))
    x, cin = "pool0", 64
    for stage, (blocks, width) in enumerate([(3, 64), (4, 128), (6, 256), (3, 512)]):
        for b in range(blocks):
            stride = 2 if b == 0 and stage > 0 else 1
            y = conv_bn(x, cin, width, 1)
            y = conv_bn(y, width, width, 3, stride)
            y = conv_bn(y, width, width * 4, 1, relu=False)
            short = conv_bn(x, cin, width * 4, 1, stride, relu=False) if b == 0 else x
            name = f"s{stage}_{b}"
            nodes.append(helper.make_node("Add", [y, short], [name + "_sum"], name=name + "_add"))
            nodes.append(helper.make_node("Relu", [name + "_sum"], [name], name=name + "_relu"))
            x, cin = name, width * 4
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["gap"], name="gap"))
    nodes.append(helper.make_node("Flatten", ["gap"], ["flat"], name="flatten"))
    fc = rng.standard_normal((1000, cin)) * np.sqrt(1.0 / cin)
    nodes.append(helper.make_node("Gemm", ["flat", const("fc_w", fc), const("fc_b", np.zeros(1000))], ["logits"],
                                  name="fc", transB=1))
    graph = helper.make_graph(nodes, "resnet50", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, hw, hw])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1000])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def images(n, hw, seed):
    """Smooth random fields: neighbouring pixels correlate as in photographs."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        small = rng.standard_normal((1, 3, hw // 8, hw // 8)).astype(np.float32)
        out.append(np.repeat(np.repeat(small, 8, axis=2), 8, axis=3) + 0.3 * rng.standard_normal((1, 3, hw, hw))
                   .astype(np.float32))
    return out


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def ours(model_path, dataset, tests):
    from vexo.api.simulator import Simulator
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    api.config(target_platform="sx900", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    api.load_onnx(model_path)
    whole = True
    t0 = time.perf_counter()
    try:
        assert api.build(dataset=dataset) == 0
    except ValueError as e:
        # Without the compiler the build stops at its hand-off, after quantisation.
        if "_build_vexo is not built yet" not in str(e):
            raise
        whole = False
    seconds = time.perf_counter() - t0
    sim = Simulator(api.base, log=False)
    outs = [sim.inference([x], ["nchw"], [0])[0] for x in tests]
    return seconds, whole, outs


def theirs(model_path, calib, tmp):
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.shape_inference import quant_pre_process

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter({"x": x} for x in calib)

        def get_next(self):
            return next(self.it, None)

    pre, out = os.path.join(tmp, "resnet50_pre.onnx"), os.path.join(tmp, "resnet50_int8.onnx")
    t0 = time.perf_counter()
    # The pre-processing onnxruntime asks for (shape inference, BatchNormalization folded).
    quant_pre_process(model_path, pre)
    quantize_static(pre, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QInt8, weight_type=QuantType.QInt8)
    return time.perf_counter() - t0, out


def main(hw):
    import logging
    import onnxruntime as ort
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)  # onnxruntime's quantiser notes per weight
    VEXOLog.h_stdout.setLevel(50)  # the build's progress lines would bury the figures
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    with tempfile.TemporaryDirectory() as tmp:
        model = resnet50(hw)
        model_path = os.path.join(tmp, "resnet50.onnx")
        onnx.save(model, model_path)
        calib, tests = images(N_CALIB, hw, 1), images(N_TEST, hw, 2)
        for k, x in enumerate(calib):
            np.save(os.path.join(tmp, f"c{k}.npy"), x)
        dataset = os.path.join(tmp, "dataset.txt")
        with open(dataset, "w") as f:
            f.write("".join(f"c{k}.npy\n" for k in range(N_CALIB)))
        cwd = os.getcwd()
        os.chdir(tmp)
        try:
            t_ours, whole, outs = ours(model_path, dataset, tests)
        finally:
            os.chdir(cwd)
        t_theirs, q_path = theirs(model_path, calib, tmp)
        ref_sess = ort.InferenceSession(model_path, opts, providers=["CPUExecutionProvider"])
        q_sess = ort.InferenceSession(q_path, opts, providers=["CPUExecutionProvider"])
        refs = [ref_sess.run(None, {"x": x})[0] for x in tests]
        cos_ours = np.mean([cosine(o, r) for o, r in zip(outs, refs)])
        cos_theirs = np.mean([cosine(q_sess.run(None, {"x": x})[0], r) for x, r in zip(tests, refs)])
    n_conv = sum(n.op_type == "Conv" for n in model.graph.node)
    what = "whole build" if whole else "build up to the compiler hand-off"
    print(f"ResNet-50-class model, {n_conv} convolutions, input 1x3x{hw}x{hw}, {N_CALIB} calibration images")
    print(f"ours ({what}): {t_ours:.1f} s; onnxruntime quantize_static: {t_theirs:.1f} s; "
          f"ratio {t_ours / t_theirs:.2f}")
    print(f"int8 output cosine to float over {N_TEST} images: ours (simulator) {cos_ours:.5f}, "
          f"onnxruntime {cos_theirs:.5f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 224)
