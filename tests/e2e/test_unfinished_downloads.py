"""A download that does not complete leaves nothing under the name the user chose, and no
temporary file either; one that completes is there under exactly that name."""

import os

import pytest

from support.proc import alive, process_tree, wait_until
from test_web_interface_frame import (ATTACHMENT, CONTROLLER, LINK, OFFERED, app_windows, dialogs, download_link,
                                      downloads_folder, open_frame, save_dialog, serve_controller_page)

# Long enough that the controller is still sending when the fault comes.
SLOW_BODY = "".join("%04d;a line of the controller's log\n" % n for n in range(200))
DRIP_MS = 20


def written(folder):
    """{name: size} of what is in `folder`, hidden files included."""
    found = {}
    for name in os.listdir(folder):
        try:
            found[name] = os.path.getsize(os.path.join(folder, name))
        except OSError:  # gone since the listing
            pass
    return found


# A file of that name the user has in the folder already.
EARLIER = "an earlier report, kept\n"


def replace_confirmed(xserver, pid, wid):
    """The save dialog `wid` asks whether to replace the file; the user says yes (Enter: Replace
    is its default)."""
    asked = wait_until(lambda: next((w for w, (_, parent) in app_windows(xserver, pid).items() if parent == wid),
                                    None), 10, what="the question whether to replace the file")
    xserver.press_keys(asked, "Return")


def start_saving(app, simulator, xserver, downloads, slow=True, existing=False):
    """The user saves the controller's file under the offered name (with `existing`, over the
    earlier file of that name, which the dialog asks about); with `slow`, returns once part of it
    is on the disk and the controller is still sending."""
    if existing:
        with open(os.path.join(downloads, OFFERED), "w") as f:
            f.write(EARLIER)
    pid = wait_until(app.pid, 10, what="the app holds its lock")
    ctl, = simulator.start(CONTROLLER)
    serve_controller_page(ctl, LINK)
    ctl.serve_page("/files/report", SLOW_BODY, content_type="text/csv", headers=ATTACHMENT)
    if slow:
        ctl.drip(["/files/report"], DRIP_MS)
    open_frame(app)
    download_link(app).click()
    wid, _ = wait_until(lambda: save_dialog(xserver, pid), 20, what="the save dialog")
    xserver.press_keys(wid, "Return")
    if existing:
        replace_confirmed(xserver, pid, wid)
    assert wait_until(lambda: not dialogs(xserver, pid), 10), "the dialog stays open"
    if slow:
        before = sum(written(downloads).values())
        assert wait_until(lambda: sum(written(downloads).values()) >= before + 100, 30), \
            "nothing of the file arrives: %s" % written(downloads)
        assert sum(written(downloads).values()) < before + len(SLOW_BODY)
    return ctl, pid


def left_as_before(downloads, existing):
    """What the folder held before the download: nothing, or the earlier file, unchanged."""
    if not existing:
        return written(downloads) == {}
    if written(downloads) != {OFFERED: len(EARLIER)}:
        return False
    with open(os.path.join(downloads, OFFERED)) as f:
        return f.read() == EARLIER


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_a_completed_download_is_under_its_exact_name(existing, consented_app, simulator, profile, xserver):
    app = consented_app
    downloads = downloads_folder(app, profile)
    start_saving(app, simulator, xserver, downloads, slow=False, existing=existing)
    saved = os.path.join(downloads, OFFERED)
    assert wait_until(lambda: written(downloads) == {OFFERED: len(SLOW_BODY)}, 20), written(downloads)
    with open(saved) as f:
        assert f.read() == SLOW_BODY


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_a_download_the_controller_cuts_off_leaves_nothing(existing, consented_app, simulator, profile, xserver):
    app = consented_app
    downloads = downloads_folder(app, profile)
    ctl, _ = start_saving(app, simulator, xserver, downloads, existing=existing)
    # The controller goes away mid-way; its connection is dropped. WebKit takes the short answer
    # for a whole one and reports no failure.
    ctl.offline()
    assert wait_until(lambda: left_as_before(downloads, existing), 20), written(downloads)
    app.driver.switch_to.default_content()
    app.screenshot("after-the-cut")


@pytest.mark.parametrize("end", ["sigterm", "window"])
def test_a_download_cut_off_by_the_end_of_the_program_leaves_nothing(end, consented_app, simulator, profile, xserver):
    app = consented_app
    downloads = downloads_folder(app, profile)
    _, pid = start_saving(app, simulator, xserver, downloads)
    tree = process_tree(pid)
    assert (app.terminate() if end == "sigterm" else app.close()) == 0
    assert wait_until(lambda: not any(alive(p) for p in tree), 20), \
        "left running: %s" % [p for p in tree if alive(p)]
    assert written(downloads) == {}
