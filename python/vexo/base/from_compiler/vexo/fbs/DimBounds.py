# The model file's DimBounds table: the shapes one input takes, an ordered vector of Shape
# tables in slot 0. Written by hand after the schema (src/base/from_compiler/vexo/fbs/model.fbs),
# like the Shape module it builds on.

import flatbuffers

from vexo.base.from_compiler.vexo.fbs.Shape import Shape, VEXOShape

_IDENTIFIER = b"VEXO"


class DimBounds(object):
    __slots__ = ["_tab"]

    @classmethod
    def GetRootAs(cls, buf, offset=0):
        n = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, offset)
        x = DimBounds()
        x.Init(buf, n + offset)
        return x

    @classmethod
    def GetRootAsDimBounds(cls, buf, offset=0):
        """This method is deprecated. Please switch to GetRootAs."""
        return cls.GetRootAs(buf, offset)

    @classmethod
    def DimBoundsBufferHasIdentifier(cls, buf, offset, size_prefixed=False):
        return flatbuffers.util.BufferHasIdentifier(buf, offset, _IDENTIFIER, size_prefixed=size_prefixed)

    def Init(self, buf, pos):
        self._tab = flatbuffers.table.Table(buf, pos)

    def _range_offset(self):
        return flatbuffers.number_types.UOffsetTFlags.py_type(self._tab.Offset(4))

    def Range(self, j):
        o = self._range_offset()
        if o == 0:
            return None
        x = self._tab.Vector(o)
        x += flatbuffers.number_types.UOffsetTFlags.py_type(j) * 4
        x = self._tab.Indirect(x)
        obj = Shape()
        obj.Init(self._tab.Bytes, x)
        return obj

    def RangeLength(self):
        o = self._range_offset()
        return self._tab.VectorLen(o) if o != 0 else 0

    def RangeIsNone(self):
        return self._range_offset() == 0


def DimBoundsStart(builder):
    builder.StartObject(1)


def DimBoundsAddRange(builder, range):
    builder.PrependUOffsetTRelativeSlot(0, flatbuffers.number_types.UOffsetTFlags.py_type(range), 0)


def DimBoundsStartRangeVector(builder, numElems):
    return builder.StartVector(4, numElems, 4)


def DimBoundsEnd(builder):
    return builder.EndObject()


# The short names look the prefixed function up when called.
def Start(builder):
    return globals()["DimBoundsStart"](builder)


def AddRange(builder, range):
    return globals()["DimBoundsAddRange"](builder, range)


def StartRangeVector(builder, numElems):
    return globals()["DimBoundsStartRangeVector"](builder, numElems)


def End(builder):
    return globals()["DimBoundsEnd"](builder)


class VEXODimBounds(object):

    def __init__(self):
        self.range = None

    @classmethod
    def InitFromBuf(cls, buf, pos):
        dimBounds = DimBounds()
        dimBounds.Init(buf, pos)
        return cls.InitFromObj(dimBounds)

    @classmethod
    def InitFromPackedBuf(cls, buf, pos=0):
        n = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, pos)
        return cls.InitFromBuf(buf, pos + n)

    @classmethod
    def InitFromObj(cls, dimBounds):
        x = VEXODimBounds()
        x._UnPack(dimBounds)
        return x

    def _UnPack(self, dimBounds):
        if dimBounds is None or dimBounds.RangeIsNone():
            return
        self.range = [VEXOShape.InitFromObj(dimBounds.Range(i)) for i in range(dimBounds.RangeLength())]

    def Pack(self, builder):
        if self.range is not None:
            # Every element table is finished before the vector of their offsets starts.
            offsets = [shape.Pack(builder) for shape in self.range]
            DimBoundsStartRangeVector(builder, len(offsets))
            for offset in reversed(offsets):
                builder.PrependUOffsetTRelative(offset)
            shapes = builder.EndVector()
        DimBoundsStart(builder)
        if self.range is not None:
            DimBoundsAddRange(builder, shapes)
        return DimBoundsEnd(builder)
