"""A later start hands over to the running copy of its own graphical session, with the token
that lets the window come to the front; another session of the same user runs its own copy."""

import os
import subprocess

from Xlib import X, Xatom

from support.app import BINARY, holds_open
from support.display import Xvfb
from support.proc import start, stop, wait_until


def toplevel_of(x, pid):
    """The X window the app's process maps (no window manager here: a child of the root)."""
    return next((w.window for w in x.toplevels() if w.pid == pid), None)


def startup_id(x, window):
    """The startup id GDK keeps on the client leader, which applies to all the app's windows."""
    def read(d):
        leader = window.get_full_property(d.intern_atom("WM_CLIENT_LEADER"), 0)
        target = d.create_resource_object("window", leader.value[0]) if leader is not None else window
        prop = target.get_full_property(d.intern_atom("_NET_STARTUP_ID"), 0)
        return prop.value.decode() if prop is not None else None
    return x.call(read)


def server_time(x):
    """The X server's time now, as a launcher stamps a token with the time of the user's click."""
    def read(d):
        w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        try:
            w.change_property(d.intern_atom("E2E_NOW"), Xatom.STRING, 8, b"x")
            d.sync()
            event = x.next_event(lambda e: e.type == X.PropertyNotify and e.window.id == w.id, 10,
                                 "the PropertyNotify of a property just set")
            return event.time
        finally:
            w.destroy()
            d.sync()
    return x.call(read)


def test_a_later_start_hands_over_its_startup_token(app, profile, xserver, test_dir):
    pid = wait_until(app.pid, 10, what="the running copy holds its lock")
    window = wait_until(lambda: toplevel_of(xserver, pid), 10, what="the app's window")
    xserver.clear_focus()
    token = "launcher-7-e2e-tessary-0_TIME%d" % server_time(xserver)
    env = dict(profile.env, DESKTOP_STARTUP_ID=token)
    later = subprocess.run([BINARY], env=env, cwd=test_dir, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert later.returncode == 0
    # The running copy took the token for its window, and the window has the focus again.
    assert wait_until(lambda: startup_id(xserver, window) == token, 10), \
        startup_id(xserver, window)
    assert wait_until(lambda: xserver.focus() > 1, 10), "the window did not take the focus"
    assert app.pid() == pid
    app.screenshot("after-hand-over")


def focus_within(x, window):
    """Whether the X focus is on `window` or on a window inside it."""
    def read(d):
        f = d.get_input_focus().focus
        while not isinstance(f, int) and f.id != d.screen().root.id:
            if f.id == window:
                return True
            f = f.query_tree().parent
        return False
    return x.call(read)


def test_a_later_start_without_a_token_focuses_the_window_the_user_typed_in(app, profile, xserver, test_dir):
    pid = wait_until(app.pid, 10, what="the running copy holds its lock")
    window = wait_until(lambda: toplevel_of(xserver, pid), 10, what="the app's window").id
    # The user types in the window, so it has a time of its latest input ...
    app.driver.execute_script("window.addEventListener('keydown', () => { window.e2eTyped = true; })")
    xserver.press_keys(window, "a")
    app.wait(lambda d: d.execute_script("return window.e2eTyped === true"), 10, "the key reaches the page")

    # ... then goes to another program, which takes the focus after that.
    def other_program(d):
        w = d.screen().root.create_window(0, 0, 50, 50, 0, X.CopyFromParent)
        w.map()
        d.sync()
        w.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        return w
    other = xserver.call(other_program)
    try:
        assert wait_until(lambda: xserver.focus() == other.id, 10), "the other program has no focus"
        # A start from a terminal: no startup token.
        env = {k: v for k, v in profile.env.items() if k not in ("DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN")}
        later = subprocess.run([BINARY], env=env, cwd=test_dir, timeout=30,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert later.returncode == 0
        assert wait_until(lambda: focus_within(xserver, window), 10), \
            "the focus stays on %#x, not on the app's window %#x" % (xserver.focus(), window)
        assert app.pid() == pid
    finally:
        xserver.call(lambda d: (other.destroy(), d.sync()))


def test_another_graphical_session_of_the_user_runs_its_own_copy(app, profile, run_dir, test_dir):
    first = wait_until(app.pid, 10, what="the first copy holds its lock")
    other = Xvfb(run_dir)
    # The same user (same runtime folder), another display; its own web storage, so the two
    # copies share nothing but the guard's folder.
    data = os.path.join(test_dir, "other-data")
    env = dict(profile.env, DISPLAY=other.name, XDG_DATA_HOME=data, XDG_CACHE_HOME=data + "-cache")
    second = start([BINARY], env=env, cwd=test_dir)
    try:
        lock = profile.lock_file_for(other.name)
        assert wait_until(lambda: second.poll() is not None or holds_open(second.pid, lock), 20), \
            "the second copy never took its lock"
        assert second.poll() is None, "the second session's start handed over to the first session's copy"
        assert wait_until(lambda: other.focus() > 1, 20), "the second session shows no window"
        assert app.pid() == first
    finally:
        assert stop(second) == 0
        other.close()
