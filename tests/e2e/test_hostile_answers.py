"""Hostile answers from the network leave the window working: a controller whose app-info values
have the wrong types, found by the host's sweep, and version files that would stall the XML
parser or carry a byte-order mark.

The controller sits on its own access point, where the page's first phase asks hosts 1 and 2
once: its one app-info answer there is dropped, so the host's sweep (phase 2) is what stores it."""

from selenium.webdriver.common.by import By

from support.maker_site import VERSION_PATH

AP = "192.168.4.1"
CARD = ".device-card[data-ip='%s']"
# A few hundred bytes that held the page thread for minutes: nine levels of ten references.
LAUGHS = ('<?xml version="1.0"?>\n<!DOCTYPE tessary [<!ENTITY e0 "9">'
          + "".join('<!ENTITY e%d "%s">' % (n, ("&e%d;" % (n - 1)) * 10) for n in range(1, 9))
          + "]>\n<tessary><createdVersion>&e8;</createdVersion></tessary>")
HOSTILE_APP_INFO = {"cName": "Evil", "displayL": 5, "displayS": {"toString": 1}, "status": ["ON"],
                    "al": "9", "err": {"n": 1}, "m7ok": "0"}


def text_of(app, css):
    return app.driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null", css)


def check_now(app, maker_site):
    """Asks for the version file from the settings page and waits until its answer is shown."""
    asked = len(maker_site.paths)
    app.button("Check now").click()
    app.wait(lambda d: len(maker_site.paths) > asked and not d.find_elements(By.XPATH, "//button[normalize-space()='Loading...']"),
             15, "the check ends")


def test_a_hostile_controller_and_hostile_version_files_leave_the_window_working(app, simulator, networks, maker_site):
    for name in ("eth1", "enp2s0"):
        networks.remove(name)
    networks.add_access_point(ssid="M7-AP")
    ctl, = simulator.start({"address": AP, "scenario": {"identity": {"name": "M7-Evil"}, "appInfo": HOSTILE_APP_INFO,
                                                       "script": {"/dynamic/appinfo": ["close"]}}})
    maker_site.serve(LAUGHS)

    # the start-up check reads the entity file, refuses it and shows nothing; the page goes on
    app.accept_consent()
    app.wait(lambda d: VERSION_PATH in maker_site.paths, 20, "the start-up check")
    app.wait_for_text('"M7-AP"', 45, css=".new-system-prompt")
    app.type_over(app.find(".new-system-prompt input"), "Plant")
    app.button("Add as system").click()

    # the sweep stores the controller; its card draws, wrong-typed values shown as absent
    app.wait_for(CARD % AP, timeout=120)
    app.screenshot("hostile-card")
    assert text_of(app, CARD % AP + " .device-name") == "Evil"
    assert text_of(app, CARD % AP + " .device-display-l") == "\u2014"
    # the sweep fills in "OFF"; the poller, asking soon after, passes the missing status on as absent
    assert text_of(app, CARD % AP + " .device-status") in ("OFF", "")
    assert "AL" not in text_of(app, CARD % AP) and "ERR" not in text_of(app, CARD % AP)
    # stored with the right types only (the sweep's defaults, or absent once the poller asked)
    stored = next(d for d in app.indexed_db(store="devices") if d["ip"] == AP)
    assert stored["cName"] == "Evil" and stored["m7ok"] == 1, stored
    assert all(isinstance(stored.get(k, ""), str) for k in ("displayL", "displayS", "status")), stored
    assert all(stored.get(k, 0) == 0 for k in ("al", "err")), stored
    sweep = [r for r in ctl.requests("/dynamic/appinfo")]
    assert len(sweep) >= 2, sweep  # the dropped first answer, then the sweep's

    # a record stored as an earlier build stored it still draws, at this start and the next
    app.put_records("devices", [{"ip": AP, "displayL": 5, "status": ["ON"], "al": {"toString": 1}}], merge=True)
    app.restart()
    app.wait_for(CARD % AP, timeout=30)
    assert text_of(app, CARD % AP + " .device-name") == "Evil"
    app.screenshot("stored-wrong-types-after-restart")

    # a byte-order mark before the XML declaration: the check reads the version as any other
    maker_site.serve('\ufeff<?xml version="1.0" encoding="UTF-8"?>\n<tessary><createdVersion>%s</createdVersion></tessary>'
                     % maker_site.newer_version)
    app.navigate("/settings")
    app.wait_for_text("Manage Systems")
    check_now(app, maker_site)
    dialog = app.wait_for("[role=dialog]", timeout=15)
    assert maker_site.newer_version in dialog.text
    app.screenshot("bom-version-newer")
    dialog.find_element(By.XPATH, ".//button[normalize-space()='Close']").click()
    app.wait_gone("[role=dialog]")

    # the entity file, asked from the settings page: an error, and the page answers at once
    maker_site.serve(LAUGHS)
    check_now(app, maker_site)
    app.wait_for_text("Could not connect to the update server.", 15)
    assert not app.find_all("[role=dialog]")
    app.screenshot("version-errors")
    # a version part of 400 digits compares exactly: newer than ours, and the dialog still fits
    long_version = "2.%s" % ("9" * 400)
    maker_site.serve("<tessary><createdVersion>%s</createdVersion></tessary>" % long_version)
    check_now(app, maker_site)
    dialog = app.wait_for("[role=dialog]", timeout=15)
    assert long_version in dialog.text.replace("\n", "")
    assert app.driver.execute_script(
        "const c = document.querySelector('[role=dialog]'); return c.scrollWidth <= c.clientWidth"), \
        "the long version wraps inside the dialog"
    app.screenshot("version-of-400-digits")
    dialog.find_element(By.XPATH, ".//button[normalize-space()='Close']").click()
    app.wait_gone("[role=dialog]")
    # leading zeros: 0000000002.0000000003 is ours
    maker_site.serve("<tessary><createdVersion>0000000002.0000000003</createdVersion></tessary>")
    check_now(app, maker_site)
    app.wait_for_text("There are no updates available.", 15)
    assert not app.find_all("[role=dialog]")
    app.navigate("/")
    app.wait_for(CARD % AP)
    app.screenshot("window-still-working")
