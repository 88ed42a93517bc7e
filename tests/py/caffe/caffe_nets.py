"""Caffe models written with our caffe_pb2 messages: a description (prototxt) and its
weights (caffemodel, the same layers with their blobs)."""
import numpy as np
from google.protobuf import text_format

from vexo.base.convertor.caffe.proto import caffe_pb2


def layer(name, type, bottom=(), top=None, **params):
    """A LayerParameter; keyword arguments fill parameter messages, e.g.
    pooling_param=dict(pool=0, kernel_size=[2])."""
    l = caffe_pb2.LayerParameter(name=name, type=type, bottom=list(bottom),
                                 top=[name] if top is None else list(top))
    for field, values in params.items():
        msg = getattr(l, field)
        for k, v in values.items():
            if isinstance(v, (list, tuple)):
                getattr(msg, k).extend(v)
            elif isinstance(v, dict):
                for kk, vv in v.items():
                    getattr(getattr(msg, k), kk).extend(vv) if isinstance(vv, list) else setattr(
                        getattr(msg, k), kk, vv)
            else:
                setattr(msg, k, v)
    return l


def input_layer(name="data", shape=(1, 3, 8, 8)):
    l = caffe_pb2.LayerParameter(name=name, type="Input", top=[name])
    l.input_param.shape.add().dim.extend(shape)
    return l


def net(*layers, name="net"):
    n = caffe_pb2.NetParameter(name=name)
    n.layer.extend(layers)
    return n


def blob(array):
    b = caffe_pb2.BlobProto()
    b.shape.dim.extend(array.shape)
    b.data.extend(np.asarray(array, np.float32).ravel().tolist())
    return b


def weights(description, blobs):
    """The caffemodel: every layer of the description, with the blobs given per layer name."""
    w = caffe_pb2.NetParameter()
    w.CopyFrom(description)
    for l in w.layer:
        for a in blobs.get(l.name, []):
            l.blobs.append(blob(a))
    return w


def write(tmp_path, description, blobs=None, stem="net"):
    proto = tmp_path / f"{stem}.prototxt"
    proto.write_text(text_format.MessageToString(description))
    if blobs is None:
        return str(proto), None
    model = tmp_path / f"{stem}.caffemodel"
    model.write_bytes(weights(description, blobs).SerializeToString())
    return str(proto), str(model)
