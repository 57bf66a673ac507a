# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the Python tests share with the C++ ones (tests/support/process.h):
the built programs, scratch folders, programs started so that they never
outlive the test, the simulator awaited by its ready line, and a wait on a
condition with a deadline."""
import atexit
import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# The build names its programs in the tests' environment.
_PROGRAM_VARIABLES = {"satlink-sim": "SATLINK_SIM", "satlink-hub": "SATLINK_HUB", "satlink": "SATLINK_TOOL"}


def program(name):
    """The path of a program this build made ("satlink-sim", "satlink-hub",
    "satlink"); KeyError when the test's environment does not name it."""
    return os.environ[_PROGRAM_VARIABLES[name]]


def scratch(name, parent=None):
    """A fresh folder (under `parent`, else the system's), for the caller to remove."""
    return tempfile.mkdtemp(prefix="satlink-%s." % name, dir=parent)


class Scratch:
    """A fresh folder removed when the `with` block ends, however it ends."""

    def __init__(self, name, parent=None):
        self.path = scratch(name, parent)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, True)


def wait_until(condition, timeout, step=0.05):
    """Calls `condition` until it returns something true or `timeout` seconds
    passed; its last result. It is called once more at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(min(step, max(0.0, deadline - time.monotonic())))


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_started = []
_started_lock = threading.Lock()


def _die_with_parent():
    # Runs in the child before exec: killed when the test's process ends.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start(cmd, **popen):
    """subprocess.Popen for a program that dies with the test: in a process
    group of its own (stop() takes what it started too) and, started from
    the main thread, killed by the kernel if the test's process dies. The
    signal comes when the starting thread ends, so a program started by
    another thread relies on stop() and the exit handler."""
    if threading.current_thread() is threading.main_thread() and threading.active_count() == 1:
        popen.setdefault("preexec_fn", _die_with_parent)
    proc = subprocess.Popen(cmd, process_group=0, **popen)
    with _started_lock:
        _started.append(proc)
    return proc


def stop(proc, sig=signal.SIGTERM, grace=10):
    """Sends `sig` and waits; SIGKILL after `grace` seconds. Then whatever is
    left of its group goes too. Its exit status (negative: a signal)."""
    if proc.returncode is None:
        try:
            fd = os.pidfd_open(proc.pid)
        except ProcessLookupError:
            fd = None
        if fd is not None:
            try:
                # Not through Popen, which would reap it first: until it is
                # reaped its group's number cannot be anyone else's.
                os.kill(proc.pid, sig)
                if not select.select([fd], [], [], grace)[0]:
                    os.kill(proc.pid, signal.SIGKILL)
                    select.select([fd], [], [])
                try:
                    if os.getpgid(proc.pid) == proc.pid:
                        os.killpg(proc.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            finally:
                os.close(fd)
        proc.wait()
    return proc.returncode


@atexit.register
def _stop_all():
    # A test that failed before its cleanup leaves nothing running.
    with _started_lock:
        left = list(_started)
    for proc in left:
        if proc.poll() is None:
            stop(proc, signal.SIGKILL)


def _read_line(fd, deadline, buffered):
    while b"\n" not in buffered[0]:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        buffered[0] += chunk
    line, _, rest = buffered[0].partition(b"\n")
    buffered[0] = rest
    return line.decode("utf-8", "replace")


def ready_field(line, key):
    """A value of the simulator's ready line ("controle" gives "127.0.0.1:PORT")."""
    for word in line.split(" ")[1:]:
        k, _, v = word.partition("=")
        if k == key:
            return v
    return None


class SimProcess:
    """satlink-sim, ready: it printed its port and then its ready line
    ("pronto porta=... pid=N") before the constructor returns. Its standard
    error goes to `stderr` (a file object or path; None: inherited)."""

    def __init__(self, *args, stderr=None, program_path=None, timeout=30):
        self.path = program_path or program("satlink-sim")
        err = open(stderr, "w") if isinstance(stderr, str) else stderr
        out_read, out_write = os.pipe()
        try:
            self.proc = start([self.path, *args], stdout=out_write, stderr=err)
        finally:
            os.close(out_write)
            if isinstance(stderr, str):
                err.close()
        # Kept open for the later port lines (after a hang-up or replug).
        self._out = out_read
        self._buffered = [b""]
        # It writes nothing and ends with code 1 when it cannot start, so
        # the end of its output ends this wait; the deadline guards a hang.
        deadline = time.monotonic() + timeout
        self.port = _read_line(out_read, deadline, self._buffered) or ""
        self.ready_line = _read_line(out_read, deadline, self._buffered) or ""
        if not self.port or not self.ready_line.startswith("pronto porta=%s " % self.port):
            status = stop(self.proc, signal.SIGKILL)
            os.close(self._out)
            raise RuntimeError("the simulator did not say it was ready (port %r, then %r; status %s)" %
                               (self.port, self.ready_line, status))

    def field(self, key):
        return ready_field(self.ready_line, key)

    def line(self, timeout=30):
        """The next line it prints (a new port); None when none came."""
        return _read_line(self._out, time.monotonic() + timeout, self._buffered)

    def stop(self, sig=signal.SIGTERM, grace=10):
        status = stop(self.proc, sig, grace)
        if self._out >= 0:
            os.close(self._out)
            self._out = -1
        return status
