"""A controller that goes off the network while its web interface is shown: a reload of its page
in the frame ends in a page that says so, in the user's language, instead of leaving the old page
up as if nothing had happened; the way back stays open, and once the controller is back a reload
shows its page again. A controller whose certificate changed meanwhile gets a page that says
that, and how the user comes to decide about the new certificate."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from support.app import device_record
from test_login_page import dialog_button, format_pairs
from test_web_interface_frame import HALL, leave_frame

PASSWORD = "Secret-7"
USERS = [{"name": "admin", "password": PASSWORD}]
# The proxy gives up on a controller within 30 s (its connect time-out, or its TLS budget);
# what a busy machine adds comes on top.
GIVES_UP_WITHIN = 30 + 20
# The first document's own mark: a new document in the frame does not have it.
MARK_OLD_PAGE = "window.tessaryOldPage = true"
FRAME_STATE = """
return {old: window.tessaryOldPage === true, lang: document.documentElement.lang, title: document.title,
        text: document.body ? document.body.innerText : ''}"""


def frame(app):
    return app.wait_for("iframe.controller-webview", 20)


def in_frame(app, script):
    app.driver.switch_to.frame(frame(app))
    try:
        return app.driver.execute_script(script)
    finally:
        app.driver.switch_to.default_content()


def controllers_page_loaded(app):
    """The controller's own page in the frame, its session checked as valid; marks it."""
    app.driver.switch_to.frame(frame(app))
    try:
        app.wait(lambda d: d.find_element(By.ID, "session").text == "valid", 30, "the controller's page")
        app.driver.execute_script(MARK_OLD_PAGE)
    finally:
        app.driver.switch_to.default_content()


def reload_by_the_page(app):
    # The controller's page reloads itself, as after saving settings or from a button of its own.
    in_frame(app, "setTimeout(() => location.reload(), 0)")


def notice_shown(app, text):
    """Waits for the frame to show a new document that says `text`; answers what the frame holds."""
    def state(_):
        app.driver.switch_to.frame(frame(app))
        try:
            now = app.driver.execute_script(FRAME_STATE)
        finally:
            app.driver.switch_to.default_content()
        return now if not now["old"] and text in now["text"] else None
    return app.wait(state, GIVES_UP_WITHIN, "the frame to say: %s" % text)


def notice_pictured(app, label):
    """The screenshot of the frame's notice, and the accessibility check of the notice itself."""
    app.screenshot(label)
    app.driver.switch_to.frame(frame(app))
    try:
        assert not app.accessibility_problems(), "the notice in the frame"
    finally:
        app.driver.switch_to.default_content()


def log_in_and_show(app, ctl):
    """Logs in to `ctl` from the login page; returns once its page in the frame is marked."""
    app.navigate("/login/" + ctl.address)
    app.type_over(app.wait_for("#login-password"), PASSWORD)
    app.find("#login-password").send_keys(Keys.ENTER)
    app.wait_for_route("/webview/" + ctl.address, 20)
    controllers_page_loaded(app)


@pytest.mark.parametrize("https, language, button, text", [
    (False, None, None, "No connection to the activated network"),
    (True, "de", "Deutsch", "Keine Verbindung zum aktivierten Netzwerk"),
], ids=["plain-english", "https-german"])
def test_a_reload_while_the_controller_is_away_ends_in_a_notice(consented_app, simulator, https, language, button,
                                                                text):
    app = consented_app
    controller = {"address": "10.0.5.10", "scenario": {"users": USERS, "identity": {"apiLevel": 3}}}
    if https:
        controller["https"] = 443
    ctl, = simulator.start(controller)
    if button:
        app.navigate("/settings")
        app.button(button).click()
        app.wait(lambda _: app.local_storage("tessary_language") == language, 10, "the language chosen")

    log_in_and_show(app, ctl)
    app.screenshot("controllers-page")

    # Off the network, then the page reloads: the frame must not keep the old page.
    ctl.offline()
    reload_by_the_page(app)
    shown = notice_shown(app, text)
    assert shown["lang"] == (language or "en"), shown
    assert shown["title"] == text, shown
    notice_pictured(app, "controller-away")

    # Back on the network: a reload shows its page again, with its session.
    ctl.online()
    reload_by_the_page(app)
    controllers_page_loaded(app)
    app.screenshot("controller-back")

    # Away again; from the notice the user goes back, with the mouse or (HTTPS case) the keyboard.
    ctl.offline()
    reload_by_the_page(app)
    notice_shown(app, text)
    leave_frame(app, keyboard=https)
    app.screenshot("back-on-the-main-page")


CERTIFICATE_CHANGED = "Security certificate changed"
OPEN_AGAIN = ("The module shows a different security certificate than before. Nothing has been sent to it. Go back "
              "and open it again from the list of devices to decide about the new certificate.")


def test_a_certificate_changed_while_the_page_is_shown_is_said_and_opening_again_asks(consented_app, simulator):
    app = consented_app
    ctl, = simulator.start({"address": "10.0.5.10", "https": 443,
                            "scenario": {"users": USERS, "identity": {"apiLevel": 3, "name": "M7-Hall"}}})
    app.put_records("systems", [HALL])
    app.put_records("devices", [device_record(ctl.address, cName="M7-Hall")])
    log_in_and_show(app, ctl)

    # Renewed on the controller while its page is shown; the page's next load meets it.
    renewed = ctl.renew_certificate()
    logins = len(ctl.requests("/login"))
    reload_by_the_page(app)
    shown = notice_shown(app, OPEN_AGAIN)
    assert shown["title"] == CERTIFICATE_CHANGED, shown
    assert shown["text"].startswith(CERTIFICATE_CHANGED), shown
    assert "No connection" not in shown["text"], shown
    notice_pictured(app, "certificate-changed-in-the-frame")

    # As the page says: back, and the controller opened again from its card asks about it.
    leave_frame(app)
    app.wait_for(".device-card[data-ip='%s']" % ctl.address, 20).click()
    dialog = app.wait_for("[role=dialog]", 20)
    app.wait_for_text(CERTIFICATE_CHANGED, css="[role=dialog]")
    assert format_pairs(renewed) in dialog.text
    assert len(ctl.requests("/login")) == logins, "nothing went to the controller before the answer"
    app.screenshot("opened-again-asks")
    dialog_button(app, "Cancel").click()
    app.wait_gone("[role=dialog]")
