import importlib.metadata

import pytest

import log_records


@pytest.fixture(autouse=True)
def installed_version(monkeypatch):
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.2.3" if name == "vexo-zovavud2" else real(name))


@pytest.fixture
def logs():
    yield from log_records.capture()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path
