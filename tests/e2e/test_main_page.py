"""The main page: networks offered as systems, the scan, the cards, sorting, the online poller,
opening a device, systems that follow the networks, and deleting a system.

In the namespace an absent address stays silent, so a scan whose first phase misses costs the
whole host sweep: every journey keeps its controllers answering."""

import hashlib
import json
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import main_page_probe as probe
from support.app import device_record
from support.proc import holds_for

CARD = ".device-card[data-ip='%s']"


def scenario(name, **app_info):
    return {"identity": {"name": name}, "appInfo": app_info}


def cards(app):
    return [c.get_attribute("data-ip") for c in app.find_all(".device-card")]


def shown(app, css):
    """The element's text as the user sees it."""
    return app.driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null", css)


def card_state(app, ip):
    found = app.find_all(CARD % ip)
    return found[0].get_attribute("data-state") if found else None


def wait_scan_done(app, count, timeout=30):
    app.wait(lambda d: len(probe.read(app)["scans"]) >= count, timeout, "scan %d ends" % count)


def save_prompt(app, adapter, name):
    """Waits for the new-system prompt of `adapter` and saves it under `name`, typed as given."""
    app.wait_for_text('"%s"' % adapter, 15, css=".new-system-prompt")
    field = app.find(".new-system-prompt input")
    app.type_over(field, name)
    app.button("Add as system").click()


def dismiss_prompt(app, adapter):
    app.wait_for_text('"%s"' % adapter, 15, css=".new-system-prompt")
    app.button("Not now").click()
    app.wait_gone(".new-system-prompt")


def open_hall(app, simulator, *controllers):
    """Starts the controllers, accepts the consent, saves eth1 as "Hall" and leaves enp2s0 without
    a system; returns the controllers once the cards of all of them show."""
    made = simulator.start(*controllers)
    app.accept_consent()
    save_prompt(app, "eth1", "Hall")
    dismiss_prompt(app, "enp2s0")
    app.wait(lambda d: len(cards(app)) == len(made), 20, "%d cards" % len(made))
    return made


def device(app, ip):
    return next((d for d in app.indexed_db(store="devices") if d["ip"] == ip), None)


def systems(app):
    return {s["name"]: s for s in app.indexed_db(store="systems")}


def choose(app, menu_button_css, item_text):
    app.find(menu_button_css).click()
    app.button(item_text).click()


def store_login(app, ip, password):
    """Gives a device a stored login, as an earlier login through the app would have left it."""
    digest = hashlib.sha256(password.encode()).hexdigest()
    app.put_records("devices", [{"ip": ip, "passHash": digest}], merge=True)


# --- journeys --------------------------------------------------------------------------------

def test_networks_are_offered_in_turn_and_the_scan_shows_the_cards(app, networks, simulator):
    hall = simulator.start(
        {"address": "10.0.5.9", "scenario": scenario("Boiler", status="ON", displayL="21.5 °C", displayS="Flow")},
        {"address": "10.0.5.10", "scenario": scenario("Attic", status="ALARM", displayL="OK", al=2)},
        {"address": "10.0.5.11", "scenario": scenario("Cellar", status="CHECK", m7ok=0)},
        {"address": "192.168.7.20", "scenario": scenario("Pump")},
    )
    app.accept_consent()
    probe.install(app)

    app.wait_for_text('The LAN network "eth1" (10.0.5.x) has no system yet.', 15, css=".new-system-prompt")
    assert app.find(".new-system-prompt input").get_attribute("value") == "eth1"
    app.screenshot("first-network-offered")
    save_prompt(app, "eth1", "  Hall  ")

    # the next network is offered at once, while the scan of the first runs
    app.wait_for_text('"enp2s0" (192.168.7.x)', 10, css=".new-system-prompt")
    app.wait_for(".scan-bar-bg", 10)
    app.screenshot("scanning-with-next-network-offered")
    wait_scan_done(app, 1)
    dismiss_prompt(app, "enp2s0")

    app.wait(lambda d: len(cards(app)) == 3, 10, "three cards")
    assert systems(app)["Hall"]["subnet"] == "10.0.5", "the name is stored trimmed"
    assert shown(app, ".system-selector") == "Hall"
    assert app.driver.title == "Tessary \u2014 Hall"
    assert shown(app, ".device-count") == "3/3"
    assert {ip: card_state(app, ip) for ip in cards(app)} == {
        "10.0.5.9": "online", "10.0.5.10": "error", "10.0.5.11": "warning"}
    boiler = shown(app, CARD % "10.0.5.9")
    for part in ("Boiler", "21.5 °C", "Flow", "ON", "10.0.5.9"):
        assert part in boiler
    assert "AL 2" in shown(app, CARD % "10.0.5.10")
    app.screenshot("cards")

    # the pre-scan found them: one app-info request each, and the bar never reached the host
    # sweep's share
    # (the poller asks again after the scan: only what came before its end counts)
    scan_end = probe.read(app)["scanEndsAt"][0]
    asked = [len([r for r in c.requests("/dynamic/appinfo") if r["at"] <= scan_end]) for c in hall]
    assert asked == [1, 1, 1, 0], "one app-info request each, none to the other network: %s" % asked
    assert probe.read(app)["maxProgress"] < 55

    # scans from the header, with nothing else going on in the window: the page thread stays
    # free. The machine is shared: a busy machine delays the heartbeat with no scan too, so each
    # scan is set beside a stretch of the same length without one, measured the same way, and
    # the medians of three decide. (bench_main_page_scan.py prints the delays alone.)
    idle = []
    for n in (2, 3, 4):
        app.button("Scan").click()
        wait_scan_done(app, n)
        idle.append(probe.idle_late(app, probe.read(app)["scans"][-1]))
    seen = probe.read(app)
    late = sorted(seen["scanLate"][1:])
    idle.sort()
    print("\nscans: %s ms; longest page-thread delay during each: %s ms, without a scan: %s ms "
          "(long-task entries: %s %s); load %s"
          % (["%.0f" % t for t in seen["scans"]], ["%.1f" % t for t in seen["scanLate"]],
             ["%.1f" % t for t in idle], "supported" if seen["longTaskApi"] else "not offered by the engine",
             seen["longTasks"], open("/proc/loadavg").read().split()[:3]))
    assert late[1] < idle[1] + 50, "the page thread was blocked for %.1f ms (median of three scans), " \
        "against %.1f ms without a scan" % (late[1], idle[1])
    assert sorted(seen["longTasks"] + [0])[len(seen["longTasks"]) // 2] <= 50, seen["longTasks"]


def test_sorting_and_a_favourite_that_survives_a_restart(app, networks, simulator):
    open_hall(
        app, simulator,
        {"address": "10.0.5.9", "scenario": scenario("Zeta")},
        {"address": "10.0.5.10", "scenario": scenario("Alpha")},
        {"address": "10.0.5.100", "scenario": scenario("Mid")},
    )

    choose(app, "button[title=Sort]", "IP")
    app.wait(lambda d: cards(app) == ["10.0.5.9", "10.0.5.10", "10.0.5.100"], 15, "numeric IP order")
    assert shown(app, ".sort-label") == "IP"
    app.screenshot("sorted-by-ip")

    choose(app, "button[title=Sort]", "Name")
    app.wait(lambda d: cards(app) == ["10.0.5.10", "10.0.5.100", "10.0.5.9"], 15, "name order")

    choose(app, "button[title=Sort]", "Favourites")
    app.find(CARD % "10.0.5.9" + " button[aria-label='Add to favourites']").click()
    app.wait(lambda d: cards(app) == ["10.0.5.9", "10.0.5.10", "10.0.5.100"], 15, "the favourite first")
    app.screenshot("favourite-first")

    app.restart()
    app.wait(lambda d: cards(app) == ["10.0.5.9", "10.0.5.10", "10.0.5.100"], 15, "the same order after a restart")
    assert app.find_all(CARD % "10.0.5.9" + " button[aria-label='Remove from favourites']")
    assert device(app, "10.0.5.9")["favourite"] == 1
    assert app.local_json("tessary-settings")["state"]["settings"]["sortMode"] == "favourite"
    dismiss_prompt(app, "enp2s0")  # a new run offers the network without a system again
    app.screenshot("favourite-after-restart")


@pytest.mark.timeout(240)
def test_a_controller_offline_turns_grey_after_two_missed_polls_and_back_after_one_answer(app, networks, simulator):
    boiler, attic = open_hall(
        app, simulator,
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "10.0.5.10", "scenario": scenario("Attic")},
    )

    boiler.offline()
    app.wait(lambda d: (device(app, "10.0.5.9") or {}).get("failCount") == 1, 45, "one missed poll")
    assert card_state(app, "10.0.5.9") == "online", "one miss leaves the device online"
    assert device(app, "10.0.5.9")["online"] == 1

    app.wait(lambda d: card_state(app, "10.0.5.9") == "offline", 45, "grey after the second miss")
    assert device(app, "10.0.5.9")["failCount"] == 2
    assert shown(app, ".device-count") == "1/2"
    assert card_state(app, "10.0.5.10") == "online"
    app.screenshot("offline-after-two-misses")

    boiler.online()
    app.wait(lambda d: card_state(app, "10.0.5.9") == "online", 45, "back after one answer")
    assert device(app, "10.0.5.9")["failCount"] == 0
    assert shown(app, ".device-count") == "2/2"
    app.screenshot("back-online")


def test_opening_a_device_with_without_and_with_a_refused_stored_login(app, networks, simulator):
    open_hall(
        app, simulator,
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "10.0.5.10", "scenario": scenario("Attic")},
        {"address": "10.0.5.11", "scenario": scenario("Cellar")},
    )

    store_login(app, "10.0.5.9", "admin")  # the simulator's password
    store_login(app, "10.0.5.11", "an old password")

    app.find(CARD % "10.0.5.10").click()
    app.wait_for_route("/login/10.0.5.10")  # no stored login
    app.wait_for("input[type=password]")
    assert "The saved password was refused" not in shown(app, "body")
    app.screenshot("without-stored-login")

    app.navigate("/")
    app.wait(lambda d: len(cards(app)) == 3, 10, "the list again")
    app.find(CARD % "10.0.5.9").click()
    app.wait_for_route("/webview/10.0.5.9", 15)  # in with the stored login
    app.wait_for("iframe.controller-webview", 15)
    stored = device(app, "10.0.5.9")
    assert stored["scram"]["iter"] >= 10000, "the challenge login's keys are kept"
    app.screenshot("with-stored-login")

    app.navigate("/")
    app.wait(lambda d: len(cards(app)) == 3, 10, "the list again")
    app.find(CARD % "10.0.5.11").click()
    app.wait_for_route("/login/10.0.5.11", 15)  # the stored login refused
    app.wait_for_text("The saved password was refused. Please enter it again.", 10)
    refused = device(app, "10.0.5.11")
    assert refused["passHash"] == "" and "scram" not in refused, "the refused login is forgotten"
    app.screenshot("refused-stored-login")


def test_systems_follow_the_networks_and_one_is_deleted_from_the_header(app, networks, simulator):
    simulator.start(
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "192.168.7.20", "scenario": scenario("Pump")},
    )
    app.accept_consent()
    probe.install(app)
    save_prompt(app, "eth1", "Hall")
    wait_scan_done(app, 1)
    save_prompt(app, "enp2s0", "Pump house")
    wait_scan_done(app, 2)
    app.wait(lambda d: cards(app) == ["192.168.7.20"], 10, "the pump house's card")

    # a third network appears: it is offered, saved, scanned, then deleted from the header
    networks.add("eth2", "172.16.3.2/24")
    simulator.start({"address": "172.16.3.9", "scenario": scenario("Spare")})
    save_prompt(app, "eth2", "Spare")
    wait_scan_done(app, 3)
    app.wait(lambda d: cards(app) == ["172.16.3.9"], 10, "the spare's card")
    app.find(".system-selector").click()
    bin_of_spare = ("//div[contains(@class, 'system-menu')]/div[.//span[normalize-space()='Spare']]"
                    "//button[@aria-label='Delete']")
    app.wait(lambda d: d.find_elements("xpath", bin_of_spare), 15, "the spare's row")[0].click()
    app.wait_for_text("All stored data will be lost if the system is deleted", 15, css=".modal-card")
    app.screenshot("delete-confirmation")
    app.wait_for(".modal-card button.btn-primary").click()
    app.wait(lambda d: "Spare" not in systems(app), 15, "the system is deleted")
    assert device(app, "172.16.3.9") is None, "its devices go with it"
    assert app.local_storage("tessary.manualSystem") is None
    current = shown(app, ".system-selector")
    assert current in ("Hall", "Pump house")
    app.screenshot("after-delete")

    # the shown system's network goes away: the system of the remaining network is shown
    gone, other = (("eth1", "10.0.5.2/24"), ("enp2s0", "192.168.7.2/24")) if current == "Hall" else \
        (("enp2s0", "192.168.7.2/24"), ("eth1", "10.0.5.2/24"))
    expected = "Pump house" if current == "Hall" else "Hall"
    networks.remove_address(*gone)
    app.wait_for_text("Network changed: showing system %s." % expected, 15)
    app.wait(lambda d: shown(app, ".system-selector") == expected, 15, "the other system")
    app.screenshot("system-switched")

    # no network at all: the devices go grey and the page says so
    networks.remove_address(*other)
    networks.remove_address("eth2", "172.16.3.2/24")
    app.wait_for_text("Not connected to a WLAN or LAN network. Please check your connection.", 15)
    app.wait(lambda d: all(card_state(app, ip) == "offline" for ip in cards(app)), 15, "offline cards")
    assert all(d["online"] == 0 and d["failCount"] == 3 for d in app.indexed_db(store="devices")
               if d["systemid"] == systems(app)[expected]["systemid"])
    assert shown(app, ".system-selector") == expected
    app.screenshot("no-network")
    print(json.dumps(probe.read(app)["scans"]))


def answered(requests):
    return all(r.get("answeredAt") for r in requests)


def test_deleting_a_system_while_a_poll_round_waits_leaves_none_of_its_devices(app, networks, simulator):
    boiler, attic = open_hall(
        app, simulator,
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "10.0.5.10", "scenario": scenario("Attic")},
    )
    hall = systems(app)["Hall"]["systemid"]
    # the next round's answers come late, inside the poll's time-out
    both = (boiler, attic)
    before = {c: max(r["seq"] for r in c.requests()) for c in both}
    for c in both:
        c.delay(["/dynamic/appinfo"], 2800)

    def waiting(c):
        return [r["seq"] for r in c.requests("/dynamic/appinfo") if r["seq"] > before[c] and not r.get("answeredAt")]

    def answers(c, seqs):
        return [r.get("answeredAt") for r in c.requests("/dynamic/appinfo") if r["seq"] in seqs]

    # the delete is ready to confirm before the round asks, so it lands while the round waits
    app.find(".system-selector").click()
    app.wait_for(".system-menu button[aria-label='Delete']").click()
    app.wait_for_text("All stored data will be lost if the system is deleted", 15, css=".modal-card")
    app.wait(lambda d: all(waiting(c) for c in both), 45, "a poll round waiting for both answers")
    held = {c: waiting(c) for c in both}
    app.wait_for(".modal-card button.btn-primary").click()
    app.wait(lambda d: "Hall" not in systems(app), 15, "the system is deleted")
    confirmed = time.time() * 1000
    app.wait(lambda d: all(all(answers(c, held[c])) for c in both), 20, "the late answers to go out")
    late = [t for c in both for t in answers(c, held[c])]
    print("\ndelete seen done %d ms before the last late answer went out" % (max(late) - confirmed))

    def none_of_hall():
        return [d["ip"] for d in app.indexed_db(store="devices") if d["systemid"] == hall] == []
    holds_for(none_of_hall, 6, "a late poll answer brought back a device of the deleted system")
    assert app.indexed_db(store="devices") == []
    assert cards(app) == []
    assert shown(app, ".system-selector") == "Select System"
    app.screenshot("after-delete-during-poll")


def test_a_system_saved_during_the_first_ones_scan_is_scanned_after_it(app, networks, simulator):
    boiler, pump = simulator.start(
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "192.168.7.20", "scenario": scenario("Pump")},
    )
    # the first scan's answer comes late, so the second network is saved while it runs
    boiler.delay(["/dynamic/appinfo"], 2500)
    app.accept_consent()
    save_prompt(app, "eth1", "Hall")
    app.wait(lambda d: boiler.requests("/dynamic/appinfo"), 15, "the first scan to ask the boiler")
    save_prompt(app, "enp2s0", "Pump house")
    app.wait(lambda d: shown(app, ".system-selector") == "Pump house", 10, "the second system shown")
    # the second system waits for the first scan, and its list says so
    app.wait_for_text("Scanning...", 10, css="main")
    app.screenshot("second-system-waits-for-the-scan")

    app.wait(lambda d: cards(app) == ["192.168.7.20"], 45, "the pump house's card without a press on Scan")
    assert pump.requests("/dynamic/appinfo"), "the second network's controller was asked"
    assert device(app, "192.168.7.20")["systemid"] == systems(app)["Pump house"]["systemid"]
    assert device(app, "10.0.5.9")["systemid"] == systems(app)["Hall"]["systemid"]
    app.wait(lambda d: not app.find_all(".scan-bar-bg"), 30, "the scan to end")
    app.screenshot("second-system-scanned")


def test_the_system_menu_with_a_very_long_name_stays_inside_the_window(app, networks, simulator):
    long_name = ("Boiler house of the north wing " * 10)[:300]
    simulator.start(
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "192.168.7.20", "scenario": scenario("Pump")},
    )
    app.accept_consent()
    save_prompt(app, "eth1", long_name)
    save_prompt(app, "enp2s0", "Pump house")
    app.wait_gone(".new-system-prompt")
    assert len(systems(app)) == 2 and long_name in systems(app)

    # with the keyboard alone: Tab to the selector, Enter opens the menu
    for _ in range(12):
        if app.driver.execute_script("return document.activeElement.classList.contains('system-selector')"):
            break
        ActionChains(app.driver).send_keys(Keys.TAB).perform()
    assert app.driver.execute_script("return document.activeElement.classList.contains('system-selector')")
    ActionChains(app.driver).send_keys(Keys.ENTER).perform()
    app.wait_for(".system-menu")
    boxes = app.driver.execute_script("""
        const box = (e) => { const r = e.getBoundingClientRect(); return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
        const menu = document.querySelector('.system-menu');
        return {
          window: {width: window.innerWidth, height: window.innerHeight},
          menu: box(menu),
          rows: [...menu.querySelectorAll('[role=group]')].map((row) => {
            const [name, edit, del] = row.querySelectorAll('button');
            const label = name.querySelector('.truncate');
            return {
              name: label.textContent, row: box(row), label: box(label), mark: box(name.lastElementChild),
              markText: name.lastElementChild.textContent, edit: box(edit), del: box(del),
              cut: label.scrollWidth > label.clientWidth, overflow: getComputedStyle(label).textOverflow,
            };
          }),
        };
    """)
    width, height = boxes["window"]["width"], boxes["window"]["height"]

    def inside(box):
        return box["left"] >= 0 and box["right"] <= width and box["top"] >= 0 and box["bottom"] <= height
    assert inside(boxes["menu"]), boxes
    assert [r["name"] for r in boxes["rows"]] == sorted([long_name, "Pump house"],
                                                      key=lambda n: systems(app)[n]["systemid"])
    for row in boxes["rows"]:
        for part in ("row", "label", "mark", "edit", "del"):
            assert inside(row[part]), (row["name"][:20], part, row[part], boxes["window"])
        assert row["label"]["right"] <= row["mark"]["left"] <= row["edit"]["left"] < row["del"]["left"]
        assert row["markText"] == "LAN"
    cut = next(r for r in boxes["rows"] if r["name"] == long_name)
    assert cut["cut"] and cut["overflow"] == "ellipsis", cut
    app.screenshot("long-name-menu")

    # the keys go through the rows; Escape closes the menu with focus back on the selector
    ActionChains(app.driver).send_keys(Keys.END).perform()
    assert app.driver.execute_script("return document.activeElement.getAttribute('aria-label')") == "Delete"
    ActionChains(app.driver).send_keys(Keys.ESCAPE).perform()
    app.wait_gone(".system-menu")
    assert app.driver.execute_script("return document.activeElement.classList.contains('system-selector')")


def test_a_star_set_while_a_poll_rounds_write_waits_keeps_the_rounds_answer(consented_app, networks, simulator):
    app = consented_app
    boiler, = simulator.start({"address": "10.0.5.9", "scenario": scenario("Boiler", displayL="21.5 °C")})
    networks.remove("enp2s0")  # Hall's network only: no prompt over the cards
    app.put_records("systems", [{"systemid": "sys-hall", "subnet": "10.0.5", "name": "Hall", "wlan": 0, "ssid": "",
                                 "password": "", "m7uname": "admin", "manual": 0}])
    app.put_records("devices", [device_record("10.0.5.9", systemid="sys-hall", cName="Boiler", status="ON")])
    app.restart()
    card = CARD % "10.0.5.9"
    # the first poll round's answer is shown, and written: the next round comes 30 s later
    app.wait(lambda d: shown(app, card + " .device-display-l") == "21.5 °C", 30, "the first round's answer")
    assert card_state(app, "10.0.5.9") == "online"

    # The next round's answer brings alarms; its write waits, as on a slow disk. The star's own
    # write waits behind it.
    boiler.update(appInfo={"status": "ALARM", "al": 2})
    app.hold_database(["systems"])
    app.wait(lambda d: app.read_waits("devices"), 45, "the next round's write waiting")
    assert shown(app, card + " .device-status") == "ON"
    app.find(card + " button[aria-label='Add to favourites']").click()
    app.screenshot("star-while-the-round-waits")
    app.release_database()

    # The card shows the round's answer with the star, not its own copy from before the round.
    # (The next round is 30 s away: the card's copy would stay that long.)
    starred = card + " button[aria-label='Remove from favourites']"
    app.wait(lambda d: app.find_all(starred) and card_state(app, "10.0.5.9") == "error", 10, "the star with the alarms")
    assert shown(app, card + " .device-status") == "ALARM"
    assert "AL 2" in shown(app, card)
    stored = device(app, "10.0.5.9")
    assert (stored["favourite"], stored["status"], stored["al"]) == (1, "ALARM", 2)
    app.screenshot("star-and-alarm")
