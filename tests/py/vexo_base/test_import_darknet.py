"""The Darknet importer: the converted graph against a NumPy run of the same network, and
the refusals of bad paths and bad networks."""
import os
import pathlib
import pickle
import re
import struct

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import helper

from vexo.api.session import Session
from vexo.api.vexo_api import VEXO

# Every supported layer kind once: conv with and without batch normalisation, grouped and
# strided conv, the activations, both maxpool paddings, shortcut, upsample, concatenating
# and channel-splitting route, and two yolo outputs.
CFG = """
[net]
# comments and blank lines are skipped
batch=64
width=8
height=8
channels=3

[convolutional]
batch_normalize=1
filters=4
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
filters=4
size=1
stride=1
pad=1
activation=mish

[shortcut]
from=-2
activation=linear

[convolutional]
size=1
filters=6
activation=linear

[yolo]

[route]
layers=-3

[upsample]
stride=2

[route]
layers=-1, 0

[convolutional]
batch_normalize=1
filters=4
groups=2
size=3
stride=2
pad=1
activation=swish

[route]
layers=-1
groups=2
group_id=1

[maxpool]
size=2
stride=1

[convolutional]
filters=3
size=1
activation=logistic

[yolo]
"""


def sections(cfg):
    out = []
    for line in cfg.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            out.append((line[1:-1], {}))
        else:
            k, v = line.split("=")
            out[-1][1][k.strip()] = v.strip()
    return out


def conv_shapes(cfg):
    """The (filters, in channels per group, size, batch normalisation) of each conv, in order."""
    c, chans, shapes = int(sections(cfg)[0][1]["channels"]), [], []
    for kind, o in sections(cfg)[1:]:
        if kind == "convolutional":
            f = int(o["filters"])
            shapes.append((f, c // int(o.get("groups", 1)), int(o["size"]), o.get("batch_normalize") == "1"))
            c = f
        elif kind == "route":
            idx = [int(x) for x in o["layers"].split(",")]
            c = sum(chans[i] for i in idx) // int(o.get("groups", 1))
        chans.append(c)
    return shapes


def make_weights(cfg, rng):
    params = []
    for f, cin, k, bn in conv_shapes(cfg):
        p = {"bias": rng.standard_normal(f).astype(np.float32)}
        if bn:
            p["scale"] = rng.uniform(0.5, 1.5, f).astype(np.float32)
            p["mean"] = rng.standard_normal(f).astype(np.float32)
            p["var"] = rng.uniform(0.5, 2.0, f).astype(np.float32)
        p["w"] = (rng.standard_normal((f, cin, k, k)) * 0.3).astype(np.float32)
        params.append(p)
    return params


def weights_bytes(params, version=(0, 2, 0)):
    major, minor, rev = version
    head = np.array([major, minor, rev], np.int32).tobytes()
    head += np.zeros(1, np.int64 if major * 10 + minor >= 2 else np.int32).tobytes()
    body = b"".join(p[k].tobytes() for p in params for k in ("bias", "scale", "mean", "var", "w") if k in p)
    return head + body


def np_conv(x, w, stride, pad, groups):
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    f, cin, k, _ = w.shape
    oh, ow = (x.shape[2] - k) // stride + 1, (x.shape[3] - k) // stride + 1
    out = np.zeros((1, f, oh, ow), np.float64)
    per = f // groups
    for o in range(f):
        g = o // per
        xs = x[0, g * cin:(g + 1) * cin]
        for i in range(oh):
            for j in range(ow):
                out[0, o, i, j] = np.sum(xs[:, i * stride:i * stride + k, j * stride:j * stride + k] * w[o])
    return out


def np_maxpool(x, size, stride, padding):
    lo = padding // 2
    x = np.pad(x, ((0, 0), (0, 0), (lo, padding - lo), (lo, padding - lo)), constant_values=-np.inf)
    oh, ow = (x.shape[2] - size) // stride + 1, (x.shape[3] - size) // stride + 1
    return np.array([[[[x[0, c, i * stride:i * stride + size, j * stride:j * stride + size].max()
                        for j in range(ow)] for i in range(oh)] for c in range(x.shape[1])]])


ACT = {"linear": lambda v: v, "leaky": lambda v: np.where(v > 0, v, 0.1 * v),
       "logistic": lambda v: 1 / (1 + np.exp(-v)), "swish": lambda v: v / (1 + np.exp(-v)),
       "mish": lambda v: v * np.tanh(np.log1p(np.exp(v))), "relu": lambda v: np.maximum(v, 0),
       "tanh": np.tanh}


def reference(cfg, params, x):
    """Runs the network layer by layer in float64, as Darknet defines the layers."""
    layers, outs, convs = [], [], iter(params)
    for kind, o in sections(cfg)[1:]:
        prev = layers[-1] if layers else x
        if kind == "convolutional":
            p, k = next(convs), int(o["size"])
            pad = k // 2 if o.get("pad") == "1" else 0
            y = np_conv(prev, p["w"], int(o.get("stride", 1)), pad, int(o.get("groups", 1)))
            if "scale" in p:
                y = (y - p["mean"][None, :, None, None]) / np.sqrt(p["var"][None, :, None, None] + 1e-5)
                y = y * p["scale"][None, :, None, None]
            y = ACT[o.get("activation", "logistic")](y + p["bias"][None, :, None, None])
        elif kind == "maxpool":
            stride = int(o.get("stride", 1))
            size = int(o.get("size", stride))
            y = np_maxpool(prev, size, stride, int(o.get("padding", size - 1)))
        elif kind == "shortcut":
            y = ACT[o.get("activation", "linear")](prev + layers[len(layers) + int(o["from"])])
        elif kind == "upsample":
            s = int(o["stride"])
            y = prev.repeat(s, axis=2).repeat(s, axis=3)
        elif kind == "route":
            # Each routed layer's group, then joined.
            g, gid = int(o.get("groups", 1)), int(o.get("group_id", 0))
            parts = [layers[int(v)] for v in o["layers"].split(",")]
            y = np.concatenate([p[:, gid * p.shape[1] // g:(gid + 1) * p.shape[1] // g] for p in parts], axis=1)
        else:  # yolo
            y = prev
            outs.append(prev)
        layers.append(y)
    return outs


def write(tmp_path, cfg, weights, cfg_name="net.cfg", weights_name="net.weights"):
    cfg_path, w_path = tmp_path / cfg_name, tmp_path / weights_name
    cfg_path.parent.mkdir(parents=True, exist_ok=True)
    cfg_path.write_text(cfg)
    w_path.write_bytes(weights)
    return str(cfg_path), str(w_path)


def api_with():
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    return api


def raises(msg):
    return pytest.raises(ValueError, match=re.escape(msg))


@pytest.mark.parametrize("version", [(0, 2, 0), (0, 1, 0)], ids=["seen64", "seen32"])
def test_import_matches_the_numpy_network(tmp_path, version):
    params = make_weights(CFG, np.random.default_rng(1))
    cfg_path, w_path = write(tmp_path, CFG, weights_bytes(params, version))
    api = api_with()
    assert api.load_darknet(cfg_path, w_path) == 0
    base = api.base
    assert base.ori_model_path == os.path.abspath(cfg_path)
    attrs = base.inputs_meta["attrs"]
    (name,) = [n for n, r in attrs.items() if not r["is_output"]]
    assert attrs[name]["shape"] == [1, 3, 8, 8]
    assert [r["shape"] for r in attrs.values() if r["is_output"]] == [[1, 6, 4, 4], [1, 3, 4, 4]]
    # Checking is off: no reference data.
    assert base.input_feed is None and base.ori_outputs is None

    x = np.random.default_rng(2).standard_normal((1, 3, 8, 8)).astype(np.float32)
    want = reference(CFG, params, x.astype(np.float64))
    tmp_onnx = base.temp_dir.name + "/tmp.onnx"
    assert os.path.exists(tmp_onnx)
    by_ort = ort.InferenceSession(tmp_onnx, providers=["CPUExecutionProvider"]).run(None, {name: x})
    by_ir = Session(base.ir).run({name: x})
    for got in (by_ort, by_ir):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4)


def test_a_route_of_several_layers_takes_the_group_of_each(tmp_path):
    cfg = ("[net]\nwidth=4\nheight=4\nchannels=2\n\n[convolutional]\nfilters=4\nsize=1\n\n"
           "[convolutional]\nfilters=2\nsize=1\n\n[route]\nlayers=-1,-2\ngroups=2\ngroup_id=1\n\n"
           "[convolutional]\nfilters=3\nsize=1\n")
    params = make_weights(cfg, np.random.default_rng(3))
    cfg_path, w_path = write(tmp_path, cfg, weights_bytes(params))
    api = api_with()
    assert api.load_darknet(cfg_path, w_path) == 0
    x = np.random.default_rng(4).standard_normal((1, 2, 4, 4)).astype(np.float32)
    (got,) = Session(api.base.ir).run({list(api.base.ir.inputs)[0]: x})
    np.testing.assert_allclose(got, reference(cfg + "[yolo]\n", params, x.astype(np.float64))[0], rtol=1e-5,
                               atol=1e-5)


# Settings left out take Darknet's defaults, in the graph and in OpenCV's run of the check (whose
# own defaults differ): a logistic convolution, a maxpool of stride 1 as large as its stride.
@pytest.mark.parametrize("section", ["[convolutional]\nfilters=2\nsize=1\n", "[maxpool]\nsize=3\n",
                                     "[maxpool]\nstride=2\n", "[maxpool]\n"],
                         ids=["conv_activation", "maxpool_size", "maxpool_stride", "maxpool_neither"])
def test_settings_left_out_take_darknets_defaults_in_the_graph_and_the_check(tmp_path, monkeypatch, section):
    monkeypatch.chdir(tmp_path)
    cfg = (f"[net]\nwidth=8\nheight=8\nchannels=3\n\n{section}\n"
           "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n\n"
           "[yolo]\nmask=0\nanchors=10,14, 23,27\nclasses=1\nnum=2\n")
    params = make_weights(cfg, np.random.default_rng(3))
    cfg_path, w_path = write(tmp_path, cfg, weights_bytes(params))
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    assert api.load_darknet(cfg_path, w_path) == 0
    (x,) = api.base.input_feed.values()
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    np.testing.assert_allclose(got, reference(cfg, params, x.astype(np.float64))[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(api.base.ori_outputs[0], got, rtol=1e-4, atol=1e-5)


def test_a_network_without_yolo_outputs_its_last_layer(tmp_path):
    cfg = "[net]\nwidth=4\nheight=4\nchannels=2\n\n[convolutional]\nfilters=3\nsize=1\nactivation=relu\n"
    params = make_weights(cfg, np.random.default_rng(3))
    cfg_path, w_path = write(tmp_path, cfg, weights_bytes(params))
    api = api_with()
    assert api.load_darknet(darknet_model=cfg_path, darknet_weight=w_path) == 0
    x = np.random.default_rng(4).standard_normal((1, 2, 4, 4)).astype(np.float32)
    (got,) = Session(api.base.ir).run({list(api.base.ir.inputs)[0]: x})
    np.testing.assert_allclose(got, reference(cfg + "[yolo]\n", params, x.astype(np.float64))[0], rtol=1e-5,
                               atol=1e-5)


def test_path_refusals(tmp_path):
    params = make_weights(CFG, np.random.default_rng(1))
    cfg_path, w_path = write(tmp_path, CFG, weights_bytes(params))
    upper, _ = write(tmp_path / "sub", CFG, b"", cfg_name="net.CFG")
    missing = str(tmp_path / "none.txt")
    api = api_with()
    cases = [
        ((missing, w_path), f"Model file {missing} not exists!"),  # existence before ending
        ((upper, w_path), "The extension of 'net.CFG' is not '.cfg', please check if the model is correct!"),
        ((cfg_path, missing), f"Weight file {missing} not exists!"),
    ]
    for args, msg in cases:
        with raises(msg):
            api.load_darknet(*args)
    assert api.base.ir is None and api.base.ori_model_path is None
    # A directory passes the existence check; the converter names it rather than reading it
    # as an empty file.
    with raises(f"Cannot read the darknet weights file '{tmp_path}': it is a directory!"):
        api.load_darknet(cfg_path, str(tmp_path))
    # Any existing weights path passes the checks, whatever its name.
    other = tmp_path / "weights.bin"
    other.write_bytes(weights_bytes(params))
    assert api.load_darknet(cfg_path, str(other)) == 0


def test_paths_are_taken_in_every_form_the_checks_take(tmp_path):
    # A pathlib path, bytes, and a file name that is not UTF-8 reach the converter as the
    # same file the checks found.
    cfg = "[net]\nchannels=1\nheight=4\nwidth=4\n[convolutional]\nfilters=2\nsize=1\n"
    params = make_weights(cfg, np.random.default_rng(6))
    cfg_path, w_path = write(tmp_path, cfg, weights_bytes(params))
    odd = os.fsencode(str(tmp_path)) + b"/n\xff et #.cfg"
    with open(odd, "wb") as f:
        f.write(cfg.encode())
    x = np.random.default_rng(7).standard_normal((1, 1, 4, 4)).astype(np.float32)
    want = reference(cfg + "[yolo]\n", params, x.astype(np.float64))[0]
    for paths in [(pathlib.Path(cfg_path), pathlib.Path(w_path)), (os.fsencode(cfg_path), os.fsencode(w_path)),
                  (odd, w_path)]:
        api = api_with()
        assert api.load_darknet(*paths) == 0
        (got,) = Session(api.base.ir).run({list(api.base.ir.inputs)[0]: x})
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_arm64_host_is_refused_before_anything_else(tmp_path):
    api = api_with()
    api.base.is_arm64 = True
    with raises("unsupported darknet on arm64 platform"):
        api.load_darknet(str(tmp_path / "none.cfg"), str(tmp_path / "none.weights"))


def test_bad_networks_are_refused(tmp_path):
    params = make_weights(CFG, np.random.default_rng(1))
    good = weights_bytes(params)
    conv = "[convolutional]\nfilters=2\nsize=1\n"
    small = "[net]\nchannels=1\nheight=4\nwidth=4\n"
    cases = [
        (CFG, good[:-4], f"The darknet weights file is too short for the cfg: it holds {len(good) - 4} bytes!"),
        (CFG, good[:10], "The darknet weights file is too short for the cfg: it holds 10 bytes!"),
        ("[net]\nchannels=1\n" + conv + "[local]\n", good, "Unsupported darknet layer type 'local' in section 2!"),
        ("[net]\nchannels=1\n" + conv + "activation=elu\n", good,
         "Unsupported activation 'elu' in darknet layer [convolutional] (section 1)!"),
        ("[net]\nchannels=1\n" + conv + "[route]\nlayers=-3\n", good,
         "The layers=-3 of darknet layer [route] (section 2) refers to no earlier layer!"),
        ("[net]\nchannels=1\n" + conv + "[shortcut]\nfrom=x\n", good,
         "Invalid value 'x' of 'from' in darknet layer [shortcut] (section 2)!"),
        # Each routed layer's channels split into the groups, not only their sum.
        ("[net]\nchannels=1\n[convolutional]\nfilters=3\nsize=1\n[convolutional]\nfilters=1\nsize=1\n"
         "[route]\nlayers=-1,-2\ngroups=2\n", good, "Invalid groups or group_id in darknet layer [route] (section 3)!"),
        (conv, good, "The darknet cfg must begin with a [net] section!"),
        ("[net]\nchannels=1\n[shortcut]\n", good, "The darknet layer [shortcut] (section 1) has no input layer!"),
        # Sizes that leave 64 bits: padded height, kernel elements, pooled and upsampled sizes.
        (small + conv + f"padding={2**62}\n", good, "The padding of darknet layer [convolutional] (section 1) is too large!"),
        ("[net]\nchannels=1\nheight=4000000000\nwidth=4000000000\n[convolutional]\nfilters=1\nsize=3037000500\n",
         good, "The kernel size of darknet layer [convolutional] (section 1) is too large!"),
        (small + f"[maxpool]\nsize=2\npadding={2**63 - 1}\n", good,
         "The padded height of darknet layer [maxpool] (section 1) is too large!"),
        (small + f"[maxpool]\nsize={-2**63}\n", good, "Invalid maxpool parameters in darknet layer [maxpool] (section 1)!"),
        (small + f"[upsample]\nstride={2**62}\n", good,
         "The output height of darknet layer [upsample] (section 1) is too large!"),
        ("width=3\n[net]\n", good, "Invalid line 'width=3' at line 1 of the darknet cfg!"),
        # Options that change what a layer computes are refused, not dropped.
        ("[net]\nchannels=1\n" + conv + "dilation=2\n", good,
         "Unsupported option 'dilation=2' in darknet layer [convolutional] (section 1)!"),
        ("[net]\nchannels=1\n" + conv + "stride_x=2\n", good,
         "Unsupported option 'stride_x=2' in darknet layer [convolutional] (section 1)!"),
        ("[net]\nchannels=1\n" + conv + "share_index=0\n", good,
         "Unsupported option 'share_index' in darknet layer [convolutional] (section 1)!"),
        (small + "[maxpool]\nsize=2\nstride=2\nstride_y=1\n", good,
         "Unsupported option 'stride_y=1' in darknet layer [maxpool] (section 1)!"),
        (small + "[maxpool]\nmaxpool_depth=1\n", good,
         "Unsupported option 'maxpool_depth=1' in darknet layer [maxpool] (section 1)!"),
        (small + "[upsample]\nscale=0.5\n", good, "Unsupported option 'scale=0.5' in darknet layer [upsample] (section 1)!"),
        ("[net]\nchannels=1\n" + conv + "[shortcut]\nfrom=-1\nweights_type=per_feature\n", good,
         "Unsupported option 'weights_type=per_feature' in darknet layer [shortcut] (section 2)!"),
    ]
    api = api_with()
    for cfg, weights, msg in cases:
        cfg_path, w_path = write(tmp_path, cfg, weights)
        with raises(msg):
            api.load_darknet(cfg_path, w_path)


def test_options_at_the_values_the_conversion_assumes_pass(tmp_path):
    cfg = ("[net]\nchannels=1\nheight=4\nwidth=4\n[convolutional]\nfilters=2\nsize=1\nstride=1\nstride_x=1\n"
           "dilation=1\nantialiasing=0\n[maxpool]\nsize=2\nstride=2\nstride_y=2\n[upsample]\nscale=1.0\n"
           "[shortcut]\nfrom=-1\nweights_type=none\n")
    params = make_weights(cfg, np.random.default_rng(5))
    cfg_path, w_path = write(tmp_path, cfg, weights_bytes(params))
    assert api_with().load_darknet(cfg_path, w_path) == 0


def test_a_weights_header_with_the_largest_major_version(tmp_path):
    # major * 10 + minor must not overflow: such a header has a 32-bit count of images seen.
    cfg_path, w_path = write(tmp_path, "[net]\nchannels=1\nheight=4\nwidth=4\n[maxpool]\nsize=2\n",
                             struct.pack("<iiii", 2**31 - 1, 2**31 - 1, 0, 0))
    assert api_with().load_darknet(cfg_path, w_path) == 0


def test_debug_shortcut_skips_the_conversion(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 2, 4, 4])
    y = helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 2, 4, 4])
    saved = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]),
                              opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(saved, "check0_base_optimize.onnx")
    for name, obj in [("check_onnx_inputs.pkl", {"x": np.ones((1, 2, 4, 4), np.float32)}),
                      ("check_ori_outputs.pkl", [np.zeros(2)])]:
        with open(name, "wb") as f:
            pickle.dump(obj, f)
    # Weights that could not be converted: the shortcut must not reach the converter.
    cfg_path, w_path = write(tmp_path, CFG, b"")
    api = api_with()
    api.base.debug_convert_skip = True
    assert api.load_darknet(cfg_path, w_path) == 0
    assert list(api.base.ir.inputs) == ["x"] and list(api.base.input_feed) == ["x"]
    assert not os.path.exists(api.base.temp_dir.name + "/tmp.onnx")
