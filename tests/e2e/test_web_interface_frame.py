"""What the controller's page inside the web-interface page may leave on the PC: a download only
where the user chose in the system's save dialog, no disk cache of its answers, in a cache
folder only the user can read, and nothing that the next controller's page, given the same port,
could find: neither cookies nor storage."""

import glob
import os
import stat
import subprocess
import urllib.parse

import pytest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from Xlib import X
from Xlib.error import XError
from Xlib.ext import xtest

from support.app import App, IDENTIFIER, device_record
from support.network import closed_ports_free_at_once, next_listener_gets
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


def leave_frame(app, keyboard=False, xserver=None, window=None, while_down=None):
    """Back to the main page, with the mouse or with Enter (the driver's, or with `xserver` the
    user's own into `window`: user_presses); returns once the web-interface page is gone. The
    address changes at once but the router shows the new route a moment later: a visit opened
    before that would be the same visit, never left."""
    app.driver.switch_to.default_content()
    back = app.button("Back")
    if xserver:
        user_presses(app, xserver, window, back, keyboard, while_down=while_down)
    elif keyboard:
        back.send_keys(Keys.ENTER)
    else:
        back.click()
    app.wait_for_route("/")
    app.wait(EC.staleness_of(back), 10, "the web-interface page to close")


def user_presses(app, xserver, window, element, keyboard=False, in_frame=False, while_down=None, button=1):
    """The user clicks the middle of `element` with the mouse or, once it has the focus, presses
    Enter: through the X server into the app's `window`, as GTK events, which is how a person's
    input reaches the app (the driver's clicks and keys reach the page without them).
    `in_frame`: the element is in the controller's frame, whose page the driver is in.
    `while_down()` runs while the mouse button is held down."""
    if keyboard:
        app.driver.execute_script("arguments[0].focus()", element)
        xserver.press_keys(window, "Return")
        return
    x, y = app.driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                     " return [r.left + r.width / 2, r.top + r.height / 2]", element)
    if in_frame:
        app.driver.switch_to.default_content()
        frame = app.find("iframe.controller-webview")
        fx, fy = app.driver.execute_script("const f = arguments[0], r = f.getBoundingClientRect();"
                                           " return [r.left + f.clientLeft, r.top + f.clientTop]", frame)
        app.driver.switch_to.frame(frame)
        x, y = x + fx, y + fy

    def down(d):
        # The web view fills the window: the page's coordinates are the window's.
        at = d.screen().root.translate_coords(d.create_resource_object("window", window), round(x), round(y))
        xtest.fake_input(d, X.MotionNotify, x=at.x, y=at.y)
        xtest.fake_input(d, X.ButtonPress, button)
        d.sync()

    def up(d):
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()
    xserver.call(down)
    if while_down:
        while_down()
    xserver.call(up)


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


def test_a_cache_folder_that_cannot_be_made_is_said_and_the_app_runs_on(profile, maker_site, networks, simulator,
                                                                        test_dir, shot):
    blocker = os.path.join(test_dir, "a-file")
    open(blocker, "w").close()
    profile.env["XDG_CACHE_HOME"] = blocker
    app = App(profile, test_dir, shot)
    try:
        app.start()
        app.accept_consent()
        ctl, = simulator.start(CONTROLLER)
        serve_controller_page(ctl)
        open_frame(app)
        app.driver.switch_to.default_content()
        app.screenshot("controller-page-without-a-cache-folder")
        assert app.close() == 0
    finally:
        app.quit()
    with open(app.app_log, "rb") as f:
        said = f.read()
    assert ("tessary: cannot create %s/%s: Not a directory; going on without a disk cache"
            % (blocker, IDENTIFIER)).encode() in said, said[-300:]
    assert os.path.isfile(blocker) and os.path.getsize(blocker) == 0


# --- cookies

SECOND = "10.0.5.11"


def test_a_visit_starts_with_no_cookie_of_an_earlier_controller(consented_app, simulator):
    app = consented_app
    a, b = simulator.start(CONTROLLER, SECOND)
    # A's page sets a session cookie that its script cannot see.
    a.serve_page("/webserver.html", "<!doctype html><title>A</title><p>A's page</p><script src='/app.js'></script>",
                 headers={"Set-Cookie": "sid=from-a; HttpOnly; Path=/"})
    a.serve_page("/app.js", "document.body.dataset.ran = 'a';",
                 content_type="application/javascript")
    a.serve_page("/again", "ok", content_type="text/plain")
    serve_controller_page(b)

    open_frame(app, CONTROLLER)
    # Within its own visit the page gets its cookie back: it was set.
    app.driver.execute_async_script(
        "const done = arguments[0]; fetch('/again').then(r => r.text()).then(done, e => done(String(e)))")
    again, = a.requests("/again")
    assert again["headers"].get("cookie") == "sid=from-a", again
    leave_frame(app)

    open_frame(app, SECOND)
    app.driver.switch_to.default_content()
    sent = b.requests()
    assert [r["path"] for r in sent if r["path"] in ("/webserver.html", "/app.js")] == ["/webserver.html", "/app.js"]
    assert not [r for r in sent if "cookie" in r["headers"]], sent

    # Nor does A's page, opened again, find what it left.
    leave_frame(app)
    open_frame(app, CONTROLLER)
    app.driver.switch_to.default_content()
    first, second = a.requests("/webserver.html")
    assert "cookie" not in first["headers"] and "cookie" not in second["headers"], second


# --- storage

# What a controller's page keeps in every store it has, and what it then reads back.
STORE = """
const done = arguments[arguments.length - 1], fail = e => done(String(e));
localStorage.setItem('kept', 'stored by A');
sessionStorage.setItem('kept', 'kept by A');
const open = indexedDB.open('controller-a', 1);
open.onupgradeneeded = () => open.result.createObjectStore('s');
open.onerror = () => fail(open.error);
open.onsuccess = () => {
  const db = open.result, t = db.transaction('s', 'readwrite');
  t.objectStore('s').put('written by A', 'kept');
  t.onerror = () => fail(t.error);
  t.oncomplete = () => {
    db.close();
    caches.open('controller-a').then(c => c.put('/kept', new Response('cached by A'))).then(() => done('stored'), fail);
  };
};"""
FOUND = """
const done = arguments[arguments.length - 1], fail = e => done(String(e));
const found = {local: localStorage.getItem('kept'), session: sessionStorage.getItem('kept')};
const read = () => caches.keys().then(keys => { found.caches = keys; done(found); }, fail);
// Opening a database that is not there would make it: the making is called off.
const open = indexedDB.open('controller-a');
open.onupgradeneeded = () => { found.indexedDB = null; open.transaction.abort(); };
open.onerror = () => 'indexedDB' in found ? read() : fail(open.error);
open.onsuccess = () => {
  const db = open.result, get = db.transaction('s').objectStore('s').get('kept');
  get.onsuccess = () => { found.indexedDB = get.result; db.close(); read(); };
  get.onerror = () => fail(get.error);
};"""
KEPT = {"local": "stored by A", "session": "kept by A", "indexedDB": "written by A", "caches": ["controller-a"]}
NOTHING = {"local": None, "session": None, "indexedDB": None, "caches": []}
HALL = {"systemid": "e2e-site", "subnet": "10.0.5", "name": "Hall", "wlan": 0, "ssid": "Hall", "password": "",
        "m7uname": "admin", "manual": 1}


def keep_own_data(app):
    """Gives the app a system and its devices, and answers what the app keeps of its own."""
    app.put_records("systems", [HALL])
    app.put_records("devices", [device_record(ip, cName=name, username="service")
                                for ip, name in ((CONTROLLER, "M7-A"), (SECOND, "M7-B"))])
    return own_data(app)


def own_data(app):
    """The app's settings, systems and devices (but what its poller changes of a device)."""
    app.driver.switch_to.default_content()
    return {"local": app.local_storage(), "systems": app.indexed_db(store="systems"),
            "devices": {d["ip"]: (d["systemid"], d["username"]) for d in app.indexed_db(store="devices")}}


def frame_port(app):
    app.driver.switch_to.default_content()
    return urllib.parse.urlsplit(app.find("iframe.controller-webview").get_attribute("src")).port


def naming_proxy_origins(profile):
    """The files of the app's data folder that name a proxy origin. WebKit keeps a folder for
    every origin whose page stored anything, with a file that names the origin; a frame's
    storage itself lives in memory for the run."""
    return [p for p in files_under(profile.app_data) if holding_bytes(p, b"127.0.0.1")]


def holding_bytes(path, data):
    try:
        with open(path, "rb") as f:
            return data in f.read()
    except OSError:
        return False


def test_a_visit_finds_nothing_that_another_controllers_page_stored_on_its_port(consented_app, simulator):
    app = consented_app
    own = keep_own_data(app)
    a, b = simulator.start(CONTROLLER, SECOND)
    serve_controller_page(a)
    serve_controller_page(b)
    # The port must be free again soon after A's visit to come round for B's.
    with closed_ports_free_at_once():
        open_frame(app, CONTROLLER)
        assert app.driver.execute_async_script(STORE) == "stored"
        assert app.driver.execute_async_script(FOUND) == KEPT
        port = frame_port(app)
        app.screenshot("a-stored")
        leave_frame(app)

        with next_listener_gets(port):
            open_frame(app, SECOND)
            assert app.driver.execute_async_script(FOUND) == NOTHING
            assert frame_port(app) == port, "B's visit was given A's port"
    app.screenshot("b-on-a-port")
    assert [r["path"] for r in b.requests()][:2] == ["/webserver.html", "/app.js"]
    assert own_data(app) == own, "the app's own data"


def test_a_start_removes_what_a_page_left_when_the_app_closed_during_its_visit(consented_app, simulator, profile):
    app = consented_app
    own = keep_own_data(app)
    a, = simulator.start(CONTROLLER)
    serve_controller_page(a)
    open_frame(app, CONTROLLER)
    assert app.driver.execute_async_script(STORE) == "stored"
    app.driver.switch_to.default_content()
    # The window closes on the controller's page: no proxy is stopped.
    assert app.close() == 0
    assert naming_proxy_origins(profile), "the visit left its origin's folder"

    app.start()
    assert wait_until(lambda: not naming_proxy_origins(profile), 20), naming_proxy_origins(profile)
    assert own_data(app) == own, "the app's own data"
    app.screenshot("after-the-start")


# --- downloads

# The controller names the file; what is offered is its harmless form.
ATTACHMENT = {"Content-Disposition": 'attachment; filename="../..report.csv"'}
OFFERED = "report.csv"
DOWNLOAD_BODY = "when;what\n07:00;%s download\n" % MARKER
LINK = "<p><a id=dl href='/files/report'>report</a> <a id=export href='/files/export'>export</a></p>"


def app_windows(xserver, pid):
    """The app's mapped top-level X windows (no window manager here: children of the root) as
    {id: (title, id of the window it is transient for or None)}. Popups (a tooltip of the dialog
    under the pointer, a menu) pass the window manager by, and are left out."""
    def read(x):
        pid_atom = x.intern_atom("_NET_WM_PID")
        found = {}
        for w in x.screen().root.query_tree().children:
            try:
                prop = w.get_full_property(pid_atom, 0)
                if prop is None or list(prop.value) != [pid]:
                    continue
                shown = w.get_attributes()
                if shown.map_state != X.IsViewable or shown.override_redirect:
                    continue
                parent = w.get_wm_transient_for()
                found[w.id] = (w.get_wm_name(), parent.id if parent else None)
            except XError:  # gone since the listing
                continue
        return found
    return xserver.call(read)


def dialogs(xserver, pid):
    """The app's dialogs over its main window: [(id, title)]."""
    return [(wid, title) for wid, (title, parent) in app_windows(xserver, pid).items() if parent]


def save_dialog(xserver, pid):
    """The id and title of the app's one dialog, or None while there is none."""
    found = dialogs(xserver, pid)
    assert len(found) <= 1, found
    return found[0] if found else None


def cancel(xserver, pid, wid):
    """The user cancels the save dialog `wid` (Escape)."""
    xserver.press_keys(wid, "Escape")
    assert wait_until(lambda: save_dialog(xserver, pid) is None, 10), "the dialog stays open"


def screen_shot(xserver, path):
    subprocess.run(["import", "-display", xserver.name, "-window", "root", path], timeout=20, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def download_link(app):
    # The frame is shown only once its page has loaded whole, a moment after its script ran.
    return app.wait(EC.element_to_be_clickable((By.ID, "dl")), 10, "the download link")


def page_downloads(app, *marks):
    """The controller's page starts downloads by its own script, with no press of the user: one
    frame for each mark."""
    app.driver.execute_script("for (const m of arguments[0]) {"
                              "  const f = document.createElement('iframe'); f.src = '/files/report?' + m;"
                              "  document.body.appendChild(f); }", list(marks))


def downloads_folder(app, profile):
    """The user's download folder, empty; the app is started again, as it reads the folders of
    the user at start."""
    downloads = os.path.join(profile.home, "Downloads")
    os.makedirs(downloads)
    with open(os.path.join(profile.config, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    app.restart()
    return downloads


@pytest.mark.parametrize("way", ["mouse", "keyboard"])
def test_a_download_asks_where_and_writes_nothing_before_the_answer(way, consented_app, simulator, profile, xserver,
                                                                    test_dir, shot):
    app = consented_app
    downloads = downloads_folder(app, profile)
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    main, = app_windows(xserver, pid)
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl, LINK)
    ctl.serve_page("/files/report", DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    ctl.serve_page("/files/export", "", status=302, headers={"Location": "/files/report"})
    open_frame(app)

    # The click opens the save dialog over the main window; the file is asked for, but nothing
    # of it is written anywhere (no partial or temporary file either) before the answer.
    download_link(app).click()
    wid, title = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog")
    assert title == "Save As"
    assert app_windows(xserver, pid)[wid][1] == main, "the dialog belongs to the main window"
    assert wait_until(lambda: ctl.requests("/files/report"), 10), "the file was never asked for"
    screen_shot(xserver, shot("save-dialog"))
    assert not wait_until(lambda: holding(test_dir, MARKER), 2), holding(test_dir, MARKER)
    assert os.listdir(downloads) == []

    # The page's own script starting downloads while the dialog is open: one question at a
    # time, and the downloads asked for meanwhile are cancelled, not queued.
    page_downloads(app, 1, 2, 3)
    assert wait_until(lambda: len(ctl.requests("/files/report")) == 4, 10), ctl.requests("/files/report")
    assert not wait_until(lambda: len(dialogs(xserver, pid)) > 1, 2), "one dialog, not four"

    # Cancel (Escape): the dialog closes, and nothing is written.
    cancel(xserver, pid, wid)
    assert not wait_until(lambda: dialogs(xserver, pid) or holding(test_dir, MARKER), 2)
    assert os.listdir(downloads) == []

    # After a cancel, what the page starts by itself asks no more: it is fetched and dropped.
    page_downloads(app, 4)
    assert wait_until(lambda: len(ctl.requests("/files/report")) == 5, 10), ctl.requests("/files/report")
    assert not wait_until(lambda: dialogs(xserver, pid) or holding(test_dir, MARKER), 2)
    assert os.listdir(downloads) == []

    # The user's own click on the link (or Enter on it) asks again, in the same visit, also when
    # the controller takes seconds to answer and the user goes on pressing keys meanwhile.
    ctl.delay(["/files/report"], 4000)
    user_presses(app, xserver, main, download_link(app), keyboard=way == "keyboard", in_frame=True)
    assert wait_until(lambda: len(ctl.requests("/files/report")) == 6, 10), "the file was never asked for"
    for key in ("Right", "Tab", "a"):
        xserver.press_keys(main, key)
    wid, title = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog after the user's press")
    ctl.delay(["/files/report"], 0)
    assert title == "Save As" and len(ctl.requests("/files/report")) == 6
    screen_shot(xserver, shot("save-dialog-after-the-users-press"))
    # Cancelled again, the refusal is back: the page's next download asks nothing.
    cancel(xserver, pid, wid)
    page_downloads(app, 5)
    assert wait_until(lambda: len(ctl.requests("/files/report")) == 7, 10), ctl.requests("/files/report")
    assert not wait_until(lambda: dialogs(xserver, pid) or holding(test_dir, MARKER), 2)
    assert os.listdir(downloads) == []

    # A link whose answer sends the browser on to the file is the user's request as well.
    user_presses(app, xserver, main, app.find("#export"), keyboard=way == "keyboard", in_frame=True)
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of a link sent on")
    assert len(ctl.requests("/files/report")) == 8
    cancel(xserver, pid, wid)
    assert os.listdir(downloads) == []

    # So is the link's context menu, with its "Download Linked File".
    choose_download_linked_file(app, xserver, main, download_link(app), keyboard=way == "keyboard")
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the context menu")
    assert len(ctl.requests("/files/report")) == 9
    cancel(xserver, pid, wid)
    assert os.listdir(downloads) == []

    # The next visit asks again.
    leave_frame(app)
    open_frame(app)

    # Again, and save (Enter): the file goes into the download folder under the offered name.
    download_link(app).click()
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog again")
    xserver.press_keys(wid, "Return")
    saved = os.path.join(downloads, OFFERED)
    assert wait_until(lambda: os.path.exists(saved) and open(saved).read() == DOWNLOAD_BODY, 10), \
        os.listdir(downloads)
    assert save_dialog(xserver, pid) is None
    assert holding(test_dir, MARKER) == [saved]
    app.driver.switch_to.default_content()
    app.screenshot("after-download")


def popups(xserver):
    """The mapped popup windows (a menu, a tooltip): only the app shows any here."""
    def read(x):
        found = []
        for w in x.screen().root.query_tree().children:
            try:
                shown = w.get_attributes()
                if shown.map_state == X.IsViewable and shown.override_redirect:
                    found.append(w.id)
            except XError:
                continue
        return found
    return xserver.call(read)


def choose_download_linked_file(app, xserver, window, link, keyboard):
    """The user opens the context menu of `link` (in the controller's frame) with the right mouse
    button, or with the Menu key once it has the focus, and picks "Download Linked File"."""
    if keyboard:
        app.driver.execute_script("arguments[0].focus()", link)
        xserver.press_keys(window, "Menu")
    else:
        user_presses(app, xserver, window, link, in_frame=True, button=3)
    assert wait_until(lambda: popups(xserver), 10), "no context menu"
    # Its items: Open Link, Open Link in New Window, Download Linked File, Copy Link Location, …
    xserver.press_keys(window, "Home")
    xserver.press_keys(window, "Down")
    xserver.press_keys(window, "Down")
    xserver.press_keys(window, "Return")


# Adds a download frame every 200 ms, for at most a minute.
DOWNLOAD_LOOP = ("<script>let n = 0; const loop = setInterval(() => {"
                 " if (++n > 300) { clearInterval(loop); return; }"
                 " const f = document.createElement('iframe'); f.src = '/files/report?' + n;"
                 " document.body.appendChild(f); }, 200);</script>")


def test_a_page_that_downloads_in_a_loop_asks_once_per_visit(consented_app, simulator, xserver, test_dir, shot):
    app = consented_app
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    main, = app_windows(xserver, pid)
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl, DOWNLOAD_LOOP)
    ctl.serve_page("/files/report", DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    no_dialog_for_a_stretch = looping_without_a_dialog(ctl, xserver, pid)

    for visit, keyboard in (("first", False), ("second", True)):
        open_frame(app)
        wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the %s visit" % visit)
        cancel(xserver, pid, wid)
        no_dialog_for_a_stretch()
        screen_shot(xserver, shot("%s-visit-after-cancel" % visit))
        # A press of the user's that asks for no file (a click on the page's text, an arrow key)
        # gives the loop no dialog.
        if keyboard:
            xserver.press_keys(main, "Right")
        else:
            user_presses(app, xserver, main, app.find("#page"), in_frame=True)
        no_dialog_for_a_stretch()
        # The way out is in reach of the user's own mouse and keyboard, and no dialog follows it.
        leave_frame(app, keyboard=keyboard, xserver=xserver, window=main,
                    while_down=None if keyboard else no_dialog_for_a_stretch)
        assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog after leaving"
    assert not holding(test_dir, MARKER)


def looping_without_a_dialog(ctl, xserver, pid):
    """A check that the page goes on asking for files and no dialog comes for them."""
    def check():
        asked = len(ctl.requests("/files/report"))
        assert wait_until(lambda: len(ctl.requests("/files/report")) >= asked + 5, 20), "the loop stopped"
        assert not dialogs(xserver, pid), "a dialog came back"
    return check


LOGIN_FORM = "<form onsubmit='return false'><input id=user><input id=password type=password></form>"
# What the user types after clicking into the name field, as chords of keys, and what each field
# then holds: letters, digits, capitals, Backspace, arrows, Tab.
TYPED = [["a"], ["d"], ["m"], ["i"], ["n"], ["x"], ["BackSpace"], ["Left"], ["Right"], ["Tab"],
         ["Shift_L", "s"], ["e"], ["c"], ["r"], ["e"], ["t"], ["7"], ["Left"], ["9"], ["End"], ["Home"]]
TYPED_INTO = {"user": "admin", "password": "Secret97"}


def test_typing_into_a_looping_page_after_a_cancel_brings_no_dialog(consented_app, simulator, xserver, test_dir,
                                                                    shot):
    app = consented_app
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    main, = app_windows(xserver, pid)
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl, LOGIN_FORM + DOWNLOAD_LOOP)
    ctl.serve_page("/files/report", DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    no_dialog_for_a_stretch = looping_without_a_dialog(ctl, xserver, pid)
    open_frame(app)
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog")
    cancel(xserver, pid, wid)
    no_dialog_for_a_stretch()

    # The user's own click into the form and keys, through the X server, while the loop runs:
    # every key reaches the field, and none of them brings a dialog over it.
    user_presses(app, xserver, main, app.find("#user"), in_frame=True)
    app.wait(lambda d: d.execute_script("return document.activeElement.id") == "user", 10, "the name field's focus")
    for chord in TYPED:
        xserver.press_keys(main, *chord)
        assert not dialogs(xserver, pid), "a dialog after %s" % "+".join(chord)
    held = lambda: {f: app.find("#" + f).get_attribute("value") for f in TYPED_INTO}  # noqa: E731
    assert wait_until(lambda: held() == TYPED_INTO, 10), held()
    no_dialog_for_a_stretch()
    app.driver.switch_to.default_content()
    screen_shot(xserver, shot("typed-into-the-looping-page"))
    assert not holding(test_dir, MARKER)
