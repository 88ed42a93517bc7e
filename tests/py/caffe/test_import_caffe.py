"""The Caffe importer end to end: networks written with our messages, converted, run by
the reference session and compared with OpenCV's run of the same files in the check."""
import os
import re

import numpy as np
import onnx
import pytest

from caffe_nets import input_layer, layer, net, write
from vexo.base.convertor.caffe.proto import caffe_pb2
from vexo.api.session import Session
from vexo.api.vexo_api import VEXO

RNG = np.random.default_rng(5)


def r(*shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, shape).astype(np.float32)


def conv(name, bottom, n, k=3, **extra):
    return layer(name, "Convolution", [bottom], convolution_param=dict(num_output=n, kernel_size=[k], **extra))


def lenet():
    d = net(input_layer("data", (1, 1, 12, 12)), conv("conv1", "data", 4),
            layer("pool1", "Pooling", ["conv1"], pooling_param=dict(pool=0, kernel_size=[3], stride=[2])),
            layer("relu1", "ReLU", ["pool1"], ["pool1"]),
            layer("ip1", "InnerProduct", ["pool1"], inner_product_param=dict(num_output=10)),
            layer("prob", "Softmax", ["ip1"]))
    # 12 -> conv 10 -> pool (10 - 3) / 2 + 1 = 4.5, rounded up to 5 by Caffe's ceil mode.
    return d, {"conv1": [r(4, 1, 3, 3), r(4)], "ip1": [r(10, 100) * 0.3, r(10)]}


def bn_scale():
    d = net(input_layer("data", (1, 3, 6, 6)), conv("conv1", "data", 4, pad=[1]),
            layer("bn1", "BatchNorm", ["conv1"], ["conv1"]),
            layer("scale1", "Scale", ["conv1"], ["conv1"], scale_param=dict(bias_term=True)),
            layer("relu1", "ReLU", ["conv1"], ["conv1"]))
    return d, {"conv1": [r(4, 3, 3, 3), r(4)], "bn1": [r(4) * 4, r(4, lo=1, hi=3) * 4, np.array([4.0])],
               "scale1": [r(4, lo=0.5, hi=1.5), r(4)]}


def eltwise():
    d = net(input_layer("data", (1, 3, 5, 5)), conv("a", "data", 4, k=1), conv("b", "data", 4, k=1),
            layer("prod", "Eltwise", ["a", "b"], eltwise_param=dict(operation=0)),
            layer("sum", "Eltwise", ["prod", "a", "b"], eltwise_param=dict(operation=1)),
            layer("sub", "Eltwise", ["sum", "b"], eltwise_param=dict(operation=1, coeff=[1, -1])),
            layer("max", "Eltwise", ["sub", "a"], eltwise_param=dict(operation=2)))
    return d, {"a": [r(4, 3, 1, 1), r(4)], "b": [r(4, 3, 1, 1), r(4)]}


def deconv():
    d = net(input_layer("data", (1, 3, 5, 5)),
            layer("up", "Deconvolution", ["data"], convolution_param=dict(num_output=2, kernel_size=[4], stride=[2],
                                                                         pad=[1])))
    return d, {"up": [r(3, 2, 4, 4), r(2)]}


def names_like_made_ones():
    # Blobs named as the converter names its parameters and inner steps.
    d = net(input_layer("data", (1, 3, 6, 6)), layer("c", "Convolution", ["data"], ["c_W"], convolution_param=dict(
                num_output=4, kernel_size=[3])),
            layer("r", "ReLU", ["c_W"], ["c_b"]),
            layer("ip", "InnerProduct", ["c_b"], ["ip_flatten"], inner_product_param=dict(num_output=5)))
    return d, {"c": [r(4, 3, 3, 3), r(4)], "ip": [r(5, 64) * 0.3, r(5)]}


def dilated_per_axis():
    # Two dilation values are (height, width).
    d = net(input_layer("data", (1, 3, 9, 10)), conv("c", "data", 4, dilation=[1, 2], pad=[1, 2]))
    return d, {"c": [r(4, 3, 3, 3), r(4)]}


def lrn(k=1.0):
    d = net(input_layer("data", (1, 6, 5, 5)),
            layer("across", "LRN", ["data"], lrn_param=dict(local_size=3, alpha=0.5, beta=0.75, k=k)),
            layer("within", "LRN", ["across"], lrn_param=dict(local_size=3, alpha=0.5, beta=0.75, norm_region=1,
                                                             k=k)))
    return d, {}


def lrn_default_alpha():
    # alpha left out: Caffe's default of 1 holds, in both regions.
    d = net(input_layer("data", (1, 6, 4, 4)),
            layer("across", "LRN", ["data"], lrn_param=dict(local_size=3)),
            layer("within", "LRN", ["across"], lrn_param=dict(local_size=3, norm_region=1)))
    return d, {}


def concat_negative_axis():
    d = net(input_layer("data", (1, 2, 3, 4)), layer("p", "Power", ["data"], power_param=dict(scale=2.0)),
            layer("cat", "Concat", ["data", "p"], concat_param=dict(axis=-1)))
    return d, {}


def concat_legacy_dim():
    # concat_dim in place of axis, as older descriptions write it
    d = net(input_layer("data", (1, 2, 3, 4)), layer("p", "Power", ["data"], power_param=dict(scale=2.0)),
            layer("cat", "Concat", ["data", "p"], concat_param=dict(concat_dim=2)))
    return d, {}


def training_only_layers(unsupported=False):
    # Layers of the training phase take no part in inference; an unsupported type among
    # them does not stop the comparison.
    train, test = dict(phase=0), dict(phase=1)
    flip = layer("flip", "Power", ["c"], ["c"], power_param=dict(scale=-1.0))
    flip.include.add(**train)
    neg = layer("neg", "Power", ["c"], ["c"], power_param=dict(shift=-5.0))
    neg.exclude.add(**test)
    extra = [flip, neg]
    if unsupported:
        extra = [layer("loss", "ArgMax", ["c"])]
        extra[0].include.add(**train)
    d = net(input_layer("data", (1, 3, 4, 4)), conv("c", "data", 4, k=1), *extra, layer("th", "TanH", ["c"], ["c"]))
    return d, {"c": [r(4, 3, 1, 1), r(4)]}


def priorbox():
    d = net(input_layer("data", (1, 3, 8, 8)), conv("conv1", "data", 4, pad=[1]),
            layer("prior", "PriorBox", ["conv1", "data"], prior_box_param=dict(min_size=[4.0], variance=[0.1])),
            layer("prior_flat", "Flatten", ["prior"]),
            layer("relu1", "ReLU", ["conv1"], ["conv1"]))
    return d, {"conv1": [r(4, 3, 3, 3), r(4)]}


def assorted():
    d = net(input_layer("data", (1, 3, 6, 6)), conv("a", "data", 4, pad=[1]),
            layer("p", "PReLU", ["a"]), layer("cat", "Concat", ["a", "p"]),
            layer("sig", "Sigmoid", ["cat"], ["cat"]), conv("ref", "data", 2),
            layer("crop", "Crop", ["cat", "ref"], crop_param=dict(axis=2, offset=[1])),
            layer("drop", "Dropout", ["crop"], ["crop"]), layer("th", "TanH", ["crop"]),
            layer("soft", "BNLL", ["th"]),
            layer("flat", "Flatten", ["soft"]),
            layer("shape", "Reshape", ["flat"], reshape_param=dict(shape=dict(dim=[0, 8, -1]))),
            layer("ip", "InnerProduct", ["shape"], inner_product_param=dict(num_output=3)))
    return d, {"a": [r(4, 3, 3, 3), r(4)], "p": [r(4, lo=0, hi=0.5)], "ref": [r(2, 3, 3, 3), r(2)],
               "ip": [r(3, 128), r(3)]}


def normalize():
    d = net(input_layer("data", (1, 3, 4, 4)), conv("c", "data", 4, k=1),
            layer("norm", "Normalize", ["c"], norm_param=dict(across_spatial=False, channel_shared=False)),
            layer("perm", "Permute", ["norm"], permute_param=dict(order=[0, 2, 3, 1])))
    return d, {"c": [r(4, 3, 1, 1), r(4)], "norm": [r(4, lo=5, hi=20)]}


def normalize_kinds(kinds=((False, False), (False, True), (True, True))):
    # Over the channels of each position or over all of a sample, one scale per channel or
    # one shared, side by side. OpenCV takes one scale per channel only over the channels.
    layers, blobs = [input_layer("data", (2, 3, 4, 5))], {}
    for spatial, shared in kinds:
        n = f"norm_{int(spatial)}{int(shared)}"
        layers.append(layer(n, "Normalize", ["data"], norm_param=dict(across_spatial=spatial, channel_shared=shared)))
        blobs[n] = [r(1 if shared else 3, lo=2, hi=20)]
    return net(*layers), blobs


def power():
    # (shift + scale * x) ^ power, with steps left out where they change nothing.
    d = net(input_layer("data", (1, 2, 4, 4)),
            layer("all", "Power", ["data"], power_param=dict(power=2.0, scale=0.5, shift=3.0)),
            layer("cube", "Power", ["all"], power_param=dict(power=3.0)),
            layer("affine", "Power", ["data"], power_param=dict(scale=-2.0, shift=0.25)),
            layer("same", "Power", ["affine"]))
    return d, {}


def eltwise_products():
    d = net(input_layer("data", (1, 3, 5, 5)), conv("a", "data", 4, k=1), conv("b", "data", 4, k=1),
            conv("c", "data", 4, k=1),
            layer("prod3", "Eltwise", ["a", "b", "c"], eltwise_param=dict(operation=0)),
            layer("prod4", "Eltwise", ["prod3", "a", "b", "c"], eltwise_param=dict(operation=0)))
    return d, {k: [r(4, 3, 1, 1), r(4)] for k in "abc"}


def avepool_ceil():
    # Windows that run past the input are divided by their part inside it, as Caffe does.
    d = net(input_layer("data", (1, 2, 10, 10)),
            layer("p0", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_size=[3], stride=[2])),
            layer("p1", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_size=[3], stride=[2], pad=1)))
    return d, {}


def pool_pad_last_window():
    # The rounded-up last window would start in the end pad: Caffe drops it.
    d = net(input_layer("data", (1, 2, 7, 7)),
            layer("p0", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[2], stride=[2], pad=1)),
            layer("p1", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_size=[2], stride=[2], pad=1)))
    return d, {}


def pool_wide_stride_ceil():
    # A stride past half the window: the end pad the rounding takes must stay below the
    # kernel, or the engines refuse the pool (9 + 2 - 3 = 8 rounds up to a fourth window of
    # 3, then 4 - 2 = 2 to a second one).
    d = net(input_layer("data", (1, 2, 9, 9)),
            layer("p0", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[3], stride=[3], pad=1)),
            layer("p1", "Pooling", ["p0"], pooling_param=dict(pool=0, kernel_size=[2], stride=[3])),
            layer("p2", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_size=[3], stride=[3], pad=1)))
    return d, {}


def reshape_axes():
    # The shape replaces the axes from `axis` on (num_axes of them, or all): 2 x 3 x 4 x 4
    # becomes 2 x 3 x 8 x 2, then 2 x 24 x 2.
    d = net(input_layer("data", (2, 3, 4, 4)),
            layer("tail", "Reshape", ["data"], reshape_param=dict(shape=dict(dim=[-1, 2]), axis=2)),
            layer("mid", "Reshape", ["tail"], reshape_param=dict(shape=dict(dim=[-1]), axis=1, num_axes=2)))
    return d, {}


def scale_by_blob():
    # Per-channel factors from a second bottom: (1, 3) lines up with channels at axis 0.
    d = net(input_layer("data", (1, 3, 4, 4)),
            layer("ip", "InnerProduct", ["data"], inner_product_param=dict(num_output=3)),
            layer("sc", "Scale", ["data", "ip"], scale_param=dict(axis=0)))
    return d, {"ip": [r(3, 48), r(3)]}


def inner_product_axis():
    # From axis 2 on: each of the 3 channels gives its own 5 outputs.
    d = net(input_layer("data", (2, 3, 4, 4)),
            layer("ip", "InnerProduct", ["data"], inner_product_param=dict(num_output=5, axis=2)))
    return d, {"ip": [r(5, 16), r(5)]}


def crop_to_an_input():
    """The reference of the Crop is an input of its own, read for its shape alone: the graph
    leaves it out, and the check still gives OpenCV a blob for it."""
    d = net(input_layer("data", (1, 3, 9, 9)), input_layer("ref", (1, 2, 5, 4)),
            layer("cr", "Crop", ["data", "ref"], crop_param=dict(axis=1, offset=[1, 2, 3])))
    return d, {}


def split_with_an_unread_top(input_rewritten=False):
    """A Split whose first top no layer reads: OpenCV mislays the one that is read on, and an
    in-place layer after it rewrites that top under its own name. With `input_rewritten` a
    layer rewrites the Split's input in place, so the Split has to stay."""
    d = net(input_layer("data", (1, 3, 4, 4)), conv("c", "data", 4, k=1), layer("sp", "Split", ["c"], ["t1", "t2"]),
            *([layer("relu", "ReLU", ["c"], ["c"]), layer("th_c", "TanH", ["c"])] if input_rewritten else []),
            layer("sig", "Sigmoid", ["t2"], ["t2"]), layer("th", "TanH", ["t2"]))
    return d, {"c": [r(4, 3, 1, 1), r(4)]}


def conv_output_named_by_its_top():
    """The network ends in Convolutions whose tops are not their layer names: OpenCV names
    a Convolution by its top, so the reference is asked for that name."""
    d = net(input_layer("data", (1, 3, 6, 6)),
            layer("conv_a", "Convolution", ["data"], ["feat"], convolution_param=dict(num_output=4, kernel_size=[3], pad=[1])),
            layer("conv_b", "Convolution", ["feat"], ["head"], convolution_param=dict(num_output=2, kernel_size=[1])))
    return d, {"conv_a": [r(4, 3, 3, 3), r(4)], "conv_b": [r(2, 4, 1, 1), r(2)]}


NETS = {"normalize_kinds": normalize_kinds, "power": power, "eltwise_products": eltwise_products,
        "pool_pad_last_window": pool_pad_last_window, "pool_wide_stride_ceil": pool_wide_stride_ceil, "inner_product_axis": inner_product_axis, "scale_by_blob": scale_by_blob, "reshape_axes": reshape_axes, "assorted_layers": assorted, "avepool_ceil": avepool_ceil, "normalize": normalize, "lenet_ceil_pooling": lenet, "bn_scale": bn_scale, "eltwise": eltwise, "deconvolution": deconv,
        "dilated_per_axis": dilated_per_axis, "names_like_made_ones": names_like_made_ones, "lrn_both_regions": lrn, "lrn_default_alpha": lrn_default_alpha, "training_only_layers": training_only_layers, "concat_negative_axis": concat_negative_axis,
        "concat_legacy_dim": concat_legacy_dim,
        "training_only_unsupported": lambda: training_only_layers(True), "priorbox_branch": priorbox,
        "crop_to_an_input": crop_to_an_input, "split_with_an_unread_top": split_with_an_unread_top,
        "split_whose_input_is_rewritten": lambda: split_with_an_unread_top(True),
        "conv_output_named_by_its_top": conv_output_named_by_its_top}


def cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return a @ b / (np.linalg.norm(a) * np.linalg.norm(b))


def checked_api():
    api = VEXO(verbose="debug")
    assert api.config(target_platform="sx900") == 0
    return api


@pytest.mark.parametrize("make", NETS.values(), ids=NETS.keys())
def test_converted_outputs_match_opencv(workdir, logs, make):
    description, blobs = make()
    proto, model = write(workdir, description, blobs)
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    base = api.base
    assert base.ori_model_path == os.path.abspath(proto)
    # The check's reference outputs are OpenCV's run of the files.
    assert "caffe check results:" in "\n".join(logs.debugs)
    got = Session(base.ir).run(base.input_feed)
    assert len(got) == len(base.ori_outputs) > 0
    for g, want in zip(got, base.ori_outputs):
        assert g.shape == want.shape
        assert cosine(g, want) >= 0.9999
    assert not logs.errors


def maxunpool_ref(x, k=2):
    n, c, h, w = x.shape
    out = np.zeros((n, c, h, w), x.dtype)
    for i in range(0, h, k):
        for j in range(0, w, k):
            win = x[:, :, i:i + k, j:j + k].reshape(n, c, -1)
            a = win.argmax(-1)
            for nn in range(n):
                for cc in range(c):
                    out[nn, cc, i + a[nn, cc] // k, j + a[nn, cc] % k] = win[nn, cc, a[nn, cc]]
    return out


def test_two_bottom_upsample_unpools_at_the_maxima_and_skips_opencv(workdir, logs):
    d = net(input_layer("data", (1, 2, 6, 6)),
            layer("pool", "Pooling", ["data"], ["pool", "mask"], pooling_param=dict(pool=0, kernel_size=[2],
                                                                                    stride=[2])),
            layer("up", "Upsample", ["pool", "mask"], upsample_param=dict(scale=2)))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    (x,) = api.base.input_feed.values()
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    np.testing.assert_array_equal(got, maxunpool_ref(x))
    # Without a reference run the graph's outputs stand as the reference.
    np.testing.assert_array_equal(api.base.ori_outputs[0], got)


def caffe_unpool_ref(x, out_h, out_w, k=2):
    """Caffe's max pool (ceil mode) and its two-bottom Upsample: each maximum goes to its mask
    position, counted in its own input plane, within the same plane of the output."""
    n, c, h, w = x.shape
    oh, ow = -(-(h - k) // k) + 1, -(-(w - k) // k) + 1
    out = np.zeros((n, c, out_h * out_w), x.dtype)
    for i in range(oh):
        for j in range(ow):
            win = x[:, :, i * k:i * k + k, j * k:j * k + k]
            kh, kw = win.shape[2:]
            flat = win.reshape(n, c, -1)
            a = flat.argmax(-1)
            pos = (i * k + a // kw) * w + j * k + a % kw
            for nn in range(n):
                for cc in range(c):
                    out[nn, cc, pos[nn, cc]] = flat[nn, cc, a[nn, cc]]
    return out.reshape(n, c, out_h, out_w)


# An odd input pooled with ceil comes back twice the pooled size: one row and column more
# than the plane the mask counts in.
@pytest.mark.parametrize("hw, upsample, out_hw", [((6, 6), dict(scale=2), (6, 6)), ((7, 5), dict(scale=2), (8, 6)),
                                                  ((7, 5), dict(upsample_h=7, upsample_w=5), (7, 5)),
                                                  ((7, 5), dict(upsample_h=8, upsample_w=5), (8, 5)),
                                                  # Caffe's own size without upsample_h/w: scale * input - pad_out
                                                  ((7, 5), dict(scale=2, pad_out_h=True), (7, 6)),
                                                  ((7, 5), dict(scale_h=2, scale_w=2, pad_out_h=True, pad_out_w=True),
                                                   (7, 5))])
def test_two_bottom_upsample_keeps_every_maximum_in_its_own_plane(workdir, hw, upsample, out_hw):
    d = net(input_layer("data", (2, 3, *hw)),
            layer("pool", "Pooling", ["data"], ["pool", "mask"], pooling_param=dict(pool=0, kernel_size=[2],
                                                                                    stride=[2])),
            layer("up", "Upsample", ["pool", "mask"], upsample_param=upsample))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    onnx.checker.check_model(api.base.ir.model, full_check=True)
    x = RNG.standard_normal((2, 3, *hw)).astype(np.float32)
    (got,) = Session(api.base.ir).run({"data": x})
    np.testing.assert_array_equal(got, caffe_unpool_ref(x, *out_hw))


def test_two_bottom_upsample_beyond_twice_its_input_is_refused(workdir):
    # Caffe's scale 3 gives 12 x 12; the 2 x 2 unpooling cannot, and must not give 8 x 8.
    d = net(input_layer("data", (1, 2, 8, 8)),
            layer("pool", "Pooling", ["data"], ["pool", "mask"], pooling_param=dict(pool=0, kernel_size=[2],
                                                                                    stride=[2])),
            layer("up", "Upsample", ["pool", "mask"], upsample_param=dict(scale=3)))
    proto, model = write(workdir, d, {})
    with pytest.raises(ValueError, match="UnPooling Layer: up output 12 x 12 is larger than 8 x 8, twice its input"):
        checked_api().load_caffe(proto, model)


def caffe_nearest_ref(x, out_h, out_w):
    """Caffe's one-bottom Upsample: each input element repeated by the whole factor of its
    axis, the output cut to the layer's size (one less where pad_out asks)."""
    h, w = x.shape[2:]
    kh, kw = -(-out_h // h), -(-out_w // w)
    return np.repeat(np.repeat(x, kh, 2), kw, 3)[:, :, :out_h, :out_w]


@pytest.mark.parametrize("upsample, out_hw", [
    (dict(scale=2), (8, 10)),
    (dict(scale_h=2, scale_w=3), (8, 15)),
    (dict(scale_h=3), (12, 10)),  # the other axis falls back to scale
    (dict(scale=0, scale_h=1, scale_w=2), (4, 10)),
    (dict(scale=2, pad_out_h=True), (7, 10)),
    (dict(scale_h=3, scale_w=2, pad_out_h=True, pad_out_w=True), (11, 9)),
    (dict(upsample_h=12, upsample_w=5, scale=3), (12, 5)),
    (dict(upsample_h=7, upsample_w=14), (7, 14)),
    (dict(upsample_h=12), (8, 10)),  # one size alone is no size
])
def test_one_bottom_upsample_takes_caffes_output_size(workdir, upsample, out_hw):
    d = net(input_layer("data", (2, 3, 4, 5)), layer("up", "Upsample", ["data"], upsample_param=upsample))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    m = api.base.ir.model
    onnx.checker.check_model(m, full_check=True)
    assert [dim.dim_value for dim in m.graph.output[0].type.tensor_type.shape.dim] == [2, 3, *out_hw]
    x = RNG.standard_normal((2, 3, 4, 5)).astype(np.float32)
    (got,) = Session(api.base.ir).run({"data": x})
    np.testing.assert_array_equal(got, caffe_nearest_ref(x, *out_hw))


@pytest.mark.parametrize("upsample, msg", [
    (dict(scale_h=0), "Upsample Layer: up output 0 x 10 is empty!"),
    (dict(upsample_h=6, upsample_w=10), "Upsample Layer: up output 6 x 10 is not a whole multiple of its input "
                                        "4 x 5 on each axis, nor one less!"),
])
def test_one_bottom_upsample_to_a_size_it_cannot_make_is_refused(workdir, upsample, msg):
    d = net(input_layer("data", (1, 2, 4, 5)), layer("up", "Upsample", ["data"], upsample_param=upsample))
    proto, _ = write(workdir, d)
    with raises(msg):
        checked_api().load_caffe(proto)


@pytest.mark.parametrize("global_pooling, in_place", [(False, False), (True, False), (False, True)])
def test_a_pooling_mask_the_network_gives_out_is_each_maximum_in_its_plane(workdir, logs, global_pooling, in_place):
    pooling = dict(global_pooling=True) if global_pooling else dict(kernel_size=[3], stride=[2], pad=1)
    d = net(input_layer("data", (2, 3, 6, 7)),
            layer("pool", "Pooling", ["data"], ["pool", "mask"], pooling_param=dict(pool=0, **pooling)))
    if in_place:
        # A layer after the pool works on the pool's bottom in place.
        d.layer.append(layer("act", "ReLU", ["data"], ["data"]))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    # OpenCV gives no mask blob to compare with.
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    x = RNG.standard_normal((2, 3, 6, 7)).astype(np.float32)
    values, mask = Session(api.base.ir).run({"data": x})[:2]
    assert [o.name for o in api.base.ir.model.graph.output][:2] == ["pool", "mask"]
    # Caffe's mask: the maximum's position h * W + w in its own plane, as float.
    side = 1 if global_pooling else 4
    want_v, want_m = np.zeros((2, 3, side, side), np.float32), np.zeros((2, 3, side, side), np.float32)
    for i in range(side):
        for j in range(side):
            h0, w0 = (0, 0) if global_pooling else (max(2 * i - 1, 0), max(2 * j - 1, 0))
            win = x if global_pooling else x[:, :, h0:min(2 * i + 2, 6), w0:min(2 * j + 2, 7)]
            a = win.reshape(2, 3, -1).argmax(-1)
            want_v[:, :, i, j] = win.max(axis=(2, 3))
            want_m[:, :, i, j] = (h0 + a // win.shape[3]) * 7 + w0 + a % win.shape[3]
    assert mask.dtype == np.float32
    np.testing.assert_array_equal(values, want_v)
    np.testing.assert_array_equal(mask, want_m)


@pytest.mark.parametrize("kind, params, ref", [
    ("Resize", dict(resize_param=dict(interp_mode=[3], height=8, width=10)), lambda x: x.repeat(2, 2).repeat(2, 3)),
    ("Resize", dict(resize_param=dict(interp_mode=[3], height_scale=2, width_scale=2)),
     lambda x: x.repeat(2, 2).repeat(2, 3)),
    ("HardSigmoid", dict(hardsigmoid_param=dict(alpha=0.25, beta=0.375)), lambda x: np.clip(0.25 * x + 0.375, 0, 1)),
    # the toolkit's own activation, named by the layer's type
    ("HardSwishHK", {}, lambda x: x * np.clip(x + 3, 0, 6) * np.float32(0.16667)),
], ids=["resize_sizes", "resize_scales", "hardsigmoid_param", "hardswish_hk"])
def test_a_layer_with_parameters_opencv_cannot_read_imports_without_its_reference(workdir, logs, kind, params, ref):
    # OpenCV's Caffe reader knows none of these parameter messages: it would stop on the
    # whole description.
    d = net(input_layer("data", (1, 3, 4, 5)), layer("l", kind, ["data"], **params))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    x = r(1, 3, 4, 5)
    (got,) = Session(api.base.ir).run({"data": x})
    np.testing.assert_allclose(got, ref(x), rtol=1e-6, atol=1e-7)


def roi_pool_ref(x, rois, ph, pw, scale):
    """Caffe's ROIPooling: each region, its corners rounded to the feature map, split into
    ph x pw bins, each bin the maximum of its cells (0 when empty)."""
    n, c, h, w = x.shape
    out = np.zeros((len(rois), c, ph, pw), x.dtype)
    for k, (b, *corners) in enumerate(rois):
        x1, y1, x2, y2 = (int(np.floor(v * scale + 0.5)) for v in corners)
        bh, bw = max(y2 - y1 + 1, 1) / ph, max(x2 - x1 + 1, 1) / pw
        for i in range(ph):
            for j in range(pw):
                hs, he = (min(max(int(f) + y1, 0), h) for f in (np.floor(i * bh), np.ceil((i + 1) * bh)))
                ws, we = (min(max(int(f) + x1, 0), w) for f in (np.floor(j * bw), np.ceil((j + 1) * bw)))
                if he > hs and we > ws:
                    out[k, :, i, j] = x[int(b), :, hs:he, ws:we].max(axis=(1, 2))
    return out


@pytest.mark.parametrize("rois_shape", [(3, 5), (3, 5, 1, 1)])
def test_roi_pooling_takes_regions_with_trailing_axes_of_one(workdir, logs, rois_shape):
    # Caffe reads a region as the 5 values after its index, whatever axes of 1 follow.
    d = net(input_layer("data", (1, 4, 16, 16)), input_layer("rois", rois_shape),
            layer("roi", "ROIPooling", ["data", "rois"],
                  roi_pooling_param=dict(pooled_h=3, pooled_w=2, spatial_scale=0.25)))
    proto, model = write(workdir, d, {})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    onnx.checker.check_model(api.base.ir.model, full_check=True)
    x = r(1, 4, 16, 16)
    rois = np.array([[0, 4, 4, 40, 60], [0, 0, 0, 63, 63], [0, 10, 20, 30, 25]], np.float32)
    (got,) = Session(api.base.ir).run({"data": x, "rois": rois.reshape(rois_shape)})
    np.testing.assert_array_equal(got, roi_pool_ref(x, rois, 3, 2, 0.25))


def deconv_ref(x, w, b, s, p, d):
    """Caffe's deconvolution: every input value spreads its kernel, dilated, over the output."""
    n, c, h, wd = x.shape
    k = w.shape[2]
    full = np.zeros((n, w.shape[1], (h - 1) * s + d * (k - 1) + 1, (wd - 1) * s + d * (k - 1) + 1))
    for i in range(h):
        for j in range(wd):
            for ki in range(k):
                for kj in range(k):
                    full[:, :, i * s + ki * d, j * s + kj * d] += x[:, :, i, j] @ w[:, :, ki, kj]
    return full[:, :, p:full.shape[2] - p, p:full.shape[3] - p] + b[None, :, None, None]


IP_W, IP_B, SCALE, CONV_W, CONV_B = r(18, 4), r(4), r(2), r(2, 2, 3, 3), r(2)


def padded_windows(x, pad_h, k, fill=0.0):
    """Every k x k window at stride 1 of x padded by pad_h rows above and below."""
    xp = np.pad(x, ((0, 0), (0, 0), (pad_h, pad_h), (0, 0)), constant_values=fill)
    oh, ow = xp.shape[2] - k + 1, xp.shape[3] - k + 1
    return np.stack([np.stack([xp[:, :, i:i + k, j:j + k] for j in range(ow)], 2) for i in range(oh)], 2)


@pytest.mark.parametrize("last, blobs, ref", [
    # weights stored [inputs, outputs]: OpenCV reads them the other way round
    (layer("ip", "InnerProduct", ["data"], inner_product_param=dict(num_output=4, transpose=True)),
     {"ip": [IP_W, IP_B]}, lambda x: x.reshape(1, -1) @ IP_W + IP_B),
    # OpenCV fails on axes counted from the end
    (layer("s", "Scale", ["data"], scale_param=dict(axis=-3)), {"s": [SCALE]}, lambda x: x * SCALE[None, :, None, None]),
    (layer("rs", "Reshape", ["data"], reshape_param=dict(shape=dict(dim=[-1]), axis=-2)), {},
     lambda x: x.reshape(1, 2, 3, 3)),
    # its reader knows no rounding field and would not parse the description
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[2], stride=[2], round_mode=1)), {},
     lambda x: x[:, :, :2, :2].max(axis=(2, 3), keepdims=True)),
    # it pads nothing for a pad_h without its pad_w
    (layer("c", "Convolution", ["data"], convolution_param=dict(num_output=2, kernel_size=[3], pad_h=1)),
     {"c": [CONV_W, CONV_B]},
     lambda x: np.einsum("nchwij,ocij->nohw", padded_windows(x, 1, 3), CONV_W) + CONV_B[None, :, None, None]),
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[3], stride=[1], pad_h=1)), {},
     lambda x: padded_windows(x, 1, 3, -np.inf).max(axis=(4, 5))),
    # it fails on an order that leaves out axes
    (layer("pm", "Permute", ["data"], permute_param=dict(order=[0, 2])), {}, lambda x: x.transpose(0, 2, 1, 3)),
], ids=["transposed_inner_product", "scale_axis_from_end", "reshape_axis_from_end", "pooling_rounded_down",
        "conv_pad_h_alone", "pooling_pad_h_alone", "permute_order_shorter"])
def test_layers_opencv_misreads_convert_and_skip_it(workdir, logs, last, blobs, ref):
    proto, model = write(workdir, net(input_layer("data", (1, 2, 3, 3)), last), blobs)
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    (x,) = api.base.input_feed.values()
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    np.testing.assert_allclose(got, ref(x.astype(np.float64)), rtol=1e-5, atol=1e-5)
    assert not logs.errors


def test_a_dilated_deconvolution_converts_and_skips_opencv(workdir, logs):
    # OpenCV's run of such a layer ignores the dilation, so it cannot serve as the check.
    d = net(input_layer("data", (1, 3, 4, 5)),
            layer("up", "Deconvolution", ["data"], convolution_param=dict(num_output=2, kernel_size=[3], stride=[2],
                                                                         pad=[1], dilation=[2])))
    w, b = r(3, 2, 3, 3), r(2)
    proto, model = write(workdir, d, {"up": [w, b]})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    (x,) = api.base.input_feed.values()
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    np.testing.assert_allclose(got, deconv_ref(x.astype(np.float64), w, b, 2, 1, 2), rtol=1e-5, atol=1e-5)
    assert not logs.errors


@pytest.mark.parametrize("axis, factors", [(0, (1, 3)), (1, (3,))])
def test_a_scale_by_blob_adds_its_learnt_bias_and_skips_opencv(workdir, logs, axis, factors):
    # The bias is then the layer's only blob, shaped like the factors; OpenCV's run of such
    # a layer is not Caffe's, so it cannot serve as the check.
    d = net(input_layer("data", (1, 3, 4, 4)),
            layer("ip", "InnerProduct", ["data"], inner_product_param=dict(num_output=3)),
            layer("f", "Reshape", ["ip"], reshape_param=dict(shape=dict(dim=list(factors)), axis=0, num_axes=-1)),
            layer("sc", "Scale", ["data", "f"], scale_param=dict(axis=axis, bias_term=True)))
    w, b, bias = r(3, 48), r(3), r(*factors) * 5
    proto, model = write(workdir, d, {"ip": [w, b], "sc": [bias]})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    (x,) = api.base.input_feed.values()
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    f = (x.reshape(1, -1) @ w.T + b).reshape(1, 3, 1, 1)
    np.testing.assert_allclose(got, x * f + bias.reshape(1, 3, 1, 1), rtol=1e-5, atol=1e-5)
    assert not logs.errors


def test_continuation_indicator_leaves_and_its_reader_keeps_the_other_bottom(workdir, logs):
    d = net(input_layer("data", (1, 2, 4, 4)), conv("conv1", "data", 3, k=1),
            layer("cont", "ContinuationIndicator", [], continuation_indicator_param=dict(time_step=1, batch_size=1)),
            layer("act", "TanH", ["conv1", "cont"]))
    w, b = r(3, 2, 1, 1), r(3)
    proto, model = write(workdir, d, {"conv1": [w, b]})
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    # OpenCV reads the description as written, indicator included, so the check says why
    # it compares nothing.
    assert any("ContinuationIndicator" in w for w in logs.warnings)
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    assert [n.op_type for n in api.base.ir.model.graph.node] == ["Conv", "Tanh"]
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    (x,) = api.base.input_feed.values()
    want = np.tanh(np.einsum("oc,nchw->nohw", w[:, :, 0, 0], x) + b[None, :, None, None])
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_legacy_inputs_rewrite_the_description_for_the_check(workdir, logs):
    d = net(conv("conv1", "data", 2, k=1), layer("relu1", "ReLU", ["conv1"], ["conv1"]))
    d.input.append("data")
    d.input_shape.add().dim.extend([1, 3, 4, 4])
    proto, model = write(workdir, d, {"conv1": [r(2, 3, 1, 1), r(2)]})
    api = checked_api()
    seen = []
    import vexo.api.source_verify as sv
    real = sv.caffe_check

    def spy(ir, prototxt, *rest):
        seen.append(prototxt)
        return real(ir, prototxt, *rest)

    sv.caffe_check = spy
    try:
        assert api.load_caffe(proto, model) == 0
    finally:
        sv.caffe_check = real
    tmp = api.base.temp_dir.name + "/tmp.prototxt"
    assert seen == [tmp] and os.path.exists(tmp)
    assert api.base.ori_model_path == os.path.abspath(proto)
    got = Session(api.base.ir).run(api.base.input_feed)
    assert cosine(got[0], api.base.ori_outputs[0]) >= 0.9999


def test_legacy_weights_are_read_from_their_own_field_numbers(workdir, logs):
    d, blobs = deconv()
    proto, _ = write(workdir, d)

    def field(number, payload):  # one length-delimited field
        n, size = len(payload), b""
        while True:
            size += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
            n >>= 7
            if not n:
                return bytes([number << 3 | 2]) + size + payload

    # The weights as the legacy format stores them: layers (2) of V1 layers.
    from caffe_nets import blob
    v1 = caffe_pb2.V1LayerParameter(name="up", bottom=["data"], top=["up"], blobs=[blob(a) for a in blobs["up"]])
    model = workdir / "legacy.caffemodel"
    model.write_bytes(field(2, v1.SerializeToString()))
    api = checked_api()
    assert api.load_caffe(proto, str(model)) == 0
    got = Session(api.base.ir).run(api.base.input_feed)
    assert cosine(got[0], api.base.ori_outputs[0]) >= 0.9999


def raises(msg):
    return pytest.raises(ValueError, match=re.escape(msg))


def test_refusals_of_host_and_paths(workdir, logs):
    d, blobs = deconv()
    proto, model = write(workdir, d, blobs)
    api = checked_api()
    api.base.is_arm64 = True
    with raises("unsupported caffe on arm64 platform"):
        api.load_caffe("missing.txt")
    api.base.is_arm64 = False
    with raises("Model file missing.txt not exists!"):
        api.load_caffe("missing.txt")
    upper = workdir / "net.PROTOTXT"
    upper.write_text(open(proto).read())
    with raises("The extension of 'net.PROTOTXT' is not '.prototxt', please check if the model is correct!"):
        api.load_caffe(str(upper), model)
    empty = workdir / "empty.prototxt"
    empty.write_text("")
    with raises(f"The Caffe prototxt '{empty}' holds no network: it has no layer."):
        api.load_caffe(str(empty), model)


def test_a_layer_name_that_is_not_utf8_is_refused_naming_it(workdir, logs):
    d, blobs = bn_scale()
    proto, model = write(workdir, d, blobs)
    for path in (proto, model):
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(b"relu1", b"rel\xff1"))
    api = VEXO()
    api.config(target_platform="sx900")
    with raises("The node name 'rel\\\\xff1' is not valid UTF-8 text!"):
        api.load_caffe(proto, model)


@pytest.mark.parametrize("blobs", [None, "", "nothing.caffemodel"])
def test_without_weights_the_converter_draws_random_ones(workdir, logs, blobs):
    d, _ = bn_scale()
    proto, _ = write(workdir, d)
    api = checked_api()
    api.config(target_platform="sx900")
    assert api.load_caffe(proto, blobs) == 0
    assert f"Blobs file {blobs} not exists! Generate random blobs!" in logs.infos
    graph = api.base.ir.model.graph
    names = {t.name for t in graph.initializer}
    assert {"conv1_W", "conv1_b", "scale1_scale", "scale1_b", "scale1_mean", "scale1_var"} <= names
    assert [n.op_type for n in graph.node] == ["Conv", "BatchNormalization", "Relu"]
    # No comparison without a weights file: the graph's outputs are the reference.
    assert "caffe check results:" not in "\n".join(logs.debugs)
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    np.testing.assert_array_equal(api.base.ori_outputs[0], got)


def test_an_unreadable_weights_file_warns_and_falls_back_to_random_weights(workdir, logs):
    d, _ = deconv()
    proto, _ = write(workdir, d)
    bad = workdir / "bad.caffemodel"
    bad.write_bytes(b"\xff\xff\xff\xff not a message")
    # With checking on, the Caffe run is left out too: it could not read these weights.
    api = checked_api()
    api.config(target_platform="sx900")
    assert api.load_caffe(proto, str(bad)) == 0
    assert f"Blobs file {bad} cannot be read as Caffe weights! Generate random blobs!" in logs.warnings
    assert not [i for i in logs.infos if "not exists" in i]
    assert {t.name for t in api.base.ir.model.graph.initializer} == {"up_W", "up_b"}


def test_a_weighted_sum_is_refused_naming_layer_and_coefficients(workdir, logs):
    d = net(input_layer("data", (1, 2, 3, 3)), conv("a", "data", 2, k=1),
            layer("wsum", "Eltwise", ["a", "data"], eltwise_param=dict(operation=1, coeff=[0.5, 2.0])))
    proto, model = write(workdir, d, {"a": [r(2, 2, 1, 1), r(2)]})
    api = checked_api()
    with raises("Eltwise Layer: wsum sum with coeff [0.5, 2.0] is not supported"):
        api.load_caffe(proto, model)


def test_normalize_is_caffes_definition_in_all_four_forms(workdir, logs):
    kinds = [(False, False), (False, True), (True, False), (True, True)]
    d, blobs = normalize_kinds(kinds)
    proto, model = write(workdir, d, blobs)
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_caffe(proto, model) == 0
    x = r(2, 3, 4, 5)
    got = Session(api.base.ir).run({"data": x})
    x64 = x.astype(np.float64)
    for (spatial, shared), g in zip(kinds, got):
        # x / sqrt(sum x^2 + eps) over the channels or the whole sample, times the scale.
        axes = (1, 2, 3) if spatial else (1,)
        norm = np.sqrt((x64 ** 2).sum(axis=axes, keepdims=True) + 1e-10)
        scale = blobs[f"norm_{int(spatial)}{int(shared)}"][0].astype(np.float64).reshape(1, -1, 1, 1)
        np.testing.assert_allclose(g, x64 / norm * scale, rtol=1e-5, atol=1e-6)


def caffe_lrn(x, n, alpha, beta, k, within):
    """Caffe's two regions: k + alpha / n * (sum over n channels), or, within each channel,
    1 + alpha / n^2 * (sum over the n x n window), k not taking part."""
    h = n // 2
    if within:
        sq = np.pad(x ** 2, ((0, 0), (0, 0), (h, h), (h, h)))
        s = sum(sq[:, :, i:i + x.shape[2], j:j + x.shape[3]] for i in range(n) for j in range(n))
        return x / (1 + alpha / n ** 2 * s) ** beta
    sq = np.pad(x ** 2, ((0, 0), (h, h), (0, 0), (0, 0)))
    s = sum(sq[:, i:i + x.shape[1]] for i in range(n))
    return x / (k + alpha / n * s) ** beta


def test_lrn_takes_the_layers_k(workdir, logs):
    # OpenCV's reader leaves k out, so Caffe's definition is the reference here.
    d, _ = lrn(k=2.0)
    proto, _ = write(workdir, d)
    api = VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_caffe(proto) == 0
    assert [(n.op_type, [a.f for a in n.attribute if a.name == "bias"]) for n in api.base.ir.model.graph.node] == \
        [("LRN", [2.0]), ("exLocNorm", [1.0])]
    x = r(1, 6, 5, 5, lo=-3, hi=3)
    (got,) = Session(api.base.ir).run({"data": x})
    x64 = x.astype(np.float64)
    want = caffe_lrn(caffe_lrn(x64, 3, 0.5, 0.75, 2.0, False), 3, 0.5, 0.75, 2.0, True)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("scale_train, ratio, factor", [
    (True, 0.25, 1.0),     # scaled while training: the test run passes the input on
    (False, 0.25, 0.75),   # not scaled while training: the test run keeps 1 - ratio of it
    (False, 0.0, 1.0),
])
def test_dropout_at_test_time_follows_scale_train(workdir, logs, scale_train, ratio, factor):
    d = net(input_layer("data", (1, 2, 3, 4)), conv("conv1", "data", 3, k=1),
            layer("drop", "Dropout", ["conv1"], ["conv1"],
                  dropout_param=dict(dropout_ratio=ratio, scale_train=scale_train)),
            layer("relu1", "ReLU", ["conv1"], relu_param=dict(negative_slope=0.1)))
    blobs = {"conv1": [r(3, 2, 1, 1), r(3)]}
    proto, model = write(workdir, d, blobs)
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    base = api.base
    (got,) = Session(base.ir).run(base.input_feed)
    x = base.input_feed["data"].astype(np.float64)
    w, b = (a.astype(np.float64) for a in blobs["conv1"])
    y = np.einsum("oc,nchw->nohw", w[:, :, 0, 0], x) + b[None, :, None, None]
    y = y * factor
    np.testing.assert_allclose(got, np.where(y > 0, y, 0.1 * y), rtol=1e-5, atol=1e-6)
    # OpenCV's run of the files, the check's reference, scales alike.
    np.testing.assert_allclose(got, base.ori_outputs[0], rtol=1e-5, atol=1e-6)
    assert not logs.errors


def test_a_batchnorm_read_beside_its_scale_stays_a_node_of_its_own(workdir, logs):
    d = net(input_layer("data", (1, 2, 3, 3)),
            layer("bn", "BatchNorm", ["data"], ["bn"]),
            layer("sc", "Scale", ["bn"], ["sc"], scale_param=dict(bias_term=True)),
            layer("sum", "Eltwise", ["bn", "sc"]))
    blobs = {"bn": [r(2), r(2, lo=0.5, hi=2), np.array([1.0])], "sc": [r(2, lo=0.5, hi=1.5), r(2)]}
    proto, model = write(workdir, d, blobs)
    api = checked_api()
    assert api.load_caffe(proto, model) == 0
    assert [n.name for n in api.base.ir.model.graph.node] == ["bn", "sc", "sum"]
    assert "caffe check results:" in "\n".join(logs.debugs)
    (got,) = Session(api.base.ir).run(api.base.input_feed)
    assert cosine(got, api.base.ori_outputs[0]) >= 0.9999


@pytest.mark.parametrize("extra, msg", [
    (layer("odd", "Exotic", ["data"]), "The Caffe layer odd of type Exotic is not supported!"),
    (layer("lost", "ReLU", ["nowhere"]), "The input nowhere of Caffe layer lost is made by no earlier layer!"),
    (layer("c", "Convolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[1], stride=[0])),
     "Convolution Layer: c has a zero stride!"),
    (layer("c", "Crop", ["data", "data"], crop_param=dict(axis=1, offset=[0, 0])),
     "Crop Layer: c gives 2 offsets for its 3 cropped axes!"),
    (layer("c", "Crop", ["data", "data"], crop_param=dict(axis=4)), "Crop Layer: c axis 4 does not fit its input"),
    (layer("c", "Crop", ["data", "data"], crop_param=dict(axis=2, offset=[1])),
     "Crop Layer: c crops 2 from offset 1 of axis 2, which has 2!"),
    (layer("f", "Flatten", ["data"], flatten_param=dict(axis=7)),
     "Flatten Layer: f axis 7 or end_axis -1 does not fit its input [1, 1, 2, 2]!"),
    # Parameters Caffe itself refuses at set-up, which made an invalid model or a bare error.
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[1], stride=[0])),
     "Pooling Layer: p has a zero stride!"),
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_h=0, kernel_w=2)),
     "Pooling Layer: p has a zero kernel size!"),
    (layer("l", "LRN", ["data"], lrn_param=dict(local_size=2)), "LRN Layer: l local_size 2 is not odd!"),
    (layer("l", "LRN", ["data"], lrn_param=dict(local_size=4, norm_region=1)), "LRN Layer: l local_size 4 is not odd!"),
    (layer("e", "Eltwise", ["data"]), "Caffe layer e of type Eltwise has 1 bottoms, it needs 2!"),
    # A one-bottom Scale takes one factor per channel; other axes were scaled as channels.
    (layer("s", "Scale", ["data"], scale_param=dict(axis=2)),
     "Scale Layer: s axis 2 with num_axes 1 gives its input [1, 1, 2, 2] factors other than one per channel, "
     "which is not supported!"),
    (layer("s", "Scale", ["data"], scale_param=dict(num_axes=-1)),
     "Scale Layer: s axis 1 with num_axes -1 gives its input [1, 1, 2, 2] factors other than one per channel"),
    (layer("s", "Scale", ["data"], scale_param=dict(num_axes=0)),
     "Scale Layer: s axis 1 with num_axes 0 gives its input [1, 1, 2, 2] factors other than one per channel"),
    ([layer("bn", "BatchNorm", ["data"]), layer("s", "Scale", ["bn"], scale_param=dict(axis=0))],
     "Scale Layer: s axis 0 with num_axes 1 gives its input [1, 1, 2, 2] factors other than one per channel"),
    (layer("s", "Scale", ["data"], scale_param=dict(axis=-5)),
     "Scale Layer: s axis -5 with num_axes 1 does not fit its input [1, 1, 2, 2]!"),
    (layer("t", "Tile", ["data"], tile_param=dict(axis=4, tiles=2)),
     "Tile Layer: t axis 4 does not fit its input [1, 1, 2, 2]!"),
    (layer("u", "Upsample", ["data"], upsample_param=dict(scale=0)),
     "Upsample Layer: u scales 0.0 and 0.0 are not both positive!"),
    (layer("u", "Resize", ["data"], resize_param=dict(interp_mode=[1], height_scale=2, width_scale=-1)),
     "Resize Layer: u scales 2.0 and -1.0 are not both positive!"),
    (layer("c", "Concat", ["data", "data"], concat_param=dict(axis=4)),
     "Concat Layer: c axis 4 does not fit its input [1, 1, 2, 2]!"),
    (layer("s", "Softmax", ["data"], softmax_param=dict(axis=-5)),
     "Softmax Layer: s axis -5 does not fit its input [1, 1, 2, 2]!"),
    (layer("p", "Permute", ["data"], permute_param=dict(order=[0, 0, 1])),
     "Permute Layer: p order [0, 0, 1] is no order of the axes of its input [1, 1, 2, 2]!"),
    (layer("p", "Permute", ["data"], permute_param=dict(order=[0, 4])),
     "Permute Layer: p order [0, 4] is no order of the axes of its input [1, 1, 2, 2]!"),
    (layer("r", "Reshape", ["data"], reshape_param=dict(shape=dict(dim=[5, 5]))),
     "Reshape Layer: r gives its input [1, 1, 2, 2] the shape [5, 5], which holds another number of values!"),
    (layer("r", "Reshape", ["data"], reshape_param=dict(shape=dict(dim=[0, 0, 0, 0, 0]))),
     "Reshape Layer: r copies axis 4 of its input [1, 1, 2, 2], which has no such axis!"),
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[2], pad=2)),
     "Pooling Layer: p pads [2, 2, 2, 2] are not smaller than its kernel [2, 2]!"),
    # Caffe and OpenCV refuse a kernel beside global_pooling; the pool's shape came from it.
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, global_pooling=True, kernel_size=[1])),
     "Pooling Layer: p gives a kernel [1, 1] with global_pooling!"),
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=1, global_pooling=True, kernel_h=1, kernel_w=2)),
     "Pooling Layer: p gives a kernel [1, 2] with global_pooling!"),
    # A layer gives one top (Caffe's own limit, or one the converter does not take apart).
    (layer("r", "ReLU", ["data"], ["a", "b"]), "Caffe layer r of type ReLU has 2 tops, it gives 1!"),
    (layer("c", "Convolution", ["data", "data"], ["a", "b"], convolution_param=dict(num_output=1, kernel_size=[1])),
     "Caffe layer c of type Convolution has 2 tops, it gives 1!"),
    # Caffe's pooling gives at most two tops, the second (the mask) for a max pooling only.
    (layer("p", "Pooling", ["data"], ["p", "m"], pooling_param=dict(pool=1, kernel_size=[1])),
     "Pooling Layer: p gives 2 tops, an average pooling gives 1!"),
    (layer("p", "Pooling", ["data"], ["p", "m", "n"], pooling_param=dict(pool=0, kernel_size=[1])),
     "Pooling Layer: p gives 3 tops, a max pooling gives at most 2!"),
    # Caffe rounds up to a window that starts past the unpadded input and pools nothing there.
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[1], stride=[2])),
     "Pooling Layer: p rounds up to a last window past its input [1, 1, 2, 2], which pools nothing!"),
    (layer("p", "Pooling", ["data"], pooling_param=dict(pool=1, kernel_h=1, kernel_w=2, stride=[3])),
     "Pooling Layer: p rounds up to a last window past its input [1, 1, 2, 2], which pools nothing!"),
    (layer("c", "Convolution", ["data"], convolution_param=dict(num_output=4, kernel_size=[1], group=2)),
     "Convolution Layer: c group 2 does not divide its 1 input channels and 4 outputs!"),
    (layer("c", "Deconvolution", ["data"], convolution_param=dict(num_output=3, kernel_size=[1], group=3)),
     "Deconvolution Layer: c group 3 does not divide its 1 input channels and 3 outputs!"),
    (layer("c", "Convolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[0])),
     "Convolution Layer: c has a zero kernel size!"),
    (layer("c", "Deconvolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[1], dilation=[0])),
     "Deconvolution Layer: c has a zero dilation!"),
    (layer("r", "ROIPooling", ["data", "data"], roi_pooling_param=dict(pooled_h=0, pooled_w=2)),
     "ROIPooling Layer: r pools to 0 x 2, which is empty!"),
    ([layer("a", "Convolution", ["data"], convolution_param=dict(num_output=2, kernel_size=[1])),
      layer("c", "Concat", ["data", "a"], concat_param=dict(axis=2))],
     "Concat Layer: c inputs [1, 1, 2, 2] and [1, 2, 2, 2] differ outside axis 2!"),
    ([layer("g", "Pooling", ["data"], pooling_param=dict(pool=1, global_pooling=True)),
      layer("e", "Eltwise", ["g", "data"])],
     "Eltwise Layer: e input [1, 1, 2, 2] does not fit its output [1, 1, 1, 1]!"),
    ([layer("f", "Flatten", ["data"]), layer("c", "Crop", ["data", "f"], crop_param=dict(axis=1))],
     "Crop Layer: c reference [1, 4] has fewer axes than its input [1, 1, 2, 2]!"),
])
def test_layers_the_converter_cannot_take_are_named(workdir, logs, extra, msg):
    proto, _ = write(workdir, net(input_layer("data", (1, 1, 2, 2)), *(extra if isinstance(extra, list) else [extra])))
    api = VEXO()
    api.config(target_platform="sx900")
    with raises(msg):
        api.load_caffe(proto)


def test_a_crop_to_a_reference_of_more_axes_keeps_its_input_rank(workdir, logs):
    # The reference's further axes are not cropped: the output was declared of its rank.
    d = net(input_layer("data", (1, 3, 9, 9)), input_layer("ref", (1, 3, 5, 4, 2)),
            layer("cr", "Crop", ["data", "ref"], crop_param=dict(axis=2, offset=[1, 2])))
    proto, _ = write(workdir, d)
    api = VEXO()
    api.config(target_platform="sx900")
    assert api.load_caffe(proto) == 0
    model = api.base.ir.model
    onnx.checker.check_model(model, full_check=True)
    (out,) = model.graph.output
    assert [dim.dim_value for dim in out.type.tensor_type.shape.dim] == [1, 3, 5, 4]
    x = np.random.default_rng(0).standard_normal((1, 3, 9, 9)).astype(np.float32)
    (got,) = Session(api.base.ir).run({"data": x})
    np.testing.assert_array_equal(got, x[:, :, 1:6, 2:6])


BIG = 2 ** 63 - 1


@pytest.mark.parametrize("shape, extra, msg", [
    # What a layer needs to be built at all.
    ((1, 3, 4, 4), layer("norm", "Normalize", ["data"], []), "Caffe layer norm of type Normalize has no top!"),
    ((1, 3, 4, 4), layer("act", "ReLU", []), "Caffe layer act of type ReLU has 0 bottoms, it needs 1!"),
    ((1, 3, 4, 4), layer("c", "Crop", ["data"]), "Caffe layer c of type Crop has 1 bottoms, it needs 2!"),
    # A Scale without a top after the BatchNorm it would take in once stopped the process.
    ((1, 3, 4, 4), [layer("bn", "BatchNorm", ["data"], ["bn"]), layer("sc", "Scale", ["bn"], [])],
     "Caffe layer sc of type Scale has no top!"),
    # Layers that take 4-D inputs only; a bare index error before.
    ((1, 3, 4), layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[2])),
     "Caffe layer p takes a 4-D input, not [1, 3, 4]!"),
    ((1, 3, 4), layer("u", "Upsample", ["data"], upsample_param=dict(scale=2)),
     "Caffe layer u takes a 4-D input, not [1, 3, 4]!"),
    ((1, 3, 4), layer("d", "Deconvolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[2])),
     "Caffe layer d takes a 4-D input, not [1, 3, 4]!"),
    ((2, 3), layer("l", "LRN", ["data"]), "Caffe layer l takes a 4-D input, not [2, 3]!"),
    # Sizes the description declares, past int64.
    ((1, 3, BIG, 2), layer("act", "ReLU", ["data"]), f"The Caffe input data: 3 * {BIG} overflows int64!"),
    ((1, 3, 4, 4), layer("c", "Convolution", ["data"], convolution_param=dict(
        num_output=1, kernel_size=[2 ** 32 - 1], dilation=[2 ** 32 - 1])),
     f"Caffe layer c of type Convolution: {2 ** 32 - 1} * {2 ** 32 - 2} overflows int64!"),
    ((0, 3, BIG, 2), layer("c", "Convolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[1], pad=[1])),
     f"Caffe layer c of type Convolution: {BIG} + 2 overflows int64!"),
    ((1, 1, 2 ** 40, 1), layer("up", "Deconvolution", ["data"], convolution_param=dict(
        num_output=1, kernel_size=[1], stride=[2 ** 31])),
     f"Caffe layer up of type Deconvolution: {2 ** 40 - 1} * {2 ** 31} overflows int64!"),
    ((1, 3, 4, 4), layer("s", "Reshape", ["data"], reshape_param=dict(shape=dict(dim=[2 ** 32, 2 ** 32, -1]))),
     f"Caffe layer s of type Reshape: {2 ** 32} * {2 ** 32} overflows int64!"),
    ((1, 3, 2 ** 40, 4), layer("p", "Pooling", ["data"], pooling_param=dict(pool=0, kernel_size=[2 ** 31 + 1],
                                                                              stride=[3], pad=2 ** 31)),
     "Caffe layer p of type Pooling: 1101659111424 * 715827884 overflows int64!"),
    ((1, 3, 2 ** 40, 4), layer("t", "Tile", ["data"], tile_param=dict(axis=2, tiles=2 ** 30)),
     f"Caffe layer t of type Tile: {2 ** 40} * {2 ** 30} overflows int64!"),
    ((1, 3, 4, 4), layer("u", "Resize", ["data"], resize_param=dict(interp_mode=[1], height_scale=float("inf"),
                                                                      width_scale=1)),
     "Caffe layer u of type Resize: the scaled size inf does not fit int64!"),
    ((1, 3, 4, 4), layer("c", "Convolution", ["data"], convolution_param=dict(num_output=1, kernel_size=[9])),
     "Caffe layer c of type Convolution: the shape [1, 1, -4, -4] has a negative dimension!"),
    # Random stand-ins share the ONNX road's cap, checked before anything is made.
    ((1, 2 ** 40, 1, 1), layer("bn", "BatchNorm", ["data"]),
     "Caffe layer bn needs a blob 0 of shape [1099511627776] (4398046511104 bytes) and there are no weights to load"),
    ((1, 3, 4, 4), layer("c", "Convolution", ["data"], convolution_param=dict(num_output=16777216, kernel_size=[3])),
     "Caffe layer c needs a blob 0 of shape [16777216, 3, 3, 3] (1811939328 bytes) and there are no weights to "
     "load; no random stand-in is made for more than 256 MiB!"),
])
def test_missing_connections_and_sizes_past_int64_are_refused(workdir, logs, shape, extra, msg):
    proto, _ = write(workdir, net(input_layer("data", shape), *(extra if isinstance(extra, list) else [extra])))
    api = VEXO()
    api.config(target_platform="sx900")
    with raises(msg):
        api.load_caffe(proto)
    assert not os.path.exists(api.base.temp_dir.name + "/tmp.onnx")


def test_debug_shortcut_skips_the_conversion(workdir, logs):
    import pickle

    import onnx
    from onnx import helper
    x = helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 2, 4, 4])
    y = helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 2, 4, 4])
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]),
                                opset_imports=[helper.make_opsetid("", 13)]), "check0_base_optimize.onnx")
    for name, obj in [("check_onnx_inputs.pkl", {"x": np.ones((1, 2, 4, 4), np.float32)}),
                      ("check_ori_outputs.pkl", [np.zeros(2)])]:
        with open(name, "wb") as f:
            pickle.dump(obj, f)
    # A description the converter would refuse: the shortcut must not reach it.
    proto, _ = write(workdir, net(input_layer("data", (1, 1, 2, 2)), layer("odd", "Exotic", ["data"])))
    api = VEXO()
    api.config(target_platform="sx900")
    api.base.debug_convert_skip = True
    assert api.load_caffe(proto) == 0
    assert list(api.base.ir.inputs) == ["x"] and list(api.base.input_feed) == ["x"]
    assert not os.path.exists(api.base.temp_dir.name + "/tmp.onnx")


def test_training_only_layers_take_no_part(workdir, logs):
    d = net(input_layer("data", (1, 2, 3, 3)), layer("act", "ReLU", ["data"]),
            layer("loss", "SoftmaxWithLoss", ["act", "label"]), layer("acc", "Accuracy", ["act", "label"]))
    d.layer[2].include.add().phase = caffe_pb2.TRAIN
    d.layer[3].exclude.add().phase = caffe_pb2.TEST
    proto, _ = write(workdir, d)
    api = VEXO()
    api.config(target_platform="sx900")
    assert api.load_caffe(proto) == 0
    assert [n.op_type for n in api.base.ir.model.graph.node] == ["Relu"]


def test_layer_names_are_unique_among_the_layers_that_run(workdir, logs):
    def twice(phase=None):
        d = net(input_layer("data", (1, 3, 4, 4)), conv("c", "data", 2, k=1),
                layer("c", "Convolution", ["c"], ["c2"], convolution_param=dict(num_output=4, kernel_size=[1])))
        if phase is not None:
            d.layer[2].include.add().phase = phase
        return d
    # The second layer would have taken the first one's blobs and failed on their size.
    proto, model = write(workdir, twice(), {"c": [r(2, 3, 1, 1), r(2)]})
    api = VEXO()
    api.config(target_platform="sx900")
    with raises("The Caffe network has two layers named c!"):
        api.load_caffe(proto, model)
    assert not os.path.exists(api.base.temp_dir.name + "/tmp.onnx")
    # A training-only variant may share the name.
    proto, model = write(workdir, twice(caffe_pb2.TRAIN), {"c": [r(2, 3, 1, 1), r(2)]}, stem="train")
    assert api.load_caffe(proto, model) == 0
    assert [n.op_type for n in api.base.ir.model.graph.node] == ["Conv"]


@pytest.mark.parametrize("name, msg", [
    ("b", None), ("", None),
    ("nope", "The input name 'nope' names no input of the Caffe network; its inputs are ['a', 'b']!"),
])
def test_input_name_must_name_an_input(workdir, logs, name, msg):
    d = net(input_layer("a", (1, 2, 3, 3)), input_layer("b", (1, 2, 3, 3)),
            layer("sum", "Eltwise", ["a", "b"], eltwise_param=dict(operation=1)))
    proto, _ = write(workdir, d)
    api = VEXO()
    api.config(target_platform="sx900")
    if msg is None:
        assert api.load_caffe(proto, input_name=name) == 0
        assert list(api.base.ir.inputs) == ["a", "b"]
    else:
        with raises(msg):
            api.load_caffe(proto, input_name=name)
        assert not os.path.exists(api.base.temp_dir.name + "/tmp.onnx")
