"""Reading the Caffe files and the clean-up passes over the description."""
import os

import pytest
from google.protobuf import text_format

from vexo.base.convertor.caffe.proto import caffe_pb2
from vexo.base.convertor.caffe.src import proto_io


def parse(text):
    return text_format.Merge(text, caffe_pb2.NetParameter())


def L(name, type, bottom=(), top=(), extra=""):
    b = "".join(f' bottom: "{x}"' for x in bottom)
    t = "".join(f' top: "{x}"' for x in top)
    return f'layer {{ name: "{name}" type: "{type}"{b}{t} {extra} }}\n'


def shape(*dims):
    return "shape { " + " ".join(f"dim: {d}" for d in dims) + " }"


INPUT = L("data", "Input", top=["data"], extra="input_param { " + shape(1, 3, 4, 4) + " }")


def summary(net):
    return [(l.name, l.type, list(l.bottom), list(l.top)) for l in proto_io._get_layers(net)]


# ---------------------------------------------------------------------------- loading

def test_weights_that_are_absent_read_as_none_and_an_empty_file_as_an_empty_message(tmp_path, logs):
    proto = tmp_path / "n.prototxt"
    proto.write_text(INPUT)
    empty = tmp_path / "empty.caffemodel"
    empty.write_bytes(b"")
    for model in (None, "", str(tmp_path / "none.caffemodel")):
        net, weights, path = proto_io.loadcaffemodel(str(proto), model, str(tmp_path))
        assert weights is None and path is None
    net, weights, path = proto_io.loadcaffemodel(str(proto), str(empty), str(tmp_path))
    assert weights == caffe_pb2.NetParameter() and weights is not None
    assert not logs.warnings
    assert logs.debugs.count("Caffe Prototxt Optimize") == 4


def test_weights_that_do_not_parse_warn_naming_the_file(tmp_path, logs):
    proto = tmp_path / "n.prototxt"
    proto.write_text(INPUT)
    bad = tmp_path / "bad.caffemodel"
    bad.write_bytes(b"\x0a\xff\xff\xff\xff")
    _, weights, _ = proto_io.loadcaffemodel(str(proto), str(bad), str(tmp_path))
    assert weights is None
    assert logs.warnings == [f"Blobs file {bad} cannot be read as Caffe weights! Generate random blobs!"]


def test_upsample_sizes_sit_on_the_numbers_of_the_files_that_carry_them():
    # A layer as such files store it: upsample_param (149) { upsample_h (6): 45  upsample_w (7): 60 }.
    layer = caffe_pb2.LayerParameter.FromString(b"\xaa\x09\x04\x30\x2d\x38\x3c")
    assert (layer.upsample_param.upsample_h, layer.upsample_param.upsample_w) == (45, 60)
    text = parse(L("up", "Upsample", extra="upsample_param { scale: 2 scale_h: 2 scale_w: 2 pad_out_h: true "
                                          "upsample_h: 45 upsample_w: 60 }"))
    assert text.layer[0].upsample_param.upsample_h == 45


def test_description_errors_reach_the_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        proto_io.loadcaffemodel(str(tmp_path / "none.prototxt"), None)
    bad = tmp_path / "bad.prototxt"
    bad.write_text('layer { name: "a" colour: 3 }')
    with pytest.raises(ValueError, match="does not parse"):
        proto_io.loadcaffemodel(str(bad), None)
    # a description without layers, empty or with inputs only, names the file
    for text in ("", 'name: "n"\ninput: "data"\ninput_dim: 1\n'):
        empty = tmp_path / "empty.prototxt"
        empty.write_text(text)
        with pytest.raises(ValueError, match=f"^The Caffe prototxt '{empty}' holds no network: it has no layer.$"):
            proto_io.loadcaffemodel(str(empty), None, str(tmp_path))


def test_a_singular_field_given_twice_keeps_its_last_value(tmp_path):
    proto = tmp_path / "n.prototxt"
    proto.write_text('name: "a" name: "b"\n' + INPUT)
    net, _, _ = proto_io.loadcaffemodel(str(proto), None)
    assert net.name == "b"


def test_a_first_layer_without_declared_shapes_rewrites_the_description(tmp_path, logs):
    proto = tmp_path / "n.prototxt"
    text = L("conv", "Convolution", ["data"], ["conv", "unread"]) + L("relu", "ReLU", ["conv"], ["conv"])
    proto.write_text('input: "data"\n' + text)
    net, _, path = proto_io.loadcaffemodel(str(proto), None, str(tmp_path))
    assert path == str(tmp_path) + "/tmp.prototxt"
    # the unread top of a layer that computes is an output of the network: it stays
    assert summary(net)[0] == ("conv", "Convolution", ["data"], ["conv", "unread"])
    assert parse(open(path).read()) == net
    assert "     remove invalid top in first layer!" not in logs.debugs
    assert not list(tmp_path.glob("*.part"))
    with pytest.raises(TypeError, match=r"first layer 'conv' has 2 tops for 0 declared input shapes.*pass tmp_path"):
        proto_io.loadcaffemodel(str(proto), None)


def test_the_rewritten_description_never_writes_through_a_file_beside_it(tmp_path):
    # Sibling names a fixed-name writer would use: a link to a user's file and a folder.
    proto = tmp_path / "n.prototxt"
    proto.write_text(L("a", "ReLU", ["x"], ["a"]) + L("b", "ReLU", ["a"], ["b"]))
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    for name in ("tmp.prototxt.part", "tmp.prototxt.tmp", ".tmp.prototxt.part"):
        (tmp_path / name).symlink_to(victim)
    (tmp_path / "tmp.prototxt.partial").mkdir()
    before = sorted(p.name for p in tmp_path.iterdir())
    for _ in range(2):
        net, _, path = proto_io.loadcaffemodel(str(proto), None, str(tmp_path))
        assert parse(open(path).read()) == net
    assert victim.read_text() == "precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(before + ["tmp.prototxt"])


# ---------------------------------------------------------------------- first-layer tops

@pytest.mark.parametrize("first, rest, tops, written, logged", [
    # two tops, two shapes: nothing happens
    (L("in", "Input", top=["a", "b"], extra="input_param { " + shape(1) + shape(2) + " }"),
     L("x", "ReLU", ["a"], ["x"]), ["a", "b"], False, False),
    # one top read by the next layer, no shapes: written, nothing removed
    (L("c", "ReLU", ["data"], ["c"]), L("x", "ReLU", ["c"], ["x"]), ["c"], True, False),
    # three tops, two shapes, one unread
    (L("in", "Input", top=["a", "b", "c"], extra="input_param { " + shape(1) + shape(2) + " }"),
     L("x", "Concat", ["a", "c"], ["x"]), ["a", "c"], True, True),
    # a top the first layer reads itself counts as read
    (L("in", "Input", ["a"], ["a", "b"]), "", ["a"], True, True),
    # a first layer that computes (the inputs declared the legacy way): its unread top is
    # an output of the network and stays
    (L("s", "Eltwise", ["a", "b"], ["s"]), "", ["s"], True, False),
    (L("sl", "Slice", ["a"], ["p", "q"]), L("x", "ReLU", ["p"], ["x"]), ["p", "q"], True, False),
])
def test_remove_invalid_top(tmp_path, logs, first, rest, tops, written, logged):
    net = parse(first + rest)
    out, path = proto_io._remove_invalid_top(net, str(tmp_path))
    assert out is net and list(net.layer[0].top) == tops
    assert (path is not None) == written == (tmp_path / "tmp.prototxt").exists()
    assert ("     remove invalid top in first layer!" in logs.debugs) == logged


def test_remove_invalid_top_without_a_folder_names_the_counts_of_the_users_file():
    net = parse(L("in", "Input", top=["a", "b", "c"], extra="input_param { " + shape(1) + shape(2) + " }") +
                L("x", "Concat", ["a", "c"], ["x"]))
    with pytest.raises(TypeError, match="first layer 'in' has 3 tops for 2 declared input shapes"):
        proto_io._remove_invalid_top(net, None)


# -------------------------------------------------------------------------------- split

@pytest.mark.parametrize("text, want", [
    (L("s", "Split", ["x"], ["s1", "s2"]) + L("A", "ReLU", ["s1"], ["A"]) + L("B", "ReLU", ["s2"], ["B"]),
     [("A", "ReLU", ["x"], ["A"]), ("B", "ReLU", ["x"], ["B"])]),
    # every reader of a top is rewired, not only the first (the removed Split's top would
    # name nothing)
    (L("s", "Split", ["x"], ["s1"]) + L("A", "ReLU", ["s1"], ["A"]) + L("B", "ReLU", ["s1"], ["B"]),
     [("A", "ReLU", ["x"], ["A"]), ("B", "ReLU", ["x"], ["B"])]),
    # every removed Split is remembered, and a Split of a Split reads through to the input
    (L("P", "Split", ["x"], ["p1"]) + L("Q", "Split", ["y"], ["q1"]) + L("A", "ReLU", ["p1", "q1"], ["A"]),
     [("A", "ReLU", ["x", "y"], ["A"])]),
    (L("P", "Split", ["x"], ["p1", "p2"]) + L("Q", "Split", ["p2"], ["q1"]) + L("A", "ReLU", ["p1", "q1"], ["A"]),
     [("A", "ReLU", ["x", "x"], ["A"])]),
    # a layer that writes a Split's top in place: its readers read that layer's output
    (L("s", "Split", ["x"], ["s1", "s2"]) + L("R", "ReLU", ["s1"], ["s1"]) + L("C", "Convolution", ["s1"], ["C"]) +
     L("B", "ReLU", ["s2"], ["B"]),
     [("R", "ReLU", ["x"], ["s1"]), ("C", "Convolution", ["s1"], ["C"]), ("B", "ReLU", ["x"], ["B"])]),
    (L("s", "Split", ["x"], ["s1", "s2"]) + L("A", "ReLU", ["s2"], ["A"]) + L("T", "TanH", ["A"], ["s1"]) +
     L("C", "Convolution", ["s1"], ["C"]),
     [("A", "ReLU", ["x"], ["A"]), ("T", "TanH", ["A"], ["s1"]), ("C", "Convolution", ["s1"], ["C"])]),
    # a layer that rewrites the Split's input in place: the Split stays for the readers after
    # it, which want the value from before (and so does a Split of that Split)
    (L("s", "Split", ["x"], ["s1", "s2"]) + L("A", "TanH", ["s2"], ["A"]) + L("R", "ReLU", ["x"], ["x"]) +
     L("B", "Eltwise", ["x", "s1"], ["B"]),
     [("s", "Split", ["x"], ["s1", "s2"]), ("A", "TanH", ["x"], ["A"]), ("R", "ReLU", ["x"], ["x"]),
      ("B", "Eltwise", ["x", "s1"], ["B"])]),
    (L("P", "Split", ["x"], ["p1"]) + L("Q", "Split", ["p1"], ["q1"]) + L("R", "ReLU", ["x"], ["x"]) +
     L("B", "TanH", ["q1"], ["B"]),
     [("Q", "Split", ["x"], ["q1"]), ("R", "ReLU", ["x"], ["x"]), ("B", "TanH", ["q1"], ["B"])]),
    (L("s", "Split", ["x"], ["s1"]) + L("A", "TanH", ["s1"], ["A"]) + L("R", "ReLU", ["x"], ["x"]),
     [("A", "TanH", ["x"], ["A"]), ("R", "ReLU", ["x"], ["x"])]),
    # an unread Split, and a type in other case, stay
    (L("s", "Split", ["x"], ["s1"]) + L("t", "split", ["x"], ["t1"]) + L("A", "ReLU", ["t1"], ["A"]),
     [("s", "Split", ["x"], ["s1"]), ("t", "split", ["x"], ["t1"]), ("A", "ReLU", ["t1"], ["A"])]),
])
def test_remove_invalid_split(logs, text, want):
    net = parse(text)
    assert proto_io._remove_invalid_split(net) is net
    assert summary(net) == want
    assert logs.debugs.count("     remove invalid OP Split!") == (len(want) < text.count("layer {"))


# ------------------------------------------------------------------ PriorBox and indicator

def test_priorbox_goes_with_its_direct_readers(logs):
    net = parse(L("early", "ReLU", ["p"], ["early"]) + L("pb", "PriorBox", ["x"], ["p"]) +
                L("pb2", "PriorBox", ["x"], ["q"]) + L("cat", "Concat", ["p", "q"], ["c"]) +
                L("after", "ReLU", ["c"], ["after"]))
    proto_io._remove_invalid_priorbox(net)
    # The reader before it stays, the one reading both goes once, its reader stays.
    assert [l[0] for l in summary(net)] == ["early", "after"]
    assert summary(net)[1][2] == ["c"]
    assert logs.debugs == ["     remove invalid OP Priorbox Split!"]


def test_indicator_goes_and_its_readers_lose_its_first_top(logs):
    net = parse(L("ci", "ContinuationIndicator", top=["cont"]) + L("lstm", "LSTM", ["x", "cont", "cont"], ["y"]))
    proto_io._remove_invalid_indicator(net)
    assert summary(net) == [("lstm", "LSTM", ["x", "cont"], ["y"])]
    assert logs.debugs == ["     remove invalid OP ContinuationIndicator Split!"]
    plain = parse(L("a", "ReLU", ["x"], ["a"]))
    proto_io._remove_invalid_indicator(plain)
    proto_io._remove_invalid_priorbox(plain)
    assert summary(plain) == [("a", "ReLU", ["x"], ["a"])] and len(logs.debugs) == 1


@pytest.mark.parametrize("pass_, text, msg", [
    (proto_io._remove_invalid_priorbox, L("pb", "PriorBox", ["x"]) + L("a", "ReLU", ["x"], ["a"]),
     "the PriorBox layer 'pb' has no top"),
    (proto_io._remove_invalid_indicator, L("ci", "ContinuationIndicator") + L("a", "ReLU", ["x"], ["a"]),
     "the ContinuationIndicator layer 'ci' has no top"),
    (proto_io._remove_invalid_split, L("sp", "Split", top=["s"]) + L("a", "ReLU", ["s"], ["a"]),
     "the Split layer 'sp' has no bottom"),
], ids=["priorbox", "indicator", "split"])
def test_a_layer_missing_the_blob_a_pass_reads_is_named(pass_, text, msg):
    # it used to be a bare "list index out of range"
    with pytest.raises(IndexError, match="list index out of range: " + msg):
        pass_(parse(text))


# ------------------------------------------------------------------------- type rewrites

TRAIN = "include { phase: TRAIN }"
TEST = "include { phase: TEST }"


@pytest.mark.parametrize("text, types, logged", [
    (L("u1", "Upsample", ["a"]) + L("u2", "Upsample", ["a", "m"]) + L("u3", "Upsample", ["a", "b", "c"]),
     ["Upsample", "MaxUnpool", "Upsample"], "     Adjust OP upsample!"),
    (L("b1", "BN") + L("s1", "Scale") + L("b2", "BN") + L("r", "ReLU") + L("b3", "BN"),
     ["BatchNorm", "Scale", "BN", "ReLU", "BN"], None),
    # retyped and then dropped in the same walk; the Scale stays
    (L("b1", "BN", extra=TRAIN) + L("s1", "Scale"), ["Scale"], "     Adjust OP BN!"),
    # only the first include rule counts
    (L("b1", "BatchNorm", extra=TEST + " " + TRAIN) + L("b2", "BatchNorm"), ["BatchNorm", "BatchNorm"], None),
    (L("l0", "LRN", extra="lrn_param { norm_region: ACROSS_CHANNELS }") +
     L("l1", "LRN", extra="lrn_param { norm_region: WITHIN_CHANNEL }") + L("l2", "LRN"),
     ["LRN", "exLocNorm", "LRN"], "     Adjust OP LRN!"),
])
def test_type_rewrites(logs, text, types, logged):
    net = parse(text)
    for f in (proto_io._upsample2maxunpool, proto_io._adjust_type_BN, proto_io._lrn2exlocnorm):
        assert f(net) is net
    assert [l.type for l in net.layer] == types
    assert logs.debugs == ([logged] if logged else [])


# ---------------------------------------------------------------------- layer-list helpers

def test_layer_lists_legacy_and_removal():
    legacy = parse('layers { name: "a" type: RELU bottom: "x" top: "x" }')
    assert proto_io._get_layers(legacy) is not None and [l.name for l in proto_io._get_layers(legacy)] == ["a"]
    # A pass reads the legacy list in its current form: the network comes back upgraded.
    proto_io._lrn2exlocnorm(legacy)
    assert not legacy.layers and [(l.name, l.type, list(l.bottom)) for l in legacy.layer] == [("a", "ReLU", ["x"])]
    both = parse('layer { name: "new" } layers { name: "old" }')
    assert [l.name for l in proto_io._get_layers(both)] == ["new"]
    proto_io._adjust_type_BN(both)
    assert both.layers[0].name == "old"
    assert len(proto_io._get_layers(caffe_pb2.NetParameter())) == 0

    net = parse('layer { name: "x" } layer { name: "y" } layer { name: "x" }')
    layers = proto_io._get_layers(net)
    assert proto_io._remove_layers([], layers) is layers and len(net.layer) == 3
    twin = caffe_pb2.LayerParameter(name="x")
    proto_io._remove_layers([twin], layers)
    assert [l.name for l in net.layer] == ["y", "x"]
    with pytest.raises(ValueError):
        proto_io._remove_layers([caffe_pb2.LayerParameter(name="y"), caffe_pb2.LayerParameter(name="z")], layers)
    assert [l.name for l in net.layer] == ["x"]


def test_the_driver_runs_the_chain_in_order(tmp_path, logs):
    net = parse(INPUT + L("b", "BN", ["data"], ["b"], TRAIN) + L("s", "Scale", ["b"], ["s"]) +
                L("u", "Upsample", ["s", "m"], ["u"]) + L("l", "LRN", ["u"], ["l"], "lrn_param { norm_region: 1 }"))
    out, path = proto_io._prototxt_optimize(net, str(tmp_path))
    assert out is net and path is None
    assert [l.type for l in net.layer] == ["Input", "Scale", "MaxUnpool", "exLocNorm"]
    assert logs.debugs == ["Caffe Prototxt Optimize", "     Adjust OP upsample!", "     Adjust OP BN!",
                           "     Adjust OP LRN!"]


def test_the_rewritten_description_lands_in_a_folder_whose_name_is_not_utf8(tmp_path):
    # A temporary folder under a TMPDIR of such a name: the path comes back as os.fsdecode
    # gives it, and opens the file written.
    folder = os.path.join(os.fsencode(tmp_path), b"t\xff p")
    os.mkdir(folder)
    proto = tmp_path / "n.prototxt"
    proto.write_text(L("data", "Input", top=["data", "unread"], extra="input_param { " + shape(1, 3) + " }") +
                     L("r", "ReLU", ["data"], ["r"]))
    expect = os.fsdecode(os.path.join(folder, b"tmp.prototxt"))
    for tmp in (folder, os.fsdecode(folder)):
        _, _, path = proto_io.loadcaffemodel(str(proto), None, tmp)
        assert path == expect
        net, path = proto_io._prototxt_optimize(parse(proto.read_text()), tmp)
        assert path == expect
        assert summary(parse(open(path).read())) == summary(net) == [("data", "Input", [], ["data"]), ("r", "ReLU", ["data"], ["r"])]


def test_saveonnxmodel_checks_unless_the_model_holds_extended_operators(tmp_path):
    import onnx
    from onnx import helper
    node = helper.make_node("exLocNorm", ["x"], ["y"], alpha=0.5, beta=0.75, bias=1.0, size=3)
    vi = [helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, [1, 1, 2, 2]) for n in "xy"]
    model = helper.make_model(helper.make_graph([node], "g", vi[:1], vi[1:]))
    path = tmp_path / "m.onnx"
    with pytest.raises(onnx.checker.ValidationError):
        proto_io.saveonnxmodel(model, str(path))
    assert not path.exists()
    proto_io.saveonnxmodel(model, str(path), has_addon_kind=True)
    assert proto_io.loadonnxmodel(str(path)) == model
