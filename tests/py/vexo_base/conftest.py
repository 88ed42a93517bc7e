import importlib.metadata

import pytest

import log_records


@pytest.fixture(autouse=True)
def installed_version(monkeypatch):
    """The compiled modules name the installed distribution's version; the tree under test
    is not installed, so it answers for it."""
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.2.3" if name == "vexo-zovavud2" else real(name))


@pytest.fixture
def logs():
    yield from log_records.capture()


@pytest.fixture
def base(logs):
    from vexo.api.vexo_base import VEXOBase
    obj = VEXOBase(None, False)
    logs.clear()
    return obj
