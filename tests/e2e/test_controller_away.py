"""A controller that goes off the network while its web interface is shown: a reload of its page
in the frame ends in a page that says so, in the user's language, instead of leaving the old page
up as if nothing had happened; the way back stays open, and once the controller is back a reload
shows its page again."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_web_interface_frame import leave_frame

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
    return app.wait(state, GIVES_UP_WITHIN, "the frame to say that the controller cannot be reached")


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

    app.navigate("/login/" + ctl.address)
    app.type_over(app.wait_for("#login-password"), PASSWORD)
    app.find("#login-password").send_keys(Keys.ENTER)
    app.wait_for_route("/webview/" + ctl.address, 20)
    controllers_page_loaded(app)
    app.screenshot("controllers-page")

    # Off the network, then the page reloads: the frame must not keep the old page.
    ctl.offline()
    reload_by_the_page(app)
    shown = notice_shown(app, text)
    assert shown["lang"] == (language or "en"), shown
    assert shown["title"] == text, shown
    app.screenshot("controller-away")
    app.driver.switch_to.frame(frame(app))
    try:
        assert not app.accessibility_problems(), "the notice in the frame"
    finally:
        app.driver.switch_to.default_content()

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
