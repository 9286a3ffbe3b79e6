"""The installed program: the Debian package's executable (the release build, without
automation), started as its desktop entry says, opens its window on the consent screen.

The release build has no WebDriver, so the window is found and pictured through the X server:
every X call goes through the run's one connection (`xserver.call`), which reads its events and
connects again when the server dropped it. A window is known as this start's by the startup id
the start carried (GDK keeps it on the window's client leader) and by its _NET_WM_PID, which
must be a live process of the tree this test started: windows of earlier starts cannot pass."""

import configparser
import json
import os
import shlex
import uuid

import pytest
from Xlib import X
from Xlib.protocol import event as xevent

from support.app import ROOT, App
from support.proc import alive, process_tree, run, start, stop, wait_until

THUMB = (160, 110)


def package_path():
    with open(os.path.join(ROOT, "config/app.json")) as f:
        p = json.load(f)["package"]
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    return os.path.join(ROOT, "build/release", "%s_%s_%s.deb" % (p["packageName"], p["version"], arch))


@pytest.fixture
def unpacked(test_dir):
    """The package unpacked into a scratch root, as dpkg would install it."""
    deb = package_path()
    if not os.path.isfile(deb):
        pytest.fail("no package at %s: scripts/package.sh builds it (scripts/test.sh does before this suite)" % deb)
    root = os.path.join(test_dir, "root")
    run(["dpkg-deb", "-x", deb, root], timeout=60)
    return root


def desktop_entry(root):
    entry = configparser.RawConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(root, "usr/share/applications/com.app.tessary.desktop"))
    return entry["Desktop Entry"]


def windows_of(xserver, startup_id, root_pid):
    """The mapped top-level windows of this start: those that carry its startup id and whose
    _NET_WM_PID is a live process of the tree rooted at `root_pid`: [(window, title, (name, class))]."""
    tree = process_tree(root_pid) if root_pid else set()
    return [(w.window, w.title, w.wm_class) for w in xserver.toplevels()
            if w.startup_id == startup_id and w.pid in tree and alive(w.pid)]


def seen_windows(xserver):
    """Every mapped top-level window, for a failure's message."""
    return [(hex(w.window.id), w.pid, "alive" if w.pid and alive(w.pid) else "dead", w.title, w.startup_id)
            for w in xserver.toplevels()]


def capture(display, window, path):
    """The window as the X server shows it, into a PNG; and the same as a small grey picture."""
    run(["import", "-display", display, "-window", str(window.id), path], timeout=20)
    thumb = run(["convert", path, "-resize", "%dx%d!" % THUMB, "-colorspace", "Gray", "-depth", "8", "gray:-"],
                timeout=20).stdout
    assert len(thumb) == THUMB[0] * THUMB[1]
    return thumb


def difference(a, b):
    """Mean difference of two grey pictures, 0 (equal) to 255."""
    return sum(abs(p - q) for p, q in zip(a, b)) / len(a)


def spread(picture):
    """Mean distance of the pixels from their mean: about 0 for a blank picture."""
    mean = sum(picture) / len(picture)
    return sum(abs(p - mean) for p in picture) / len(picture)


def close_window(xserver, window):
    """Asks the window to close, as a window manager's close button does."""
    def send(x):
        protocols = x.intern_atom("WM_PROTOCOLS")
        message = xevent.ClientMessage(window=window, client_type=protocols,
                                       data=(32, [x.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message)
        x.flush()
    xserver.call(send)


def test_the_packaged_program_starts_from_its_desktop_entry_on_the_consent_screen(unpacked, profile, maker_site,
                                                                                  networks, xserver, test_dir, shot):
    # The test build's consent screen, pictured the same way, is what the user must see.
    reference_id = "e2e-test-build-%s" % uuid.uuid4().hex
    app = App(profile, test_dir, shot)
    try:
        app.start(startup_id=reference_id)
        app.wait_for_text("End User License Agreement")
        app.screenshot("test-build-consent-webdriver")  # also waits until the page has painted
        seen = wait_until(lambda: windows_of(xserver, reference_id, app.pid()), 30)
        assert len(seen) == 1, "the test build's window (pid %s, startup id %s): %r; all windows: %r" % (
            app.pid(), reference_id, seen, seen_windows(xserver))
        (reference_window, _, _), = seen
        reference = capture(xserver.name, reference_window, shot("test-build-consent"))
        assert app.close() == 0  # one copy per display: the packaged one must be the first
    finally:
        app.quit()

    entry = desktop_entry(unpacked)
    command = [a for a in shlex.split(entry["Exec"]) if not a.startswith("%")]
    bindir = os.path.join(unpacked, "usr/bin")
    # A launcher gives a desktop entry with StartupNotify=true a startup id of its own.
    assert entry.get("StartupNotify") == "true"
    startup_id = "e2e-launcher-%s" % uuid.uuid4().hex
    env = dict(profile.env, PATH=bindir + os.pathsep + profile.env["PATH"], DESKTOP_STARTUP_ID=startup_id)
    log = open(os.path.join(profile.root, "packaged.log"), "w+")
    packaged = start(command, env, cwd=profile.home, stderr=log)
    try:
        assert os.path.realpath("/proc/%d/exe" % packaged.pid) == os.path.realpath(os.path.join(bindir, "tessary"))
        found = wait_until(lambda: packaged.poll() is None and windows_of(xserver, startup_id, packaged.pid), 30)
        if not found:
            log.seek(0)
            pytest.fail("no window of the packaged program (%s; windows: %r); its messages:\n%s"
                        % ("running" if packaged.poll() is None else "ended %s" % packaged.returncode,
                           seen_windows(xserver), log.read()[-2000:]))
        assert len(found) == 1, found
        (window, title, wm_class), = found
        assert title == "Tessary"
        assert entry["StartupWMClass"] in wm_class, "the desktop entry names the window's class"

        # The page paints a little after the window maps: wait for the consent screen.
        picture = shot("consent")
        state = {}

        def looks_like_reference():
            state["thumb"] = capture(xserver.name, window, picture)
            return difference(state["thumb"], reference) < 4
        wait_until(looks_like_reference, 30, step=0.5)
        assert spread(reference) > 10, "the test build's consent screen is not blank"
        assert difference(state["thumb"], reference) < 4, \
            "the packaged window does not show the consent screen (see %s)" % picture

        close_window(xserver, window)
        assert packaged.wait(20) == 0
    finally:
        stop(packaged)
        log.close()
