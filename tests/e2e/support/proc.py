"""Processes and waits shared by the fixtures: every child dies with the run, every wait ends."""

import ctypes
import os
import select
import shutil
import subprocess
import threading
import time

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
# Debian puts sysctl, ip and their kind in sbin folders, which a user's PATH lacks unless root.
SBIN = ("/usr/local/sbin", "/usr/sbin", "/sbin")


def program(name, path=None):
    """The path of the program `name`: found on `path` (default: PATH), else in the sbin
    folders; a name with a slash is kept as it is. Raises FileNotFoundError naming where it looked."""
    if os.sep in name:
        return name
    path = path if path is not None else os.environ.get("PATH", os.defpath)
    found = shutil.which(name, path=path) or shutil.which(name, path=os.pathsep.join(SBIN))
    if not found:
        raise FileNotFoundError("no program %r on PATH (%s) or in %s" % (name, path, ", ".join(SBIN)))
    return found


def _resolved(args, env=None):
    """args with its program found as the child's PATH would find it, or in the sbin folders."""
    args = list(args)
    args[0] = program(args[0], (env or os.environ).get("PATH", os.defpath))
    return args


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


def holds_for(condition, seconds, what, step=0.1):
    """Reads `condition` again and again for `seconds` and fails at the first read where it does
    not hold: a watch for something that must not happen, which cannot fail by chance."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert condition(), what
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
    done = subprocess.run(_resolved(args, kw.get("env")), timeout=timeout, preexec_fn=die_with_us, **kw)
    if check and done.returncode != 0:
        err = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), done.returncode, (err or "").strip()))
    return done


def start(args, env=None, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    return subprocess.Popen(_resolved(args, env), env=env, preexec_fn=die_with_us, **kw)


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


def _stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()  # the name in parentheses may hold spaces
    return fields[0], int(fields[1])


def alive(pid):
    """Whether the process runs (a zombie that has ended but is not yet reaped does not)."""
    stat = _stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


def process_tree(pid):
    """The live processes of the tree rooted at `pid`: it and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(entry)
            if stat and stat[0] not in ("Z", "X"):
                children.setdefault(stat[1], []).append(int(entry))
    found, todo = set(), [pid] if alive(pid) else []
    while todo:
        p = todo.pop()
        if p not in found:
            found.add(p)
            todo.extend(children.get(p, []))
    return found
