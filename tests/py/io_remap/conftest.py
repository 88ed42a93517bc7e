import os

import onnx
import pytest

import log_records
from vexo.utils import _io_remap


@pytest.fixture
def logs():
    yield from log_records.capture()


def _input_bytes(model, dataset):
    """The bytes of every file an edit reads: the model, its external data, the dataset
    list and its entries (regular files only)."""
    paths = [os.fspath(model)]
    try:
        proto = onnx.load(paths[0], load_external_data=False)
        for t in proto.graph.initializer:
            for kv in t.external_data:
                if kv.key == "location":
                    paths.append(os.path.join(os.path.dirname(paths[0]), kv.value))
    except Exception:
        pass
    if dataset is not None:
        paths.append(os.fspath(dataset))
        try:
            with open(paths[-1]) as f:
                for line in f:
                    paths += [os.path.join(os.path.dirname(paths[-1]), e) for e in line.strip().split(" ") if e]
        except (OSError, UnicodeDecodeError):
            pass
    out = {}
    for p in paths:
        real = os.path.realpath(p)
        if os.path.isfile(real):
            with open(real, "rb") as f:
                out[real] = f.read()
    return out


@pytest.fixture(autouse=True)
def editor_leaves_its_inputs_alone(monkeypatch):
    """Every export of these tests: no file it reads has other bytes afterwards."""
    real = _io_remap.onnx_edit

    def checked(*args, **kwargs):
        model = args[0] if args else kwargs.get("model")
        dataset = args[4] if len(args) > 4 else kwargs.get("dataset")
        if not isinstance(model, (str, os.PathLike)):
            return real(*args, **kwargs)
        before = _input_bytes(model, dataset)
        try:
            return real(*args, **kwargs)
        finally:
            after = {p: open(p, "rb").read() if os.path.isfile(p) else None for p in before}
            changed = [p for p in before if after[p] != before[p]]
            assert not changed, f"onnx_edit changed the files it reads: {changed}"

    monkeypatch.setattr(_io_remap, "onnx_edit", checked)
