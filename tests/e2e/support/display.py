"""A private X server for the run. -displayfd lets Xvfb pick a free display number, so runs in
other worktrees at the same time never meet."""

import collections
import os
import select
import time

from Xlib import XK, X, Xatom
from Xlib import display as xdisplay
from Xlib.error import ConnectionClosedError, DisplayError, XError
from Xlib.ext import xtest

from .proc import read_line, start, stop, wait_until

# A mapped top-level window as toplevels() finds it. `pid` is its _NET_WM_PID (None when not
# set); `startup_id` the _NET_STARTUP_ID that GDK keeps on the client leader (the
# DESKTOP_STARTUP_ID of the start that made the window), None when the start had none.
Toplevel = collections.namedtuple("Toplevel", "window pid title wm_class startup_id")


class Xvfb:
    def __init__(self, work):
        self.log = open(os.path.join(work, "xvfb.log"), "w+")
        rfd, wfd = os.pipe()
        # -noreset: the server keeps its state when its last client goes (between two apps), so
        # nothing of it changes under a test that connects at that moment.
        self.process = start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              "-ac", "-noreset"], pass_fds=(wfd,), stderr=self.log)
        os.close(wfd)
        try:
            text = (read_line(rfd, 20) or "").strip()
        finally:
            os.close(rfd)
        self.name = ":" + text if text.isdigit() else None
        self.x = wait_until(lambda: self.process.poll() is None and self.name and self._connect(), 20, step=0.2)
        if not self.x:
            self.log.seek(0)
            raise RuntimeError("cannot connect to the private X server (display %r, Xvfb %s):\n%s"
                               % (text, "running" if self.process.poll() is None else "ended %s"
                                  % self.process.returncode, self.log.read()[-2000:]))

    def _connect(self):
        try:
            return xdisplay.Display(self.name)
        except (DisplayError, OSError):
            return None

    def _call(self, fn):
        # The server sends every client events (keyboard mappings of each app that starts); an
        # idle connection that never reads them is dropped in the end. So read them, and open
        # a new connection when the old one is gone.
        for attempt in (1, 2):
            try:
                while self.x.pending_events():
                    self.x.next_event()
                return fn(self.x)
            except (ConnectionClosedError, OSError):
                if attempt == 2:
                    raise
                try:
                    self.x.close()
                except Exception:
                    pass
                self.x = wait_until(self._connect, 10, step=0.2, what="a new connection to " + str(self.name))

    def call(self, fn):
        """fn(display) on a live connection to the server; answers what fn answers."""
        return self._call(fn)

    def next_event(self, wanted, timeout, what="the event"):
        """Inside call(fn): the first event on `x` (the connection fn was given) for which
        wanted(event) is true, within timeout seconds, else TimeoutError naming `what`."""
        x = self.x
        deadline = time.monotonic() + timeout
        while True:
            while x.pending_events():
                event = x.next_event()
                if wanted(event):
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("%s: not within %s s" % (what, timeout))
            select.select([x.fileno()], [], [], min(left, 0.2))

    def toplevels(self):
        """The mapped top-level windows now (no window manager here: children of the root),
        as [Toplevel]."""
        def read(x):
            pid_atom = x.intern_atom("_NET_WM_PID")
            name_atom = x.intern_atom("_NET_WM_NAME")
            leader_atom = x.intern_atom("WM_CLIENT_LEADER")
            startup_atom = x.intern_atom("_NET_STARTUP_ID")
            utf8 = x.intern_atom("UTF8_STRING")
            found = []
            for w in x.screen().root.query_tree().children:
                try:
                    if w.get_attributes().map_state != X.IsViewable:
                        continue
                    owner = w.get_full_property(pid_atom, Xatom.CARDINAL)
                    title = w.get_full_property(name_atom, utf8)
                    leader = w.get_full_property(leader_atom, Xatom.WINDOW)
                    holder = x.create_resource_object("window", leader.value[0]) if leader else w
                    startup = holder.get_full_property(startup_atom, X.AnyPropertyType)
                    found.append(Toplevel(w, owner.value[0] if owner else None,
                                          title.value.decode(errors="replace") if title else w.get_wm_name(),
                                          w.get_wm_class(), startup.value.decode() if startup else None))
                except XError:  # the window (or its leader) went away meanwhile
                    continue
            return found
        return self._call(read)

    def focus(self):
        """The window that holds the input focus (0 none, 1 the pointer root)."""
        f = self._call(lambda x: x.get_input_focus().focus)
        return f if isinstance(f, int) else f.id

    def clear_focus(self):
        def clear(x):
            x.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime)
            x.sync()
        self._call(clear)

    def window_of(self, pid):
        """The id of the main window that the process `pid` maps (no window manager here: a child of
        the root, transient for none), or None while there is none."""
        def find(x):
            pid_atom = x.intern_atom("_NET_WM_PID")
            for w in x.screen().root.query_tree().children:
                try:
                    prop = w.get_full_property(pid_atom, 0)
                    if (prop is not None and list(prop.value) == [pid] and w.get_wm_transient_for() is None
                            and w.get_attributes().map_state == X.IsViewable):
                        return w.id
                except XError:  # gone since the listing
                    continue
            return None
        return self._call(find)

    def press_keys(self, window, *keys):
        """A key chord typed into `window` as a keyboard sends it, through the X server (XTest):
        the keys go down in the order given and up in the reverse order. Keys are keysym names:
        press_keys(w, "Shift_L", "Tab"). Returns once the server has taken the events; the app
        gets them after that, so wait for what they do."""
        def send(x):
            codes = []
            for name in keys:
                code = x.keysym_to_keycode(XK.string_to_keysym(name))
                if not code:
                    raise ValueError("the server's keyboard has no key %r" % name)
                codes.append(code)
            # A focus change the window already has would still send it focus events.
            if getattr(x.get_input_focus().focus, "id", None) != window:
                x.set_input_focus(window, X.RevertToParent, X.CurrentTime)
            for code in codes:
                xtest.fake_input(x, X.KeyPress, code)
            for code in reversed(codes):
                xtest.fake_input(x, X.KeyRelease, code)
            x.sync()
        self._call(send)

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass
        stop(self.process)
        self.log.close()
