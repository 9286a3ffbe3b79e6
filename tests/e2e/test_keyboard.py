"""Every page with the keyboard alone: keys go to whatever has the focus, as a user types them,
never to an element picked out by the test. Most keys go through WebDriver; Shift+Tab also goes
through the X server as a keyboard sends it, since the engine then names it differently. Each
screenshot point also runs axe over the page."""

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from support.proc import wait_until

PASSWORD = "Secret-7"
HALL = "10.0.5.10"

# What has the focus, and whether something shows it: an outline, or the input fields' own ring.
FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return null;
const s = getComputedStyle(e);
return {at: Array.prototype.indexOf.call(document.getElementsByTagName('*'), e), tag: e.tagName.toLowerCase(), text: e.innerText ? e.innerText.trim() : '', id: e.id,
        label: e.getAttribute('aria-label') || '', role: e.getAttribute('role') || '',
        ip: e.getAttribute('data-ip'), dialog: !!e.closest('[role=dialog]'),
        ring: (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'};
"""

# The focused element's scroll position once a frame has been drawn: keyboard scrolling lands then.
SCROLLED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(document.activeElement.scrollTop)));
"""


# The key events the page has seen, for keys sent through the X server: a key's work is done
# once its key-up has come (the focus moves on key-down).
KEY_LOG = """
if (!window.__keyLog) {
  window.__keyLog = [];
  window.addEventListener('keyup', (e) => window.__keyLog.push({key: e.key, code: e.code, shift: e.shiftKey}), true);
}
return window.__keyLog.length;
"""


def press(app, *keys):
    ActionChains(app.driver).send_keys(*keys).perform()


def chord(app, modifier, key):
    ActionChains(app.driver).key_down(modifier).send_keys(key).key_up(modifier).perform()


def x_chord(app, xserver, *keys):
    """Types a chord (keysym names) into the app's window through the X server, and waits until
    the page has seen all its keys come up; answers the page's key-up events of the chord."""
    seen = app.driver.execute_script(KEY_LOG)
    window = wait_until(lambda: xserver.window_of(app.pid()), 10, what="the app's window")
    xserver.press_keys(window, *keys)
    app.wait(lambda d: d.execute_script("return window.__keyLog.length") >= seen + len(keys), 15,
             "the page to see the keys %s" % "+".join(keys))
    return app.driver.execute_script("return window.__keyLog.slice(arguments[0])", seen)


def x_shift_tab(app, xserver):
    events = x_chord(app, xserver, "Shift_L", "Tab")
    assert any(e["code"] == "Tab" and e["shift"] for e in events), "no Shift+Tab reached the page: %r" % events


def where(f):
    return (f["at"], f["tag"], f["text"], f["label"]) if f else None


def dialog_ring_both_ways(app, xserver):
    """From the dialog's focused control, Tab goes round its controls and back, and Shift+Tab from
    the keyboard goes the same round backwards: never out of the dialog, and always with a ring."""
    start = focused(app)
    assert start and start["dialog"], "no dialog has the focus: %r" % start
    ring = [where(start)]
    for _ in range(20):
        press(app, Keys.TAB)
        now = focused(app)
        assert now and now["dialog"], "Tab left the dialog: %r" % now
        if where(now) == ring[0]:
            break
        ring.append(where(now))
    else:
        raise AssertionError("Tab never came back to %r" % (ring[0],))
    for expected in reversed(ring):
        x_shift_tab(app, xserver)
        now = focused(app)
        assert now and now["dialog"], "Shift+Tab left the dialog: %r" % now
        assert where(now) == expected, "Shift+Tab went to %r, not %r" % (where(now), expected)
        assert now["ring"], "no focus ring on %r" % now
    return ring


def focused(app):
    return app.driver.execute_script(FOCUSED)


def tab_to(app, wanted, limit=40, what=None):
    """Presses Tab until the focused element is the wanted one (a predicate on `focused`), as a
    user tabs along; the focus must show on the way's end."""
    for _ in range(limit):
        press(app, Keys.TAB)
        now = focused(app)
        if now and wanted(now):
            # a card's ring comes in with its transition
            app.wait(lambda d: focused(app)["ring"], 15, "a focus ring on %r" % now)
            return now
    raise AssertionError("Tab never reached %s; focus is on %r" % (what or wanted, focused(app)))


def text_is(text):
    return lambda f: f["text"] == text


def label_is(label):
    return lambda f: f["label"] == label


def wait_focus(app, wanted, what, timeout=20):
    app.wait(lambda d: (lambda f: bool(f and wanted(f)))(focused(app)), timeout, "focus on " + what)


def test_every_page_by_keyboard(app, networks, simulator, xserver):
    networks.add_access_point()
    _, ap = simulator.start(
        {"address": HALL, "scenario": {"identity": {"name": "M7-Hall"}, "appInfo": {"displayL": "21.5 °C"},
                                       "users": [{"name": "admin", "password": PASSWORD}]}},
        {"address": "192.168.4.1", "scenario": {"identity": {"name": "M7-AP"}, "config": {"data": {"staSsid": "Site"}}}})

    # The consent screen: the text scrolls from the keyboard, Space ticks, Enter agrees.
    app.wait_for_text("End User License Agreement")
    tab_to(app, lambda f: f["role"] == "region", what="the agreement text")
    press(app, Keys.PAGE_DOWN)
    app.wait(lambda d: d.execute_async_script(SCROLLED) > 0, 15, "the text scrolls")
    app.screenshot("1-consent-text-focused")
    press(app, Keys.TAB)
    assert focused(app)["tag"] == "input"
    press(app, Keys.SPACE)
    app.screenshot("2-consent-ticked")
    tab_to(app, text_is("Agree"))
    press(app, Keys.ENTER)

    # The networks are offered in turn: the prompt has the focus in its field.
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    wait_focus(app, lambda f: f["tag"] == "input" and f["dialog"], "the prompt's field")
    chord(app, Keys.CONTROL, "a")
    press(app, "Hall")
    assert len(dialog_ring_both_ways(app, xserver)) >= 3, "the prompt's field and both buttons"
    app.screenshot("3-prompt-typed")
    press(app, Keys.ENTER)
    for adapter in ("enp2s0", "wlan0"):
        app.wait_for_text('"%s"' % adapter, 15, css=".new-system-prompt")
        wait_focus(app, lambda f: f["dialog"], "the prompt")
        press(app, Keys.ESCAPE)
    app.wait_gone(".new-system-prompt")
    app.wait_for(".device-card[data-ip='%s']" % HALL, 30)
    app.wait(lambda d: app.button("Scan", timeout=30).is_enabled(), 30, "the first scan ends")

    # A scan from the keyboard gives focus back to its button when it is over.
    tab_to(app, text_is("Scan"))
    press(app, Keys.ENTER)
    app.wait_for(".scan-bar-bg", 10)
    app.wait_gone(".scan-bar-bg", 30)
    wait_focus(app, text_is("Scan"), "the scan button")

    # The system menu: focus goes in, Escape gives it back.
    tab_to(app, lambda f: f["text"] == "Hall" and f["tag"] == "button", what="the system selector")
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["role"] == "menuitem" and "Hall" in f["text"], "the first system")
    app.screenshot("4-system-menu")
    press(app, Keys.ESCAPE)
    wait_focus(app, lambda f: f["text"] == "Hall" and f["tag"] == "button", "the system selector")
    # Shift+Tab closes it too, with the focus back on the selector.
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["role"] == "menuitem", "the menu")
    x_shift_tab(app, xserver)
    wait_focus(app, lambda f: f["text"] == "Hall" and f["tag"] == "button", "the system selector after Shift+Tab")
    assert not app.find_all(".system-menu")

    # The delete-system dialog from the menu: its Cancel has the focus, and shows it.
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["role"] == "menuitem", "the menu")
    press(app, Keys.ARROW_DOWN, Keys.ARROW_DOWN)
    wait_focus(app, label_is("Delete"), "the menu's delete button")
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["dialog"] and f["text"] == "Cancel", "the dialog's Cancel")
    app.wait(lambda d: focused(app)["ring"], 15, "a focus ring on Cancel")
    app.screenshot("4b-delete-system")
    dialog_ring_both_ways(app, xserver)
    press(app, Keys.ESCAPE)
    wait_focus(app, lambda f: f["text"] == "Hall" and f["tag"] == "button", "the system selector after the dialog")

    # A card is a focus stop; Enter opens it: no stored login, so the login page.
    tab_to(app, lambda f: f["ip"] == HALL, what="the card")
    app.screenshot("5-card-focused")
    press(app, Keys.ENTER)
    app.wait_for_route("/login/" + HALL)
    tab_to(app, lambda f: f["id"] == "login-password", what="the password")
    press(app, "wrong")
    press(app, Keys.ENTER)
    app.wait_for_text("Login unsuccessful", 15)
    wait_focus(app, lambda f: f["id"] == "login-password", "the password after a refusal")
    app.screenshot("6-login-refused")
    press(app, Keys.TAB)
    assert focused(app)["text"] == "Cancel", "Tab passes over the show-password button: %r" % focused(app)
    x_shift_tab(app, xserver)
    wait_focus(app, lambda f: f["id"] == "login-password", "the password after Shift+Tab")
    chord(app, Keys.CONTROL, "a")
    press(app, PASSWORD, Keys.ENTER)
    app.wait_for_route("/webview/" + HALL, 20)
    assert "#st=" in app.wait_for("iframe.controller-webview", 15, visible=False).get_attribute("src"), \
        "the web interface opens with the session of the login"
    app.screenshot("7-web-interface")

    # And back to the main page.
    tab_to(app, text_is("Back"))
    press(app, Keys.ENTER)
    app.wait_for_route("/")

    # The card's menu from the keyboard: Shift+F10, the arrows, Escape back to the card.
    tab_to(app, lambda f: f["ip"] == HALL, what="the card")
    chord(app, Keys.SHIFT, Keys.F10)
    wait_focus(app, lambda f: f["role"] == "menuitem" and f["text"] == "Copy IP address", "the menu's first item")
    press(app, Keys.ARROW_DOWN)
    wait_focus(app, lambda f: f["text"] == "Delete", "the menu's next item")
    app.screenshot("8-card-menu")
    press(app, Keys.ESCAPE)
    wait_focus(app, lambda f: f["ip"] == HALL, "the card again")
    assert not app.find_all(".context-menu")

    # Settings: the editor and About as dialogs that hold the focus and give it back.
    tab_to(app, label_is("Settings"))
    press(app, Keys.ENTER)
    app.wait_for_route("/settings")
    tab_to(app, text_is("Edit"))
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["tag"] == "input" and f["dialog"], "the editor's name field")
    dialog_ring_both_ways(app, xserver)
    app.screenshot("9-editor")
    press(app, Keys.ESCAPE)
    wait_focus(app, text_is("Edit"), "the Edit button")
    tab_to(app, text_is("About"))
    press(app, Keys.ENTER)
    wait_focus(app, lambda f: f["dialog"], "the About dialog")
    app.screenshot("10-about")
    press(app, Keys.ESCAPE)
    wait_focus(app, text_is("About"), "the About row")
    tab_to(app, label_is("Back"))
    press(app, Keys.ENTER)
    app.wait_for_route("/")

    # The wizard: each step takes the focus over from the one before.
    tab_to(app, label_is("Connect New Device"))
    press(app, Keys.ENTER)
    app.wait_for_route("/connect")
    tab_to(app, text_is("Continue"))
    press(app, Keys.ENTER)
    app.wait_for('[data-step="configure"]', 20)
    wait_focus(app, lambda f: f["id"] == "ap-ssid", "the SSID field")
    chord(app, Keys.CONTROL, "a")
    press(app, "Site-Net")
    tab_to(app, text_is("Connect"))
    app.screenshot("11-wizard-configure")
    press(app, Keys.ENTER)
    app.wait_for('[data-step="success"]', 20)
    wait_focus(app, text_is("OK"), "the OK button")
    app.screenshot("12-wizard-done")
    press(app, Keys.ENTER)
    app.wait_for_route("/")
    assert ap.state()["settingsReceived"][-1]["ssid"] == "Site-Net"


def test_a_dialog_from_a_menu_shows_its_focus_however_the_menu_was_used(app, networks, simulator, xserver):
    """A user who opens the system menu with the mouse goes on with the mouse or with the keys:
    the delete dialog's Cancel has the focus either way, and shows it."""
    networks.remove("enp2s0")
    simulator.start({"address": HALL, "scenario": {"identity": {"name": "M7-Hall"}}})
    app.accept_consent()
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    app.button("Add as system").click()
    app.wait_gone(".new-system-prompt")
    for how in ("mouse", "keys"):
        app.find(".system-selector").click()
        app.wait_for(".system-menu")
        if how == "mouse":
            app.find(".system-menu [aria-label=Delete]").click()
        else:
            x_chord(app, xserver, "Down")
            x_chord(app, xserver, "Down")
            wait_focus(app, label_is("Delete"), "the menu's delete button")
            assert focused(app)["ring"], "the arrows move a focus that does not show"
            x_chord(app, xserver, "Return")
        wait_focus(app, lambda f: f["dialog"] and f["text"] == "Cancel", "the dialog's Cancel")
        app.wait(lambda d: focused(app)["ring"], 15, "a focus ring on Cancel (%s)" % how)
        app.screenshot("delete-system-by-" + how)
        app.button("Cancel").click()
        app.wait_gone("[role=dialog]")
