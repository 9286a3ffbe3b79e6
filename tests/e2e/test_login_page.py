"""The login page, the web-interface page and the changed-certificate question, in the real window
against simulated controllers."""

import json
import socket
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from support.app import device_record
from support.proc import wait_until

PASSWORD = "Secret-7"
USERS = [{"name": "admin", "password": PASSWORD}, {"name": "user", "password": PASSWORD}]
NO_CONNECTION = "No connection to the activated network"

# Back, then straight back to the page, inside the page itself: WebDriver's own round trips would
# make the return slower than a user's on a loaded machine. Answers how long the page was away.
QUICK_RETURN = """
const done = arguments[arguments.length - 1];
const route = arguments[0];
const back = Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === 'Back');
const left = performance.now();
back.click();
const check = () => {
  // the page must really be gone (its frame unmounted), not only the address changed
  if (location.pathname !== '/' || document.querySelector('iframe.controller-webview')) {
    requestAnimationFrame(check);
    return;
  }
  history.pushState(null, '', route);
  window.dispatchEvent(new PopStateEvent('popstate'));
  done(performance.now() - left);
};
check();
"""


def format_pairs(fingerprint):
    text = fingerprint.upper()
    return ":".join(text[i:i + 2] for i in range(0, len(text), 2))


def store_device(app, record):
    """Puts a device record into the app's own database. The login page opens the database, so it
    exists with its tables before the record goes in."""
    app.navigate("/login/" + record["ip"])
    app.wait_for("#login-name")
    app.put_records("devices", [record])


def stored_device(app, address):
    return next((d for d in app.indexed_db("tessary", "devices") if d["ip"] == address), None)


def open_login(app, address):
    app.navigate("/login/" + address)
    app.wait_for("#login-name")
    app.wait_for("#login-password")


def log_in(app, password, submit_with_enter=False):
    field = app.find("#login-password")
    app.type_over(field, password)
    if submit_with_enter:
        field.send_keys(Keys.ENTER)
    else:
        app.button("Login").click()


# What has the focus, as the page itself sees it.
ACTIVE = """
const e = document.activeElement;
if (!e || e === document.body) return null;
return {tag: e.tagName.toLowerCase(), id: e.id, text: e.innerText ? e.innerText.trim() : '',
        ariaDisabled: e.getAttribute('aria-disabled')};
"""


def active(app):
    return app.driver.execute_script(ACTIVE)


def press(app, *keys):
    ActionChains(app.driver).send_keys(*keys).perform()


def chord(app, modifier, key):
    ActionChains(app.driver).key_down(modifier).send_keys(key).key_up(modifier).perform()


def message_line(app, text, timeout=20):
    app.wait_for_text(text, timeout, css="[role=alert]")


def wait_frame(app, address, timeout=20):
    """Waits for the web-interface page and its frame; returns the frame's URL."""
    app.wait_for_route("/webview/" + address, timeout)
    frame = app.wait_for("iframe.controller-webview", timeout)
    return frame.get_attribute("src")


def frame_session(app, timeout=20):
    """What the controller's page inside the frame says about its session: (token, state)."""
    app.driver.switch_to.frame(app.find("iframe.controller-webview"))
    try:
        app.wait(lambda d: d.find_element(By.ID, "session").text not in ("", "unknown"), timeout,
                 "the controller's page checks its session")
        return app.driver.find_element(By.ID, "token").text, app.driver.find_element(By.ID, "session").text
    finally:
        app.driver.switch_to.default_content()


def proxy_port(url):
    assert url.startswith("http://127.0.0.1:"), url
    return int(url.split(":")[2].split("/")[0])


def refuses(port):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def dialog_button(app, text):
    """A button of the open dialog (the page under the overlay has buttons of the same name)."""
    return app.find("[role=dialog]").find_element(By.XPATH, ".//button[normalize-space(.)='%s']" % text)


def leave(app):
    # Taken before the click: the page is left during it, so nothing can come earlier than 1.5 s
    # after this, however long the main page then takes to show.
    clicked = time.monotonic()
    app.button("Back").click()
    app.wait_for_route("/")
    return clicked


def test_plain_http_challenge_login_frame_proxy_and_delayed_logout(consented_app, simulator):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.10", "scenario": {"users": USERS, "identity": {"apiLevel": 3}}})

    open_login(app, ctl.address)
    app.wait_for_text(ctl.address)
    assert Select(app.find("#login-name")).first_selected_option.text == "admin"
    assert not app.find("button[type=submit]").is_enabled(), "no password, no login"
    cancel, submit = app.button("Cancel").rect, app.find("button[type=submit]").rect
    assert cancel["y"] == submit["y"] and cancel["x"] < submit["x"], "cancel, then login, in one row"
    assert abs(cancel["width"] - submit["width"]) < 1, "buttons of equal width: %s, %s" % (cancel["width"], submit["width"])
    app.screenshot("login-empty")

    log_in(app, "wrong password")
    message_line(app, "Login unsuccessful. Please check credentials.")
    assert app.route() == "/login/" + ctl.address
    app.screenshot("wrong-password")

    # A slow controller shows the busy state: everything disabled, the button says it is loading.
    ctl.delay(["/login*"], 2000)
    log_in(app, PASSWORD, submit_with_enter=True)
    busy = app.wait_for("button[type=submit]")
    app.wait(lambda d: "Loading..." in busy.text, 10, "the busy login button")
    assert busy.get_attribute("aria-disabled") == "true" and not app.find("#login-password").is_enabled()
    assert not app.find("#login-name").is_enabled()
    app.screenshot("busy")
    url = wait_frame(app, ctl.address)
    ctl.delay(["/login*"], 0)
    port = proxy_port(url)
    assert url.startswith("http://127.0.0.1:%d/webserver.html#st=" % port)
    token, state = frame_session(app)
    assert state == "valid"
    assert token in [s["token"] for s in ctl.state()["sessions"]]
    app.screenshot("web-interface")

    # Leaving stops the proxy at once; the logout follows about 1.5 s later.
    left = leave(app)
    wait_until(lambda: refuses(port), 15, what="the proxy's port refuses connections")
    # Not before its 1.5 s; how much later a busy machine sends it is no concern of this journey.
    wait_until(lambda: ctl.requests("/logout"), 30, what="the logout")
    after = time.monotonic() - left
    assert after >= 1.4, "logout %.2f s after leaving" % after
    logout = ctl.requests("/logout")[-1]
    assert {k.lower(): v for k, v in logout["headers"].items()}.get("x-session-token") == token
    assert ctl.state()["sessions"] == []

    # A quick return within 1.5 s keeps the session: no logout until the page is left again.
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    first = proxy_port(wait_frame(app, ctl.address))
    token, state = frame_session(app)
    assert state == "valid"
    away = app.driver.execute_async_script(QUICK_RETURN, "/webview/" + ctl.address)
    assert away < 1500, "back within %.0f ms" % away
    assert proxy_port(wait_frame(app, ctl.address)) != first, "a new visit has a proxy of its own"
    again, state = frame_session(app)
    assert (again, state) == (token, "valid"), "the session survived the quick return"
    app.screenshot("quick-return")
    second_leave = leave(app)
    wait_until(lambda: len(ctl.requests("/logout")) >= 2, 10, what="the logout after the second leave")
    assert time.monotonic() - second_leave >= 1.2
    assert len(ctl.requests("/logout")) == 2, "the quick return sent no logout of its own"


def test_https_trust_on_first_use_then_changed_certificate(consented_app, simulator):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.11", "https": 443,
                              "scenario": {"users": USERS, "identity": {"apiLevel": 3, "name": "M7-Hall"}}})
    store_device(app, device_record(ctl.address, cName="M7-Hall"))

    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    url = wait_frame(app, ctl.address)
    assert frame_session(app)[1] == "valid"
    record = stored_device(app, ctl.address)
    assert record["certPin"] == ctl.fingerprint, "the first login trusts and stores the certificate"
    assert record["httpsPort"] == 443
    assert "scram" in record and record["passHash"] == ""
    proxy_port(url)
    app.screenshot("https-first-use")
    leave(app)

    renewed = ctl.renew_certificate()
    assert renewed != ctl.fingerprint
    logins_before = len(ctl.requests("/login"))

    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    dialog = app.wait_for("[role=dialog]")
    app.wait_for_text("Security certificate changed", css="[role=dialog]")
    assert format_pairs(renewed) in dialog.text
    app.screenshot("certificate-changed")

    # Cancel only closes: the old pin stays, nothing went to the controller.
    dialog_button(app, "Cancel").click()
    app.wait_gone("[role=dialog]")
    assert app.route() == "/login/" + ctl.address
    assert stored_device(app, ctl.address)["certPin"] == ctl.fingerprint
    assert len(ctl.requests("/login")) == logins_before
    app.screenshot("certificate-cancelled")

    log_in(app, PASSWORD)
    app.wait_for("[role=dialog]")
    dialog_button(app, "Accept new certificate").click()
    url = wait_frame(app, ctl.address)
    proxy_port(url)
    assert stored_device(app, ctl.address)["certPin"] == renewed
    assert frame_session(app)[1] == "valid", "the frame loads through the proxy pinned to the new certificate"
    app.screenshot("certificate-accepted")


@pytest.mark.parametrize("answer, shown", [
    ({"reply": "locked", "wait": 60}, "Too many wrong passwords from this device. Try again in 60 s."),
    ({"reply": "disabled", "who": "user"}, "This account is switched off on the module."),
    ({"reply": "disabled", "who": "app"}, "The login of the Tessary app is switched off on this module"),
], ids=["locked", "user-disabled", "app-disabled"])
def test_refusals_show_their_text(consented_app, simulator, answer, shown):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.12", "scenario": {"users": USERS}})
    ctl.script("/login/challenge", [answer])
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    message_line(app, shown)
    assert app.route() == "/login/" + ctl.address
    assert ctl.state()["sessions"] == []
    app.screenshot("refused")


def test_a_stored_guest_name_is_not_offered(consented_app, simulator):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.13", "scenario": {"users": USERS}})
    store_device(app, device_record(ctl.address, username="guest"))
    app.navigate("/")
    open_login(app, ctl.address)
    select = Select(app.find("#login-name"))
    assert [o.text for o in select.options] == ["admin", "user"]
    assert select.first_selected_option.text == "admin"
    app.screenshot("guest-not-offered")
    log_in(app, PASSWORD)
    wait_frame(app, ctl.address)
    names = [json.loads(r["body"]).get("name") for r in ctl.requests("/login/challenge")]
    assert names == ["admin"], "nothing went out under the guest name"
    assert stored_device(app, ctl.address)["username"] == "admin"


def test_controller_gone_offline_between_two_logins(consented_app, simulator):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.14", "scenario": {"users": USERS}})
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    wait_frame(app, ctl.address)
    leave(app)

    ctl.offline()
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    message_line(app, NO_CONNECTION, timeout=40)
    assert app.route() == "/login/" + ctl.address
    app.screenshot("offline")


def test_by_keyboard_focus_stays_on_a_live_element_while_busy(consented_app, simulator):
    app = consented_app
    (ctl,) = simulator.start({"address": "10.0.5.15", "scenario": {"users": USERS}})
    open_login(app, ctl.address)

    # Tab along: the user name, the password, then past the show-password button to Cancel.
    for _ in range(10):
        press(app, Keys.TAB)
        if (active(app) or {}).get("id") == "login-name":
            break
    assert active(app)["id"] == "login-name", active(app)
    press(app, Keys.TAB)
    assert active(app)["id"] == "login-password", active(app)
    press(app, "wrong")
    press(app, Keys.TAB)
    assert active(app)["text"] == "Cancel", "Tab passes over the show-password button: %r" % active(app)
    chord(app, Keys.SHIFT, Keys.TAB)
    assert active(app)["id"] == "login-password", active(app)

    # Enter logs in; while every field is disabled, focus waits on the busy button.
    ctl.delay(["/login*"], 4000)
    press(app, Keys.ENTER)
    app.wait(lambda d: (active(app) or {}).get("ariaDisabled") == "true", 10, "focus on the busy button")
    assert "Loading..." in active(app)["text"]
    assert not app.find("#login-password").is_enabled()
    app.screenshot("keyboard-busy")

    # The refusal gives the fields back, and focus with them.
    message_line(app, "Login unsuccessful. Please check credentials.")
    app.wait(lambda d: (active(app) or {}).get("id") == "login-password", 10, "focus back on the password")
    app.screenshot("keyboard-refused")
    ctl.delay(["/login*"], 0)
    chord(app, Keys.CONTROL, "a")
    press(app, PASSWORD, Keys.ENTER)
    wait_frame(app, ctl.address)


HTTPS_GONE = "This module no longer offers a secure (HTTPS) connection, so nothing was sent to it."


def test_an_address_seen_over_https_gets_nothing_over_plain_http_once_it_stops_offering_it(consented_app, simulator):
    app = consented_app
    # firmware with the plain login, whose password hash is all an eavesdropper would need;
    # the address has no device record, so only this run knows it speaks HTTPS
    (ctl,) = simulator.start({"address": "10.0.5.30", "https": 443,
                              "scenario": {"users": USERS, "identity": {"apiLevel": 2}}})
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    wait_frame(app, ctl.address)
    assert [r["listener"] for r in ctl.requests("/login")] == ["https"]
    leave(app)

    # the version answer names no HTTPS port any more
    ctl.update(identity={"httpsPort": None})
    seen = max(r["seq"] for r in ctl.requests())
    open_login(app, ctl.address)
    log_in(app, PASSWORD)
    message_line(app, HTTPS_GONE)
    assert app.route() == "/login/" + ctl.address
    app.screenshot("https-gone")
    later = [(r["listener"], r["path"]) for r in ctl.requests() if r["seq"] > seen]
    assert later == [("http", "/dynamic/version")], "nothing but the version request: %r" % later

    # the run still knows the controller's certificate: once HTTPS is offered again, the login
    # goes there, pinned to it
    ctl.update(identity={"httpsPort": 443})
    log_in(app, PASSWORD)
    wait_frame(app, ctl.address)
    assert [r["listener"] for r in ctl.requests("/login")] == ["https", "https"]
    assert not [r for r in ctl.requests() if r["listener"] == "http" and r["path"].startswith("/login")]


def test_another_address_during_a_busy_login_gets_a_fresh_page_and_the_late_answer_does_nothing(consented_app, simulator):
    app = consented_app
    first, second = simulator.start(
        {"address": "10.0.5.40", "scenario": {"users": USERS, "identity": {"apiLevel": 3, "mac": "AA:BB:CC:00:00:40"}}},
        {"address": "10.0.5.41", "scenario": {"users": USERS}})
    store_device(app, device_record(first.address))
    open_login(app, first.address)

    # the first controller's proof waits for the test
    first.hold(["/login"])
    log_in(app, PASSWORD)
    busy = app.wait_for("button[type=submit]")
    app.wait(lambda d: "Loading..." in busy.text, 10, "the busy login button")
    wait_until(lambda: first.requests("/login"), 15, what="the login request arrives")

    # the route moves to the second address while that login waits
    app.navigate("/login/" + second.address)
    app.wait_for_text(second.address, css="p.font-mono")
    field = app.find("#login-password")
    assert field.get_attribute("value") == "" and field.is_enabled()
    assert "Loading..." not in app.find("button[type=submit]").text
    assert not app.find_all("[role=alert]")
    app.type_over(field, "typed-on-second")
    app.screenshot("second-address-fresh")

    first.release()
    wait_until(lambda: first.requests("/login")[-1].get("answeredAt"), 15, what="the first controller answers")
    # the app has handled that answer once it logs the session out that no page will use
    wait_until(lambda: first.requests("/logout"), 15, what="the unused session is logged out")
    assert app.route() == "/login/" + second.address
    assert not app.find_all("[role=alert]")
    field = app.find("#login-password")
    assert field.get_attribute("value") == "typed-on-second" and field.is_enabled()
    assert app.find("button[type=submit]").is_enabled()
    assert first.state()["sessions"] == []
    assert second.requests() == [], "nothing went to the second controller"
    # what the login learnt still belongs to the first device
    record = stored_device(app, first.address)
    assert "scram" in record and record["mac"] == "AA:BB:CC:00:00:40" and record["apiLevel"] == 3
    app.screenshot("late-answer-without-effect")
