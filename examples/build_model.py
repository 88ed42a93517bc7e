"""The toolkit's main job on a bundled example: a small image classifier defined here with
random weights, built into an NPU model file over calibration images made here, then run in
a simulator session (`init_runtime` without a target) beside the float model.

    python examples/build_model.py [output.vexo]

It prints the simulator's top-1 agreement with the float model and the mean cosine of their
scores over images it did not calibrate on.
"""
import os
import shutil
import struct
import sys
import tempfile
import zlib

import numpy as np
import onnx
import onnxruntime as ort
from onnx import helper, numpy_helper

from vexo.api.vexo_api import VEXO

SIZE = 32
N_CALIB, N_TEST = 20, 50
MEAN, STD = [127.5] * 3, [64.0] * 3


def small_cnn(seed=0):
    rng = np.random.default_rng(seed)

    def w(*shape):
        fan_in = int(np.prod(shape[1:]))
        return (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)

    consts = {"w1": w(8, 3, 3, 3), "b1": np.zeros(8, np.float32),
              "g1": rng.uniform(0.8, 1.2, 8).astype(np.float32), "be1": rng.normal(0, 0.1, 8).astype(np.float32),
              "m1": rng.normal(0, 0.1, 8).astype(np.float32), "v1": rng.uniform(0.8, 1.2, 8).astype(np.float32),
              "w2": w(16, 8, 3, 3), "b2": rng.normal(0, 0.1, 16).astype(np.float32),
              "w3": w(16, 16, 3, 3), "b3": rng.normal(0, 0.1, 16).astype(np.float32),
              "fc": w(10, 16), "fcb": np.zeros(10, np.float32)}
    nodes = [
        helper.make_node("Conv", ["image", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c1", "g1", "be1", "m1", "v1"], ["n1"], name="bn1"),
        helper.make_node("Relu", ["n1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2", pads=[1, 1, 1, 1], strides=[2, 2]),
        helper.make_node("Relu", ["c2"], ["r2"], name="relu2"),
        helper.make_node("Conv", ["r2", "w3", "b3"], ["c3"], name="conv3", pads=[1, 1, 1, 1]),
        helper.make_node("Add", ["c3", "r2"], ["s3"], name="add3"),
        helper.make_node("Relu", ["s3"], ["r3"], name="relu3"),
        helper.make_node("GlobalAveragePool", ["r3"], ["p"], name="pool"),
        helper.make_node("Flatten", ["p"], ["f"], name="flatten"),
        helper.make_node("Gemm", ["f", "fc", "fcb"], ["scores"], name="fc", transB=1),
    ]
    graph = helper.make_graph(nodes, "small_cnn", [helper.make_tensor_value_info("image", 1, [1, 3, SIZE, SIZE])],
                              [helper.make_tensor_value_info("scores", 1, [1, 10])],
                              [numpy_helper.from_array(v, k) for k, v in consts.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def write_png(path, rgb):
    """An 8-bit RGB image as a PNG file (no imaging library needed)."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def make_image(rng):
    """Soft colour gradients with a few bright blocks: varied enough to spread the scores."""
    yy, xx = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    img = np.stack([np.sin(rng.uniform(1, 6) * xx + rng.uniform(0, 6)),
                    np.cos(rng.uniform(1, 6) * yy + rng.uniform(0, 6)),
                    np.sin(rng.uniform(1, 6) * (xx + yy))], axis=-1) * 0.5 + 0.5
    for _ in range(3):
        y, x = rng.integers(0, SIZE - 8, 2)
        img[y:y + 8, x:x + 8] = rng.uniform(0, 1, 3)
    return (img * 255).astype(np.uint8)


def main(out_path):
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "small_cnn.onnx")
        onnx.save(small_cnn(), model_path)
        names = []
        for k in range(N_CALIB + N_TEST):
            names.append(f"img{k}.png")
            write_png(os.path.join(tmp, names[-1]), make_image(rng))
        dataset = os.path.join(tmp, "dataset.txt")
        with open(dataset, "w") as f:
            f.write("".join(n + "\n" for n in names[:N_CALIB]))

        vexo = VEXO()
        vexo.config(target_platform="sx900", mean_values=[MEAN], std_values=[STD])
        if vexo.load_onnx(model_path) != 0:
            sys.exit("import failed")
        try:
            result = vexo.build(do_quantization=True, dataset=dataset)
        except ValueError as e:
            sys.exit(f"build failed: {e}")
        if result != 0:
            sys.exit("build failed")
        if hasattr(vexo, "export_vexo"):
            vexo.export_vexo(out_path)
        else:
            shutil.copyfile(vexo.base.check_vexo_path, out_path)
        print(f"wrote {out_path} ({os.path.getsize(out_path)} bytes)")

        opts = ort.SessionOptions()
        opts.log_severity_level = 3
        float_model = ort.InferenceSession(model_path, opts, providers=["CPUExecutionProvider"])
        # The simulator session; init_runtime(target="sx900") runs the same on a board.
        if vexo.init_runtime() != 0:
            sys.exit("the simulator did not start")
        agree, cosines = 0, []
        for name in names[N_CALIB:]:
            rgb = _read_png_as_array(os.path.join(tmp, name))
            x = ((rgb.astype(np.float32) - np.float32(127.5)) / np.float32(64.0)).transpose(2, 0, 1)[None]
            ref = float_model.run(None, {"image": x})[0].ravel()
            got = vexo.inference([rgb[None]], "nhwc")[0].ravel()
            agree += int(ref.argmax() == got.argmax())
            cosines.append(float(ref @ got / (np.linalg.norm(ref) * np.linalg.norm(got))))
        vexo.release()
    print(f"simulator vs float model on {N_TEST} images: top-1 agreement {agree / N_TEST:.0%}, "
          f"mean cosine {np.mean(cosines):.4f}")


def _read_png_as_array(path):
    """Reads back what write_png wrote (unfiltered rows of one IDAT chunk)."""
    with open(path, "rb") as f:
        data = f.read()
    w, h = struct.unpack(">II", data[16:24])
    at = data.index(b"IDAT")
    length = struct.unpack(">I", data[at - 4:at])[0]
    raw = zlib.decompress(data[at + 4:at + 4 + length])
    rows = [np.frombuffer(raw[y * (3 * w + 1) + 1:(y + 1) * (3 * w + 1)], np.uint8) for y in range(h)]
    return np.stack(rows).reshape(h, w, 3)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "small_cnn.vexo")
