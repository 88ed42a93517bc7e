import pytest

import log_records


@pytest.fixture
def logs():
    yield from log_records.capture()
