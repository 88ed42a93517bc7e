import os
import pathlib

import pytest

from vexo.api.vexo_utils import get_input_paths


def write_list(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


@pytest.mark.parametrize("content", ["", "\n\n", "  \t \n\r\n   \n"])
def test_list_without_samples_is_empty(tmp_path, content):
    assert get_input_paths(write_list(tmp_path / "list.txt", content)) == []


@pytest.mark.parametrize("content", [
    "a.jpg\n\n  b.jpg   c.npy  \n",
    "a.jpg\r\n\r\n  b.jpg   c.npy  \r\n",
    "a.jpg\r\r  b.jpg   c.npy  ",
])
def test_samples_split_at_blanks_whatever_the_line_ends(tmp_path, content):
    base = os.path.realpath(tmp_path)
    paths = get_input_paths(write_list(tmp_path / "set" / "list.txt", content))
    assert paths == [[f"{base}/set/a.jpg"], [f"{base}/set/b.jpg", f"{base}/set/c.npy"]]


def test_entries_are_joined_to_the_list_folder_and_normalised(tmp_path):
    base = os.path.realpath(tmp_path)
    content = "../other/z.jpg /x/y/../z.jpg ./sub//w.npy\na.jpg\tb.npy\n\ufeffnot-first\n"
    paths = get_input_paths(write_list(tmp_path / "set" / "list.txt", content))
    assert paths == [
        [f"{base}/other/z.jpg", "/x/z.jpg", f"{base}/set/sub/w.npy"],
        [f"{base}/set/a.jpg\tb.npy"],  # only the blank separates
        [f"{base}/set/\ufeffnot-first"],  # a byte-order mark is no white space
    ]


def test_folder_links_are_resolved_but_entry_links_are_not(tmp_path):
    real = tmp_path / "real"
    write_list(real / "set" / "list.txt", "in/a.jpg\n")
    (tmp_path / "link").symlink_to(real)
    base = os.path.realpath(real)
    assert get_input_paths(str(tmp_path / "link" / "set" / "list.txt")) == [[f"{base}/set/in/a.jpg"]]


def test_bare_file_name_resolves_against_the_working_directory(tmp_path, monkeypatch):
    write_list(tmp_path / "list.txt", "a.jpg\n")
    monkeypatch.chdir(tmp_path)
    assert get_input_paths("list.txt") == [[os.path.join(os.getcwd(), "a.jpg")]]
    assert os.getcwd() == os.path.realpath(tmp_path)


def test_working_directory_is_never_changed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = os.getcwd()
    get_input_paths(write_list(tmp_path / "deep" / "list.txt", "a.jpg\n"))
    assert os.getcwd() == before
    bad = write_list(tmp_path / "deep" / "bad.txt", b"a.jpg\n\xff\xfe.jpg\n")
    with pytest.raises(UnicodeDecodeError):
        get_input_paths(bad)
    assert os.getcwd() == before


@pytest.mark.parametrize("line, last", [
    (b"\xff\xfe.jpg", False),     # a byte no character starts with
    (b"a\xc3(.jpg b.jpg", False),  # a lead byte whose next byte does not continue it
    (b"x.jpg \xed\xa0\x80", True),  # a surrogate
    (b"x.jpg \xe4\xbd", True),    # the file ends inside a character
    (b"x.jpg \xe4\xbd", False),   # the line ends inside one
])
def test_text_that_is_not_utf8_is_the_hosts_decoding_error(tmp_path, line, last):
    lst = write_list(tmp_path / "list.txt", b"a.jpg\r\n" + line + (b"" if last else b"\nb.jpg\n"))
    with pytest.raises(UnicodeDecodeError) as got:
        get_input_paths(lst)
    with pytest.raises(UnicodeDecodeError) as host:
        (line if last else line + b"\n").decode("utf-8")
    e, h = got.value, host.value
    assert (e.encoding, e.object, e.start, e.end) == (h.encoding, line, h.start, min(h.end, len(line)))
    assert e.reason.startswith(h.reason) and "line 2" in e.reason and repr(lst) in e.reason
    assert isinstance(e, ValueError)


def test_missing_list_file_is_the_file_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        get_input_paths(str(tmp_path / "nope.txt"))
    with pytest.raises(IsADirectoryError):
        get_input_paths(str(tmp_path))


# The list's path as open() takes it: text with the file system's escapes, bytes or a path
# object. A NUL would end the C path early and read another file.
@pytest.mark.parametrize("kind", ["text", "bytes", "path object"])
@pytest.mark.parametrize("name", [b"list.txt", "list_é.txt".encode(), b"list\x86.txt"], ids=["ascii", "utf8", "not-utf8"])
def test_the_list_path_is_taken_by_its_bytes(tmp_path, name, kind):
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as f:
        f.write(b"a.jpg\n")
    given = {"text": os.fsdecode(path), "bytes": path, "path object": pathlib.Path(os.fsdecode(path))}[kind]
    assert get_input_paths(given) == [[str(tmp_path / "a.jpg")]]


def test_a_list_path_holding_a_nul_is_refused(tmp_path):
    write_list(tmp_path / "list.txt", "a.jpg\n")
    with pytest.raises(ValueError, match="embedded null byte"):
        get_input_paths(str(tmp_path / "list.txt") + "\0.bak")


def test_a_list_folder_whose_name_is_not_utf8_gives_paths_that_open(tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"set\x86")
    os.mkdir(folder)
    with open(os.path.join(folder, b"a.npy"), "wb") as f:
        f.write(b"data")
    with open(os.path.join(folder, b"list.txt"), "wb") as f:
        f.write(b"a.npy\n")
    (path,), = get_input_paths(os.path.join(folder, b"list.txt"))
    assert os.fsencode(path) == os.path.join(folder, b"a.npy")
    with open(path, "rb") as f:
        assert f.read() == b"data"
