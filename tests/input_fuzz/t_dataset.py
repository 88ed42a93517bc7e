"""The calibration dataset: a list file and the samples it names, read as the calibration
reads them (`get_input_paths`, then `get_input_img` and `preprocess_input` for every entry),
and now and then through a whole `build` of a two-input model.

The samples are PNG, JPEG and BMP pictures and .npy arrays, valid or with their headers
rewritten (sizes of billions of pixels, shapes past memory, other element types), their
bytes corrupted, other formats under a picture's name, empty files, FIFOs, folders and
links to devices; the list's lines hold any number of entries, blanks, tabs, line ends of
every kind, bytes that are no UTF-8 and paths of every form.

The oracle: every call returns or refuses with a clean error (ValueError, OSError), within
the memory cap and the time-out; an array returned has the shape asked for; no file changes."""
import os
import struct
import sys

import numpy as np

from input_fuzz.common import Fault, files_under, mutate_bytes, pick, snapshot, unchanged

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "py", "vexo_utils"))
import image_files  # noqa: E402 - the picture writers of the tests

CLEAN = (ValueError, OSError)
SHAPE = [1, 3, 8, 8]


def setup(options):
    import onnx
    from onnx import helper, numpy_helper

    from vexo.api import vexo_utils  # noqa: F401
    folder = os.path.join(options["cache"], "dataset_model")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "two.onnx")
    if not os.path.exists(path):
        w = numpy_helper.from_array(np.full((4, 3, 1, 1), 0.5, np.float32), "w")
        nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Conv", ["z", "w"], ["d"]),
                 helper.make_node("Add", ["c", "d"], ["y"])]
        vi = [helper.make_tensor_value_info(n, 1, SHAPE) for n in ("x", "z")]
        graph = helper.make_graph(nodes, "two", vi, [helper.make_tensor_value_info("y", 1, [1, 4, 8, 8])], [w])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path + ".part")
        os.replace(path + ".part", path)
    return {"model": path}


def _bmp(pixels):
    h, w, _ = pixels.shape
    row = (w * 3 + 3) & ~3
    body = b"".join(pixels[y, :, ::-1].tobytes().ljust(row, b"\0") for y in range(h - 1, -1, -1))
    return (b"BM" + struct.pack("<IHHI", 54 + len(body), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(body), 2835, 2835, 0, 0) + body)


def _npy_header(descr, shape, fortran=False, version=1):
    header = "{'descr': %r, 'fortran_order': %s, 'shape': %r, }" % (descr, fortran, tuple(shape))
    header += " " * ((64 - (len(header) + 11) % 64) % 64) + "\n"
    if version == 1:
        return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode()
    return b"\x93NUMPY" + bytes([version, 0]) + struct.pack("<I", len(header)) + header.encode()


def _sample(rng, folder, name_hint):
    """A sample file of some kind; its name."""
    h, w = rng.randrange(1, 20), rng.randrange(1, 20)
    pixels = np.frombuffer(bytes(rng.randrange(256) for _ in range(h * w * 3)), np.uint8).reshape(h, w, 3)
    kinds = ["png", "jpg", "bmp", "npy", "bomb", "other-format", "empty", "fifo", "folder", "dev", "npz", "text",
             "missing"]
    kind = rng.choices(kinds, [6, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1])[0]
    path = os.path.join(folder, f"{name_hint}.{ {'jpg': 'jpg', 'bmp': 'bmp', 'npy': 'npy', 'npz': 'npy'}.get(kind, 'png')}")
    if kind == "png":
        image_files.write_png(path, pixels)
    elif kind == "jpg":
        image_files.write_grey_jpeg(path, np.frombuffer(bytes(rng.randrange(256) for _ in range(4)), np.uint8)
                                    .reshape(2, 2))
    elif kind == "bmp":
        with open(path, "wb") as f:
            f.write(_bmp(pixels))
    elif kind == "npy":
        dtype = pick(rng, ["<f4", "<f4", "<f8", "<i4", "|u1", ">f4", "<f2", "|b1", "<c8", "|O", "<U3", "<V4"])
        shape = pick(rng, [SHAPE, SHAPE, [3, 8, 8], [1, 8, 8, 3], [], [0], [2**31, 2**31], [2**62, 4], [-1, 3]])
        n = int(np.prod([max(s, 0) for s in shape])) if all(s < 2**20 for s in shape) else 16
        body = bytes(rng.randrange(256) for _ in range(min(n, 4096) * 8)) if n else b""
        with open(path, "wb") as f:
            f.write(_npy_header(dtype, shape, fortran=rng.random() < 0.2, version=pick(rng, [1, 1, 2, 3])) + body)
    elif kind == "bomb":
        with open(path, "wb") as f:
            f.write(image_files.declared_only(pick(rng, ["png", "jpeg", "bmp", "os2-bmp"]),
                                              rng.choice([65535, 40000, 20000, 9000]),
                                              rng.choice([65535, 30000, 16384, 8000])))
    elif kind == "other-format":
        data = pick(rng, [b"P6\n30000 30000\n255\n", b"II*\x00\x08\x00\x00\x00", b"GIF89a\xff\xff\xff\xff",
                          b"RIFF\x00\x00\x00\x00WEBPVP8 ", b"\x00\x00\x00\x0cjP  \r\n\x87\n", b"#?RADIANCE\n"])
        with open(path, "wb") as f:
            f.write(data + bytes(64))
    elif kind == "empty":
        open(path, "wb").close()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        os.makedirs(path)
    elif kind == "dev":
        os.symlink(pick(rng, ["/dev/zero", "/dev/null", "/dev/urandom"]), path)
    elif kind == "npz":
        np.savez(path[:-4], a=np.zeros(SHAPE, np.float32))
        os.replace(path[:-4] + ".npz", path)
    elif kind == "text":
        with open(path, "w") as f:
            f.write("not a sample\n")
    if kind in ("png", "bmp", "jpg") and rng.random() < 0.4:
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(mutate_bytes(rng, data))
    return os.path.basename(path)


def _line(rng, names):
    entries = [pick(rng, names) for _ in range(pick(rng, [0, 1, 2, 2, 2, 3]))]
    spelled = []
    for e in entries:
        r = rng.random()
        spelled.append(e if r < 0.7 else "./" + e if r < 0.8 else "sub/../" + e if r < 0.9 else "/nonexistent/" + e)
    sep = pick(rng, [" ", " ", "  ", "\t", " \t"])
    line = sep.join(spelled)
    if rng.random() < 0.05:
        line += pick(rng, ["\xff", "\x00", "é", "\ud800"])
    return line, entries


def run(rng, case, ctx):
    from vexo.api import vexo_utils

    folder = os.path.join(case, "data")
    os.makedirs(os.path.join(folder, "sub"))
    names = [_sample(rng, folder, f"s{k}") for k in range(rng.randrange(1, 5))]
    lines = [_line(rng, names) for _ in range(rng.randrange(1, 5))]
    ending = pick(rng, ["\n", "\r\n", "\r", ""])
    listing = os.path.join(folder, "list.txt")
    with open(listing, "wb") as f:
        for text, _ in lines:
            f.write(text.encode("utf-8", "surrogatepass") + ending.encode())
    before = snapshot([p for p in files_under(case) if not os.path.islink(p)])
    try:
        if rng.random() < 0.06:
            return _build(listing, ctx)
        for sample in vexo_utils.get_input_paths(listing):
            for entry in sample:
                layout = pick(rng, ["nchw", "nhwc"])
                shape = SHAPE if layout == "nchw" else [1, 8, 8, 3]
                arr = vexo_utils.get_input_img(entry, "nchw", shape, layout, rng.random() < 0.3)
                if list(arr.shape) != shape:
                    raise Fault(f"get_input_img gave shape {arr.shape} for {shape} from {entry}")
                out = vexo_utils.preprocess_input(arr, layout, np.zeros(3), np.ones(3), "float32")
                if list(out.shape) != shape:
                    raise Fault(f"preprocess_input gave shape {out.shape} for {shape}")
    finally:
        unchanged(before, "reading the dataset")
    return "ok", "read"


def _build(listing, ctx):
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    api.config(target_platform="sx900", mean_values=[[0, 0, 0], [0, 0, 0]], std_values=[[1, 1, 1], [1, 1, 1]])
    assert api.load_onnx(ctx["model"]) == 0
    result = api.build(dataset=listing)
    return ("ok", "built") if result == 0 else ("refused", str(result))
