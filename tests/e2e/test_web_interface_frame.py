"""What the controller's page inside the web-interface page leaves on the PC: no disk cache of its
answers, in a cache folder only the user can read."""

import glob
import os
import stat

from selenium.webdriver.common.by import By

from support.app import IDENTIFIER
from support.proc import wait_until

CONTROLLER = "10.0.5.10"
MARKER = "ctl-answer-7f3a"
# Answers a browser would keep for an hour.
CACHED = {"Cache-Control": "max-age=3600"}


def cache_dir(profile):
    return os.path.join(profile.cache, IDENTIFIER)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def files_under(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names]


def holding(root, text):
    """The files under `root` whose bytes hold `text`."""
    found = []
    for path in files_under(root):
        try:
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    found.append(path)
        except OSError:
            pass
    return found


def records(profile):
    return [p for p in files_under(cache_dir(profile)) if "/Records/" in p]


def serve_controller_page(ctl, extra=""):
    ctl.serve_page("/webserver.html", "<!doctype html><title>M7</title><p id=page>%s page</p>%s"
                   "<script src='/app.js'></script>" % (MARKER, extra), headers=CACHED)
    ctl.serve_page("/app.js", "document.body.dataset.ran = '%s script';" % MARKER,
                   content_type="application/javascript", headers=CACHED)
    ctl.serve_page("/dynamic/config", '{"staSsid": "%s config"}' % MARKER, content_type="application/json",
                   headers=CACHED)


def open_frame(app, address=CONTROLLER):
    """The web-interface page for `address`; switches into its frame once the page has run."""
    app.navigate("/webview/" + address)
    app.driver.switch_to.frame(app.wait_for("iframe.controller-webview", 20, visible=False))
    app.wait(lambda d: d.execute_script("return document.body && document.body.dataset.ran"), 20,
             "the controller's page runs its script")


def test_a_visit_leaves_no_cache_record_in_a_private_folder(consented_app, simulator, profile):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl)
    assert mode(cache_dir(profile)) == 0o700

    open_frame(app)
    # the page's own request for the configuration, as the controller's page makes it
    assert app.driver.execute_async_script(
        "const done = arguments[0]; fetch('/dynamic/config').then(r => r.text()).then(done, e => done(String(e)))"
    ) == '{"staSsid": "%s config"}' % MARKER
    app.driver.switch_to.default_content()
    app.screenshot("controller-page")
    app.button("Back").click()
    app.wait_for_route("/")
    # Records are written a moment after the answers; the app's exit writes what is pending.
    assert app.close() == 0
    assert not records(profile), records(profile)
    assert not holding(cache_dir(profile), MARKER)
    assert mode(cache_dir(profile)) == 0o700


def test_a_cache_an_earlier_build_left_open_is_closed_and_emptied(consented_app, profile):
    app = consented_app
    assert app.close() == 0
    # As an earlier build left it: a folder others may read, with a record of a controller's page.
    folder = cache_dir(profile)
    version, = glob.glob(os.path.join(folder, "WebKitCache", "Version *"))
    record = os.path.join(version, "Records", "6F" * 20, "Resource", "A1" * 20)
    os.makedirs(os.path.dirname(record))
    with open(record, "w") as f:
        f.write("http://127.0.0.1:41234/dynamic/config " + MARKER)
    os.chmod(folder, 0o755)

    app.start()
    assert mode(folder) == 0o700
    assert wait_until(lambda: not os.path.exists(record), 10), "the old record is still there"
    assert not holding(folder, MARKER)
