"""The layout editor `onnx_edit` on y = 2x + 1 over one input of two to five fixed
dimensions: transform equations drawn from their grammar (split groups with assigned sizes,
merges, permutations, new axes of size 1) and then spoilt now and then (a letter dropped,
repeated or capitalised, a digit or a "1" put into a group, an empty group, a wrong size, a
stray bracket or arrow), applied to the input, the output or both; the weights in the model
file or in external files; a dataset of .npy samples or none; and an export path that is
another folder, the model's own, or a file the edit reads (the model, its weights, the
dataset list or a sample, directly or through a link).

The oracle, from a reference of what an equation means written from its description: an
equation that means nothing for the tensor is refused with a ValueError; one that means
something is carried out, and the edited model (checked by ONNX and run by onnxruntime)
gives the original's outputs in the new layouts, as do the converted samples; an export
over a file the edit reads is refused before anything is written; no input file changes."""
import math
import os

import numpy as np

from input_fuzz.common import Fault, files_under, pick, snapshot, unchanged

CLEAN = (ValueError, OSError)
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def setup(options):
    import onnx  # noqa: F401
    import onnxruntime  # noqa: F401

    from vexo.utils import _io_remap  # noqa: F401
    return {}


# ---------------------------------------------------------------- equations and their meaning

def _divisors(n):
    return [d for d in range(1, n + 1) if n % d == 0]


def draw_equation(rng, shape):
    """A valid equation for `shape`: each dimension one group of one to three letters,
    all but one of a split group's letters assigned sizes; the pieces permuted and grouped
    anew, with new axes of size 1 among them."""
    letters = list(LETTERS)
    rng.shuffle(letters)
    src, assign, pieces = [], {}, []
    for d in shape:
        if d == 1 and rng.random() < 0.3:
            src.append("1")
            continue
        n = pick(rng, [1, 1, 2, 3])
        group = [letters.pop() for _ in range(n)]
        rest = d
        for c in group[:-1]:
            size = pick(rng, _divisors(rest))
            assign[c] = size
            rest //= size
        rng.shuffle(group)
        src.append("".join(group))
        pieces += group
    rng.shuffle(pieces)
    target, k = [], 0
    while k < len(pieces):
        n = min(len(pieces) - k, pick(rng, [1, 1, 1, 2, 3]))
        target.append("".join(pieces[k:k + n]))
        k += n
        if rng.random() < 0.15:
            target.append("1")
    if rng.random() < 0.15:
        target.insert(0, "1")
    if not target:
        target = ["1"]
    text = ",".join(src)
    if assign:
        items = list(assign.items())
        rng.shuffle(items)
        text += "[" + ",".join(f"{c}={v}" for c, v in items) + "]"
    return text + "->" + ",".join(target)


def spoil(rng, eq):
    """`eq` with one thing wrong (or, now and then, still right)."""
    kind = pick(rng, ["drop", "repeat", "capital", "digit", "one-in-group", "empty-group", "size", "bracket",
                      "arrow", "char", "src-one", "assign-digit"])
    src, _, tgt = eq.partition("->")
    letters = [c for c in tgt if c in LETTERS]
    if kind == "drop" and letters:
        c = pick(rng, letters)
        return src + "->" + tgt.replace(c, "", 1)
    if kind == "repeat" and letters:
        return src + "->" + tgt + pick(rng, letters)
    if kind == "capital" and letters:
        c = pick(rng, letters)
        return eq.replace(c, c.upper(), 1)
    if kind == "digit":
        k = rng.randrange(len(src) + 1)
        return src[:k] + pick(rng, "023456789") + src[k:] + "->" + tgt
    if kind == "one-in-group":
        groups = tgt.split(",")
        k = rng.randrange(len(groups))
        groups[k] = pick(rng, ["1" + groups[k], groups[k] + "1", groups[k][:1] + "1" + groups[k][1:]])
        return src + "->" + ",".join(groups)
    if kind == "empty-group":
        return pick(rng, [src.replace(",", ",,", 1) + "->" + tgt, src + "->" + tgt + ",", src + "->," + tgt])
    if kind == "size" and "=" in src:
        k = src.index("=") + 1
        return src[:k] + pick(rng, ["0", "7", "1000000007", "99999999999999999999", "1"]) + src[k:] + "->" + tgt
    if kind == "bracket":
        return pick(rng, [src + "]", src.replace("[", "", 1), src + "[x=2]", "[" + src]) + "->" + tgt
    if kind == "arrow":
        return pick(rng, [eq + "->a", eq.replace("->", "-", 1), eq.replace("->", "-->", 1)])
    if kind == "char":
        k = rng.randrange(len(eq))
        return eq[:k] + pick(rng, [" ", "\t", "é", "*", "_", "A"]) + eq[k + 1:]
    if kind == "src-one":
        # A group replaced by "1", its letters taken out of the target as well: a "1" that
        # stands for a dimension whatever its size.
        groups = src.split("[")[0].split(",")
        k = rng.randrange(len(groups))
        gone, groups[k] = groups[k], "1"
        rest = src[len(src.split("[")[0]):]
        kept = [g for g in ("".join(c for c in g if c not in gone) for g in tgt.split(",")) if g]
        return ",".join(groups) + rest + "->" + ",".join(kept or ["1"])
    if kind == "assign-digit":
        # A digit as a key: its piece can appear in no target group.
        groups = src.split("[")[0].split(",")
        k = rng.randrange(len(groups))
        groups[k] += "7"
        rest = src[len(src.split("[")[0]):]
        rest = rest[:-1] + ",7=1]" if rest else "[7=1]"
        return ",".join(groups) + rest + "->" + tgt
    return eq


def meaning(eq, shape):
    """The forward map of `eq` on arrays of `shape` as its description defines it, or None
    when the equation defines none (the editor must refuse it then), or "same" for an
    equation that changes nothing."""
    if eq.count("->") != 1:
        return None
    src, tgt = eq.split("->")
    assign = {}
    if "[" in src:
        if not src.endswith("]") or src.count("[") != 1 or src.count("]") != 1:
            return None
        src, items = src[:-1].split("[")
        for item in items.split(","):
            if item.count("=") != 1:
                return None
            key, value = item.split("=")
            if (len(key) != 1 or key not in LETTERS + "0123456789" or key in assign or not value.isdigit()
                    or not value.isascii() or int(value) >= 2**63):
                return None
            assign[key] = int(value)
    if any(c not in LETTERS + ",1" for c in tgt) or any(c not in LETTERS + ",0123456789" for c in src):
        return None
    src_groups, tgt_groups = src.split(","), tgt.split(",")
    if src_groups == tgt_groups:
        return "same"
    if len(src_groups) != len(shape):
        return None
    pieces, sizes = [], []
    for d, g in zip(shape, src_groups):
        chars = [c for c in g if c != "1"]
        if not chars:  # "1" or empty: a dimension of size 1 and no piece
            if d != 1:
                return None
            continue
        if any(c not in LETTERS for c in chars):
            return None
        unknown = [c for c in chars if c not in assign]
        if len(unknown) > 1 or len(set(chars)) != len(chars):
            return None
        known = math.prod(assign[c] for c in chars if c in assign)
        if unknown:
            if known == 0 or d % known:
                return None
            size_of = {c: assign.get(c, d // known) for c in chars}
        else:
            if known != d:
                return None
            size_of = {c: assign[c] for c in chars}
        for c in chars:
            pieces.append(c)
            sizes.append(size_of[c])
    if len(set(pieces)) != len(pieces):
        return None
    order = [c for g in tgt_groups for c in g if c != "1"]
    if sorted(order) != sorted(pieces):
        return None
    size = dict(zip(pieces, sizes))
    # An empty target group is a new axis of size 1, as "1" is.
    out_shape = [math.prod(size[c] for c in g if c != "1") for g in tgt_groups]
    if any(g.count("1") and g != "1" for g in tgt_groups):
        return None
    perm = [pieces.index(c) for c in order]

    def forward(x):
        return x.reshape(sizes).transpose(perm).reshape(out_shape)
    return forward


# ---------------------------------------------------------------- the model and the run

def _model(shape, folder, external):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    nodes = [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])]
    inits = [numpy_helper.from_array(np.array(2, np.float32), "two"),
             numpy_helper.from_array(np.array(1, np.float32), "one")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    path = os.path.join(folder, "m.onnx")
    if external:
        onnx.save(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="w.bin",
                  size_threshold=0)
        if external == "two-spellings":
            m = onnx.load(path, load_external_data=False)
            for kv in m.graph.initializer[1].external_data:
                if kv.key == "location":
                    kv.value = "./w.bin"
            onnx.save(m, path)
    else:
        onnx.save(model, path)
    return path


def run(rng, case, ctx):
    import onnx
    import onnxruntime as ort

    from vexo.utils import _io_remap

    shape = [pick(rng, [1, 1, 2, 3, 4, 6, 8]) for _ in range(rng.randrange(2, 6))]
    folder = os.path.join(case, "model")
    os.makedirs(folder)
    external = pick(rng, [None, None, "one-file", "two-spellings"])
    model = _model(shape, folder, external)
    transforms = {}
    for tensor in ("x", "y"):
        if rng.random() < (0.7 if tensor == "x" else 0.4) or not transforms and tensor == "y":
            eq = draw_equation(rng, shape)
            if rng.random() < 0.35:
                eq = spoil(rng, eq)
            transforms[tensor] = eq
    inputs_t = {k: v for k, v in transforms.items() if k == "x"}
    outputs_t = {k: v for k, v in transforms.items() if k == "y"}
    data_rng = np.random.default_rng(rng.randrange(1 << 30))

    dataset = samples = None
    if rng.random() < 0.4:
        data = os.path.join(case, "data")
        os.makedirs(data)
        samples = {}
        for k in range(rng.randrange(1, 4)):
            name = f"s{k}.npy"
            samples[name] = data_rng.standard_normal(shape).astype(np.float32)
            np.save(os.path.join(data, name), samples[name])
        dataset = os.path.join(data, "list.txt")
        with open(dataset, "w") as f:
            f.write("".join(f"{n}\n" for n in samples))

    hostile = None
    choice = rng.random()
    if choice < 0.45:
        out_dir = os.path.join(case, "out")
        os.makedirs(out_dir)
        export = os.path.join(out_dir, "e.onnx")
    elif choice < 0.75:
        export = os.path.join(folder, "e.onnx")
    else:
        targets = ["model", "link-to-model"] + (["weights", "link-to-weights"] if external else []) + \
                  (["list", "list-by-name"] if dataset else [])
        hostile = pick(rng, targets)
        if hostile == "model":
            export = model
        elif hostile == "link-to-model":
            export = os.path.join(case, "alias.onnx")
            os.symlink(model, export)
        elif hostile == "weights":
            export = os.path.join(folder, "w.bin")
        elif hostile == "link-to-weights":
            os.makedirs(os.path.join(case, "out"))
            os.symlink(os.path.join(folder, "w.bin"), os.path.join(case, "out", "w.bin"))
            export = os.path.join(case, "out", "e.onnx")
        elif hostile == "list":
            export = dataset
        else:  # the new list of export e.onnx beside the source list is that list
            os.replace(dataset, os.path.join(os.path.dirname(dataset), "dataset_for_e.txt"))
            dataset = os.path.join(os.path.dirname(dataset), "dataset_for_e.txt")
            export = os.path.join(os.path.dirname(dataset), "e.onnx")
    before = snapshot([p for p in files_under(case) if not os.path.islink(p)])
    try:
        try:
            result = _io_remap.onnx_edit(model, export, inputs_t, outputs_t, dataset)
        finally:
            unchanged(before, "onnx_edit")
    except ValueError as e:
        if hostile is None and all(meaning(eq, shape) is not None for eq in transforms.values()):
            raise Fault(f"onnx_edit refused {transforms} for shape {shape}: {e}")
        raise
    if hostile is not None:
        raise Fault(f"onnx_edit wrote over the {hostile}: {export}")
    maps = {t: meaning(eq, shape) for t, eq in transforms.items()}
    undefined = [transforms[t] for t, f in maps.items() if f is None]
    if undefined:
        raise Fault(f"onnx_edit carried out {undefined} for shape {shape}, which define no layout for it")
    edited = onnx.load(export)
    try:
        onnx.checker.check_model(edited, full_check=True)
    except Exception as e:  # noqa: BLE001 - any refusal of the checker is the finding
        raise Fault(f"the model edited by {transforms} for shape {shape} fails the checker: {e}")
    x = data_rng.standard_normal(shape).astype(np.float32)
    fx, fy = maps.get("x"), maps.get("y")
    feed = fx(x) if callable(fx) else x
    want = 2 * x + 1
    want = fy(want) if callable(fy) else want
    sess = ort.InferenceSession(export, providers=["CPUExecutionProvider"])
    got = sess.run(None, {"x": np.ascontiguousarray(feed)})[0]
    if got.shape != want.shape or not np.allclose(got, want, rtol=1e-6, atol=1e-6):
        raise Fault(f"the model edited by {transforms} for shape {shape} gives other values "
                    f"(shape {got.shape}, want {want.shape})")
    if dataset:
        stem = os.path.splitext(os.path.basename(export))[0]
        new_list = os.path.join(os.path.dirname(export), f"dataset_for_{stem}.txt")
        with open(new_list) as f:
            lines = [line.split() for line in f if line.strip()]
        if len(lines) != len(samples):
            raise Fault(f"the new dataset holds {len(lines)} lines for {len(samples)} samples")
        for (name, sample), entries in zip(samples.items(), lines):
            arr = np.load(os.path.join(os.path.dirname(export), entries[0]))
            want = fx(sample) if callable(fx) else sample
            if arr.shape != want.shape or not np.array_equal(arr, want):
                raise Fault(f"the sample {name} converted by {transforms.get('x')} is not its new layout")
    return "ok", "edited"
