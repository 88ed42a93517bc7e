# The model file's Shape table: one tensor shape, a vector of signed 32-bit dimensions in
# slot 0. Written by hand after the schema (src/base/from_compiler/vexo/fbs/model.fbs) so
# that its layout and its object form stay what the other table modules and the model
# file's readers expect.

import flatbuffers
from flatbuffers.compat import import_numpy

np = import_numpy()

_IDENTIFIER = b"VEXO"


class Shape(object):
    __slots__ = ["_tab"]

    @classmethod
    def GetRootAs(cls, buf, offset=0):
        n = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, offset)
        x = Shape()
        x.Init(buf, n + offset)
        return x

    @classmethod
    def GetRootAsShape(cls, buf, offset=0):
        """This method is deprecated. Please switch to GetRootAs."""
        return cls.GetRootAs(buf, offset)

    @classmethod
    def ShapeBufferHasIdentifier(cls, buf, offset, size_prefixed=False):
        return flatbuffers.util.BufferHasIdentifier(buf, offset, _IDENTIFIER, size_prefixed=size_prefixed)

    def Init(self, buf, pos):
        self._tab = flatbuffers.table.Table(buf, pos)

    def _dims_offset(self):
        return flatbuffers.number_types.UOffsetTFlags.py_type(self._tab.Offset(4))

    def Dims(self, j):
        o = self._dims_offset()
        if o == 0:
            return 0
        a = self._tab.Vector(o)
        return self._tab.Get(flatbuffers.number_types.Int32Flags,
                             a + flatbuffers.number_types.UOffsetTFlags.py_type(j * 4))

    def DimsAsNumpy(self):
        o = self._dims_offset()
        if o == 0:
            return 0
        return self._tab.GetVectorAsNumpy(flatbuffers.number_types.Int32Flags, o)

    def DimsLength(self):
        o = self._dims_offset()
        return self._tab.VectorLen(o) if o != 0 else 0

    def DimsIsNone(self):
        return self._dims_offset() == 0


def ShapeStart(builder):
    builder.StartObject(1)


def ShapeAddDims(builder, dims):
    builder.PrependUOffsetTRelativeSlot(0, flatbuffers.number_types.UOffsetTFlags.py_type(dims), 0)


def ShapeStartDimsVector(builder, numElems):
    return builder.StartVector(4, numElems, 4)


def ShapeEnd(builder):
    return builder.EndObject()


# The short names look the prefixed function up when called.
def Start(builder):
    return globals()["ShapeStart"](builder)


def AddDims(builder, dims):
    return globals()["ShapeAddDims"](builder, dims)


def StartDimsVector(builder, numElems):
    return globals()["ShapeStartDimsVector"](builder, numElems)


def End(builder):
    return globals()["ShapeEnd"](builder)


def _one_piece(dims):
    # Only a flat array of 4-byte integers goes in one piece: CreateNumpyVector writes the
    # array's own element width, and the field holds 32-bit elements whatever it is given.
    return (np is not None and type(dims) is np.ndarray and dims.ndim == 1 and dims.dtype.kind == "i"
            and dims.dtype.itemsize == 4)


class VEXOShape(object):

    def __init__(self):
        self.dims = None

    @classmethod
    def InitFromBuf(cls, buf, pos):
        shape = Shape()
        shape.Init(buf, pos)
        return cls.InitFromObj(shape)

    @classmethod
    def InitFromPackedBuf(cls, buf, pos=0):
        n = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, pos)
        return cls.InitFromBuf(buf, pos + n)

    @classmethod
    def InitFromObj(cls, shape):
        x = VEXOShape()
        x._UnPack(shape)
        return x

    def _UnPack(self, shape):
        if shape is None or shape.DimsIsNone():
            return
        if np is None:
            self.dims = [shape.Dims(i) for i in range(shape.DimsLength())]
        else:
            self.dims = shape.DimsAsNumpy()

    def Pack(self, builder):
        if self.dims is not None:
            if _one_piece(self.dims):
                dims = builder.CreateNumpyVector(self.dims)
            else:
                ShapeStartDimsVector(builder, len(self.dims))
                for i in reversed(range(len(self.dims))):
                    builder.PrependInt32(self.dims[i])
                dims = builder.EndVector()
        ShapeStart(builder)
        if self.dims is not None:
            ShapeAddDims(builder, dims)
        return ShapeEnd(builder)
