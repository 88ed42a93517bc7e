"""Caffe descriptions in the shape of the deployed public networks, small and with random
weights: a MobileNet-SSD-style detector, a Faster-R-CNN-style two-stage detector with the
Python proposal layer, and a legacy (V1) classifier with the same network in the current
format."""
import numpy as np
from google.protobuf import text_format

from caffe_nets import input_layer, layer, net
from vexo.base.convertor.caffe.proto import caffe_pb2

RNG = np.random.default_rng(67)


def r(*shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, shape).astype(np.float32)


def conv(name, bottom, n, k=3, **extra):
    return layer(name, "Convolution", [bottom], convolution_param=dict(num_output=n, kernel_size=[k], **extra))


def conv_bn_scale_relu(layers, blobs, name, bottom, c_in, n, k=1, group=1, stride=1):
    """MobileNet's unit: a convolution without bias (depthwise when group = channels), its
    BatchNorm and Scale in place, ReLU in place."""
    layers.append(conv(name, bottom, n, k, group=group, stride=[stride], pad=[k // 2], bias_term=False))
    layers += [layer(name + "/bn", "BatchNorm", [name], [name]),
               layer(name + "/scale", "Scale", [name], [name], scale_param=dict(bias_term=True)),
               layer(name + "/relu", "ReLU", [name], [name])]
    blobs[name] = [r(n, c_in // group, k, k) * 0.5]
    blobs[name + "/bn"] = [r(n) * 2, r(n, lo=1, hi=3) * 2, np.array([2.0])]
    blobs[name + "/scale"] = [r(n, lo=0.5, hi=1.5), r(n) * 0.2]
    return name


SSD_CLASSES = 3


def mobilenet_ssd():
    """Two heads (16x16 with a Normalize in front, as SSD's conv4_3, and 8x8), their loc and
    conf convolutions permuted and flattened, priors, the concatenations, the class softmax
    and DetectionOutput."""
    layers, blobs = [input_layer("data", (1, 3, 32, 32))], {}
    c0 = conv_bn_scale_relu(layers, blobs, "conv0", "data", 3, 8, k=3, stride=2)
    c1dw = conv_bn_scale_relu(layers, blobs, "conv1/dw", c0, 8, 8, k=3, group=8)
    c1 = conv_bn_scale_relu(layers, blobs, "conv1", c1dw, 8, 16)
    c2dw = conv_bn_scale_relu(layers, blobs, "conv2/dw", c1, 16, 16, k=3, group=16, stride=2)
    c2 = conv_bn_scale_relu(layers, blobs, "conv2", c2dw, 16, 16)
    layers.append(layer("conv1_norm", "Normalize", [c1], norm_param=dict(across_spatial=False, channel_shared=False)))
    blobs["conv1_norm"] = [r(16, lo=5, hi=20)]
    heads = [("conv1_norm", 3, dict(min_size=[8.0], aspect_ratio=[2.0])),
             (c2, 4, dict(min_size=[16.0], max_size=[24.0], aspect_ratio=[2.0]))]
    locs, confs, priors = [], [], []
    for src, priors_here, box in heads:
        head = src.split("/")[0]
        for kind, per in (("loc", 4), ("conf", SSD_CLASSES)):
            out = f"{head}_mbox_{kind}"
            layers += [conv(out, src, priors_here * per, pad=[1]),
                       layer(out + "_perm", "Permute", [out], permute_param=dict(order=[0, 2, 3, 1])),
                       layer(out + "_flat", "Flatten", [out + "_perm"], flatten_param=dict(axis=1))]
            blobs[out] = [r(priors_here * per, 16, 3, 3) * 0.2, r(priors_here * per) * 0.1]
            (locs if kind == "loc" else confs).append(out + "_flat")
        layers.append(layer(f"{head}_mbox_priorbox", "PriorBox", [src, "data"],
                            prior_box_param=dict(flip=True, clip=False, variance=[0.1, 0.1, 0.2, 0.2], offset=0.5,
                                                 **box)))
        priors.append(f"{head}_mbox_priorbox")
    layers += [layer("mbox_loc", "Concat", locs, concat_param=dict(axis=1)),
               layer("mbox_conf", "Concat", confs, concat_param=dict(axis=1)),
               layer("mbox_priorbox", "Concat", priors, concat_param=dict(axis=2)),
               layer("mbox_conf_reshape", "Reshape", ["mbox_conf"],
                     reshape_param=dict(shape=dict(dim=[0, -1, SSD_CLASSES]))),
               layer("mbox_conf_softmax", "Softmax", ["mbox_conf_reshape"], softmax_param=dict(axis=2)),
               layer("mbox_conf_flatten", "Flatten", ["mbox_conf_softmax"], flatten_param=dict(axis=1)),
               layer("detection_out", "DetectionOutput", ["mbox_loc", "mbox_conf_flatten", "mbox_priorbox"],
                     detection_output_param=dict(num_classes=SSD_CLASSES, share_location=True, background_label_id=0,
                                                 nms_param=dict(nms_threshold=0.45, top_k=100), code_type=2,
                                                 keep_top_k=100, confidence_threshold=0.25))]
    layers[-1].include.add().phase = caffe_pb2.TEST
    return net(*layers, name="MobileNet-SSD"), blobs


# Anchors of 16 to 64 pixels for the 64-pixel test image (the default ones, 128 to 512,
# would all be clipped to the whole image).
PROPOSAL_PARAMS = "'feat_stride': 16\n'scales': !!python/tuple [1, 2, 4]"


def faster_rcnn(param_str=PROPOSAL_PARAMS):
    """A ZF-like backbone with both LRN regions, the RPN with the Python proposal layer,
    ROI pooling and the InnerProduct heads; inputs data and im_info."""
    layers, blobs = [], {}

    def add(l, *b):
        layers.append(l)
        if b:
            blobs[l.name] = list(b)

    relu = lambda n: layer("relu" + n[-1], "ReLU", [n], [n])  # noqa: E731
    add(conv("conv1", "data", 8, 7, stride=[2], pad=[3]), r(8, 3, 7, 7) * 0.2, r(8) * 0.1)
    add(relu("conv1"))
    add(layer("norm1", "LRN", ["conv1"], lrn_param=dict(local_size=3, alpha=5e-5, beta=0.75, norm_region=1)))
    add(layer("pool1", "Pooling", ["norm1"], pooling_param=dict(pool=0, kernel_size=[3], stride=[2], pad=1)))
    add(conv("conv2", "pool1", 16, 5, stride=[2], pad=[2]), r(16, 8, 5, 5) * 0.1, r(16) * 0.1)
    add(relu("conv2"))
    add(layer("norm2", "LRN", ["conv2"], lrn_param=dict(local_size=3, alpha=5e-5, beta=0.75)))
    add(layer("pool2", "Pooling", ["norm2"], pooling_param=dict(pool=0, kernel_size=[3], stride=[2], pad=1)))
    for i, src in ((3, "pool2"), (4, "conv3"), (5, "conv4")):
        add(conv(f"conv{i}", src, 16, 3, pad=[1]), r(16, 16, 3, 3) * 0.15, r(16) * 0.1)
        add(relu(f"conv{i}"))
    add(conv("rpn_conv/3x3", "conv5", 16, 3, pad=[1]), r(16, 16, 3, 3) * 0.15, r(16) * 0.1)
    add(layer("rpn_relu/3x3", "ReLU", ["rpn_conv/3x3"], ["rpn_conv/3x3"]))
    add(conv("rpn_cls_score", "rpn_conv/3x3", 18, 1), r(18, 16, 1, 1), r(18) * 0.1)
    add(conv("rpn_bbox_pred", "rpn_conv/3x3", 36, 1), r(36, 16, 1, 1) * 0.1, r(36) * 0.05)
    add(layer("rpn_cls_score_reshape", "Reshape", ["rpn_cls_score"], reshape_param=dict(shape=dict(dim=[0, 2, -1, 0]))))
    add(layer("rpn_cls_prob", "Softmax", ["rpn_cls_score_reshape"]))
    add(layer("rpn_cls_prob_reshape", "Reshape", ["rpn_cls_prob"], reshape_param=dict(shape=dict(dim=[0, 18, -1, 0]))))
    add(layer("proposal", "Python", ["rpn_cls_prob_reshape", "rpn_bbox_pred", "im_info"], ["rois"],
              python_param=dict(module="rpn.proposal_layer", layer="ProposalLayer", param_str=param_str)))
    add(layer("roi_pool_conv5", "ROIPooling", ["conv5", "rois"],
              roi_pooling_param=dict(pooled_w=2, pooled_h=2, spatial_scale=0.0625)))
    add(layer("fc6", "InnerProduct", ["roi_pool_conv5"], inner_product_param=dict(num_output=32)),
        r(32, 64) * 0.2, r(32) * 0.1)
    add(layer("relu6", "ReLU", ["fc6"], ["fc6"]))
    add(layer("drop6", "Dropout", ["fc6"], ["fc6"], dropout_param=dict(dropout_ratio=0.5)))
    add(layer("fc7", "InnerProduct", ["fc6"], inner_product_param=dict(num_output=32)), r(32, 32) * 0.2, r(32) * 0.1)
    add(layer("relu7", "ReLU", ["fc7"], ["fc7"]))
    add(layer("cls_score", "InnerProduct", ["fc7"], inner_product_param=dict(num_output=3)), r(3, 32), r(3))
    add(layer("bbox_pred", "InnerProduct", ["fc7"], inner_product_param=dict(num_output=12)), r(12, 32), r(12))
    add(layer("cls_prob", "Softmax", ["cls_score"]))
    d = net(*layers, name="ZF")
    # The test description's inputs, at the network level as that description has them.
    d.input.extend(["data", "im_info"])
    d.input_shape.add().dim.extend([1, 3, 64, 64])
    d.input_shape.add().dim.extend([1, 3])
    return d, blobs


LEGACY_TEXT = """name: "legacy"
input: "data"
input_dim: 1 input_dim: 3 input_dim: 12 input_dim: 12
layers { name: "conv1" type: CONVOLUTION bottom: "data" top: "conv1" blobs_lr: 1 blobs_lr: 2
         weight_decay: 1 weight_decay: 0 convolution_param { num_output: 4 kernel_size: 3 pad: 1 } }
layers { name: "relu1" type: RELU bottom: "conv1" top: "conv1" }
layers { name: "pool1" type: POOLING bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 3 stride: 2 } }
layers { name: "norm1" type: LRN bottom: "pool1" top: "norm1" lrn_param { local_size: 3 alpha: 0.0001 beta: 0.75 } }
layers { name: "ip1" type: INNER_PRODUCT bottom: "norm1" top: "ip1" inner_product_param { num_output: 8 } }
layers { name: "relu2" type: RELU bottom: "ip1" top: "ip1" }
layers { name: "drop1" type: DROPOUT bottom: "ip1" top: "ip1" dropout_param { dropout_ratio: 0.5 } }
layers { name: "ip2" type: INNER_PRODUCT bottom: "ip1" top: "ip2" inner_product_param { num_output: 5 } }
layers { name: "prob" type: SOFTMAX bottom: "ip2" top: "prob" }
"""


def legacy_classifier():
    """The V1 description, its V1 weights (blobs with the legacy 4-D dimensions) and the same
    network in the current format with current weights."""
    v1 = text_format.Parse(LEGACY_TEXT, caffe_pb2.NetParameter())
    blobs = {"conv1": [r(4, 3, 3, 3) * 0.5, r(4) * 0.1], "ip1": [r(8, 144) * 0.2, r(8) * 0.1],
             "ip2": [r(5, 8), r(5) * 0.1]}
    v1_weights = caffe_pb2.NetParameter(name="legacy")
    for l in v1.layers:
        w = v1_weights.layers.add()
        w.CopyFrom(l)
        for a in blobs.get(l.name, []):
            b = w.blobs.add()
            dims = (1,) * (4 - a.ndim) + a.shape
            b.num, b.channels, b.height, b.width = dims
            b.data.extend(a.ravel().tolist())
    current = net(conv("conv1", "data", 4, pad=[1]), layer("relu1", "ReLU", ["conv1"], ["conv1"]),
                  layer("pool1", "Pooling", ["conv1"], pooling_param=dict(pool=0, kernel_size=[3], stride=[2])),
                  layer("norm1", "LRN", ["pool1"], lrn_param=dict(local_size=3, alpha=0.0001, beta=0.75)),
                  layer("ip1", "InnerProduct", ["norm1"], inner_product_param=dict(num_output=8)),
                  layer("relu2", "ReLU", ["ip1"], ["ip1"]),
                  layer("drop1", "Dropout", ["ip1"], ["ip1"], dropout_param=dict(dropout_ratio=0.5)),
                  layer("ip2", "InnerProduct", ["ip1"], inner_product_param=dict(num_output=5)),
                  layer("prob", "Softmax", ["ip2"]), name="legacy")
    current.input.append("data")
    current.input_dim.extend([1, 3, 12, 12])
    return v1, v1_weights, current, blobs
