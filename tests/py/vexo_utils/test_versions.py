import zipfile

import pytest
import torch

from vexo.api.vexo_utils import pt_version_check, torch_version_compare, version_compare


@pytest.mark.parametrize("ver1, ver2, result", [
    ("1.10.0", "1.9.1", 1),
    ("1.9.1", "1.10.0", -1),
    ("2.0", "2.0.0", 0),
    ("2", "2.0.0.0", 0),
    ("1.0.39", "1.0.41", -1),
    ("1.0.39", "1.0.39", 0),
    ("1.13.1+cu117", "1.13.1", 1),
    ("2.0.0rc1", "2.0.0", 1),
    ("1..2", "1.2", 0),
    ("1.02", "1.2", 0),
    ("1.2-3", "1.2.3", 0),
    ("1.99999999999999999999999", "1.99999999999999999999998", 1),
])
def test_version_compare(ver1, ver2, result):
    assert version_compare(ver1, ver2) == result
    assert version_compare(ver2=ver1, ver1=ver2) == -result


@pytest.mark.parametrize("ver1, ver2", [("r1.2", "1.2"), ("1.2.3a", "1.2.3"), ("", "1")])
def test_texts_with_an_empty_piece_fail(ver1, ver2):
    with pytest.raises(ValueError):
        version_compare(ver1, ver2)
    with pytest.raises(TypeError):
        version_compare(1.2, "1.2")


@pytest.mark.parametrize("installed, ver2, result", [("1.13.1+cu117", "1.13.1", 0), ("1.13.1+cu117", "1.13", 1),
                                                     ("2.13.0", "2.14", -1)])
def test_torch_version_compare_reads_the_installed_version_each_call(monkeypatch, installed, ver2, result):
    monkeypatch.setattr(torch, "__version__", installed)
    assert torch_version_compare(ver2) == result


def torchscript(path, members, compress=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compress) as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


@pytest.mark.parametrize("installed, warning", [
    ("1.6.0", None),
    ("1.7.1+cu110", "Pt model version is 1.6(same as you can check through <netron>), but the installed pytorch is "
                    "1.7.1+cu110. This could be some of the reason if loading pytorch model failed."),
    ("1.6.1", "but the installed pytorch is 1.6.1."),
])
@pytest.mark.parametrize("compress", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_format_version_against_the_installed_torch(tmp_path, monkeypatch, logs, installed, warning, compress):
    monkeypatch.setattr(torch, "__version__", installed)
    model = torchscript(tmp_path / "m.pt", [("archive/data.pkl", b"x"), ("archive/version", b"3\n")], compress)
    assert pt_version_check(model) is True
    texts = [t for lv, t in logs if lv == "WARNING"]
    if warning is None:
        assert texts == []
    else:
        assert len(texts) == 1 and warning in texts[0]


@pytest.mark.parametrize("members", [
    [("archive/version", b"3\n"), ("archive/data.pkl", b"x")],  # only the last member counts
    [("version", b"3\n")],  # no directory
])
def test_last_member_not_a_version_record(tmp_path, logs, members):
    assert pt_version_check(torchscript(tmp_path / "m.pt", members)) is True
    assert [t for lv, t in logs if lv == "WARNING"][0].endswith("Check pt model version failed")


@pytest.mark.parametrize("record", [b"7\n", b"3\r\n"])
def test_unknown_format_version_is_a_key_error(tmp_path, logs, record):
    with pytest.raises(KeyError) as e:
        pt_version_check(torchscript(tmp_path / "m.pt", [("a/version", record)]))
    assert e.value.args[0] == record.decode().split("\n")[0]
    assert logs == []


def test_files_that_are_no_archive(tmp_path):
    (tmp_path / "plain.pt").write_bytes(b"not a zip")
    with pytest.raises(ValueError, match="not a zip file"):
        pt_version_check(str(tmp_path / "plain.pt"))
    with pytest.raises(IndexError):
        pt_version_check(torchscript(tmp_path / "empty.pt", []))
    with pytest.raises(FileNotFoundError):
        pt_version_check(str(tmp_path / "missing.pt"))
