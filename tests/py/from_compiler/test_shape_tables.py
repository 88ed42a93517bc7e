"""The Shape and DimBounds table modules of the model file schema: packing and reading back
through the FlatBuffers runtime, absent versus empty fields, the identifier test."""
import flatbuffers
import numpy as np
import pytest

from vexo.base.from_compiler.vexo.fbs import DimBounds as db_mod
from vexo.base.from_compiler.vexo.fbs import Shape as shape_mod
from vexo.base.from_compiler.vexo.fbs.DimBounds import DimBounds, VEXODimBounds
from vexo.base.from_compiler.vexo.fbs.Shape import Shape, VEXOShape


def packed(obj, identifier=b"VEXO"):
    b = flatbuffers.Builder(0)
    b.Finish(obj.Pack(b), file_identifier=identifier)
    return bytes(b.Output())


def shape_of(dims):
    s = VEXOShape()
    s.dims = dims
    return s


@pytest.mark.parametrize("dims, expect", [
    (None, None),
    ([], []),
    ([1, 3, 224, 224], [1, 3, 224, 224]),
    ((-1, 7), [-1, 7]),
    (np.array([5, -6], dtype=np.int32), [5, -6]),
    # A wider array is still written as 32-bit elements.
    (np.array([2, 4, 8], dtype=np.int64), [2, 4, 8]),
])
def test_shape_packs_and_reads_back(dims, expect):
    buf = packed(shape_of(dims))
    view = Shape.GetRootAs(buf)
    assert view.DimsIsNone() == (expect is None)
    assert view.DimsLength() == len(expect or [])
    back = VEXOShape.InitFromPackedBuf(buf)
    if expect is None:
        assert view.Dims(0) == 0 and view.DimsAsNumpy() == 0 and back.dims is None
    else:
        assert [view.Dims(i) for i in range(len(expect))] == expect
        assert view.DimsAsNumpy().dtype == np.dtype("<i4")
        assert list(back.dims) == expect
        # What was read packs again to the same bytes.
        assert packed(back) == buf


def test_dim_bounds_keep_order_and_absent_elements():
    d = VEXODimBounds()
    d.range = [shape_of([1, 3, 224, 224]), shape_of(None), shape_of([1, 3, 640, 640])]
    buf = packed(d)
    view = DimBounds.GetRootAsDimBounds(buf)
    assert view.RangeLength() == 3 and not view.RangeIsNone()
    assert view.Range(0).Dims(3) == 224 and view.Range(2).Dims(2) == 640
    assert view.Range(1).DimsIsNone()
    back = VEXODimBounds.InitFromPackedBuf(buf)
    assert [None if s.dims is None else list(s.dims) for s in back.range] == [[1, 3, 224, 224], None, [1, 3, 640, 640]]


def test_dim_bounds_absent_and_empty_differ():
    absent, empty = VEXODimBounds(), VEXODimBounds()
    empty.range = []
    a, e = DimBounds.GetRootAs(packed(absent)), DimBounds.GetRootAs(packed(empty))
    assert a.RangeIsNone() and a.Range(0) is None and a.RangeLength() == 0
    assert not e.RangeIsNone() and e.RangeLength() == 0
    assert VEXODimBounds.InitFromPackedBuf(packed(empty)).range == []
    # Unpacking a table without the field keeps what the object held.
    held = VEXODimBounds()
    held.range = [shape_of([1])]
    held._UnPack(a)
    assert len(held.range) == 1
    assert VEXODimBounds.InitFromObj(None).range is None and VEXOShape.InitFromObj(None).dims is None


def test_root_at_an_offset_and_the_identifier():
    buf = packed(shape_of([9, 8]))
    assert Shape.ShapeBufferHasIdentifier(buf, 0) and DimBounds.DimBoundsBufferHasIdentifier(buf, 0)
    assert not Shape.ShapeBufferHasIdentifier(packed(shape_of([9]), b"ABCD"), 0)
    b = flatbuffers.Builder(0)
    b.FinishSizePrefixed(shape_of([1]).Pack(b), file_identifier=b"VEXO")
    assert Shape.ShapeBufferHasIdentifier(bytes(b.Output()), 0, size_prefixed=True)
    shifted = b"\x00" * 12 + buf
    assert list(Shape.GetRootAs(shifted, 12).DimsAsNumpy()) == [9, 8]


@pytest.mark.parametrize("mod, short, prefixed", [
    (shape_mod, ("Start", "End"), ("ShapeStart", "ShapeEnd")),
    (db_mod, ("Start", "End"), ("DimBoundsStart", "DimBoundsEnd")),
])
def test_short_builder_names_write_the_same_bytes(mod, short, prefixed):
    out = []
    for start, end in (short, prefixed):
        b = flatbuffers.Builder(0)
        getattr(mod, start)(b)
        b.Finish(getattr(mod, end)(b))
        out.append(bytes(b.Output()))
    assert out[0] == out[1]
