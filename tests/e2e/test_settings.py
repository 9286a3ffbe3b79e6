"""Settings, systems by hand, the update check and About, in the real window.

Links and the download page go to the system's default handler. The profile gets a handler of
its own for http, https and mailto that records each address it is started with; the system's
own desktop files are hidden from the app, so nothing else can take an address."""

import hashlib

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC

from support.app import device_record
from support.default_handler import HANDLER_ID, SCHEMES, DefaultHandler
from support.maker_site import VERSION_PATH
from support.proc import holds_for, wait_until

DOWNLOAD_PAGE = "/en_eu/products/m7/m7-apps/tessary"


@pytest.fixture
def handler(profile):
    """A working default handler; listed before `app`, so the app starts with it."""
    h = DefaultHandler(profile).install()
    for scheme in SCHEMES:
        assert HANDLER_ID in h.default_for(scheme), h.default_for(scheme)
    return h


@pytest.fixture
def no_handler(profile):
    """No default handler for any address."""
    h = DefaultHandler(profile)
    assert HANDLER_ID not in h.default_for("https")
    return h


# --- helpers ----------------------------------------------------------------------------------

DIALOG = "[role=dialog]"
# The main page may show a dialog of its own (a network without a system): name ours.
UPDATE_DIALOG = "//*[@role='dialog'][.//h2[normalize-space()='Update available']]"


def quiet_main_page(networks):
    """No network of the PC offers itself as a new system: one dialog shows at a time, and the
    prompt would hold the update dialog back until it is answered."""
    networks.clear()


def dialog_text(app):
    return app.wait_for(DIALOG).text


def update_dialog(app):
    return app.wait(EC.visibility_of_element_located((By.XPATH, UPDATE_DIALOG)), 10, "the update dialog")


def update_dialog_gone(app):
    app.wait(EC.invisibility_of_element_located((By.XPATH, UPDATE_DIALOG)), 10, "the update dialog closes")


def no_update_dialog(app):
    return not app.driver.find_elements(By.XPATH, UPDATE_DIALOG)


def in_update_dialog(app, text):
    return update_dialog(app).find_element(By.XPATH, ".//button[normalize-space()='%s']" % text)


def field(app, label):
    return app.driver.find_element(By.XPATH, "//label[normalize-space()='%s']/following-sibling::*[1]" % label)


def open_settings(app):
    app.navigate("/settings")
    app.wait_for_text("Manage Systems")


def system_record(systemid, name, subnet, wlan=0, ssid=None, m7uname="admin"):
    return {"systemid": systemid, "subnet": subnet, "name": name, "wlan": wlan, "ssid": ssid or name,
            "password": "", "m7uname": m7uname, "manual": 1}


def logged_in_device(ip, systemid):
    """A device with a stored login."""
    return device_record(ip, systemid=systemid, passHash="ab" * 32,
                         scram={"salt": "c2FsdA==", "iter": 4096, "clientKey": "c" * 64, "serverKey": "d" * 64})


# --- the update check -------------------------------------------------------------------------

def test_newer_version_shows_once_after_consent_and_download_goes_to_the_handler(handler, app, maker_site, networks):
    maker_site.newer()
    quiet_main_page(networks)
    assert app.consent_shown()
    assert maker_site.paths == [], "no check before the consent"

    app.accept_consent()
    text = update_dialog(app).text
    assert "(%s)" % maker_site.newer_version in text
    assert app.route() == "/"
    app.screenshot("update-dialog-after-consent")
    assert maker_site.paths == [VERSION_PATH]

    in_update_dialog(app, "Download").click()
    assert handler.wait_opened(1) == ["https://%s%s" % (maker_site.host, DOWNLOAD_PAGE)]
    update_dialog_gone(app)
    assert app.route() == "/"
    app.screenshot("after-download")

    # moving between pages in this page load does not check again
    open_settings(app)
    app.navigate("/")
    app.wait_for(".app-header")
    assert no_update_dialog(app)
    assert maker_site.paths == [VERSION_PATH]

    # a later start checks once, right away, and closing leaves the page as it was
    app.restart()
    update_dialog(app)
    assert maker_site.paths == [VERSION_PATH, VERSION_PATH]
    app.screenshot("update-dialog-later-start")
    in_update_dialog(app, "Close").click()
    update_dialog_gone(app)
    assert app.route() == "/" and not app.consent_shown()
    app.wait_for(".app-header")


def test_current_version_shows_nothing_and_the_settings_check_says_so(handler, app, maker_site):
    app.accept_consent()
    wait_until(lambda: maker_site.paths == [VERSION_PATH], 10, what="the start-up check")

    open_settings(app)
    app.button("Check now").click()
    app.wait_for_text("There are no updates available.")
    assert maker_site.paths == [VERSION_PATH, VERSION_PATH]
    assert no_update_dialog(app), "a current version shows no dialog"
    app.screenshot("settings-check-current")

    maker_site.unreachable()
    app.button("Check now").click()
    app.wait_for_text("Could not connect to the update server.")
    error = app.driver.find_element(By.XPATH, "//p[normalize-space()='Could not connect to the update server.']")
    assert "text-error" in error.get_attribute("class")
    assert "There are no updates available." not in app.text()
    app.screenshot("settings-check-unreachable")
    assert handler.opened() == []


def test_with_check_at_start_off_nothing_shows_but_the_settings_check_works(handler, app, maker_site, networks):
    maker_site.newer()
    quiet_main_page(networks)
    app.accept_consent()
    in_update_dialog(app, "Close").click()
    update_dialog_gone(app)

    open_settings(app)
    box = app.driver.find_element(By.XPATH, "//label[contains(., 'Check for updates at start')]//input")
    assert box.is_selected()
    box.click()
    wait_until(lambda: (app.local_json("tessary-settings") or {}).get("state", {}).get("settings", {})
               .get("checkUpdates") is False, 5, what="checkUpdates stored as false")
    app.screenshot("check-at-start-off")

    maker_site.paths.clear()
    app.restart()
    open_settings(app)
    assert not app.driver.find_element(
        By.XPATH, "//label[contains(., 'Check for updates at start')]//input").is_selected()
    app.button("Check now").click()
    assert "(%s)" % maker_site.newer_version in update_dialog(app).text
    # the settings page's check is the only request of this start
    assert maker_site.paths == [VERSION_PATH]
    app.screenshot("settings-check-newer")


def test_a_check_now_while_the_start_up_check_waits_brings_one_dialog_and_a_later_one_its_own(handler, app, maker_site, networks):
    maker_site.newer()
    maker_site.hold()  # a slow site: the start-up check waits for it
    quiet_main_page(networks)
    app.accept_consent()
    wait_until(lambda: maker_site.paths == [VERSION_PATH], 10, what="the start-up check asks")
    app.find("button[aria-label='Settings']").click()
    app.wait_for_text("Manage Systems")
    app.button("Check now").click()
    app.wait_for_text("Loading...")
    app.screenshot("check-now-while-the-start-up-check-waits")
    maker_site.release()

    # one answer, one dialog
    assert "(%s)" % maker_site.newer_version in update_dialog(app).text
    in_update_dialog(app, "Close").click()
    update_dialog_gone(app)
    holds_for(lambda: no_update_dialog(app), 2, "a second update dialog")
    assert maker_site.paths == [VERSION_PATH]
    assert app.route() == "/settings"

    # asked again once the notice is closed, the site is asked again and its answer is told once
    app.button("Check now").click()
    wait_until(lambda: len(maker_site.paths) == 2, 10, what="the second check asks")
    assert "(%s)" % maker_site.newer_version in update_dialog(app).text
    app.screenshot("check-now-again")
    in_update_dialog(app, "Close").click()
    update_dialog_gone(app)
    holds_for(lambda: no_update_dialog(app), 2, "a second update dialog for the second check")
    assert handler.opened() == []


def test_a_failing_default_handler_leaves_the_app_as_it_was(no_handler, app, maker_site, networks):
    maker_site.newer()
    quiet_main_page(networks)
    app.accept_consent()
    in_update_dialog(app, "Download").click()
    update_dialog_gone(app)
    # no new window can open here: the address is named instead, to open by hand
    app.wait_for_text("The download page could not be opened. Please open https://%s%s in your browser."
                      % (maker_site.host, DOWNLOAD_PAGE))
    app.screenshot("download-address-named")
    # it stays long enough to read and type the address, then goes (it would cover About's button)
    app.wait(lambda d: "could not be opened" not in d.find_element(By.TAG_NAME, "body").text, 20, "the toast goes")
    assert app.route() == "/"
    assert app.driver.current_url.startswith("app://localhost/")
    assert len(app.driver.window_handles) == 1

    # and a link of the About dialog neither
    open_settings(app)
    app.button("About").click()
    link = app.wait_for("a[href$='/en_eu/security']")
    link.click()
    assert app.route() == "/settings" and "Tessary v2.3.0" in dialog_text(app)
    assert len(app.driver.window_handles) == 1
    app.screenshot("about-after-failed-link")
    app.button("Close").click()
    app.wait_gone(DIALOG)
    app.wait_for_text("Manage Systems")


# --- About ------------------------------------------------------------------------------------

def test_about_shows_the_version_and_its_links_go_to_the_default_handler(handler, consented_app, maker_site):
    app = consented_app
    open_settings(app)
    app.button("About").click()
    text = dialog_text(app)
    assert "Tessary v2.3.0" in text
    assert "for Windows / macOS / Android / iOS" in text
    assert "Security updates until: 12/2037" in text
    app.screenshot("about")

    site = "https://" + maker_site.host
    expected = []
    for css, url in (("a[href$='/en_eu/security']", site + "/en_eu/security"),
                     ("a[href$='/en_eu/support/cert']", site + "/en_eu/support/cert"),
                     ("a[href='%s/']" % site, site + "/"),
                     ("a[href^='mailto:']", None)):
        link = app.find(css)
        link.click()
        expected.append(url or link.get_attribute("href"))
        assert handler.wait_opened(len(expected)) == expected
    assert expected[-1].endswith("?subject=Vulnerability%20report%20-%20Tessary%20app")
    assert app.route() == "/settings" and len(app.driver.window_handles) == 1
    assert "Tessary v2.3.0" in dialog_text(app)

    app.button("Close").click()
    app.wait_gone(DIALOG)


# --- language ---------------------------------------------------------------------------------

def test_language_changes_the_texts_at_once_and_after_a_restart(consented_app):
    app = consented_app
    open_settings(app)
    app.button("Deutsch").click()
    app.wait_for_text("Einstellungen")
    assert "Systeme verwalten" in app.text() and "Manage Systems" not in app.text()
    app.screenshot("german-at-once")
    assert app.local_storage("tessary_language") == "de"

    app.restart()
    app.navigate("/settings")
    app.wait_for_text("Einstellungen")
    assert "Systeme verwalten" in app.text()
    pressed = app.driver.find_element(By.XPATH, "//button[@aria-pressed='true']")
    assert pressed.text == "Deutsch"
    app.screenshot("german-after-restart")

    app.button("English").click()
    app.wait_for_text("Settings")


# --- systems ----------------------------------------------------------------------------------

def test_a_system_added_by_hand_is_stored_and_listed(app, networks):
    # No network of the PC offers itself as a new system meanwhile.
    networks.clear()
    app.accept_consent()
    open_settings(app)
    app.button("Add a system manually").click()
    app.wait_for_text("Network IP address")

    field(app, "System Name").send_keys("Boiler house")
    field(app, "Subnet").send_keys("192.168.01")
    app.button("WLAN (Wi-Fi)").click()
    app.button("Save").click()
    app.wait_for_text("Please enter a valid Network IP address")
    app.wait_for_text("Please enter SSID")
    assert app.route() == "/add-system-manual"
    app.screenshot("add-system-refused")
    app.wait_database()
    assert app.indexed_db("tessary", "systems") == []

    subnet = field(app, "Subnet")
    app.type_over(subnet, "192.168.50.255")
    field(app, "SSID Name").send_keys("Boiler-AP")
    app.screenshot("add-system-filled")
    app.button("Save").click()
    app.wait_for_route("/")

    # the header's system menu offers it
    app.wait_for(".system-selector").click()
    app.wait_for_text("Boiler house", css=".system-menu")
    app.screenshot("header-system-menu")
    app.find(".system-selector").click()
    app.wait_gone(".system-menu")

    [stored] = app.indexed_db("tessary", "systems")
    assert {k: stored[k] for k in ("name", "subnet", "wlan", "ssid", "m7uname", "manual", "password")} == {
        "name": "Boiler house", "subnet": "192.168.50", "wlan": 1, "ssid": "Boiler-AP", "m7uname": "admin",
        "manual": 1, "password": ""}

    open_settings(app)
    app.wait_for_text("192.168.50.0 · Boiler-AP")
    app.screenshot("settings-with-new-system")


def test_editing_with_overwrite_clears_the_devices_stored_logins(consented_app):
    app = consented_app
    open_settings(app)  # opens the database
    app.put_records("systems", [system_record("sys-a", "Hall A", "10.0.5", m7uname="service"),
                                system_record("sys-b", "Hall B", "192.168.7")])
    app.put_records("devices", [logged_in_device("10.0.5.11", "sys-a"), logged_in_device("10.0.5.12", "sys-a"),
                                logged_in_device("192.168.7.11", "sys-b")])
    app.navigate("/")
    open_settings(app)
    app.wait_for_text("Hall A")
    app.wait_for_text("10.0.5.0 · LAN")

    app.driver.find_elements(By.XPATH, "//li[.//p[normalize-space()='Hall A']]//button[normalize-space()='Edit']")[0].click()
    app.wait_for_text("Edit System")
    name = field(app, "System Name")
    app.type_over(name, "Hall A north")
    select = app.find("#edit-m7uname")
    options = [o.text for o in select.find_elements(By.TAG_NAME, "option")]
    assert options == ["admin", "user", "service"]
    select.find_element(By.XPATH, "option[.='user']").click()
    app.driver.find_element(By.XPATH, "//label[contains(., 'replaces their saved login data')]//input").click()
    app.screenshot("editor-with-overwrite")
    app.button("Save").click()
    app.wait_gone(DIALOG)
    app.wait_for_text("Hall A north")

    devices = {d["ip"]: d for d in app.indexed_db("tessary", "devices")}
    for ip in ("10.0.5.11", "10.0.5.12"):
        assert devices[ip]["username"] == "user" and devices[ip]["passHash"] == "" and "scram" not in devices[ip]
    other = devices["192.168.7.11"]
    assert other["passHash"] == "ab" * 32 and "scram" in other
    systems = {s["systemid"]: s for s in app.indexed_db("tessary", "systems")}
    assert systems["sys-a"]["name"] == "Hall A north" and systems["sys-a"]["m7uname"] == "user"
    app.screenshot("after-edit")

    # deleting asks first, then removes the system with its devices
    app.driver.find_element(By.XPATH, "//li[.//p[normalize-space()='Hall B']]//button[normalize-space()='Delete']").click()
    app.wait_for_text("All stored data will be lost if the system is deleted")
    app.screenshot("delete-confirmation")
    app.driver.find_element(By.XPATH, "//*[@role='dialog']//button[normalize-space()='Delete']").click()
    app.wait_gone(DIALOG)
    assert [s["systemid"] for s in app.indexed_db("tessary", "systems")] == ["sys-a"]
    assert "192.168.7.11" not in {d["ip"] for d in app.indexed_db("tessary", "devices")}


# --- stored data of the wrong types -----------------------------------------------------------

# A system as another tool or a hand edit left it: its name is no text. The settings that go with
# it hold no field of its type either.
HALL_OF_WRONG_TYPES = {"systemid": "sys-hall", "subnet": "10.0.5", "name": {"text": "Hall"}, "wlan": 0, "ssid": "Hall",
                       "password": "", "m7uname": "admin", "manual": 0}
WRONG_SETTINGS = '{"state":{"settings":{"language":{"code":"de"},"sortMode":["ip"],"checkUpdates":"no","darkMode":1}},"version":0}'
HALL_ROW = "//li[@data-testid='system-row'][.//p[normalize-space()='10.0.5.0 · LAN']]"
FOCUS = """const e = document.activeElement;
return e && e !== document.body ? {text: e.innerText.trim(), label: e.getAttribute('aria-label') || '',
        dialog: !!e.closest('[role=dialog]'), hall: !!(e.closest('li') && e.closest('li').innerText.includes('10.0.5.0 · LAN'))} : null;"""


def start_with_wrong_types(app):
    """Stores the system, one device of it and the settings, and starts again on them."""
    open_settings(app)  # opens the database
    app.put_records("systems", [HALL_OF_WRONG_TYPES, system_record("sys-boiler", "Boiler", "192.168.7")])
    app.put_records("devices", [device_record("10.0.5.11", systemid="sys-hall")])
    app.driver.execute_script("localStorage.setItem('tessary-settings', arguments[0])", WRONG_SETTINGS)
    app.restart()
    # the main page draws, with the system chosen for its network and its device
    app.wait_for(".device-card[data-ip='10.0.5.11']", timeout=30)
    # a system without a readable name goes by its subnet
    shown = "return document.querySelector('.system-selector').innerText.trim()"
    app.wait(lambda d: d.execute_script(shown) == "10.0.5", 10, "the system's subnet in the header")
    assert not app.find_all("[role=alert]"), app.text()


def tab_until(app, wanted, what, limit=40):
    for _ in range(limit):
        ActionChains(app.driver).send_keys(Keys.TAB).perform()
        now = app.driver.execute_script(FOCUS)
        if now and wanted(now):
            return
    raise AssertionError("Tab never reached %s; focus is on %r" % (what, app.driver.execute_script(FOCUS)))


def hall_is_gone(app):
    app.wait_gone(DIALOG)
    app.wait(lambda d: not d.find_elements(By.XPATH, HALL_ROW), 10, "the row goes")
    assert [s["systemid"] for s in app.indexed_db("tessary", "systems")] == ["sys-boiler"]
    assert "10.0.5.11" not in {d["ip"] for d in app.indexed_db("tessary", "devices")}


def test_a_system_stored_with_wrong_types_draws_and_is_deleted_with_the_mouse(consented_app):
    app = consented_app
    start_with_wrong_types(app)
    app.screenshot("main-page-with-wrong-types")
    app.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Settings']").click()
    app.wait_for_text("Manage Systems")
    app.wait(lambda d: d.find_elements(By.XPATH, HALL_ROW), 10, "the system's row")
    app.screenshot("settings-with-wrong-types")
    # reading it left the record as it is stored
    hall = next(s for s in app.indexed_db("tessary", "systems") if s["systemid"] == "sys-hall")
    assert hall["name"] == {"text": "Hall"}, hall

    app.driver.find_element(By.XPATH, HALL_ROW + "//button[normalize-space()='Delete']").click()
    app.wait_for_text("All stored data will be lost if the system is deleted")
    app.driver.find_element(By.XPATH, "//*[@role='dialog']//button[normalize-space()='Delete']").click()
    hall_is_gone(app)
    app.screenshot("wrong-types-deleted")


def test_a_system_stored_with_wrong_types_is_deleted_with_the_keyboard(consented_app):
    app = consented_app
    start_with_wrong_types(app)
    tab_until(app, lambda f: f["label"] == "Settings", "the settings button")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    app.wait_for_text("Manage Systems")
    tab_until(app, lambda f: f["hall"] and f["text"] == "Delete", "the system's Delete")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    app.wait_for_text("All stored data will be lost if the system is deleted")
    tab_until(app, lambda f: f["dialog"] and f["text"] == "Delete", "the dialog's Delete", limit=5)
    app.screenshot("wrong-types-delete-by-keyboard")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    hall_is_gone(app)


# --- a deleted system leaves the main page ------------------------------------------------------

SETTINGS_BACK = "button[aria-label='Back']"


def cards(app):
    return [c.get_attribute("data-ip") for c in app.find_all(".device-card")]


def selector_text(app):
    return app.driver.execute_script("return document.querySelector('.system-selector').innerText.trim()")


def row_button(app, name, text):
    return app.driver.find_element(
        By.XPATH, "//li[@data-testid='system-row'][.//p[normalize-space()='%s']]//button[normalize-space()='%s']" % (name, text))


def row_gone(app, name):
    app.wait_gone(DIALOG)
    app.wait(lambda d: not d.find_elements(By.XPATH, "//li[@data-testid='system-row'][.//p[normalize-space()='%s']]" % name),
             10, "the row of %s goes" % name)


def test_a_system_deleted_in_the_settings_leaves_the_main_page(consented_app, simulator):
    app = consented_app
    hall_a, hall_b, boiler = simulator.start("10.0.5.11", "10.0.5.12", "192.168.7.11")
    open_settings(app)  # opens the database
    app.put_records("systems", [system_record("sys-boiler", "Boiler", "192.168.7"), system_record("sys-hall", "Hall", "10.0.5")])
    app.put_records("devices", [device_record("10.0.5.11", systemid="sys-hall"), device_record("10.0.5.12", systemid="sys-hall"),
                                device_record("192.168.7.11", systemid="sys-boiler")])
    app.restart()
    # Hall is the system of the first network
    app.wait(lambda d: cards(app) == ["10.0.5.11", "10.0.5.12"], 30, "Hall's cards")
    assert selector_text(app) == "Hall"

    # by keyboard: the settings, Hall's delete, the confirmation, and the page's own back button
    tab_until(app, lambda f: f["label"] == "Settings", "the settings button")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    app.wait_for_text("Manage Systems")
    asked = {c: len(c.requests("/dynamic/appinfo")) for c in (hall_a, hall_b)}
    tab_until(app, lambda f: f["hall"] and f["text"] == "Delete", "Hall's Delete")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    app.wait_for_text("All stored data will be lost if the system is deleted")
    tab_until(app, lambda f: f["dialog"] and f["text"] == "Delete", "the dialog's Delete", limit=5)
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    row_gone(app, "Hall")
    assert [s["systemid"] for s in app.indexed_db("tessary", "systems")] == ["sys-boiler"]
    app.screenshot("hall-deleted")
    tab_until(app, lambda f: f["label"] == "Back", "the back button")
    # the poller stands still on the settings page; its first round on the main page may come
    # before the prompt below is answered, so the count is taken here
    before = len(boiler.requests("/dynamic/appinfo"))
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()

    # the main page shows Boiler with its card from its first draw, and no card of Hall
    app.wait_for(".system-selector")
    assert cards(app) == ["192.168.7.11"]
    assert selector_text(app) == "Boiler"
    # Hall's network has no system now: it is offered, and Escape says not now
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    app.screenshot("back-on-main-page")
    ActionChains(app.driver).send_keys(Keys.ESCAPE).perform()
    app.wait_gone(".new-system-prompt")
    # Boiler's poller runs; Hall's controllers are asked nothing any more
    # a round every 30 s: the deadline covers one whole interval
    wait_until(lambda: len(boiler.requests("/dynamic/appinfo")) > before, 45, what="Boiler's poller asks its controller")
    assert {c: len(c.requests("/dynamic/appinfo")) for c in (hall_a, hall_b)} == asked
    assert cards(app) == ["192.168.7.11"]

    # with the mouse: the last system goes too, and the page is empty
    app.find("button[aria-label='Settings']").click()
    app.wait_for_text("Manage Systems")
    row_button(app, "Boiler", "Delete").click()
    app.driver.find_element(By.XPATH, "//*[@role='dialog']//button[normalize-space()='Delete']").click()
    row_gone(app, "Boiler")
    app.find(SETTINGS_BACK).click()
    app.wait_for(".system-selector")
    assert cards(app) == []
    assert selector_text(app) == "Select System"
    # the network check has run on the page (it offers Boiler's network), and still no card shows
    app.wait_for_text('"enp2s0"', 15, css=".new-system-prompt")
    app.button("Not now").click()
    app.wait_gone(".new-system-prompt")
    app.wait_for_text("No devices found")
    assert cards(app) == []
    app.screenshot("last-system-deleted")
    assert app.indexed_db("tessary", "devices") == []


def stored_device(app, ip):
    return next(d for d in app.indexed_db("tessary", "devices") if d["ip"] == ip)


def test_login_data_replaced_while_a_stored_login_waits_stays_replaced(consented_app, networks, simulator):
    app = consented_app
    networks.remove("enp2s0")  # no other network offers itself as a system
    boiler, = simulator.start({"address": "10.0.5.9", "scenario": {"identity": {"name": "Boiler"}}})
    open_settings(app)  # opens the database
    app.put_records("systems", [system_record("sys-hall", "Hall", "10.0.5")])
    # a login that the app stored earlier: the simulator's password
    app.put_records("devices", [device_record(boiler.address, systemid="sys-hall",
                                              passHash=hashlib.sha256(b"admin").hexdigest())])
    app.restart()
    app.wait(lambda d: cards(app) == [boiler.address], 30, "Boiler's card")

    # the click logs in with the stored data; the controller is slow to answer the proof
    boiler.hold(["/login"])
    app.find(".device-card[data-ip='%s']" % boiler.address).click()
    wait_until(lambda: boiler.requests("/login"), 15, what="the login's proof arrives")

    # meanwhile the user replaces the saved login data of Hall's devices
    app.find("button[aria-label='Settings']").click()
    app.wait_for_text("Manage Systems")
    row_button(app, "Hall", "Edit").click()
    app.wait_for_text("Edit System")
    app.driver.find_element(By.XPATH, "//label[contains(., 'replaces their saved login data')]//input").click()
    app.button("Save").click()
    app.wait_gone(DIALOG)
    record = stored_device(app, boiler.address)
    assert record["passHash"] == "" and "scram" not in record
    app.screenshot("replaced-while-the-login-waits")

    # the controller answers within the app's time-out; the login succeeded, and with no page to
    # go on to its session is logged out: the app has handled the answer then
    boiler.release()
    wait_until(lambda: boiler.requests("/login")[-1].get("answeredAt"), 15, what="the controller answers")
    wait_until(lambda: boiler.requests("/logout"), 15, what="the unused session is logged out")
    record = stored_device(app, boiler.address)
    assert record["passHash"] == "" and "scram" not in record, "the replaced login came back: %r" % record
    assert record["apiLevel"] == 3, "what the login learnt about the controller is kept"

    # the next click on the card asks for the password
    app.find(SETTINGS_BACK).click()
    app.wait(lambda d: cards(app) == [boiler.address], 15, "Boiler's card again")
    logins = len(boiler.requests("/login/challenge"))
    app.find(".device-card[data-ip='%s']" % boiler.address).click()
    app.wait_for_route("/login/%s" % boiler.address)
    app.wait_for("#login-password")
    assert "The saved password was refused" not in app.text("body")
    assert len(boiler.requests("/login/challenge")) == logins, "nothing was sent"
    app.screenshot("asks-for-the-password")


def test_a_system_added_by_hand_shows_none_of_the_previous_systems_cards(consented_app, simulator, networks):
    app = consented_app
    boiler, attic = simulator.start("10.0.5.9", "10.0.5.10")
    networks.remove("enp2s0")  # Hall's network only: no prompt over the page
    open_settings(app)  # opens the database
    app.put_records("systems", [dict(system_record("sys-hall", "Hall", "10.0.5"), manual=0)])
    app.put_records("devices", [device_record("10.0.5.9", systemid="sys-hall", cName="Boiler"),
                                device_record("10.0.5.10", systemid="sys-hall", cName="Attic")])
    app.restart()
    hall = ["10.0.5.10", "10.0.5.9"]
    app.wait(lambda d: sorted(cards(app)) == hall, 30, "Hall's cards")
    assert selector_text(app) == "Hall"

    # Settings, then "Add a system manually": Workshop, typed in
    app.find("button[aria-label='Settings']").click()
    app.wait_for_text("Manage Systems")
    app.button("Add a system manually").click()
    app.wait_for_text("Network IP address")
    field(app, "System Name").send_keys("Workshop")
    field(app, "Subnet").send_keys("172.16.9.0")
    app.button("Save").click()
    app.wait_for_route("/")

    # the main page shows Workshop, which has no devices, and none of Hall's
    app.wait(lambda d: selector_text(app) == "Workshop", 10, "Workshop in the header")
    app.wait(lambda d: d.title == "Tessary \u2014 Workshop", 10, "the window title")
    app.wait_for_text("No devices found")
    asked = {c: len(c.requests("/dynamic/appinfo")) for c in (boiler, attic)}
    # also once Workshop's poller has started
    holds_for(lambda: cards(app) == [], 3, "a card of Hall under Workshop")
    assert {c: len(c.requests("/dynamic/appinfo")) for c in (boiler, attic)} == asked
    app.screenshot("workshop-added")

    # Hall, picked in the header, comes with its cards
    app.find(".system-selector").click()
    app.wait_for(".system-menu")
    app.driver.find_element(By.XPATH, "//div[contains(@class, 'system-menu')]//button[.//*[normalize-space()='Hall']]").click()
    app.wait(lambda d: sorted(cards(app)) == hall, 10, "Hall's cards again")
    assert selector_text(app) == "Hall"
    app.screenshot("hall-again")
