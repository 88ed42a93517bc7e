"""Stand-in boards for tests: the state the package's stand-in adb and board_relay read
(under $VEXO_BOARD_ROOT), clean-up of the board processes a test started, and our board
server started on a socket of its own."""
import atexit
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

CHIP_COMPATIBLE = "vendor,{chip}-evb\0vendor,{chip}\0"
LINUX_VERSION = "Linux version 5.10.110 (builder@host) (gcc 10.3) #1 SMP\n"
ANDROID_VERSION = "Linux version 5.10.110-android12-9 (build@host) (Android (7284624) clang 14.0.4) #1 SMP\n"
# Stays alive until stopped, under its own board path (how the board's ps finds it).
DUMMY_SERVER = "#!/bin/sh\n# vexo_server 1.6.2 build 2026-12-01\nwhile true; do sleep 0.2; done\n"


class _Forked:
    """A server forked by the warm process: what tests use of a Popen (it is not our child,
    so its end is waited for through a process descriptor)."""

    def __init__(self, pid):
        self.pid, self.returncode = pid, None

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def poll(self):
        return self.wait(0)

    def wait(self, timeout=None):
        try:
            fd = os.pidfd_open(self.pid)
        except ProcessLookupError:
            self.returncode = -signal.SIGKILL if self.returncode is None else self.returncode
            return self.returncode
        try:
            if select.select([fd], [], [], timeout)[0]:
                self.returncode = -signal.SIGKILL
        finally:
            os.close(fd)
        return self.returncode


_warm = []


def warm_end(proc):
    """Ends a warm process and waits for it."""
    proc.stdin.close()  # its loop ends on that
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


WARM_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "warm_server.py")


def _warm_process():
    """This process's warm server process, started on first use; None where it cannot be had."""
    if _warm and _warm[0].poll() is not None:
        _warm.clear()
    if not _warm:
        name = f"vexo_test_warm_{os.getpid()}_{os.urandom(6).hex()}"
        try:
            # The long last argument is room for the command lines of the board servers it forks.
            proc = subprocess.Popen([sys.executable, WARM_SERVER, name, "-" * 4096],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
        except OSError:
            return None
        proc.socket_name = name
        atexit.register(warm_end, proc)
        _warm.append(proc)
    return _warm[0]


def _warm_fork(args, env):
    """The pid of a server forked by this process's warm server process; None where it
    cannot be had (the caller then starts the interpreter)."""
    proc = _warm_process()
    if proc is None:
        return None
    try:
        proc.stdin.write(json.dumps({"args": args, "env": env, "cwd": os.getcwd()}) + "\n")
        proc.stdin.flush()
        return int(proc.stdout.readline())
    except (OSError, ValueError):
        proc.kill()
        _warm.clear()
        return None


def start_server(name, py_root, **env):
    """Our board server on the abstract socket `name`, once it accepts connections: forked
    from a process that has its slow imports done, else a fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=py_root, **env)
    pid = _warm_fork([name], env)
    if pid is not None:
        proc = _Forked(pid)
    else:
        proc = subprocess.Popen([sys.executable, "-m", "vexo.api.vexo_server", name], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):  # up to 20 s: a loaded host starts the interpreter slowly
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0" + name)
            break
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    return proc


def board_server_script(py_root):
    """A board's server program that is our board server, started as the board starts it
    (`ps` and `killall` on the board find it by its path, its last argument): handed over
    to the warm server process, which forks it with its imports done, else executed."""
    python = shlex.quote(sys.executable)
    command = f'{python} -m vexo.api.vexo_server "$VEXO_TRANSFER_SOCKET" "$0"'
    proc = _warm_process()
    if proc is not None:
        command = f"{python} -S {shlex.quote(WARM_SERVER)} --hand-over {proc.socket_name} {command}"
    return f"#!/bin/sh\n# vexo_server 2.1.0 build 2026-12-01\nPYTHONPATH={shlex.quote(py_root)} exec {command}\n"


class Boards:
    def __init__(self, root):
        self.root = str(root)
        os.makedirs(self.root, exist_ok=True)

    def add(self, serial, chip="sx900", os_type="Linux", aarch="aarch64", server_path=None, state="device"):
        """A board; its server program is the dummy unless `server_path` names another."""
        board = Board(os.path.join(self.root, serial))
        board.write("/proc/device-tree/compatible", CHIP_COMPATIBLE.format(chip=chip) if chip else "vendor,evb\0")
        board.write("/proc/version", ANDROID_VERSION if os_type == "Android" else LINUX_VERSION)
        with open(os.path.join(board.dir, "machine"), "w") as f:
            f.write("aarch64\n" if aarch == "aarch64" else "armv7l\n")
        with open(os.path.join(board.dir, "state"), "w") as f:
            f.write(state + "\n")
        if server_path is not False:
            small = chip in ("lq310", "lq320", "lq310b", "lq320b", "lq330b", "sx100")
            path = "/oem/usr/bin/vexo_server" if small else (
                "/vendor/bin/vexo_server" if os_type == "Android" else "/usr/bin/vexo_server")
            if server_path:
                os.makedirs(os.path.dirname(board.path(path)), exist_ok=True)
                shutil.copy(server_path, board.path(path))
                os.chmod(board.path(path), 0o755)
            else:
                board.write(path, DUMMY_SERVER, mode=0o755)
        return board

    def calls(self):
        """The argument lists adb was run with, oldest first."""
        try:
            with open(os.path.join(self.root, "calls")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def clear_calls(self):
        open(os.path.join(self.root, "calls"), "w").close()

    def set_ntb(self, listing):
        with open(os.path.join(self.root, "ntb"), "w") as f:
            f.write(listing)

    def forwards(self):
        try:
            with open(os.path.join(self.root, "forwards")) as f:
                return [line.split() for line in f if line.strip()]
        except OSError:
            return []

    def processes(self):
        """Host pids of processes started from any board's file system."""
        pids = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.decode(errors="replace").startswith(self.root + "/") for a in args):
                pids.append(int(p))
        return pids

    def stop_all(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Board:
    def __init__(self, dir):
        self.dir = dir
        self.serial = os.path.basename(dir)
        self.fs = os.path.join(dir, "fs")
        os.makedirs(self.fs, exist_ok=True)

    def path(self, board_path):
        return self.fs + board_path

    def write(self, board_path, text, mode=None):
        host = self.path(board_path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(host, mode)

    def read(self, board_path):
        with open(self.path(board_path)) as f:
            return f.read()

    def server_pids(self):
        out = []
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    with open(f"/proc/{p}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if any(a.decode(errors="replace").startswith(self.fs + "/") and a.endswith(b"vexo_server")
                       for a in args):
                    out.append(int(p))
        return out

    def wait_server(self, running=True, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if bool(self.server_pids()) == running:
                return True
            time.sleep(0.05)
        return False
