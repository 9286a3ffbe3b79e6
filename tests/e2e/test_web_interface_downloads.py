"""Which download of a controller's page asks, press by press, with the user's own pointer and keys
through the X server: after a cancel, the page's own script gets no dialog out of the user's
input on the app's page, in text fields, from a key released after a dialog, from a second
download of one press or from an address the user once asked for; and every file the user asks
for is offered, also one the page makes itself or one the browser cannot show."""

import base64
import os

import pytest

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from Xlib import X, XK
from Xlib.ext import xtest

from support.proc import wait_until
from test_web_interface_frame import (ATTACHMENT, CONTROLLER, DOWNLOAD_BODY, MARKER, app_windows, cancel, dialogs,
                                      downloads_folder, holding, leave_frame, open_frame, page_downloads, save_dialog,
                                      screen_shot, serve_controller_page, user_presses)

# Starts a download from the page's own script: a link to `path` that it clicks.
DOWNLOAD_FN = ("<script>function download(path) { const a = document.createElement('a'); a.href = path;"
               " document.body.appendChild(a); a.click(); a.remove(); }</script>")


def visit_after_a_cancel(app, xserver, ctl, extra):
    """The controller's page with `extra`, opened; its own first download asks, and the user
    cancels the dialog. Answers the app's pid and main window."""
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    main, = app_windows(xserver, pid)
    serve_controller_page(ctl, DOWNLOAD_FN + extra)
    ctl.serve_page("/files/report", DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    open_frame(app)
    page_downloads(app, "first")
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the page's first download")
    cancel(xserver, pid, wid)
    return pid, main


def asked(ctl, mark):
    """The page's downloads whose mark begins with `mark` that reached the controller."""
    return [r for r in ctl.requests("/files/report") if r["path"].split("?", 1)[-1].startswith(mark)]


def no_dialog_after(ctl, xserver, pid, mark, before=0):
    """More than `before` of the page's downloads marked `mark` are asked for and answered, and
    no dialog comes for them."""
    assert wait_until(lambda: len(asked(ctl, mark)) > before and all("answeredAt" in r for r in asked(ctl, mark)),
                      20), "the page's download %s was never answered: %s" % (mark, asked(ctl, mark))
    assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog for the page's download %s" % mark


# Downloads when its frame loses the focus, and takes the focus back four times a second.
DOWNLOAD_ON_BLUR = ("<script>let blurs = 0; window.addEventListener('blur', () => download('/files/report?blur' +"
                    " ++blurs)); setInterval(() => window.focus(), 250);</script>")


def test_back_leaves_a_page_that_downloads_when_it_loses_the_focus(consented_app, simulator, xserver, test_dir,
                                                                    shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, DOWNLOAD_ON_BLUR)
    user_presses(app, xserver, main, app.find("#page"), in_frame=True)
    assert not wait_until(lambda: dialogs(xserver, pid), 1), "a dialog after a click on the page's text"

    blurs = len(asked(ctl, "blur"))

    def while_back_is_down():
        # The press on Back took the focus out of the frame: the page has asked for its file.
        assert wait_until(lambda: len(asked(ctl, "blur")) > blurs, 20), "the page's blur handler did not run"
        screen_shot(xserver, shot("back-held-down"))
        assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog while Back is held down"
    leave_frame(app, xserver=xserver, window=main, while_down=while_back_is_down)
    assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog after leaving"
    assert not holding(test_dir, MARKER)


# Downloads at every key that comes up in the page.
DOWNLOAD_ON_KEYUP = ("<script>let ups = 0; document.addEventListener('keyup', (e) =>"
                     " download('/files/report?keyup' + ++ups));</script>")


def escape_down_in_dialog_up_in_window(xserver, pid, wid, main):
    """Escape goes down in the dialog, which closes at once; the key comes up a moment later in
    the main window, which has the focus again, as a person's keyboard does."""
    def down(x):
        x.set_input_focus(wid, X.RevertToParent, X.CurrentTime)
        xtest.fake_input(x, X.KeyPress, x.keysym_to_keycode(XK.string_to_keysym("Escape")))
        x.sync()
    xserver.call(down)
    assert wait_until(lambda: save_dialog(xserver, pid) is None, 10), "the dialog stays open"

    def up(x):
        x.set_input_focus(main, X.RevertToParent, X.CurrentTime)
        xtest.fake_input(x, X.KeyRelease, x.keysym_to_keycode(XK.string_to_keysym("Escape")))
        x.sync()
    xserver.call(up)


def test_a_cancel_by_escape_brings_no_dialog_back(consented_app, simulator, xserver, test_dir, shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, DOWNLOAD_ON_KEYUP +
                                     "<p><a id=dl href='/files/report?link'>report</a></p>")
    # The user's own click on the download link asks; Escape cancels, three times in a row, and the
    # page's keyup handler, which gets each Escape's release, gets no dialog for it.
    for _ in range(3):
        user_presses(app, xserver, main, app.find("#dl"), in_frame=True)
        wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the user's click")
        ups = len(asked(ctl, "keyup"))
        escape_down_in_dialog_up_in_window(xserver, pid, wid, main)
        no_dialog_after(ctl, xserver, pid, "keyup", before=ups)
    screen_shot(xserver, shot("after-three-escapes"))
    assert not holding(test_dir, MARKER)


# A name field that downloads at a typed Space, one that downloads when it is clicked, and one in
# a closed shadow tree (where the page's events name only its host) that does both.
FIELDS = ("<form onsubmit='return false'><input id=user><input id=place></form><span id=host></span><script>"
          "user.addEventListener('keydown', (e) => { if (e.key === ' ') download('/files/report?space'); });"
          "place.addEventListener('click', () => download('/files/report?click'));"
          "const hidden = host.attachShadow({mode: 'closed'}); hidden.innerHTML = '<input>';"
          "hidden.firstChild.addEventListener('keydown', (e) => {"
          " if (e.key === ' ') download('/files/report?shadow'); });"
          "hidden.firstChild.addEventListener('click', () => download('/files/report?inshadow'));</script>")


def test_typing_and_clicking_into_text_fields_brings_no_dialog(consented_app, simulator, xserver, test_dir, shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, FIELDS)
    user_presses(app, xserver, main, app.find("#user"), in_frame=True)
    app.wait(lambda d: d.execute_script("return document.activeElement.id") == "user", 10, "the name field's focus")
    for key in ("a", "b", "space", "c"):
        xserver.press_keys(main, key)
    assert wait_until(lambda: app.find("#user").get_attribute("value") == "ab c", 10), \
        app.find("#user").get_attribute("value")
    no_dialog_after(ctl, xserver, pid, "space")
    user_presses(app, xserver, main, app.find("#place"), in_frame=True)
    no_dialog_after(ctl, xserver, pid, "click")
    user_presses(app, xserver, main, app.find("#host"), in_frame=True)
    no_dialog_after(ctl, xserver, pid, "inshadow")
    for key in ("x", "space", "y"):
        xserver.press_keys(main, key)
    no_dialog_after(ctl, xserver, pid, "shadow")
    app.driver.switch_to.default_content()
    screen_shot(xserver, shot("typed-into-the-fields"))
    assert not holding(test_dir, MARKER)


# A click on the page's text adds three frames that download.
THREE_FRAMES = ("<script>page.addEventListener('click', () => { for (const m of ['a', 'b', 'c']) {"
                " const f = document.createElement('iframe'); f.src = '/files/' + m; document.body.appendChild(f);"
                " } });</script>")


def test_one_click_gives_at_most_one_dialog(consented_app, simulator, xserver, test_dir, shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, THREE_FRAMES)
    for name in "abc":
        ctl.serve_page("/files/" + name, DOWNLOAD_BODY, content_type="text/csv", headers=ATTACHMENT)
    # The first frame is answered at once, the other two once the user has answered its dialog.
    ctl.hold(["/files/b", "/files/c"])
    user_presses(app, xserver, main, app.find("#page"), in_frame=True)
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the click's download")
    assert wait_until(lambda: ctl.state()["held"] == 2, 20), ctl.state()["held"]
    cancel(xserver, pid, wid)
    ctl.release()
    for name in "bc":
        assert wait_until(lambda: any("answeredAt" in r for r in ctl.requests("/files/" + name)), 20), name
    assert not wait_until(lambda: dialogs(xserver, pid), 2), "a second dialog for one click"
    screen_shot(xserver, shot("after-the-three-frames"))
    assert not holding(test_dir, MARKER)


SLOW_LINK = "<p><a id=slow href='/files/report?slow' target=slow>report</a></p><iframe name=slow id=slowframe></iframe>"


def test_an_address_the_user_once_asked_for_asks_nothing_when_the_page_loads_it(consented_app, simulator, xserver,
                                                                                 test_dir, shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, SLOW_LINK)
    # The user clicks a link whose answer is slow; the page removes the frame it aimed at.
    ctl.hold(["/files/report"])
    user_presses(app, xserver, main, app.find("#slow"), in_frame=True)
    assert wait_until(lambda: asked(ctl, "slow"), 20), "the slow link was never asked for"
    app.driver.execute_script("document.getElementById('slowframe').remove()")
    ctl.release()
    # Later the page's own script loads the same address.
    app.driver.execute_script("const f = document.createElement('iframe'); f.src = '/files/report?slow';"
                              " document.body.appendChild(f);")
    assert wait_until(lambda: len(asked(ctl, "slow")) == 2 and "answeredAt" in asked(ctl, "slow")[1], 20), \
        asked(ctl, "slow")
    assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog for the page's own load"
    screen_shot(xserver, shot("after-the-pages-load"))
    assert not holding(test_dir, MARKER)


# A button whose click handler downloads; the page counts the clicks on its text.
EXPORT_BUTTON = ("<p><button id=export type=button>Export</button></p><script>let exports = 0, clicks = 0;"
                 " document.getElementById('export').addEventListener('click', () =>"
                 " download('/files/report?export' + ++exports));"
                 " page.addEventListener('click', () => { document.body.dataset.clicks = ++clicks; });</script>")


@pytest.mark.parametrize("way", ["click", "Return", "space"])
def test_the_users_press_on_a_button_that_downloads_asks_however_late_the_answer(way, consented_app, simulator,
                                                                                xserver, test_dir, shot):
    app = consented_app
    ctl, = simulator.start(CONTROLLER)
    pid, main = visit_after_a_cancel(app, xserver, ctl, EXPORT_BUTTON)
    for time in (1, 2):
        # The controller answers only after the user has gone on pressing keys.
        ctl.hold(["/files/report"])
        if way == "click":
            user_presses(app, xserver, main, app.find("#export"), in_frame=True)
        else:
            # Into the frame with a click on its text, then on to the button with Tab.
            user_presses(app, xserver, main, app.find("#page"), in_frame=True)
            # WebKit may hand the page a key before a click that came first.
            app.wait(lambda d: d.execute_script("return document.body.dataset.clicks") == str(time), 10,
                     "the click on the page's text")
            focused = lambda: app.driver.execute_script("return document.activeElement.id") == "export"  # noqa: E731
            for _ in range(6):
                xserver.press_keys(main, "Tab")
                if wait_until(focused, 2):
                    break
            assert focused(), "Tab never reaches the button"
            xserver.press_keys(main, way)
        assert wait_until(lambda: asked(ctl, "export"), 20), "the button's download was never asked for"
        # (No driver call while the frame waits for its answer: the driver would wait with it.)
        for key in ("Right", "Tab", "a"):
            xserver.press_keys(main, key)
        ctl.release()
        wid, title = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the user's press")
        assert title == "Save As"
        screen_shot(xserver, shot("save-dialog"))
        cancel(xserver, pid, wid)
        ctl.reset()
    assert not holding(test_dir, MARKER)


# --- files the user asks for that the page makes or the browser cannot show

FILE_BODY = "m7 settings;%s file\n" % MARKER
FILE_LINKS = {
    # A file the page makes itself ("export settings"), as a blob: or a data: address.
    "blob": ("<a id=get download=settings.txt>export</a><script>get.href = URL.createObjectURL("
             "new Blob([%r], {type: 'text/plain'}));</script>" % FILE_BODY, "settings.txt"),
    "data": ("<a id=get download=settings.txt href='data:text/plain;base64,%s'>export</a>"
             % base64.b64encode(FILE_BODY.encode()).decode(), "settings.txt"),
    # Answers the browser cannot show: bytes of no type, and a type without a viewer marked inline.
    "octet-stream": ("<a id=get href='/files/raw'>backup</a>", "raw"),
    "inline": ("<a id=get href='/files/inline'>backup</a>", "backup.m7b"),
}


@pytest.mark.parametrize("kind", list(FILE_LINKS))
def test_a_file_the_user_asks_for_is_offered(kind, consented_app, simulator, profile, xserver, test_dir, shot):
    app = consented_app
    downloads = downloads_folder(app, profile)
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    main, = app_windows(xserver, pid)
    ctl, = simulator.start(CONTROLLER)
    link, offered = FILE_LINKS[kind]
    serve_controller_page(ctl, "<p>%s</p>" % link)
    ctl.serve_page("/files/raw", FILE_BODY, content_type="application/octet-stream")
    ctl.serve_page("/files/inline", FILE_BODY, content_type="application/x-m7-backup",
                   headers={"Content-Disposition": 'inline; filename="backup.m7b"'})
    open_frame(app)
    get = app.wait(EC.element_to_be_clickable((By.ID, "get")), 10, "the link")

    # The user's click asks, offering the file's name; the page shows what it showed.
    user_presses(app, xserver, main, get, in_frame=True)
    wid, title = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog")
    assert title == "Save As"
    screen_shot(xserver, shot("save-dialog"))
    cancel(xserver, pid, wid)
    assert app.find("#get") and os.listdir(downloads) == []

    # By the same rule as every download: after the cancel, the page's own click on it asks
    # nothing; the user's does, and the file is saved whole under the offered name.
    app.driver.execute_script("document.getElementById('get').click()")
    assert not wait_until(lambda: dialogs(xserver, pid), 2), "a dialog for the page's own click"
    user_presses(app, xserver, main, get, in_frame=True)
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog of the user's second click")
    xserver.press_keys(wid, "Return")
    saved = os.path.join(downloads, offered)
    assert wait_until(lambda: os.path.exists(saved) and open(saved).read() == FILE_BODY, 10), os.listdir(downloads)
    assert os.listdir(downloads) == [offered]
    app.driver.switch_to.default_content()
    app.screenshot("after-download")
