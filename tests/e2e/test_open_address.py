"""Opening an address in the system's browser never holds up the window: while the desktop
portal takes its time over the request, every other call of the page is answered."""

import os
import subprocess
import sys
import time

import pytest

from support.app import App
from support.default_handler import DefaultHandler
from support.proc import read_line, start, start_session_bus, stop, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def slow_portal(test_dir):
    """A session bus with a portal that never answers an open request; yields (bus, record)."""
    bus, address = start_session_bus(os.path.join(test_dir, "bus"))
    record = os.path.join(test_dir, "portal.txt")
    portal = start([sys.executable, os.path.join(HERE, "support", "fake_portal.py"), record, "170"],
                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), stdout=subprocess.PIPE)
    try:
        assert read_line(portal.stdout.fileno(), 30) == "ready", "the portal did not start"
        yield address, record
    finally:
        stop(portal)
        stop(bus)


def test_the_window_answers_while_the_browser_is_being_opened(profile, maker_site, networks, test_dir, shot,
                                                             slow_portal):
    address, record = slow_portal
    # No browser of its own, whatever the machine has installed: GLib hands the address to the
    # portal, as inside a sandbox.
    DefaultHandler(profile)
    profile.env.update(DBUS_SESSION_BUS_ADDRESS=address, GTK_USE_PORTAL="1")
    app = App(profile, test_dir, shot)
    try:
        app.start()
        asked = time.monotonic()
        app.driver.execute_script(
            "window.webkit.messageHandlers.tessary"
            ".postMessage({cmd: 'plugin:shell|open', args: {path: arguments[0]}}).catch(() => {});",
            "https://maker.invalid/download")
        assert wait_until(lambda: os.path.exists(record) and open(record).read().split(), 10), \
            "the portal never got the address"
        assert open(record).read().split() == ["https://maker.invalid/download"]
        # The portal holds the request for good; D-Bus gives up on it 25 s after it was sent. A window
        # that stood still would answer no earlier than that, however busy the machine: any answer
        # before it came while the portal held the request.
        app.driver.set_script_timeout(60)
        assert app.invoke("get_wifi_ssid") == ""
        waited = time.monotonic() - asked
        assert waited < 25, "the window stood still for %.1f s while the portal held the request" % waited
        app.screenshot("answering")
    finally:
        app.quit()
