"""The Caffe importer on descriptions shaped like the deployed detectors and a legacy
classifier: loaded with and without weights, compared with OpenCV's run where it runs the
layers (and with NumPy's proposal layer where it cannot), built to int8 and simulated."""
import re

import numpy as np
import onnx
import pytest

from caffe_detectors import LEGACY_TEXT, faster_rcnn, legacy_classifier, mobilenet_ssd
from caffe_nets import net, write
from proposal_ref import generate_anchors, numpy_proposal
from vexo.api.session import Session
from vexo.api.simulator import Simulator
from vexo.api.vexo_api import VEXO


def cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return a @ b / (np.linalg.norm(a) * np.linalg.norm(b))


def loaded(proto, model=None, check=True):
    api = VEXO(verbose="debug") if check else VEXO()
    assert api.config(target_platform="sx900") == 0
    assert api.load_caffe(proto, model) == 0
    return api


def graph_outputs(api):
    return [o.name for o in api.base.ir.model.graph.output]


def run_with(api, feed, extra):
    """The float graph's outputs and the tensors named in `extra`."""
    model = onnx.ModelProto()
    model.CopyFrom(api.base.ir.model)
    known = {v.name: v for v in model.graph.value_info}
    for name in extra:
        model.graph.output.add().CopyFrom(known[name])
    out = Session(api.base.ir, model=model).run(feed)
    n = len(api.base.ir.model.graph.output)
    return out[:n], dict(zip(extra, out[n:]))


def build_and_simulate(workdir, proto, model, feeds):
    """int8 build on a small calibration set of `feeds`, then one simulator run against the
    float graph."""
    names = list(feeds[0])
    folder = workdir / "calib"
    folder.mkdir()
    lines = []
    for k, feed in enumerate(feeds):
        for n in names:
            np.save(folder / f"{k}_{n.replace('/', '_')}.npy", feed[n])
        lines.append(" ".join(f"{k}_{n.replace('/', '_')}.npy" for n in names))
    (folder / "list.txt").write_text("\n".join(lines) + "\n")
    api = VEXO()
    channels = [[0.0] * feeds[0][n].shape[1] for n in names]
    assert api.config(target_platform="sx900", mean_values=channels,
                      std_values=[[1.0] * len(c) for c in channels]) == 0
    assert api.load_caffe(proto, model) == 0
    float_out = Session(api.base.ir).run(feeds[0])
    assert api.build(dataset=str(folder / "list.txt")) == 0
    sim = Simulator(api.base, log=False).inference([feeds[0][n] for n in names], ["nchw"] * len(names),
                                                   [1] * len(names))
    assert [s.shape for s in sim] == [f.shape for f in float_out]
    assert all(np.isfinite(s).all() for s in sim)
    return float_out, sim


def ssd_feeds(n=4):
    rng = np.random.default_rng(3)
    return [{"data": rng.uniform(-1, 1, (1, 3, 32, 32)).astype(np.float32)} for _ in range(n)]


# ------------------------------------------------------------------------ MobileNet-SSD

def test_ssd_ends_at_its_heads_and_matches_opencv(workdir, logs):
    d, blobs = mobilenet_ssd()
    proto, model = write(workdir, d, blobs)
    api = loaded(proto, model)
    # The priors leave with the clean-up; DetectionOutput, which reads them, is left out by name.
    assert any("detection_out" in w and "left out" in w for w in logs.warnings)
    assert graph_outputs(api) == ["mbox_loc", "mbox_conf_flatten"]
    ops = [n.op_type for n in api.base.ir.model.graph.node]
    assert "Transpose" in ops and "LpNormalization" in ops and "Softmax" in ops
    assert "caffe check results:" in "\n".join(logs.debugs)
    got = Session(api.base.ir).run(api.base.input_feed)
    # 16x16x3 + 8x8x4 boxes of 4 coordinates and of 3 class scores.
    assert [g.shape for g in got] == [(1, 4 * 1024), (1, 3 * 1024)]
    for g, want in zip(got, api.base.ori_outputs):
        assert cosine(g, want) >= 0.9999
    # Each box's class scores sum to one.
    np.testing.assert_allclose(got[1].reshape(-1, 3).sum(1), 1.0, rtol=1e-5)
    assert not logs.errors


def test_ssd_without_weights_builds_to_int8_and_simulates(workdir, logs):
    d, _ = mobilenet_ssd()
    proto, _ = write(workdir, d)
    float_out, sim = build_and_simulate(workdir, proto, None, ssd_feeds())
    for f, s in zip(float_out, sim):
        assert cosine(f, s) > 0.98


# ----------------------------------------------------------------------- Faster R-CNN

def frcnn_feed(seed=4):
    rng = np.random.default_rng(seed)
    return {"data": rng.uniform(-1, 1, (1, 3, 64, 64)).astype(np.float32),
            "im_info": np.array([[64, 64, 1.0]], np.float32)}


def test_faster_rcnn_proposals_equal_the_numpy_proposal_layer(workdir, logs):
    d, blobs = faster_rcnn()
    proto, model = write(workdir, d, blobs)
    api = loaded(proto, model)
    # OpenCV's reader has no Python layer: the check says so and compares nothing.
    assert "Some Ops not supported by opencv-caffe, disable caffe check!" in logs.warnings
    g = api.base.ir.model.graph
    (prop,) = [n for n in g.node if n.op_type == "exProposal"]
    assert list(prop.input) == ["rpn_cls_prob_reshape", "rpn_bbox_pred", "im_info", "proposal_anchors"]
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in prop.attribute}
    assert attrs == pytest.approx({"feat_stride": 16, "pre_nms_topn": 6000, "post_nms_topn": 300, "nms_thresh": 0.7,
                                   "min_size": 16.0})
    anchors = onnx.numpy_helper.to_array([t for t in g.initializer if t.name == "proposal_anchors"][0])
    np.testing.assert_array_equal(anchors, generate_anchors(scales=(1, 2, 4)))
    assert graph_outputs(api) == ["bbox_pred", "cls_prob"]

    feed = frcnn_feed()
    (bbox, prob), t = run_with(api, feed, ["rpn_cls_prob_reshape", "rpn_bbox_pred", "rois"])
    want = numpy_proposal(t["rpn_cls_prob_reshape"], t["rpn_bbox_pred"], feed["im_info"],
                          generate_anchors(scales=(1, 2, 4)), 16, 6000, 300, 0.7, 16)
    assert (want[:, 1:].any(1)).sum() > 10  # enough proposals survive to mean something
    np.testing.assert_allclose(t["rois"], want, rtol=1e-5, atol=1e-3)
    assert bbox.shape == (300, 12) and prob.shape == (300, 3)


def test_faster_rcnn_backbone_and_rpn_match_opencv(workdir, logs):
    # What OpenCV can run: the description up to the proposal layer's inputs.
    d, blobs = faster_rcnn()
    cut = [l.name for l in d.layer].index("proposal")
    rpn = net(*d.layer[:cut], name="ZF-RPN")
    rpn.input.append("data")
    rpn.input_shape.add().dim.extend([1, 3, 64, 64])
    proto, model = write(workdir, rpn, blobs)
    api = loaded(proto, model)
    assert "caffe check results:" in "\n".join(logs.debugs)
    assert sorted(graph_outputs(api)) == ["rpn_bbox_pred", "rpn_cls_prob_reshape"]
    assert "exLocNorm" in [n.op_type for n in api.base.ir.model.graph.node]
    for g, want in zip(Session(api.base.ir).run(api.base.input_feed), api.base.ori_outputs):
        assert g.shape == want.shape and cosine(g, want) >= 0.9999


def test_faster_rcnn_without_weights_builds_to_int8_and_simulates(workdir, logs):
    d, _ = faster_rcnn()
    proto, _ = write(workdir, d)
    build_and_simulate(workdir, proto, None, [frcnn_feed(s) for s in range(3)])


def test_default_proposal_anchors_are_the_layers_own(workdir, logs):
    d, blobs = faster_rcnn(param_str="'feat_stride': 16")
    proto, _ = write(workdir, d)
    api = loaded(proto, check=False)
    g = api.base.ir.model.graph
    anchors = onnx.numpy_helper.to_array([t for t in g.initializer if t.name == "proposal_anchors"][0])
    # The nine anchors the proposal layer publishes for base 16, ratios 0.5/1/2, scales 8/16/32.
    np.testing.assert_array_equal(anchors, [
        [-84, -40, 99, 55], [-176, -88, 191, 103], [-360, -184, 375, 199],
        [-56, -56, 71, 71], [-120, -120, 135, 135], [-248, -248, 263, 263],
        [-36, -80, 51, 95], [-80, -168, 95, 183], [-168, -344, 183, 359]])


@pytest.mark.parametrize("python_param, msg", [
    (dict(module="roi_data_layer.layer", layer="RoIDataLayer", param_str="'num_classes': 21"),
     "Python Layer: proposal runs the Python layer RoIDataLayer of module roi_data_layer.layer, which is not "
     "supported!"),
    (dict(module="rpn.proposal_layer", layer="ProposalLayer", param_str="'feat_stride': 16, 'pre_nms': 10"),
     "Python Layer: proposal param_str \"'feat_stride': 16, 'pre_nms': 10\" does not read as the proposal layer's "
     "parameters: 'pre_nms: 10' is not a parameter of the proposal layer!"),
    (dict(module="rpn.proposal_layer", layer="ProposalLayer", param_str="'scales': [8, x]"),
     "'x' is no positive number"),
])
def test_other_python_layers_and_unreadable_parameters_are_refused(workdir, logs, python_param, msg):
    d, _ = faster_rcnn()
    p = [l for l in d.layer if l.type == "Python"][0].python_param
    p.Clear()
    for k, v in python_param.items():
        setattr(p, k, v)
    proto, _ = write(workdir, d)
    with pytest.raises(ValueError, match=re.escape(msg)):
        loaded(proto, check=False)


# -------------------------------------------------------------------------- legacy V1

def test_a_legacy_description_and_weights_give_the_current_formats_graph(workdir, logs):
    v1, v1_weights, current, blobs = legacy_classifier()
    proto_v1 = workdir / "legacy.prototxt"
    proto_v1.write_text(LEGACY_TEXT)
    model_v1 = workdir / "legacy.caffemodel"
    model_v1.write_bytes(v1_weights.SerializeToString())
    old = loaded(str(proto_v1), str(model_v1))
    assert "caffe check results:" in "\n".join(logs.debugs)
    proto, model = write(workdir, current, blobs, stem="current")
    new = loaded(proto, model)
    a, b = old.base.ir.model.graph, new.base.ir.model.graph
    assert [(n.op_type, n.name, list(n.input), list(n.output)) for n in a.node] == \
        [(n.op_type, n.name, list(n.input), list(n.output)) for n in b.node]
    assert [t.SerializeToString() for t in a.initializer] == [t.SerializeToString() for t in b.initializer]
    feed = new.base.input_feed
    for x, y in zip(Session(old.base.ir).run(feed), Session(new.base.ir).run(feed)):
        np.testing.assert_array_equal(x, y)
    # OpenCV's run of the legacy files agrees too.
    for x, ref in zip(Session(old.base.ir).run(old.base.input_feed), old.base.ori_outputs):
        assert cosine(x, ref) >= 0.9999


def test_a_legacy_classifier_without_weights_builds_to_int8_and_simulates(workdir, logs):
    proto = workdir / "legacy.prototxt"
    proto.write_text(LEGACY_TEXT)
    rng = np.random.default_rng(8)
    build_and_simulate(workdir, str(proto), None,
                       [{"data": rng.uniform(-1, 1, (1, 3, 12, 12)).astype(np.float32)} for _ in range(4)])


def test_a_v0_layer_is_refused_by_name(workdir, logs):
    proto = workdir / "v0.prototxt"
    proto.write_text('input: "data" input_dim: 1 input_dim: 1 input_dim: 2 input_dim: 2 '
                     'layers { layer { name: "old" type: "relu" } bottom: "data" top: "old" }')
    with pytest.raises(ValueError, match="The Caffe layer old is written in the V0 format, which is not supported!"):
        loaded(str(proto), check=False)
