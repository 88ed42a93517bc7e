"""The rebuilds' local shape inference (onnx sent only the nodes whose inference can differ
from what the model holds) against the whole one: with the check mode on, every local run is
also run whole and the first difference in the value infos or outputs stops the rebuild."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from vexo.api import model_net as mn
from vexo.api.model_net import IRGraph


@pytest.fixture
def checked():
    """The check mode on for the test; the local runs' count since it began."""
    was = mn._set_local_inference_check(True)
    start = mn._local_inference_counts()["local"]
    try:
        yield lambda: mn._local_inference_counts()["local"] - start
    finally:
        mn._set_local_inference_check(was)


# ------------------------------------------------------------------- random edit sequences

UNARY = ("Relu", "Neg", "Sigmoid")


def random_model(rng, n_nodes):
    """A DAG of unary, Transpose, Reshape (target shape from an initializer or a Constant),
    Unsqueeze and Add nodes over a 4-d input, each reading any earlier tensor; unary nodes
    and Adds also over a second input of unknown shape, whose readers know no shapes."""
    tensors = [("x", [2, 3, 4, 5]), ("u", None)]
    nodes, inits = [], []
    for i in range(n_nodes):
        src, shape = tensors[int(rng.integers(len(tensors)))]
        out = f"t{i}"
        kind = rng.choice(["unary", "unary", "transpose", "reshape", "const_reshape", "add", "unsqueeze"])
        if shape is None:
            kind = "add" if kind == "add" else "unary"
        if kind == "transpose":
            perm = [int(p) for p in rng.permutation(len(shape))]
            nodes.append(helper.make_node("Transpose", [src], [out], name=f"n{i}", perm=perm))
            shape = [shape[p] for p in perm]
        elif kind in ("reshape", "const_reshape"):
            target = list(reversed(shape)) if rng.random() < 0.5 else [shape[0], -1]
            shape = target if target[-1] != -1 else [shape[0], int(np.prod(shape[1:]))]
            value = np.array(target, np.int64)
            if kind == "reshape":
                inits.append(init(f"s{i}", value))
            else:
                nodes.append(helper.make_node("Constant", [], [f"s{i}"], name=f"k{i}",
                                              value=onnx.numpy_helper.from_array(value)))
            nodes.append(helper.make_node("Reshape", [src, f"s{i}"], [out], name=f"n{i}"))
        elif kind == "add":
            same = [t for t, s in tensors if s == shape and t != src]
            if same:
                other = same[int(rng.integers(len(same)))]
            elif shape is None:
                other = src
            else:
                other = f"b{i}"
                inits.append(init(other, rng.standard_normal(shape[-1]).astype(np.float32)))
            nodes.append(helper.make_node("Add", [src, other], [out], name=f"n{i}"))
        elif kind == "unsqueeze" and len(shape) < 5:
            inits.append(init(f"a{i}", np.array([0], np.int64)))
            nodes.append(helper.make_node("Unsqueeze", [src, f"a{i}"], [out], name=f"n{i}"))
            shape = [1] + shape
        else:
            nodes.append(helper.make_node(str(rng.choice(UNARY)), [src], [out], name=f"n{i}"))
        tensors.append((out, shape))
    last = tensors[-1][0]
    extra = tensors[int(rng.integers(1, len(tensors) - 1))][0]
    outputs = [(last, None)] + ([(extra, None)] if extra != last else [])
    return make_model(nodes, [("x", [2, 3, 4, 5]), ("u", None)], outputs, inits)


def edit(rng, m, step):
    """One random edit of `m` in place: a new perm, a Reshape target or Constant value, a node
    inserted after another or taken out, an operator swapped, a value info dropped, or a
    reader of the unknown-shape input given the shaped one (its shape then reaches nodes
    that did not change)."""
    g = m.graph
    outs = {o.name for o in g.output}
    kind = rng.choice(["perm", "target", "insert", "insert", "remove", "swap", "drop_vi", "shape_u"])
    nodes = list(g.node)
    if kind == "shape_u":
        cand = [n for n in nodes if "u" in n.input]
        if cand:
            n = cand[int(rng.integers(len(cand)))]
            n.input[list(n.input).index("u")] = "x"
            return
    if kind == "perm":
        cand = [n for n in nodes if n.op_type == "Transpose"]
        if cand:
            n = cand[int(rng.integers(len(cand)))]
            perm = [int(p) for p in rng.permutation(len(n.attribute[0].ints))]
            del n.attribute[:]
            n.attribute.append(helper.make_attribute("perm", perm))
            return
    if kind == "target":
        for t in g.initializer:
            if t.name.startswith("s"):
                value = onnx.numpy_helper.to_array(t)[::-1].copy()
                t.CopyFrom(onnx.numpy_helper.from_array(value, t.name))
                return
        for n in nodes:
            if n.op_type == "Constant":
                value = onnx.numpy_helper.to_array(n.attribute[0].t)[::-1].copy()
                n.attribute[0].t.CopyFrom(onnx.numpy_helper.from_array(value))
                return
    if kind == "remove":
        cand = [n for n in nodes if n.op_type in UNARY and n.output[0] not in outs]
        if cand:
            n = cand[int(rng.integers(len(cand)))]
            for r in nodes:
                for i, name in enumerate(r.input):
                    if name == n.output[0]:
                        r.input[i] = n.input[0]
            g.node.remove(n)
            return
    if kind == "swap":
        cand = [n for n in nodes if n.op_type in UNARY]
        if cand:
            n = cand[int(rng.integers(len(cand)))]
            n.op_type = UNARY[(UNARY.index(n.op_type) + 1) % len(UNARY)]
            return
    if kind == "drop_vi" and len(g.value_info):
        del g.value_info[int(rng.integers(len(g.value_info)))]
        return
    # insert: a Relu after a node's output, read by all its readers (outputs keep their name)
    cand = [(i, n) for i, n in enumerate(nodes) if n.output[0] not in outs]
    if not cand:
        return
    pos, n = cand[int(rng.integers(len(cand)))]
    new = f"{n.output[0]}_e{step}"
    for r in nodes[pos + 1:]:
        for i, name in enumerate(r.input):
            if name == n.output[0]:
                r.input[i] = new
    g.node.insert(pos + 1, helper.make_node("Relu", [n.output[0]], [new], name=f"e{step}"))


@pytest.mark.parametrize("seed", range(6))
def test_random_edit_sequences_infer_as_the_whole_inference(seed, checked):
    rng = np.random.default_rng(seed)
    ir = IRGraph(random_model(rng, 40), initializer_dat={})
    ir._keep_infer_memo(True)
    ir.rebuild()  # the first inference is whole and leaves the memo
    for step in range(25):
        m = ir.model
        for _ in range(int(rng.integers(1, 4))):
            edit(rng, m, step)
        ir.model = m
        ir.rebuild()  # stops at the first difference from the whole inference
    assert checked() > 10


def test_edits_of_a_graph_large_enough_to_share_its_digests_out_infer_as_the_whole_inference(checked):
    """Past a few thousand names and nodes the digests are computed on every CPU the process
    may use: the unchanged nodes must still be found unchanged (else every rebuild goes
    whole and nothing runs locally) and the local result must be the whole one's. The nodes
    a local run inferred again are remembered as the next run finds them: a rebuild without
    an edit sends as many as it did before the edits (the readers of the input of unknown
    shape, whose value infos the clean-up drops, every time)."""
    rng = np.random.default_rng(7)
    ir = IRGraph(random_model(rng, 4500), initializer_dat={})
    ir._keep_infer_memo(True)
    ir.rebuild()

    def sent_by_a_rebuild():
        before = mn._local_inference_counts()
        ir.rebuild()
        after = mn._local_inference_counts()
        assert after["local"] == before["local"] + 1
        return after["nodes_sent"] - before["nodes_sent"]
    unedited = sent_by_a_rebuild()
    for step in range(6):
        m = ir.model
        edit(rng, m, step)
        ir.model = m
        ir.rebuild()
    assert checked() >= 4
    assert sent_by_a_rebuild() == unedited


def test_new_value_infos_come_in_node_order_and_changes_reach_the_readers(checked):
    """Two nodes inserted at once (their entries appended in node order), then the first node
    rewired to a shaped input: its output gains a shape, and so must everything after it,
    though those nodes are unchanged (its readers inferred again)."""
    nodes = [helper.make_node("Relu", ["x"], ["a"]),
             helper.make_node("Neg", ["a"], ["b"]),
             helper.make_node("Sigmoid", ["b"], ["y"]),
             helper.make_node("Relu", ["x2"], ["z"])]
    ir = IRGraph(make_model(nodes, [("x", None), ("x2", [1, 2, 3])], [("y", None), ("z", None)]), initializer_dat={})
    ir._keep_infer_memo(True)
    ir.rebuild()
    m = ir.model
    g = m.graph
    g.node[2].input[0] = "b2"
    g.node[1].input[0] = "a2"
    g.node.insert(2, helper.make_node("Relu", ["b"], ["b2"]))
    g.node.insert(1, helper.make_node("Relu", ["a"], ["a2"]))
    ir.model = m
    ir.rebuild()
    assert [v.name for v in ir.model.graph.value_info] == ["a", "b", "a2", "b2"]
    m = ir.model
    m.graph.node[0].input[0] = "x2"
    ir.model = m
    ir.rebuild()

    def dims(v):
        return [d.dim_value for d in v.type.tensor_type.shape.dim]

    assert [dims(v) for v in ir.model.graph.value_info] == [[1, 2, 3]] * 4
    assert dims(ir.model.graph.output[0]) == [1, 2, 3]
    assert checked() == 2


@pytest.mark.parametrize("source", ["initializer", "Constant"])
def test_a_new_target_value_reaches_its_reshape(source, checked):
    """A Reshape whose target (two -1s) gives no shape, then the target's values alone
    change: only what the inference reads of its input's values makes the Reshape new."""
    bad = np.array([-1, -1], np.int64)
    nodes = [helper.make_node("Reshape", ["x", "s"], ["r"]), helper.make_node("Relu", ["r"], ["y"])]
    inits = [init("s", bad)] if source == "initializer" else []
    if source == "Constant":
        nodes.insert(0, helper.make_node("Constant", [], ["s"], value=onnx.numpy_helper.from_array(bad)))
    ir = IRGraph(make_model(nodes, [("x", [2, 3, 4, 5])], [("y", None)], inits), initializer_dat={})
    ir._keep_infer_memo(True)
    ir.rebuild()
    assert "r" not in {v.name for v in ir.model.graph.value_info if v.type.tensor_type.HasField("shape")}
    m = ir.model
    good = onnx.numpy_helper.from_array(np.array([6, 20], np.int64))
    if source == "initializer":
        good.name = "s"
        m.graph.initializer[0].CopyFrom(good)
    else:
        m.graph.node[0].attribute[0].t.CopyFrom(good)
    ir.model = m
    ir.rebuild()
    assert [d.dim_value for d in ir.model.graph.output[0].type.tensor_type.shape.dim] == [6, 20]
    assert checked() == 1



def relu_chain():
    names = ["x"] + [f"t{i}" for i in range(9)] + ["y"]
    nodes = [helper.make_node("Relu", [names[i]], [names[i + 1]], name=f"n{i}") for i in range(10)]
    return make_model(nodes, [("x", [1, 2, 3])], [("y", None)])


def one_if():
    """An If on a constant condition, its branches reading the main graph's Relu: a model the
    check mode infers in runs."""
    out = helper.make_tensor_value_info
    branch = [helper.make_graph([helper.make_node(op, ["r", "k"], [f"{op}_o"])], op, [],
                                [out(f"{op}_o", TensorProto.FLOAT, None)]) for op in ("Mul", "Sub")]
    nodes = [helper.make_node("Greater", ["k", "zero"], ["cond"], name="cond"),
             helper.make_node("Relu", ["x"], ["r"], name="r"),
             helper.make_node("If", ["cond"], ["y"], name="if", then_branch=branch[0], else_branch=branch[1])]
    return make_model(nodes, [("x", [1, 2, 3])], [("y", None)],
                      [init("k", np.array(1.5, np.float32)), init("zero", np.array(0, np.float32))])


def edit_last_relu(ir):
    m = ir.model
    m.graph.node[-1].op_type = "Neg"
    ir.model = m


@pytest.mark.parametrize("model, prepare, read", [(relu_chain, edit_last_relu, ("t0", "n1")), (one_if, None, ("cond", "if"))],
                         ids=["local", "runs"])
def test_a_difference_from_the_whole_inference_keeps_the_graph(model, prepare, read, monkeypatch, checked):
    """The check mode's whole run (the rebuild's last inference) answers otherwise: the rebuild
    stops with the difference, and the graph keeps its model, its indexes pointing into it."""
    import onnx.onnx_cpp2py_export.shape_inference as native
    real, calls = native.infer_shapes, []

    def answer(sent, *args):
        calls.append(None)
        got = onnx.ModelProto.FromString(real(sent, *args))
        if len(calls) == last:
            for v in got.graph.value_info:
                v.type.tensor_type.elem_type = TensorProto.INT8
        return got.SerializeToString()

    def graph():
        ir = IRGraph(model(), initializer_dat={})
        if prepare:
            ir._keep_infer_memo(True)
            ir.rebuild()  # whole, and leaves the memo
            prepare(ir)
        calls.clear()
        return ir

    monkeypatch.setattr(native, "infer_shapes", answer)
    last = 0
    graph().rebuild()
    last = len(calls)
    ir = graph()
    names = [n.name for n in ir.model.graph.node]
    with pytest.raises(ValueError, match="local shape inference: .*differs"):
        ir.rebuild()
    assert [n.name for n in ir.model.graph.node] == names
    assert ir.nodes == {n: i for i, n in enumerate(names)}
    assert [n.name for n in ir.next_nodes(read[0])] == [read[1]]
    monkeypatch.undo()
    ir.rebuild()
    assert [n.name for n in ir.model.graph.node] == names and ir.get_shape("y") == [1, 2, 3]

# --------------------------------------------------------------------- real-model fusions

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, EncoderBlock, correct_and_fuse, export  # noqa: E402


class Cnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.body = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU(),
            torch.nn.MaxPool2d(2), torch.nn.Conv2d(8, 16, 3, padding=1, groups=2), torch.nn.Hardswish())
        self.head = torch.nn.Linear(16, 10)

    def forward(self, x):
        return self.head(self.body(x).mean(dim=(2, 3)))


class Detector(torch.nn.Module):
    """A conv trunk and a head that flattens its anchors: Reshape, Transpose, Concat, Sigmoid."""

    def __init__(self):
        super().__init__()
        self.trunk = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, stride=2, padding=1), torch.nn.SiLU())
        self.box, self.cls = torch.nn.Conv2d(8, 3 * 4, 1), torch.nn.Conv2d(8, 3 * 2, 1)

    def forward(self, x):
        f = self.trunk(x)
        b, _, h, w = f.shape
        box = self.box(f).reshape(b, 3, 4, h * w).permute(0, 3, 1, 2).reshape(b, -1, 4)
        cls = self.cls(f).reshape(b, 3, 2, h * w).permute(0, 3, 1, 2).reshape(b, -1, 2)
        return torch.cat([box, cls.sigmoid()], dim=-1)


class Recogniser(torch.nn.Module):
    """Conv features read column by column as a sequence, mixed along it by a 1-d conv, then
    a per-step classifier (a text line recogniser's shape)."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 8, 3, padding=1)
        self.mix = torch.nn.Conv1d(8 * 4, 16, 3, padding=1)
        self.fc = torch.nn.Linear(16, 12)

    def forward(self, x):
        f = torch.relu(self.conv(x))
        b, c, h, w = f.shape
        seq = self.mix(f.reshape(b, c * h, w)).transpose(1, 2)
        return self.fc(torch.relu(seq)).log_softmax(-1)


class Encoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = torch.nn.Sequential(EncoderBlock(16, 2), EncoderBlock(16, 2))

    def forward(self, x):
        return self.blocks(x)


pytestmark = EXPORT_WARNINGS


@pytest.mark.parametrize("net, shape", [(Cnn, (1, 3, 16, 16)), (Detector, (1, 3, 16, 16)),
                                        (Recogniser, (1, 1, 4, 12)), (Encoder, (1, 6, 16))],
                         ids=["cnn", "detector", "recogniser", "encoder"])
def test_fusion_of_real_models_infers_as_the_whole_inference(net, shape, tmp_path, checked):
    torch.manual_seed(0)
    model = export(net().eval(), shape, tmp_path, check_trace=False)
    correct_and_fuse(model)  # both visiting orders, each rebuild checked
    assert checked() > 0
