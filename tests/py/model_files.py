"""Reading compiled model files back: the header, the FlatBuffers Model and, for the mini
runtime format, the export block's JSON."""
import base64
import json
import struct

import onnx

from vexo.base.from_compiler.vexo.fbs.Model import Model, VEXOModel


def read_model_file(path):
    """(header dict, Model accessor, VEXOModel object) of a compiled model file."""
    data = bytearray(open(path, "rb").read())
    magic, version, size = data[:8], *struct.unpack_from("<QQ", data, 8)
    header = {"magic": bytes(magic), "version": version, "size": size, "file_size": len(data)}
    offset = 64
    if version > 4096:
        block = data[64:64 + size]
        config_size, model_offset = struct.unpack_from("<II", block, 0)
        header["config"] = json.loads(base64.b64decode(bytes(block[64:64 + config_size])))
        offset = 64 + model_offset
    model = Model.GetRootAsModel(data, offset)
    return header, model, VEXOModel.InitFromPackedBuf(data, offset)


def graph_model(model, i=0):
    """The ONNX model of shape set i."""
    return onnx.load_from_string(model.Graphs(i).OnnxAsNumpy().tobytes())
