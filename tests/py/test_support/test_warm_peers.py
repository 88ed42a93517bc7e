"""The warm processes the suite forks servers and scripts from run what a connection on their
abstract socket hands them: only a process of the same user may hand anything over."""
import os
import socket
import subprocess
import sys
import time

import pytest

import boards
import warm_mxnet

OTHER_UID = 65534  # nobody


def _as(uid, send):
    """Runs `send` in a child of user `uid`; its exit status."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if uid != os.getuid():
                os.setgid(uid)
                os.setuid(uid)
            send()
            code = 0
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def _wait_bound(name):
    for _ in range(400):  # up to 20 s on a loaded host
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            if s.connect_ex("\0" + name) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {name}")


def _to_board_warm(name, marker):
    def send():
        fields = ["/", "2", "/usr/bin/touch", marker]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect("\0" + name)
            try:  # a refusing process closes the connection
                s.sendall(b"\0".join(os.fsencode(f) for f in fields))
                s.shutdown(socket.SHUT_WR)
                s.recv(64)
            except ConnectionError:
                pass
    return send


def _to_mxnet_warm(name, script):
    def send():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect("\0" + name)
            fds = [os.open(os.devnull, os.O_RDWR) for _ in range(3)]
            try:
                socket.send_fds(s, [warm_mxnet._encode("/", [script], {})], fds)
                s.recv(64)
            except ConnectionError:
                pass
    return send


def _board_warm(tmp_path, marker):
    """The send of the warm board server's request to run `touch MARKER`; no clean-up."""
    proc = boards._warm_process()
    assert proc is not None
    _wait_bound(proc.socket_name)
    return _to_board_warm(proc.socket_name, str(marker)), lambda: None


def _mxnet_warm(tmp_path, marker):
    """The same for a script handed to a warm interpreter of its own; its clean-up."""
    script = tmp_path / "script.py"
    script.write_text(f"open({str(marker)!r}, 'w').close()\n")
    name = f"vexo_test_peers_{os.getpid()}_{os.urandom(6).hex()}"
    proc = subprocess.Popen([sys.executable, "-I", warm_mxnet.__file__, name], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _wait_bound(name)
    return _to_mxnet_warm(name, str(script)), lambda: boards.warm_end(proc)


@pytest.mark.skipif(os.getuid() != 0, reason="another user's process needs root to make")
@pytest.mark.parametrize("warm", [_board_warm, _mxnet_warm], ids=["board server", "interpreter"])
@pytest.mark.parametrize("uid, runs", [(None, True), (OTHER_UID, False)], ids=["same user", "another user"])
def test_only_the_same_user_hands_over(tmp_path, warm, uid, runs):
    os.chmod(tmp_path, 0o777)
    marker = tmp_path / "ran"
    send, end = warm(tmp_path, marker)
    try:
        assert _as(os.getuid() if uid is None else uid, send) == 0
        for _ in range(100):  # the board server's fork runs on after it answers
            if marker.exists():
                break
            time.sleep(0.02)
        assert marker.exists() == runs
    finally:
        end()
