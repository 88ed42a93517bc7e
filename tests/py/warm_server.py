"""Forks our board server for tests (see boards.start_server), run as `python warm_server.py
SOCKET ROOM`.

Done once here, not in every server: the imports of NumPy, ONNX and onnxruntime, about two
seconds of CPU a server (most of it ONNX's). The package itself and the server module are
imported afresh in each fork, under the test's environment, arguments and folder, as
`python -m vexo.api.vexo_server` would. Reads one JSON request a line on stdin, answers the
fork's pid a line on stdout; ends when stdin closes.

A board's server program (boards.board_server_script) is started by the toolkit through the
stand-in adb, and must be a process of the board: one whose command line names its path on
the board's file system, which is how the board's `ps` and `killall` find it. Such a
program runs `python -S warm_server.py --hand-over SOCKET COMMAND...`, which sends COMMAND
(`python -m MODULE ARGS...`), its environment and folder to the abstract socket SOCKET this
process listens on, and ends. The fork takes COMMAND as its command line, written over this
process's (ROOM, a long argument, makes the space for it), and runs the module; where it
cannot, it executes COMMAND itself. Without this process the program executes COMMAND.
"""
import os
import signal
import struct
import sys


def ours(sock):
    """Whether the process at the other end of a connected UNIX socket runs as this user.
    An abstract socket has no file permissions: any user of the machine may reach it, and
    what goes through it is run."""
    import socket
    _, uid, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return uid == os.getuid()


def hand_over(warm, command):
    """Run by a board's server program: the fork's pid once COMMAND is handed over, else
    COMMAND replaces this process."""
    import socket
    fields = [os.getcwd(), str(len(command))] + command + [f"{k}={v}" for k, v in os.environ.items()]
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect("\0" + warm)
            if not ours(s):
                raise OSError("the warm process runs as another user")
            s.sendall(b"\0".join(os.fsencode(f) for f in fields))
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(64):
                reply += chunk
        return int(reply)
    except (OSError, ValueError):
        os.execv(command[0], command)


def _request(data):
    fields = [os.fsdecode(f) for f in data.split(b"\0")]
    n = int(fields[1])
    command = fields[2:2 + n]
    env = dict(f.split("=", 1) for f in fields[2 + n:])
    return {"cwd": fields[0], "command": command, "env": env}


def _set_command_line(command):
    """Writes `command` over this process's command line (what /proc/PID/cmdline shows);
    False where it does not fit."""
    import ctypes
    with open("/proc/self/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    start, end = int(stat[45]), int(stat[46])  # arg_start and arg_end, fields 48 and 49
    data = b"\0".join(os.fsencode(a) for a in command) + b"\0"
    if not start or len(data) > end - start:
        return False
    ctypes.memmove(start, data.ljust(end - start, b"\0"), end - start)
    return True


def serve(req, ready):
    fd = os.open(os.devnull, os.O_RDWR)
    for std in (0, 1, 2):
        os.dup2(fd, std)
    os.close(fd)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    os.chdir(req["cwd"])
    os.environ.clear()
    os.environ.update(req["env"])
    module, args = "vexo.api.vexo_server", req.get("args", [])
    command = req.get("command")
    if command:
        if command[1:2] != ["-m"] or len(command) < 3 or not _set_command_line(command):
            os.execve(command[0], command, req["env"])
        module, args = command[2], command[3:]
    # Its command line is set: the parent answers now (an executed command closes `ready`).
    os.close(ready)
    # The path `python -m` starts with: the folder it runs in, then $PYTHONPATH's.
    sys.path[0] = req["cwd"]
    sys.path[1:1] = [p for p in req["env"].get("PYTHONPATH", "").split(os.pathsep) if p]
    import runpy
    sys.argv = [module.rsplit(".", 1)[-1]] + args
    runpy.run_module(module, run_name="__main__", alter_sys=True)


def reap(signum, frame):
    # Waited for, not ignored: a fork's CPU time then counts in this process's children.
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def _end_with_parent(parent):
    """A server outlives no test process: one that a test's clean-up missed (a toolkit
    restarting the server just then) ends with this process, at the latest with the test run."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


def _fork(req, close=()):
    """The fork's pid, once it shows the command line it was asked for."""
    waiting, ready = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(waiting)
            for c in close:
                c.close()
            _end_with_parent(parent)
            serve(req, ready)
            code = 0
        finally:
            os._exit(code)
    os.close(ready)
    os.read(waiting, 1)
    os.close(waiting)
    return pid


def main(argv):
    import json
    import select
    import socket

    # Bound first: a board's server program handed over meanwhile waits for the imports.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("\0" + argv[0])
    listener.listen(16)

    import numpy  # noqa: F401
    import onnx  # noqa: F401
    import onnxruntime  # noqa: F401

    signal.signal(signal.SIGCHLD, reap)
    pending = b""
    while True:
        ready = select.select([0, listener], [], [])[0]
        if listener in ready:
            conn = listener.accept()[0]
            with conn:
                if not ours(conn):
                    continue
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                try:
                    req = _request(data)
                except (ValueError, IndexError):
                    continue
                conn.sendall(b"%d" % _fork(req, (conn, listener)))
        if 0 in ready:
            chunk = os.read(0, 65536)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                sys.stdout.write(f"{_fork(json.loads(line), (listener,))}\n")
                sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--hand-over"]:
        hand_over(sys.argv[2], sys.argv[3:])
    else:
        main(sys.argv[1:])
