"""The app's life: storage across restarts and SIGTERM, an exit that no running command holds up,
and SIGTERM or SIGINT that end the program whatever is open."""

import os
import signal
import time

import pytest

from Xlib import X
from Xlib.error import XError

from support.proc import alive, process_tree, wait_until
from test_unfinished_downloads import written
from test_web_interface_frame import (ATTACHMENT, CONTROLLER, DOWNLOAD_BODY, LINK, download_link, downloads_folder,
                                      open_frame, save_dialog, screen_shot, serve_controller_page, user_presses)

WRITE = """
const done = arguments[arguments.length - 1];
localStorage.setItem('e2e-local', 'kept');
const open = indexedDB.open('e2e-db', 1);
open.onupgradeneeded = () => open.result.createObjectStore('things');
open.onsuccess = () => {
  const tx = open.result.transaction('things', 'readwrite');
  tx.objectStore('things').put('kept', 'k');
  tx.oncomplete = () => { open.result.close(); done('stored'); };
  tx.onerror = () => done('tx failed');
};
open.onerror = () => done('open failed');
"""


def stored(app):
    return [app.local_storage("e2e-local"), app.indexed_db("e2e-db", "things")]


def test_storage_survives_a_restart_and_sigterm(app):
    assert app.driver.execute_async_script(WRITE) == "stored"
    assert app.close() == 0, "closing the window exits 0"

    app.start()
    assert stored(app) == ["kept", ["kept"]]
    assert os.path.isdir(os.path.join(app.profile.app_data, "storage")), \
        "the page's storage lives in $XDG_DATA_HOME/com.app.tessary"

    app.driver.execute_script("localStorage.setItem('e2e-after-term', 'kept')")
    assert app.pid() is not None, "the running copy holds the instance lock"
    assert app.terminate() == 0, "SIGTERM ends the program with 0"

    app.start()
    assert app.local_storage("e2e-after-term") == "kept", "SIGTERM loses no stored data"


def test_a_running_command_does_not_hold_up_the_exit(app, simulator):
    # The controller takes the request and never answers; the command would wait 30 s.
    silent, = simulator.start("10.0.5.20")
    silent.script("/hold", ["silent"])
    posted_at = time.monotonic()
    app.driver.execute_script(
        "window.webkit.messageHandlers.tessary.postMessage({cmd: 'http_native', args: {ip: '10.0.5.20', "
        "path: '/hold', method: 'GET', timeoutSecs: 30}}); return null")
    assert wait_until(lambda: silent.requests("/hold"), 15), "the command is running when the window closes"
    # The reference is the command's own time-out (30 s, from its start): an exit that waited for
    # the command comes no earlier than that, however busy the machine; any exit before it did not wait.
    assert app.close(60) == 0, "closing the window exits 0"
    waited = time.monotonic() - posted_at
    assert waited < 30, "the exit came %.1f s after the command started: it waited for the command" % waited


def test_reading_a_database_that_is_not_there_creates_none(app):
    assert app.indexed_db("no-such-db", "things") is None
    names = app.driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; indexedDB.databases().then(l => done(l.map(d => d.name)));")
    assert "no-such-db" not in names


def menus_of(xserver, pid):
    """The popup windows (a menu) that the process `pid` has on the screen."""
    def read(x):
        pid_atom = x.intern_atom("_NET_WM_PID")
        found = []
        for w in x.screen().root.query_tree().children:
            try:
                shown = w.get_attributes()
                prop = w.get_full_property(pid_atom, 0)
                if shown.map_state == X.IsViewable and shown.override_redirect and prop is not None \
                        and list(prop.value) == [pid]:
                    found.append(w.id)
            except XError:  # gone since the listing
                continue
        return found
    return xserver.call(read)


def ends_on(app, sig):
    """`sig` to the running copy: it ends with 0, and nothing of it (its WebKit processes
    included) is left running."""
    pid = app.pid()
    tree = process_tree(pid)
    assert len(tree) > 1, "the app's WebKit processes are not running"
    try:
        os.kill(pid, sig)
        code = app.exit_code(15)
        app._end_session()
        assert code == 0, "the app %s" % ("did not end" if code is None else "ended with %d" % code)
        assert wait_until(lambda: not any(alive(p) for p in tree), 20), "left running: %s" % [
            p for p in tree if alive(p)]
    finally:
        # A copy that stays would keep its grab of the pointer over the journeys after this one.
        for p in tree:
            if alive(p):
                os.kill(p, signal.SIGKILL)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_a_stop_signal_ends_the_program_while_a_context_menu_is_open(sig, consented_app, xserver, shot):
    app = consented_app
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    window = wait_until(lambda: xserver.window_of(pid), 10, what="the app's window")
    app.navigate("/settings")
    app.wait_for_text("Manage Systems")
    app.button("About").click()
    link = app.wait_for("a[href$='/en_eu/security']")
    # WebKit's own menu, from the user's right mouse button through the X server: it holds the grab.
    user_presses(app, xserver, window, link, button=3)
    assert wait_until(lambda: menus_of(xserver, pid), 10), "no context menu"
    screen_shot(xserver, shot("context-menu"))
    ends_on(app, sig)
    assert not menus_of(xserver, pid), "a menu stays on the screen"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_a_stop_signal_ends_the_program_while_the_save_dialog_is_open(sig, consented_app, simulator, profile,
                                                                      xserver, shot):
    app = consented_app
    downloads = downloads_folder(app, profile)
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl, LINK)
    ctl.serve_page("/files/report", DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    open_frame(app)
    download_link(app).click()
    wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog")
    screen_shot(xserver, shot("save-dialog"))
    ends_on(app, sig)
    # The pending dialog was answered as a cancel: nothing of the file anywhere in the folder.
    assert written(downloads) == {}
