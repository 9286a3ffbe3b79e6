"""Processes and waits shared by the fixtures: every child dies with the run, every wait ends."""

import ctypes
import os
import select
import subprocess
import threading
import time

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def die_with_us():
    # Runs between fork and exec: a child outlives no run, also one that is killed.
    LIBC.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def wait_until(predicate, timeout, step=0.05, what=None):
    """The first true value of predicate() within timeout seconds; raises TimeoutError with
    `what` when given, else returns the last (false) value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            if what:
                raise TimeoutError("%s: not within %s s" % (what, timeout))
            return value
        time.sleep(step)


def read_line(fd, timeout):
    """The first line that comes on the file descriptor (without its newline), or None when the
    other end closes first or none comes within timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\n", 1)[0].decode()


def run(args, timeout=20, check=True, **kw):
    """A short command; its stderr goes into the error when it fails."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(args, timeout=timeout, preexec_fn=die_with_us, **kw)
    if check and done.returncode != 0:
        err = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), done.returncode, (err or "").strip()))
    return done


def start(args, env=None, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    return subprocess.Popen(args, env=env, preexec_fn=die_with_us, **kw)


def start_session_bus(socket_path, env=None, timeout=10):
    """A D-Bus session bus of our own at socket_path: (its process, its address)."""
    bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket_path],
                env, stdout=subprocess.PIPE)
    address = read_line(bus.stdout.fileno(), timeout)
    if not address:
        stop(bus)
        raise RuntimeError("dbus-daemon named no address within %s s" % timeout)
    return bus, address.strip()


def stop(p, grace=5):
    """Ends p: SIGTERM, then SIGKILL after `grace` seconds. Returns its exit code."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    return p.returncode


def in_network_namespace(ns_path, fn):
    """Runs fn() on a thread that has entered the network namespace at ns_path. A network
    namespace is per thread, and a socket stays in the namespace it was made in, so a socket
    returned from here can be used from any thread."""
    result = {}

    def body():
        try:
            fd = os.open(ns_path, os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns %s" % ns_path)
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(30)
    if "error" in result:
        raise result["error"]
    if "value" not in result:
        raise TimeoutError("no answer from inside %s within 30 s" % ns_path)
    return result["value"]
