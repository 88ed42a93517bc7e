"""The two visiting orders of the fusion pass side by side: a model's graph in a form that
names every inner tensor by where it stands, so that two fused graphs compare equal when
they differ only in the names the rewrites chose (a swap renames each tensor it passes, so
the names record how often the rewrites went through a place, not what the graph is)."""
import onnx
from onnx import numpy_helper

from vexo.api import pass_driver as pd

# The fields a constant's values may be stored in; a large one is held outside the model.
_DATA_FIELDS = ("raw_data", "float_data", "int32_data", "int64_data", "double_data", "uint64_data")


def _copy(msg):
    c = type(msg)()
    c.CopyFrom(msg)
    return c


def names_by_place(model):
    """(a copy of `model`, the renaming): a node output not among the graph outputs is named
    by its node's name and output index, a constant by its first reader and input index; the
    constants and value infos sorted by those names, each constant's values in one field."""
    m = _copy(model)
    g = m.graph
    consts = {t.name for t in g.initializer}
    kept = {v.name for v in g.input if v.name not in consts} | {v.name for v in g.output}
    new = {}
    for n in g.node:
        for i, o in enumerate(n.output):
            if o and o not in kept:
                new.setdefault(o, f"{n.name}:{i}")
        for i, x in enumerate(n.input):
            if x in consts:
                new.setdefault(x, f"{n.name}<{i}")
    for n in g.node:
        n.input[:] = [new.get(x, x) for x in n.input]
        n.output[:] = [new.get(x, x) for x in n.output]
    for items in (g.initializer, g.input, g.value_info):
        for v in items:
            v.name = new.get(v.name, v.name)

    def values(t):
        if not any(len(getattr(t, f)) for f in _DATA_FIELDS):
            return _copy(t)
        return numpy_helper.from_array(numpy_helper.to_array(t), t.name)

    for items, canon in ((g.initializer, values), (g.input, _copy), (g.value_info, _copy)):
        kept_items = [canon(v) for v in sorted(items, key=lambda v: v.name)]
        del items[:]
        items.extend(kept_items)
    return m, new


def table_by_place(table, rename):
    """The quantisation table under the renaming of names_by_place."""
    out = {}
    for k, rec in table.items():
        rec = dict(rec)
        if "name" in rec:
            rec["name"] = rename.get(rec["name"], rec["name"])
        out[rename.get(k, k)] = rec
    return out


def assert_same_but_names(a, b, tab_a=None, tab_b=None):
    """The two fused models (and their tables, when given) are the same but for the names of
    inner tensors."""
    (x, ren_x), (y, ren_y) = names_by_place(a), names_by_place(b)
    assert x.SerializeToString() == y.SerializeToString(), "the two visiting orders of fuse_ops give different graphs"
    if tab_a is not None or tab_b is not None:
        assert table_by_place(tab_a, ren_x) == table_by_place(tab_b, ren_y)


def resumed(run):
    """`run()` with the pass resuming its sweep after a node it moved (the order that meets
    such a node again only in the next sweep); the default order after."""
    before = pd._set_fuse_follow_moved(False)
    try:
        return run()
    finally:
        pd._set_fuse_follow_moved(before)
