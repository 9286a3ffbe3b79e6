"""The harness itself: the PC's networks as the app lists them, and controllers behind them."""

from support.proc import wait_until


def listed(app):
    return sorted((n["iface"], n["address"], n["wlan"]) for n in app.invoke("get_network_interfaces"))


def test_the_app_lists_exactly_the_networks_a_test_made(app, networks):
    assert listed(app) == [("enp2s0", "192.168.7.2", False), ("eth1", "10.0.5.2", False)]

    networks.add_access_point(ssid=" M7-Hallé ")
    assert wait_until(lambda: ("wlan0", "192.168.4.2", True) in listed(app), 10)
    wifi = [n for n in app.invoke("get_network_interfaces") if n["wlan"]]
    assert [n["ssid"] for n in wifi] == [" M7-Hallé "], "the SSID comes as iw reports it"
    networks.set_ssid("wlan0", None)

    networks.remove("enp2s0")
    assert wait_until(lambda: listed(app) == [("eth1", "10.0.5.2", False), ("wlan0", "192.168.4.2", True)], 10)


def test_controllers_answer_on_the_pc_networks(app, simulator, networks):
    networks.add_access_point()
    hall, ap = simulator.start(
        {"address": "10.0.5.10", "https": 443, "scenario": {"identity": {"name": "M7-Hall", "mac": "AA:BB:CC:00:00:01"}}},
        "192.168.4.1")
    answer = app.invoke("http_native", {"ip": "10.0.5.10", "path": "/dynamic/version", "method": "GET",
                                        "timeoutSecs": 5})
    assert answer["status"] == 200
    assert answer["body"]["name"] == "M7-Hall" and answer["body"]["httpsPort"] == 443
    pinned = app.invoke("http_native", {"ip": "10.0.5.10", "path": "/dynamic/appinfo", "method": "GET",
                                        "timeoutSecs": 5, "httpsPort": 443, "pin": hall.fingerprint})
    assert pinned["status"] == 200, pinned
    assert app.invoke("http_native", {"ip": "192.168.4.1", "path": "/dynamic/appinfo", "method": "GET",
                                      "timeoutSecs": 5})["status"] == 200
    assert [r["path"] for r in hall.requests()] == ["/dynamic/version", "/dynamic/appinfo"]
    assert len(ap.requests("/dynamic/appinfo")) == 1


def test_simulator_controls_reach_the_app(app, simulator):
    c, = simulator.start({"address": "10.0.5.30", "https": 443})

    def version(**extra):
        return app.invoke("http_native", dict({"ip": c.address, "path": "/dynamic/version", "method": "GET",
                                               "timeoutSecs": 5}, **extra))

    c.update(identity={"name": "M7-Renamed", "apiLevel": 2})
    assert version()["body"]["name"] == "M7-Renamed"

    c.offline()
    assert version() is None, "an offline controller refuses the connect"
    c.online()
    assert version()["status"] == 200

    # A pinned certificate is trusted whatever its dates and names; a changed one is not.
    old = c.fingerprint
    for choice in ({"key_type": "rsa"}, {"expired": True, "name": "other.example"}):
        new = c.renew_certificate(**choice)
        assert version(httpsPort=443, pin=new)["status"] == 200, choice
        assert version(httpsPort=443, pin=old)["pinMismatch"] == new, choice
        old = new
