import pytest

import log_records
from boards import Boards


@pytest.fixture
def log():
    yield from log_records.capture()


@pytest.fixture
def boards(tmp_path, monkeypatch):
    """Stand-in boards under a fresh root; the board processes a test started are stopped."""
    b = Boards(tmp_path / "boards")
    monkeypatch.setenv("VEXO_BOARD_ROOT", b.root)
    yield b
    b.stop_all()


@pytest.fixture
def adb():
    from vexo.api import vexo_platform as vp
    return vp.get_adb_path()
