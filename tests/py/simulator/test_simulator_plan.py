"""The simulator keeps its layer plan (graph copies, layer sessions, fake-quantised constants)
between calls: its outputs stay bit-identical to the layer-by-layer road that prepares
everything anew per call, on the bundled example model and on a detector defined in PyTorch,
and an edit of the graph or of the table between calls is picked up."""
import os
import sys

import numpy as np
import onnx
import pytest

from vexo.api.simulator import Simulator
from vexo.api.vexo_api import VEXO

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples")


def layer_by_layer(api, inputs, tab, keep_all=False):
    """The simulator's run as it was before it kept plans: a copy of the graph, its layers and
    a session per layer made on every call."""
    from vexo.api import calib_kit
    from vexo.api.session import Session
    sim = Simulator(api, log=False)
    work = api.ir.deepcopy()
    n = len(work.inputs)
    feeds = sim._prepare(work, tab, inputs, ["nchw"] * n, [0] * n, None)
    if not tab and not keep_all:
        return dict(zip(work.outputs, Session(work).run(feeds)))
    layers, can_frees, _ = work.create_ir_layers(fuse_op=bool(tab), quant_tab=tab, log=False)
    store = dict(feeds)
    for k, layer in enumerate(layers):
        sess = Session(work, layer)
        feed = {}
        for d in sess.get_inputs():
            x, par = store[d.name], tab.get(d.name)
            feed[d.name] = calib_kit.simu_symmetric(x, work, par, sess) if par and par.get("qmode") == "symmetric" else x
        for c in layer.graph.initializer:
            par = tab.get(c.name)
            value = work.get_array(c)
            if par and np.issubdtype(value.dtype, np.floating):
                node = next(nd for nd in layer.graph.node if c.name in nd.input)
                feed[c.name] = calib_kit.fake_tensor(value, par, node=node, ir=work)
        for d, y in zip(sess.get_outputs(), sess.run(feed)):
            par = tab.get(d.name)
            store[d.name] = calib_kit.fake_tensor(y, par, ir=work, can_dump=True) if par else y
        for name in can_frees[k]:
            if name not in work.outputs and not keep_all:
                store.pop(name, None)
    return store


def assert_same(got, ref):
    assert list(got) == list(ref)
    for name in ref:
        np.testing.assert_array_equal(got[name], ref[name], err_msg=name)
        assert got[name].dtype == ref[name].dtype, name


def build(tmp_path, model, calib, mean, std):
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    names = []
    for k, x in enumerate(calib):
        names.append(str(tmp_path / f"c{k}.npy"))
        np.save(names[-1], x)
    (tmp_path / "dataset.txt").write_text("".join(n + "\n" for n in names))
    api = VEXO()
    assert api.config(target_platform="sx900", mean_values=[mean], std_values=[std]) == 0
    assert api.load_onnx(path) == 0
    try:
        api.build(dataset=str(tmp_path / "dataset.txt"))
    except ValueError as e:  # without the compiler the build stops at its hand-off, quantised
        assert "is not built yet" in str(e)
    return api.base


@pytest.fixture
def example(tmp_path, monkeypatch, logs):
    sys.path.insert(0, EXAMPLES)
    try:
        import build_model
    finally:
        sys.path.pop(0)
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(1)
    images = [build_model.make_image(rng).transpose(2, 0, 1)[None].astype(np.float32) for _ in range(8)]
    return build(tmp_path, build_model.small_cnn(), images[:5], build_model.MEAN, build_model.STD), images[5:]


def detector(tmp_path, hw=64):
    """A small YOLO-style detector: C2f-like blocks, SPPF, a head of boxes through a
    DFL-style Softmax and Conv and of classes through Sigmoid, concatenated."""
    torch = pytest.importorskip("torch")
    from torch import nn

    def cbs(cin, cout, k=1, s=1):
        return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, bias=False), nn.BatchNorm2d(cout), nn.SiLU())

    class C2f(nn.Module):
        def __init__(self, c):
            super().__init__()
            self.cv1, self.cv2 = cbs(c, c), cbs(3 * c // 2, c)
            self.m = nn.Sequential(cbs(c // 2, c // 2, 3), cbs(c // 2, c // 2, 3))

        def forward(self, x):
            a, b = self.cv1(x).chunk(2, 1)
            return self.cv2(torch.cat([a, b, b + self.m(b)], 1))

    class Det(nn.Module):
        def __init__(self):
            super().__init__()
            self.p3 = nn.Sequential(cbs(3, 8, 3, 2), cbs(8, 16, 3, 2), C2f(16))
            self.p4 = nn.Sequential(cbs(16, 32, 3, 2), C2f(32))
            self.sppf_in, self.sppf_out, self.pool = cbs(32, 16), cbs(64, 32), nn.MaxPool2d(5, 1, 2)
            self.up = nn.Upsample(scale_factor=2, mode="nearest")
            self.neck = C2f(48)
            self.box = nn.ModuleList(nn.Sequential(cbs(c, 16, 3), nn.Conv2d(16, 4 * 8, 1)) for c in (48, 32))
            self.cls = nn.ModuleList(nn.Sequential(cbs(c, 16, 3), nn.Conv2d(16, 5, 1)) for c in (48, 32))
            self.dfl = nn.Conv2d(8, 1, 1, bias=False)
            self.dfl.weight.data[:] = torch.arange(8, dtype=torch.float32).view(1, 8, 1, 1)

        def forward(self, x):
            p3 = self.p3(x)
            y = self.sppf_in(self.p4(p3))
            y1 = self.pool(y)
            y2 = self.pool(y1)
            p4 = self.sppf_out(torch.cat([y, y1, y2, self.pool(y2)], 1))
            p3 = self.neck(torch.cat([self.up(p4), p3], 1))
            boxes = torch.cat([m(f).flatten(2) for m, f in zip(self.box, (p3, p4))], 2)
            scores = torch.cat([m(f).flatten(2) for m, f in zip(self.cls, (p3, p4))], 2)
            a = boxes.shape[2]
            boxes = self.dfl(boxes.view(1, 4, 8, a).transpose(2, 1).softmax(1)).view(1, 4, a)
            return torch.cat([boxes, scores.sigmoid()], 1)

    torch.manual_seed(0)
    net = Det().eval()
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.data.normal_(0, 0.1)
            m.running_var.data.uniform_(0.5, 1.5)
    path = str(tmp_path / "det.onnx")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, torch.rand(1, 3, hw, hw), path, input_names=["x"], output_names=["y"],
                          opset_version=13, dynamo=False)
    return onnx.load(path)


@pytest.fixture
def yolo(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    images = [rng.uniform(0, 255, (1, 3, 64, 64)).astype(np.float32) for _ in range(7)]
    return build(tmp_path, detector(tmp_path), images[:4], [0, 0, 0], [255, 255, 255]), images[4:]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("model", ["example", "yolo"])
def test_calls_in_a_row_match_the_layer_by_layer_road(model, request):
    base, images = request.getfixturevalue(model)
    tab = base.quantizer.quant_tab
    assert tab
    graph = base.ir.fingerprint()
    sim = Simulator(base, log=False)
    handed = []
    for x in images:
        ref = layer_by_layer(base, [x], tab)
        got = sim.inference([x], ["nchw"], [0])
        assert len(got) == len(base.ir.outputs)
        for name, y in zip(base.ir.outputs, got):
            np.testing.assert_array_equal(y, ref[name])
        handed.append((got, ref))
        # Every tensor, quantised and float, as `keep_all` and the accuracy analysis take them.
        for table in (tab, {}):
            assert_same(sim._run(table, [x], ["nchw"], [0], None, keep_all=True),
                        layer_by_layer(base, [x], table, keep_all=True))
    # The board's road: raw inputs by name, every tensor kept.
    x, name = images[0], base.ir.inputs[0]
    assert_same(sim.run_raw({name: x}, {name: 0}, keep_all=True), layer_by_layer(base, [x], tab, keep_all=True))
    # What the calls handed out is the caller's: no later call wrote over it.
    for got, ref in handed:
        for name, y in zip(base.ir.outputs, got):
            np.testing.assert_array_equal(y, ref[name])
    # The stretches ran on their kept arrays after the first call.
    plan = sim._plans[next(k for k in sim._plans if k[0] and not k[2])]
    assert all(step[0]._bound for step in plan.roads[(False, False)] if step[5])
    # One plan per table (the quantised layers serve both modes), kept; the graph is left as it was.
    assert len(sim._plans) == 2
    if model == "yolo":
        # The quantisation pairs over moved values are left out, same bits as above.
        assert {"Concat", "MaxPool", "Reshape", "Resize", "Split", "Transpose"} <= set(left_as_moved(sim).values())
    assert base.ir.fingerprint() == graph


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_an_edit_of_the_graph_or_the_table_between_calls_is_picked_up(example):
    base, images = example
    x = images[0]
    sim = Simulator(base, log=False)
    before = sim.inference([x], ["nchw"], [0])[0]
    # A weight scaled in place of the graph.
    ir = base.ir
    (w,) = [t for t in ir.model.graph.initializer if t.name == "fc"]
    old_w = ir.get_array(w)
    ir.set_array(w, old_w * 2)
    tab = base.quantizer.quant_tab
    ref = layer_by_layer(base, [x], tab)["scores"]
    got = sim.inference([x], ["nchw"], [0])[0]
    np.testing.assert_array_equal(got, ref)
    assert not np.array_equal(got, before)
    ir.set_array(w, old_w)
    np.testing.assert_array_equal(sim.inference([x], ["nchw"], [0])[0], before)
    # A table entry changed: the scales of the first convolution's weights doubled, which
    # the kept plan holds fake-quantised.
    edited = {k: dict(v) for k, v in tab.items()}
    conv = next(n for n in ir.model.graph.node if n.op_type == "Conv")
    entry = edited[conv.input[1]]
    entry["scale"] = [s * 2 for s in entry["scale"]]
    base.quantizer.quant_tab = edited
    ref = layer_by_layer(base, [x], base.quantizer.quant_tab)["scores"]
    got = sim.inference([x], ["nchw"], [0])[0]
    np.testing.assert_array_equal(got, ref)
    assert not np.array_equal(got, before)
    base.quantizer.quant_tab = tab
    np.testing.assert_array_equal(sim.inference([x], ["nchw"], [0])[0], before)
    # The replanning road gives the same.
    np.testing.assert_array_equal(Simulator(base, log=False, _replan=True).inference([x], ["nchw"], [0])[0], before)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("held", [True, False], ids=["held", "in the model"])
def test_a_weight_written_in_place_between_calls_is_picked_up(example, held):
    """No edit counter sees a held weight written through another array on its memory, nor
    a model's weight bytes rewritten where they lie: the next call still runs the new values."""
    import types

    from vexo.api.model_net import IRGraph
    base, images = example
    x = images[0]
    tab = base.quantizer.quant_tab
    if held:
        api = base
        (w,) = [t for t in api.ir.model.graph.initializer if t.name == "fc"]
        assert "fc" in api.ir.initializer_dat
        # The graph keeps the caller's array itself; a wider view on its memory stays writable.
        mine = api.ir.get_array(w).copy()
        api.ir.set_array(w, mine[...])
        assert np.shares_memory(mine, api.ir.get_array(w))
    else:
        # As the model file's simulator holds a graph: the weights in the model's own bytes.
        path = os.path.join(os.getcwd(), "inline.onnx")
        base.ir.save_onnx(path, True)
        api = types.SimpleNamespace(ir=IRGraph(onnx.load(path)), inputs_meta=base.inputs_meta, quantizer=None,
                                    quant_tab=tab)
        assert api.ir.initializer_dat is None
        (w,) = [t for t in api.ir.model.graph.initializer if t.name == "fc"]
    sim = Simulator(api, log=False)
    before = sim.inference([x], ["nchw"], [0])[0]
    np.testing.assert_array_equal(before, layer_by_layer(api, [x], tab)["scores"])
    if held:
        mine *= 2
    else:
        api.ir.set_array(w, api.ir.get_array(w) * 2)
    got = sim.inference([x], ["nchw"], [0])[0]
    np.testing.assert_array_equal(got, layer_by_layer(api, [x], tab)["scores"])
    assert not np.array_equal(got, before)


def example_graph():
    """The bundled example model's graph, its arrays held outside the model."""
    sys.path.insert(0, EXAMPLES)
    try:
        import build_model
    finally:
        sys.path.pop(0)
    from vexo.api.model_net import IRGraph
    return IRGraph(build_model.small_cnn(), initializer_dat={})


def test_the_graph_fingerprint_follows_what_a_copy_is_made_of(logs):
    ir = example_graph()
    first = ir.fingerprint()
    assert ir.deepcopy().fingerprint() == first == ir.fingerprint()
    # A held weight, one value changed and changed back.
    (w,) = [t for t in ir.model.graph.initializer if t.name == "w2"]
    value = ir.get_array(w)
    edited = value.copy()
    edited.flat[7] = np.nextafter(edited.flat[7], np.float32(np.inf))
    ir.set_array(w, edited)
    assert ir.fingerprint() != first
    ir.set_array(w, value)
    assert ir.fingerprint() == first
    # The model's own bytes: an attribute of a node.
    model = ir.model
    next(a for a in model.graph.node[0].attribute if a.name == "pads").ints[0] = 0
    ir.model = model
    assert ir.fingerprint() != first


def _moved_bytes(b):
    b[[64, 128]] = b[[128, 64]]


def _swapped(b, a, c, n):
    b[a:a + n], b[c:c + n] = b[c:c + n].copy(), b[a:a + n].copy()


# Edits of a held array of several pieces, blocks and a last part-stripe, as bytes: each
# must change the fingerprint, and no two alike.
HELD_EDITS = [
    ("the first byte", lambda b: b.__setitem__(0, b[0] ^ 1)),
    ("a byte of the second piece", lambda b: b.__setitem__(300001, b[300001] ^ 0x80)),
    ("the last byte", lambda b: b.__setitem__(-1, b[-1] ^ 1)),
    ("two words of a stripe swapped", lambda b: _swapped(b, 0, 8, 8)),
    ("two stripes of a block swapped", lambda b: _swapped(b, 64, 128, 64)),
    ("two blocks swapped", lambda b: _swapped(b, 0, 1024, 1024)),
    ("two bytes swapped", _moved_bytes),
]


# Where a graph keeps an array: held outside the model, or in the model's own bytes as raw
# bytes (read where they lie) or as numbers (through the serialization).
@pytest.mark.parametrize("where", ["held", "raw", "numbers"])
def test_the_graph_fingerprint_follows_every_byte_of_an_array(where, logs):
    from onnx import numpy_helper

    from vexo.api.model_net import IRGraph
    sys.path.insert(0, EXAMPLES)
    try:
        import build_model
    finally:
        sys.path.pop(0)
    # Over a megabyte, so the graph holds it outside the model where it holds arrays: five
    # pieces and a part whose last stripe holds 4 bytes.
    value = np.random.default_rng(7).standard_normal((5 * 2**18 + 4096 + 4) // 4).astype(np.float32)
    model = build_model.small_cnn()
    if where == "numbers":
        ir = IRGraph(model)
        ir.set_const("big", value.copy())
        ir.set_const("other", value[::-1].copy())
    else:
        # Read by nodes of their own, as the graph keeps only the arrays it reads.
        for name, v in (("big", value), ("other", value[::-1].copy())):
            model.graph.initializer.append(numpy_helper.from_array(v, name))
            model.graph.node.append(onnx.helper.make_node("Identity", [name], [name + "_out"]))
            model.graph.output.append(onnx.helper.make_tensor_value_info(name + "_out", 1, list(v.shape)))
        ir = IRGraph(model, initializer_dat={}) if where == "held" else IRGraph(model)
    if where == "held":
        assert "big" in ir.initializer_dat
    else:
        assert ir.initializer_dat is None
        big = next(t for t in ir.model.graph.initializer if t.name == "big")
        assert len(big.raw_data if where == "raw" else big.float_data) * (1 if where == "raw" else 4) == value.nbytes
    first = ir.fingerprint()
    seen = {first}
    for what, edit in HELD_EDITS:
        edited = value.copy()
        edit(edited.view(np.uint8))
        ir.set_const("big", edited)
        got = ir.fingerprint()
        assert got not in seen, what
        seen.add(got)
    # The values of two arrays of one size swapped: each array's pieces keep their place.
    ir.set_const("big", value[::-1].copy())
    ir.set_const("other", value.copy())
    assert ir.fingerprint() not in seen
    ir.set_const("big", value.copy())
    ir.set_const("other", value[::-1].copy())
    assert ir.fingerprint() == first


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_the_table_fingerprint_follows_every_field_the_simulation_reads(example):
    base, _ = example
    quantizer = base.quantizer
    tab = quantizer.quant_tab
    first = quantizer.quant_tab_fingerprint()
    quantizer.quant_tab = {k: dict(v) for k, v in tab.items()}
    assert quantizer.quant_tab_fingerprint() == first
    conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
    weight, act = conv.input[1], conv.output[0]

    def scaled(e):
        e["scale"] = [float(np.nextafter(np.float64(e["scale"][0]), np.inf))] + list(e["scale"][1:])

    edits = [
        ("a scale one step up", weight, scaled),
        ("a zero point", act, lambda e: e.update(zero_point=[z + 1 for z in e["zero_point"]])),
        ("a qmode set", act, lambda e: e.update(qmode="symmetric")),
        ("a narrow range set", weight, lambda e: e.update(narrow_range=True)),
        ("the dtype", act, lambda e: e.update(dtype="int16")),
        ("an extra field", act, lambda e: e.update(my_note="x")),
        # A list longer than the buffer the table's bytes go through to the hash.
        ("a long list", act, lambda e: e.update(ori_min=[-0.5] * 3000)),
        ("its last value", act, lambda e: e.update(ori_min=[-0.5] * 2999 + [-0.25])),
    ]
    seen = {first}
    for what, name, edit in edits:
        edited = {k: dict(v) for k, v in tab.items()}
        edit(edited[name])
        quantizer.quant_tab = edited
        got = quantizer.quant_tab_fingerprint()
        assert got not in seen, what
        seen.add(got)
    # The entries' order is the table's own.
    names = list(tab)
    quantizer.quant_tab = {k: dict(tab[k]) for k in [names[1], names[0]] + names[2:]}
    assert quantizer.quant_tab_fingerprint() not in seen
    quantizer.quant_tab = tab
    assert quantizer.quant_tab_fingerprint() == first


def gates(tmp_path):
    """Two SiLUs in a row between convolutions: a toolkit node reading another's quantised
    output, which a stretch of layers cannot hand it under its own name."""
    torch = pytest.importorskip("torch")
    from torch import nn
    torch.manual_seed(3)
    net = nn.Sequential(nn.Conv2d(3, 8, 3, 1, 1), nn.SiLU(), nn.SiLU(), nn.Conv2d(8, 8, 3, 2, 1), nn.SiLU(),
                        nn.MaxPool2d(2), nn.Conv2d(8, 4, 1)).eval()
    path = str(tmp_path / "gates.onnx")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, torch.rand(1, 3, 16, 16), path, input_names=["x"], output_names=["y"],
                          opset_version=13, dynamo=False)
    return onnx.load(path)


def gated_scan():
    """The held-values Scan model with the bias its body reads the SiLU of a row of r."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vexo_base"))
    try:
        from build_models import held_values_model
    finally:
        sys.path.pop(0)
    from onnx import helper, numpy_helper
    m = held_values_model("scan")
    g = m.graph
    at = next(k for k, n in enumerate(g.node) if n.name == "mean")
    nodes = list(g.node)
    nodes[at:at + 2] = [helper.make_node("Slice", ["rr", "zero", "one"], ["row"], name="row"),
                        helper.make_node("Reshape", ["row", "eight"], ["t"], name="flat"),
                        helper.make_node("Sigmoid", ["t"], ["sg"], name="sg"),
                        helper.make_node("Mul", ["t", "sg"], ["bias"], name="silu")]
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(numpy_helper.from_array(np.array([v], np.int64), k)
                         for k, v in (("zero", 0), ("one", 1), ("eight", 8)))
    return m


def body_reads_the_gate(tab, base):
    """The graph with the Scan body reading the SiLU node's own output, through a Reshape of
    its own: the stretch hands that output on quantised under another name."""
    from onnx import helper, numpy_helper
    ir = base.ir
    model = ir.model
    gate = next(n for n in model.graph.node if n.op_type == "exSelfGate")
    body = next(n for n in model.graph.node if n.op_type == "Scan").attribute[0].g
    for n in body.node:
        n.input[:] = ["b8" if i == "bias" else i for i in n.input]
    body.node.insert(0, helper.make_node("Reshape", [gate.output[0], "b8_shape"], ["b8"]))
    body.initializer.append(numpy_helper.from_array(np.array([8], np.int64), "b8_shape"))
    ir.model = model
    ir.rebuild()
    return tab


def as_int16(tab, base):
    """The table with the first Concat output's entry an int16 one: the engine's pair does not
    give it, so its layer runs on its own between stretches."""
    name = next(n.output[0] for n in base.ir.model.graph.node if n.op_type == "Concat" and n.output[0] in tab)
    edited = {k: dict(v) for k, v in tab.items()}
    entry = edited[name]
    entry.update(dtype="int16", scale=[entry["scale"][0] / 256], zero_point=[0])
    return edited


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("model, edit", [("yolo", as_int16), ("gates", None), ("gated scan", body_reads_the_gate)])
def test_stretches_cut_where_the_engine_cannot_follow_match_the_layer_by_layer_road(model, edit, request, tmp_path,
                                                                                   monkeypatch, logs):
    if model == "yolo":
        base, images = request.getfixturevalue("yolo")
    else:
        monkeypatch.chdir(tmp_path)
        rng = np.random.default_rng(4)
        hw = 16 if model == "gates" else 8
        images = [rng.uniform(0, 255, (1, 3, hw, hw)).astype(np.float32) for _ in range(5)]
        net = gates(tmp_path) if model == "gates" else gated_scan()
        base, images = build(tmp_path, net, images[:3], [0, 0, 0], [255, 255, 255]), images[3:]
    tab = base.quantizer.quant_tab
    if edit is not None:
        tab = edit(tab, base)
    sim = Simulator(base, log=False)
    for x in images:
        for keep_all in (False, True):
            ref = layer_by_layer(base, [x], tab, keep_all=keep_all)
            got = sim._run(tab, [x], ["nchw"], [0], None, keep_all=keep_all)
            assert_same(got if keep_all else {n: got[n] for n in base.ir.outputs},
                        ref if keep_all else {n: ref[n] for n in base.ir.outputs})
    (plan,) = sim._plans.values()
    road = plan.roads[(False, False)]
    assert sum(1 for step in road if step[5]) >= 2


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_calls_from_two_threads_at_once_match_the_layer_by_layer_road(yolo):
    import threading
    base, images = yolo
    tab = base.quantizer.quant_tab
    sim = Simulator(base, log=False)
    sim.inference([images[0]], ["nchw"], [0])
    refs = [layer_by_layer(base, [x], tab)[base.ir.outputs[0]] for x in images]
    got, start = {}, threading.Barrier(2)

    def calls(k):
        start.wait()
        got[k] = [sim.inference([images[(k + j) % len(images)]], ["nchw"], [0])[0] for j in range(6)]

    threads = [threading.Thread(target=calls, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        for j, y in enumerate(got[k]):
            np.testing.assert_array_equal(y, refs[(k + j) % len(images)])


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_an_input_holding_a_nan_keeps_it_as_the_fake_quantisation_does(example):
    base, images = example
    tab = base.quantizer.quant_tab
    x = images[0].copy()
    x[0, :, 3, 5] = np.nan
    sim = Simulator(base, log=False)
    ref = layer_by_layer(base, [x], tab, keep_all=True)
    assert_same(sim._run(tab, [x], ["nchw"], [0], None, keep_all=True), ref)
    assert any(np.isnan(v).any() for v in ref.values())
    # The next call, without a NaN, runs the stretches again.
    assert_same(sim._run(tab, [images[1]], ["nchw"], [0], None, keep_all=True),
                layer_by_layer(base, [images[1]], tab, keep_all=True))


def engine_sessions(sim):
    """The engine sessions behind every step of the simulator's kept plans, by road: the
    stretches' and the layers' own."""
    from vexo.api.simulator import _Stretch
    found = {"stretch": [], "layer": []}

    def of(sess, kind):
        found[kind] += [sess._whole_session] if sess._whole_session is not None else []
        found[kind] += [e.binding_session for step in sess._plan or [] for e in getattr(step, "engines", {}).values()]
    for plan in sim._plans.values():
        for road in plan.roads.values():
            for sess, *_ in road:
                if isinstance(sess, _Stretch):
                    for engine, *_ in sess.steps:
                        if engine is not None:
                            of(engine, "stretch")
                else:
                    of(sess, "layer")
    return found


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_every_engine_of_a_run_takes_its_buffers_from_the_arena_the_process_shares(example):
    # An engine's own arena keeps what it took while the engine lives, and a run's outputs
    # live in it: with an engine per layer, a float speech decoder held every layer's outputs
    # after one run, gigabytes at 64 frames.
    base, images = example
    sim = Simulator(base, log=False)
    x = images[0].copy()
    sim.inference([x], ["nchw"], [0])
    # A NaN in an input runs every layer on its own engine.
    x[0, :, 3, 5] = np.nan
    sim.inference([x], ["nchw"], [0])
    found = engine_sessions(sim)
    assert found["stretch"] and len(found["layer"]) > 5
    for kind, sessions in found.items():
        for sess in sessions:
            assert sess is not None, kind
            assert sess.session_options.get_session_config_entry("session.use_env_allocators") == "1", kind


# Edge values for the engine's quantisation pair against the fake quantisation: ties of
# every parity, both clamps, infinities, signed zeros, the smallest and largest floats.
@pytest.mark.parametrize("scale, zero_point", [(0.1, 0), (0.0155637255, -128), (1.0, 127), (3.0e-5, -7),
                                               (250.0, 33)])
def test_the_engines_quantisation_pair_is_the_fake_quantisation_bit_for_bit(scale, zero_point, logs):
    from onnx import TensorProto, helper

    from vexo.api import calib_kit
    from vexo.api.model_net import IRGraph
    from vexo.api.simulator import _engine_fake, _Stretch
    s = np.float32(scale)
    k = np.arange(-300, 300, dtype=np.float32)
    x = np.concatenate([(k + 0.5) * s, k * s, np.nextafter((k + 0.5) * s, np.float32(np.inf)),
                        np.nextafter((k + 0.5) * s, np.float32(-np.inf)),
                        np.array([np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-45, 3.4e38, -3.4e38], np.float32)])
    x = x.astype(np.float32).reshape(1, -1)
    vi = [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(x.shape)) for n in ("x", "y")]
    layer = helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", vi[:1], vi[1:]),
                              opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    par = {"name": "y", "dtype": "int8", "qmethod": "layer", "scale": [scale], "zero_point": [zero_point]}
    entry = _engine_fake(par, TensorProto.FLOAT)
    stretch = _Stretch(IRGraph(layer), [layer], [[entry]], {}, ["y"])
    (got,) = stretch.run({"x": x})
    ref = calib_kit.fake_tensor(x, par)
    assert got.dtype == ref.dtype == np.float32
    np.testing.assert_array_equal(got.view(np.uint32), ref.view(np.uint32))


def gate_graph(node):
    from onnx import TensorProto, helper

    from vexo.api.model_net import IRGraph
    vi = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("x", "y")]
    return IRGraph(helper.make_model(helper.make_graph([node], "g", vi[:1], vi[1:]),
                                     opset_imports=[helper.make_opsetid("", 13)]))


# The SiLU kernel's own quantisation of its result against the kernel then the fake
# quantisation: codes at and beside every tie, both clamps, the gate's extremes, signed zeros,
# NaN and infinities; the attributes varied, float32 ones and others.
@pytest.mark.parametrize("scale, zero_point", [(0.1, 0), (0.0155637255, -128), (1.0, 127), (3.0e-5, -7)])
@pytest.mark.parametrize("beta, gamma", [(1.0, 0.0), (1.702, 0.0), (0.3, -0.25)])
def test_the_silu_kernel_quantising_its_result_is_the_kernel_then_the_fake_quantisation(scale, zero_point, beta,
                                                                                       gamma, logs):
    from onnx import helper

    from vexo.api import calib_kit
    from vexo.api.simulator import _self_gate_fake, _self_gate_fake_into
    from vexo.base.addon_kind.addon_kind import extend_infer
    node = helper.make_node("exSelfGate", ["x"], ["y"], beta=beta, gamma=gamma)
    ir = gate_graph(node)
    s = np.float32(scale)
    k = np.arange(-300, 300, dtype=np.float32)
    rng = np.random.default_rng(0)
    x = np.concatenate([(k + 0.5) * s, k * s, np.nextafter((k + 0.5) * s, np.float32(np.inf)),
                        np.nextafter((k + 0.5) * s, np.float32(-np.inf)), rng.standard_normal(70001) * 6,
                        np.array([np.inf, -np.inf, np.nan, 0.0, -0.0, 1e-45, -1e-45, 3.4e38, -3.4e38, 90.0, -90.0,
                                  -700.0, 700.0], np.float32)]).astype(np.float32).reshape(1, -1)
    par = {"name": "y", "dtype": "int8", "qmethod": "layer", "scale": [scale], "zero_point": [zero_point]}
    (y,) = extend_infer(ir, node, [x], None, {})
    ref = calib_kit.fake_tensor(y, par)
    args = [x, np.array([s], np.float32), np.array([zero_point], np.float32)]
    (got,) = _self_gate_fake()(ir, node, args)
    assert got.dtype == ref.dtype == np.float32 and got.shape == x.shape
    np.testing.assert_array_equal(got.view(np.uint32), ref.view(np.uint32))
    # Into an array kept between runs, whatever it held.
    kept = np.full_like(x, np.nan)
    assert _self_gate_fake_into()(ir, node, args, kept) is None
    np.testing.assert_array_equal(kept.view(np.uint32), ref.view(np.uint32))


def test_the_silu_kernel_quantising_its_result_refuses_what_it_cannot_take(logs):
    from onnx import helper

    from vexo.api.simulator import _self_gate_fake, _self_gate_fake_into
    node = helper.make_node("exSelfGate", ["x"], ["y"], beta=1.0, gamma=0.0, name="gate")
    ir = gate_graph(node)
    one = np.array([0.1], np.float32)
    for args in ([np.ones((2, 3), np.float64), one, one], [np.ones(4, np.float32), np.ones(2, np.float32), one],
                 [np.ones(4, np.float32)]):
        with pytest.raises(TypeError, match="gate"):
            _self_gate_fake()(ir, node, args)
        with pytest.raises(TypeError, match="gate"):
            _self_gate_fake_into()(ir, node, args, np.zeros(4, np.float32))
    # An array it cannot write in place, which would leave the caller's unwritten.
    x = np.ones((2, 3), np.float32)
    read_only = np.zeros((2, 3), np.float32)
    read_only.flags.writeable = False
    for out in (np.zeros((3, 2), np.float32), np.zeros(6, np.float32), np.zeros((2, 3), np.float64),
                np.zeros((3, 2), np.float32).T, read_only, x):
        before = out.copy()
        with pytest.raises(TypeError):
            _self_gate_fake_into()(ir, node, [x, one, one], out)
        np.testing.assert_array_equal(out, before)


def movers(tmp_path):
    """Layers that only move values beside ones that make their own: poolings whose every
    window holds real elements, nearest and bilinear upsampling, a concatenation, a flatten
    and a transpose."""
    torch = pytest.importorskip("torch")
    from torch import nn

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Sequential(nn.Conv2d(3, 8, 3, 2, 1), nn.SiLU())
            self.pool = nn.MaxPool2d(3, 1, 1)
            self.b = nn.Conv2d(16, 6, 1)

        def forward(self, x):
            y = self.a(x)
            p = self.pool(self.pool(y))
            near = nn.functional.interpolate(p, scale_factor=2, mode="nearest")
            lin = nn.functional.interpolate(y, scale_factor=2, mode="bilinear", align_corners=False)
            return self.b(torch.cat([near, lin], 1)).flatten(2).transpose(1, 2)

    torch.manual_seed(5)
    path = str(tmp_path / "movers.onnx")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Net().eval(), torch.rand(1, 3, 16, 16), path, input_names=["x"], output_names=["y"],
                          opset_version=13, dynamo=False)
    return onnx.load(path)


def left_as_moved(sim):
    """The quantised layer outputs whose pair the kept plan leaves out, by the type of the
    node making them."""
    from vexo.api.simulator import _engine_fake
    return {o.name: next(n.op_type for n in layer.graph.node if o.name in n.output)
            for plan in sim._plans.values() for layer, _, _, outs, _, engine in getattr(plan, "layers", ()) if engine
            for o, (_, par), e in zip(layer.graph.output, outs, engine)
            if e == "same" and isinstance(_engine_fake(par, o.type.tensor_type.elem_type), tuple)}


def force_moved(sim, name):
    """The kept plan with the pair of `name` left out whatever the checks say."""
    (plan,) = sim._plans.values()
    for layer, *_, engine in plan.layers:
        for k, o in enumerate(layer.graph.output):
            if o.name == name:
                engine[k] = "same"
    plan.roads.clear()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_pairs_over_moved_values_are_left_out_only_where_they_give_every_value_back(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(6)
    images = [rng.uniform(0, 255, (1, 3, 16, 16)).astype(np.float32) for _ in range(6)]
    base, images = build(tmp_path, movers(tmp_path), images[:4], [0, 0, 0], [255, 255, 255]), images[4:]
    tab = base.quantizer.quant_tab
    nodes = base.ir.model.graph.node
    pools = [n for n in nodes if n.op_type == "MaxPool"]
    resizes = {dict((a.name, a.s) for a in n.attribute)["mode"]: n for n in nodes if n.op_type == "Resize"}

    def check(table, sim):
        for x in images:
            for keep_all in (False, True):
                got = sim._run(table, [x], ["nchw"], [0], None, keep_all=keep_all)
                ref = layer_by_layer(base, [x], table, keep_all=keep_all)
                assert_same(got if keep_all else {n: got[n] for n in base.ir.outputs},
                            ref if keep_all else {n: ref[n] for n in base.ir.outputs})

    sim = Simulator(base, log=False)
    check(tab, sim)
    moved = left_as_moved(sim)
    # The build gives the pooling and the nearest upsampling their input's entry.
    assert {pools[1].output[0], resizes[b"nearest"].output[0]} <= set(moved)
    assert pools[0].output[0] in moved
    assert resizes[b"linear"].output[0] not in moved

    def same_as_input(name, node):
        edited = {k: dict(v) for k, v in tab.items()}
        edited[name] = {**edited[node.input[0]], "name": name}
        return edited

    def rescaled(name, factor):
        edited = {k: dict(v) for k, v in tab.items()}
        edited[name]["scale"] = [edited[name]["scale"][0] * factor]
        return edited

    # Where the pair changes values it stays: a bilinear upsampling with its input's entry
    # makes values between the codes; a pooling quantised with a scale of its own requantises.
    lin, pool = resizes[b"linear"].output[0], pools[1].output[0]
    for name, table in ((lin, same_as_input(lin, resizes[b"linear"])), (pool, rescaled(pool, 1.37))):
        sim = Simulator(base, log=False)
        check(table, sim)
        assert name not in left_as_moved(sim)
        force_moved(sim, name)
        x = images[0]
        got = sim._run(table, [x], ["nchw"], [0], None, keep_all=True)[name]
        assert not np.array_equal(got, layer_by_layer(base, [x], table, keep_all=True)[name]), name


def graph_of(nodes, consts=()):
    from onnx import TensorProto, helper, numpy_helper
    vi = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("x", "w", "y")]
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in consts]
    return helper.make_graph(nodes, "g", vi[:2], vi[2:], inits)


def pool(**attrs):
    from onnx import helper
    return [helper.make_node("MaxPool", ["x"], ["y"], **{"kernel_shape": [3, 3], **attrs})]


def resize(**attrs):
    from onnx import helper
    return [helper.make_node("Resize", ["x", "", "scales"], ["y"], **attrs)]


def _cases():
    from onnx import helper
    scales = [("scales", np.array([1, 1, 2, 2], np.float32))]
    return [
        ("pads below the kernel", pool(pads=[2, 2, 2, 2]), (), ["x"]),
        ("a window of padding alone", pool(pads=[3, 0, 0, 0]), (), None),
        ("windows rounded up", pool(pads=[1, 1, 1, 1], ceil_mode=1), (), None),
        ("dilated windows", pool(dilations=[2, 2]), (), None),
        ("padding chosen by the engine", pool(auto_pad="SAME_UPPER"), (), None),
        ("nearest", resize(mode="nearest"), scales, ["x"]),
        ("bilinear", resize(mode="linear"), scales, None),
        ("crop and resize", resize(mode="nearest", coordinate_transformation_mode="tf_crop_and_resize"), scales,
         None),
        ("two inputs through a split and a concatenation",
         [helper.make_node("Split", ["x"], ["a", "b"], axis=1), helper.make_node("Concat", ["b", "w", "a"], ["y"],
                                                                                 axis=1)], (), ["x", "w"]),
        ("a constant concatenated", [helper.make_node("Concat", ["x", "c"], ["y"], axis=1)],
         [("c", np.zeros((1, 1), np.float32))], None),
        ("a sum", [helper.make_node("Add", ["x", "w"], ["y"])], (), None),
    ]


@pytest.mark.parametrize("what, nodes, consts, moved", _cases(), ids=[c[0] for c in _cases()])
def test_which_layers_only_move_values(what, nodes, consts, moved):
    from vexo.api.simulator import _moved_inputs
    assert _moved_inputs(graph_of(nodes, consts)) == moved


# The pair gives back what it made for scales from the smallest normal to the largest whose
# codes stay finite, and for every zero point; others are not taken.
@pytest.mark.parametrize("scale, zero_point, taken", [
    (0.0155637255, -128, True), (1.0, 127, True), (3.0e-5, 0, True), (np.finfo(np.float32).tiny, -3, True),
    (np.finfo(np.float32).max / 255, 127, True), (np.finfo(np.float32).max / 254, -128, False),
    (np.finfo(np.float32).tiny / 2, 0, False)])
def test_the_int8_pair_gives_back_the_values_it_made(scale, zero_point, taken):
    from vexo.api.libnmath import nmath
    from vexo.api.simulator import _keeps_codes
    s = np.float32(scale)
    assert _keeps_codes((s, zero_point)) == taken
    if taken:
        s_arr, z_arr = np.array([s], np.float32), np.array([zero_point], np.float32)
        rng = np.random.default_rng(0)
        with np.errstate(over="ignore"):  # values beyond the largest float: infinities, clamped as any
            x = np.concatenate([np.arange(-300, 300) * s, rng.standard_normal(10000) * 200 * s,
                                np.array([np.inf, -np.inf, np.nan, 0.0, -0.0], np.float32)]).astype(np.float32)
        once = nmath.fake(x, s_arr, z_arr, -128, 127)
        np.testing.assert_array_equal(nmath.fake(once, s_arr, z_arr, -128, 127).view(np.uint32),
                                      once.view(np.uint32))


def test_a_value_handed_on_meets_the_kept_arrays_numpy_finds_it_may_share():
    from vexo.api.simulator import _meets, _spans
    pool = np.zeros(2048, np.uint8)
    kept = [pool[1000:1100], pool[100:200], pool[300:400]]
    starts, ends = _spans(kept + [pool[500:500]])
    cases = [pool[:100], pool[:101], pool[199:300], pool[200:300], pool[250:350], pool[400:1000], pool[::-1],
             pool[150:150], pool[1099:1100], pool[1100:], pool[50:1200:500], pool[450:1500:1000], np.zeros(100, np.uint8)]
    for k, v in enumerate(cases):
        assert _meets(v, starts, ends) == any(np.may_share_memory(v, b) for b in kept), k


def live_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
@pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning")
@pytest.mark.filterwarnings("ignore:The feature will be removed")
@pytest.mark.filterwarnings("ignore:You are using the legacy TorchScript")
@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
def test_a_model_cut_into_many_stretches_holds_few_engine_threads_and_runs_alike_in_any_order(tmp_path, monkeypatch,
                                                                                               logs):
    # A transformer between the toolkit's own kernels runs as dozens of engine sessions, once
    # per shape set; each with a pool of a worker per CPU made tens of thousands of threads on
    # a 30-layer model, past what the machine could start. Which engines get a pool follows
    # their nodes only: the engine's reductions split by its thread count, so a set's bits must
    # not depend on what ran before it.
    import torch
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    layer = torch.nn.TransformerEncoderLayer(32, 4, 64, batch_first=True)
    net = torch.nn.TransformerEncoder(layer, 3, enable_nested_tensor=False).eval()
    path = str(tmp_path / "enc.onnx")
    torch.onnx.export(net, torch.randn(1, 8, 32), path, input_names=["x"], output_names=["y"], opset_version=17,
                      dynamic_axes={"x": {0: "b"}}, dynamo=False)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[2, 8, 32]], [[1, 8, 32]]]) == 0
    assert api.load_onnx(path) == 0
    api.build(do_quantization=False)
    rng = np.random.default_rng(0)
    xs = [rng.standard_normal(shape).astype(np.float32) for shape in ([2, 8, 32], [1, 8, 32])]
    sim = Simulator(api.base, log=False)
    before = live_threads()
    ys = [sim.inference([x], ["nchw"], [0], k)[0] for k, x in enumerate(xs)]
    assert live_threads() - before <= 2
    for x, y in zip(xs, ys):
        assert np.allclose(y, net(torch.from_numpy(x)).detach().numpy(), atol=2e-2)
    again = Simulator(api.base, log=False)
    for k in (1, 0):
        np.testing.assert_array_equal(again.inference([xs[k]], ["nchw"], [0], k)[0], ys[k])
