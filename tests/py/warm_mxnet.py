"""The MXNet interpreter for tests with its imports done once (see mxnet_models.warm_python):

    MXNET_PYTHON -I warm_mxnet.py SOCKET
        the warm process: imports MXNet, NumPy and ONNX (about two seconds of CPU, nearly all
        of a conversion's), then forks one process for every script handed over on the
        abstract socket SOCKET; ends when its stdin closes.
    python -S -I warm_mxnet.py --hand-over SOCKET MXNET_PYTHON -I SCRIPT ARGS...
        the stand-in interpreter: hands SCRIPT, ARGS, its folder, environment and standard
        streams over and ends as the fork ends (with its exit status, or by its signal). A
        fork ends with the stand-in that handed it over. Where there is no warm process or
        the call is not of that form, it executes MXNET_PYTHON with the arguments instead.

A fork runs SCRIPT as `python -I SCRIPT` would (as `__main__`, on the interpreter's own path)
in a process that no other script ran in.
"""
import os
import signal
import struct
import sys

_HEADER = struct.Struct("!Q")


def _encode(cwd, argv, env):
    fields = [cwd, str(len(argv))] + argv + [f"{k}={v}" for k, v in env.items()]
    data = b"\0".join(os.fsencode(f) for f in fields)
    return _HEADER.pack(len(data)) + data


def _decode(data):
    fields = [os.fsdecode(f) for f in data.split(b"\0")]
    n = int(fields[1])
    return fields[0], fields[2:2 + n], dict(f.split("=", 1) for f in fields[2 + n:])


def hand_over(name, real, argv):
    import socket
    if len(argv) < 2 or argv[0] != "-I":
        os.execv(real, [real] + argv)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # not on it under -I
    from warm_server import ours
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("\0" + name)
        if not ours(s):
            raise OSError("the warm process runs as another user")
        socket.send_fds(s, [_encode(os.getcwd(), argv[1:], dict(os.environ))], [0, 1, 2])
    except OSError:
        os.execv(real, [real] + argv)
    reply = b""
    while chunk := s.recv(64):
        reply += chunk
    if not reply:
        sys.exit(f"warm_mxnet.py: the warm process ended before {argv[1]} did")
    code = int(reply)
    if code < 0:
        signal.signal(-code, signal.SIG_DFL)
        os.kill(os.getpid(), -code)
    os._exit(code)


def _run(cwd, argv, env):
    """In the fork: the script as the interpreter would run it; its exit status."""
    import runpy
    import traceback
    os.chdir(cwd)
    os.environ.clear()
    os.environ.update(env)
    sys.argv = list(argv)  # the path stays: under -I the script's folder is not put on it
    try:
        runpy.run_path(argv[0], run_name="__main__")
        code = 0
    except SystemExit as e:
        if e.code is None or isinstance(e.code, int):
            code = e.code or 0
        else:
            print(e.code, file=sys.stderr)
            code = 1
    except BaseException:
        traceback.print_exc()
        code = 1
    for f in (sys.stdout, sys.stderr):
        try:
            f.flush()
        except Exception:
            pass
    return code


def _supervise(conn):
    """In a fork of the warm process: receives one script, runs it in a fork of its own and
    answers that fork's exit status; kills it when the stand-in that handed it over ends."""
    import select
    import socket
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)  # the fork's status is waited for here
    data, fds, _, _ = socket.recv_fds(conn, 65536, 3)
    size = _HEADER.unpack_from(data)[0] + _HEADER.size
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return
        data += chunk
    caller = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
    cwd, argv, env = _decode(data[_HEADER.size:])
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            conn.close()
            for std, fd in enumerate(fds):
                os.dup2(fd, std)
                os.close(fd)
            code = _run(cwd, argv, env)
        finally:
            os._exit(code)
    for fd in fds:
        os.close(fd)
    watch = [os.pidfd_open(pid)]
    try:
        watch.append(os.pidfd_open(caller))
    except ProcessLookupError:
        os.kill(pid, signal.SIGKILL)
    while watch[0] not in select.select(watch, [], [])[0]:
        os.kill(pid, signal.SIGKILL)
        del watch[1:]
    _, status = os.waitpid(pid, 0)
    try:
        conn.sendall(b"%d" % os.waitstatus_to_exitcode(status))
    except OSError:
        pass


def main(name):
    import select
    import socket

    # Bound first: a script handed over meanwhile waits for the imports.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("\0" + name)
    listener.listen(16)
    # The warm board server's helpers (under -I this folder is not on the path).
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from warm_server import _end_with_parent, ours, reap
    finally:
        del sys.path[0]
    _end_with_parent(os.getppid())
    try:
        import numpy  # noqa: F401
        import onnx  # noqa: F401
        import mxnet  # noqa: F401
        from mxnet import gluon  # noqa: F401
        from mxnet.onnx import export_model  # noqa: F401
    except Exception:
        pass  # the scripts meet the same failure and report it
    signal.signal(signal.SIGCHLD, reap)
    while True:
        ready = select.select([0, listener], [], [])[0]
        if 0 in ready and not os.read(0, 4096):
            return
        if listener in ready:
            conn = listener.accept()[0]
            if not ours(conn):
                conn.close()
                continue
            pid = os.fork()
            if pid == 0:
                try:
                    listener.close()
                    _supervise(conn)
                finally:
                    os._exit(0)
            conn.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--hand-over"]:
        hand_over(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        main(sys.argv[1])
