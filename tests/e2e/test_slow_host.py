"""One slow host on the LAN: it answers the app-info request with its head at once and then one
body byte every 2 s, so every read of the request gets something in time. The scan and the online
poller must go on without it, and the real controller beside it must show as it always does."""

import pytest

import main_page_probe as probe
from test_main_page import card_state, cards, device, dismiss_prompt, open_hall, save_prompt, scenario, shown

APPINFO = "/dynamic/appinfo"
DRIP_MS = 2000


def wait_scan_done(app, count):
    # Generous: the slow host holds a scan's first phase until its request reaches its ceiling.
    app.wait(lambda d: len(probe.read(app)["scans"]) >= count, 120, "scan %d ends" % count)


def test_a_dripping_host_holds_back_neither_the_scan_nor_the_controllers_card(app, networks, simulator):
    boiler, slow = simulator.start(
        {"address": "10.0.5.9", "scenario": scenario("Boiler", status="ON", displayL="21.5 °C", displayS="Flow")},
        {"address": "10.0.5.20", "scenario": scenario("Slow")},
    )
    slow.drip([APPINFO], DRIP_MS)
    app.accept_consent()
    probe.install(app)
    save_prompt(app, "eth1", "Hall")
    dismiss_prompt(app, "enp2s0")

    wait_scan_done(app, 1)
    assert slow.requests(APPINFO), "the slow host was asked, and dripped"
    app.wait(lambda d: cards(app) == ["10.0.5.9"], 10, "the controller's card")
    assert card_state(app, "10.0.5.9") == "online"
    card = shown(app, ".device-card[data-ip='10.0.5.9']")
    for part in ("Boiler", "21.5 °C", "Flow", "ON", "10.0.5.9"):
        assert part in card
    assert shown(app, ".device-count") == "1/1"
    assert device(app, "10.0.5.20") is None, "a host whose answer never ended is no controller"
    assert not app.find_all(".scan-bar-bg"), "the scan is over"
    app.screenshot("card-beside-a-dripping-host")

    # The header's Scan works again, and that scan ends as well.
    app.button("Scan").click()
    wait_scan_done(app, 2)
    assert cards(app) == ["10.0.5.9"]
    assert len(slow.requests(APPINFO)) >= 2, "the second scan asked the slow host too"


@pytest.mark.timeout(420)
def test_a_controller_that_goes_offline_turns_grey_within_two_rounds_beside_a_dripping_device(app, networks, simulator):
    boiler, attic, slow = open_hall(
        app, simulator,
        {"address": "10.0.5.9", "scenario": scenario("Boiler")},
        {"address": "10.0.5.10", "scenario": scenario("Attic")},
        {"address": "10.0.5.20", "scenario": scenario("Slow")},
    )
    # A stored device starts to drip, and another goes away.
    slow.drip([APPINFO], DRIP_MS)
    attic.offline()
    # Each poll round asks the boiler once: its requests count the rounds. One that began before
    # the attic went away may still have found it.
    rounds_before = len(boiler.requests(APPINFO))

    # Only a deadline for a wait that has failed already; the rounds decide.
    app.wait(lambda d: card_state(app, "10.0.5.10") == "offline", 300, "the attic grey")
    rounds = len(boiler.requests(APPINFO)) - rounds_before
    assert rounds <= 2, "grey only after %d rounds" % rounds
    assert device(app, "10.0.5.10")["failCount"] == 2
    assert card_state(app, "10.0.5.9") == "online"
    app.wait(lambda d: card_state(app, "10.0.5.20") == "offline", 10, "the dripping device grey")
    assert shown(app, ".device-count") == "1/3"
    app.screenshot("offline-beside-a-dripping-device")
