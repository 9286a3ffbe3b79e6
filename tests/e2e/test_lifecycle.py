"""The app's life: storage across restarts and SIGTERM, and an exit that no running command holds up."""

import os
import time

from support.proc import wait_until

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
