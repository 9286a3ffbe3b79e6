"""The access-point wizard: the PC has joined a new controller's own Wi-Fi (192.168.4.0/24) and
hands it the site network's settings."""

import hashlib

import pytest

AP = "192.168.4.1"
STEP4 = "Select the target WLAN for the device"
NO_CONTROLLER = 'Please connect to the device WLAN access point "HaldenAP-xxx" and try again.'


@pytest.fixture
def access_point(networks):
    """The PC joined to the access point: wlan0 192.168.4.2, the controller's address on the far side."""
    networks.add_access_point()
    return networks


@pytest.fixture
def wizard(consented_app, access_point):
    return Wizard(consented_app)


def start_controller(simulator, https=False, **scenario):
    wanted = {"address": AP, "http": 80, "scenario": scenario or None}
    if https:
        wanted["https"] = 443
    return simulator.start(wanted)[0]


class Wizard:
    """The wizard's page in the app, driven as a user drives it."""

    def __init__(self, app):
        self.app = app

    def open(self):
        self.app.navigate("/connect")
        self.at("instructions")
        return self

    def at(self, step, timeout=20):
        self.app.wait_for('[data-step="%s"]' % step, timeout)

    def shot(self, label):
        # Two animation frames: the step just rendered has been painted before the capture.
        self.app.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.app.screenshot(label)

    def press(self, text):
        self.app.button(text).click()

    def fill(self, css, text):
        self.app.type_over(self.app.find(css), text)

    def value(self, css):
        return self.app.find(css).get_attribute("value")

    def static_on(self):
        return self.app.find('[role="switch"]').get_attribute("aria-checked") == "true"

    def toggle_static(self):
        self.app.find('[role="switch"]').click()

    def verify_to(self, step):
        self.press("Continue")
        self.at(step)

    def log_in(self, password):
        self.fill("#ap-login-password", password)
        self.press("Login")

    def log_in_to_configure(self, password):
        """From the instructions through the login to the settings step."""
        self.verify_to("login")
        self.log_in(password)
        self.at("configure")

    def login_error(self, text, timeout=20):
        self.app.wait_for_text(text, timeout, css='[data-step="login"] [role="alert"]')

    def connect(self):
        self.press("Connect")

    def toast(self, text):
        self.app.wait_for_text(text, 10)


def apcon_bodies(controller):
    return [r["body"] for r in controller.requests("/apcon")]


# The paths whose requests carry a login, a token or the Wi-Fi key.
SECRET_PATHS = ("/login/challenge", "/login", "/logout", "/apcon")


def assert_secrets_only_over_tls(controller, *secrets):
    """No request that went to port 80 carries a token or a body, or goes to a path that carries
    secrets; each of `secrets` did travel, over TLS."""
    log = controller.requests()
    plain = [r for r in log if r["listener"] == "http"]
    leaks = [r for r in plain
             if r["path"].split("?")[0] in SECRET_PATHS or r["headers"].get("x-session-token") or r["body"]]
    assert leaks == [], "sent to port 80: %r" % leaks
    for secret in secrets:
        assert any(secret in r["body"] for r in log if r["listener"] == "https"), "%r went over TLS" % secret


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def formatted(fingerprint):
    return ":".join(fingerprint[i:i + 2] for i in range(0, len(fingerprint), 2)).upper()


# --- a controller that takes its settings without a login -----------------------------------

def test_plain_controller_with_dhcp(wizard, simulator):
    ctrl = start_controller(simulator, identity={"name": "M7-Hall"},
                            config={"data": {"staSsid": "Hall-Net", "staIp": "", "gw": "", "netmask": "255.255.255.0",
                                             "dhcp": 1}})
    w = wizard.open()
    w.app.wait_for_text("Settings → Wi-Fi")
    w.shot("1-instructions")

    # Slow answers hold the two waiting steps long enough to be seen.
    ctrl.delay(["/dynamic/version"], 1500)
    w.verify_to("verify")
    w.app.wait_for_text("Verifying connection to access point...")
    w.shot("2-verify")
    w.at("configure")
    assert w.value("#ap-ssid") == "Hall-Net", "the SSID comes from the controller's configuration"
    assert not w.static_on()
    w.shot("3-configure-from-config")

    w.fill("#ap-key", "Birch 1234 é")
    w.shot("4-configure-typed")
    ctrl.delay(["/apcon"], 1500)
    w.connect()
    w.at("connecting")
    w.app.wait_for_text("Connecting new device...")
    w.shot("5-connecting")
    w.at("success")
    w.shot("6-success")

    assert apcon_bodies(ctrl) == [
        '{"ssid":"Hall-Net","pass":"Birch 1234 é","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}']
    assert ctrl.state()["settingsReceived"][-1]["pass"] == "Birch 1234 é"
    # Without a login requirement nothing is sent over TLS, and no session was asked for.
    assert [r["path"] for r in ctrl.requests() if r["path"] in ("/login", "/login/challenge")] == []

    w.press("OK")
    w.app.wait_for_route("/")


def test_plain_controller_with_static_address(wizard, simulator):
    # This controller switches networks at once and drops the connection without an answer.
    ctrl = start_controller(simulator, apcon={"onSuccess": "close"},
                            config={"data": {"staSsid": "Hall-Net", "staIp": "192.168.10.20",
                                             "gw": "192.168.10.1", "netmask": "255.255.0.0", "dhcp": 0}})
    w = wizard.open()
    w.verify_to("configure")
    assert w.static_on(), "a stored static address turns the switch on"
    assert (w.value("#ap-static-ip"), w.value("#ap-gateway"), w.value("#ap-mask")) == \
        ("192.168.10.20", "192.168.10.1", "255.255.0.0")
    w.shot("1-configure-static-from-config")

    w.fill("#ap-ssid", "  Site WLAN ")
    w.fill("#ap-key", "")
    w.fill("#ap-static-ip", " 192.168.10.07 ")
    w.fill("#ap-gateway", "192.168.10.254")
    w.fill("#ap-mask", "255.255.255.0")
    w.shot("2-configure-static-typed")
    w.connect()
    w.at("success")
    w.shot("3-success")

    assert apcon_bodies(ctrl) == [
        '{"ssid":"Site WLAN","pass":"","stip":"192.168.10.07","gw":"192.168.10.254","netmask":"255.255.255.0","dhcp":0}']


def test_no_controller_at_the_access_point(wizard):
    w = wizard.open()
    w.verify_to("error")
    w.app.wait_for_text(NO_CONTROLLER, css='[data-step="error"]')
    w.shot("1-error-no-controller")
    w.press("Close")
    w.app.wait_for_route("/")


# --- controllers that want their admin first --------------------------------------------------

def test_https_controller_logs_in_as_admin(wizard, simulator):
    ctrl = start_controller(simulator, https=True, identity={"name": "M7-Secure"},
                            users=[{"name": "admin", "password": "Quartz-77"}],
                            config={"data": {"staSsid": "Secure-Net", "staIp": "", "gw": "",
                                             "netmask": "255.255.255.0", "dhcp": 1}})
    w = wizard.open()
    w.verify_to("login")
    assert w.value("#ap-login-user") == "admin"
    w.shot("1-login")

    w.log_in("wrong-one")
    w.login_error("Login unsuccessful. Please check credentials.")
    w.shot("2-login-wrong-password")

    w.log_in("Quartz-77")
    w.at("configure")
    assert w.value("#ap-ssid") == "Secure-Net", "the configuration is read with the session"
    w.fill("#ap-key", "site-key-123")
    w.shot("3-configure")
    w.connect()
    w.at("success")
    w.shot("4-success")

    sent = ctrl.requests("/apcon")
    assert [r["body"] for r in sent] == [
        '{"ssid":"Secure-Net","pass":"site-key-123","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}']
    assert sent[0]["listener"] == "https" and sent[0]["headers"].get("x-session-token")
    # The session ends after the hand-over.
    w.app.wait(lambda d: ctrl.state()["sessions"] == [], 10, "the wizard logged out")


@pytest.mark.parametrize("api_level", [3, 1])
def test_controller_found_by_its_https_port_alone(wizard, simulator, api_level):
    # The version answer names no HTTPS port; the TLS answer on port 443 alone demands the login,
    # and every secret of the visit (the challenge proof or, at level 1, the password's hash, the
    # token, the Wi-Fi key) then goes over that TLS, pinned to the certificate the probe saw.
    ctrl = start_controller(simulator, https=True,
                            identity={"name": "M7-Quiet", "httpsPort": None, "apiLevel": api_level},
                            users=[{"name": "admin", "password": "Quartz-77"}])
    w = wizard.open()
    w.verify_to("login")
    w.shot("1-login")
    assert any(r["path"] == "/dynamic/version" and r["listener"] == "https" for r in ctrl.requests())
    w.log_in("Quartz-77")
    w.at("configure")
    w.fill("#ap-ssid", "Site")
    w.fill("#ap-key", "site-key-123")
    w.connect()
    w.at("success")
    w.shot("2-success")
    assert apcon_bodies(ctrl) == [
        '{"ssid":"Site","pass":"site-key-123","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}']
    assert ctrl.requests("/apcon")[0]["headers"].get("x-session-token")
    if api_level >= 3:
        w.app.wait(lambda d: ctrl.requests("/logout"), 10, "the wizard logged out")
        assert_secrets_only_over_tls(ctrl, "site-key-123")
    else:
        assert_secrets_only_over_tls(ctrl, "site-key-123", sha256("Quartz-77"))
    paths = {r["path"] for r in ctrl.requests() if r["listener"] == "https"}
    assert {"/login", "/dynamic/config", "/apcon"} <= paths


@pytest.mark.parametrize("api_level", [3, 1])
def test_login_left_hanging_by_an_earlier_visit(wizard, simulator, api_level):
    # TLS on 443 that the version answer does not name. The first visit's login hangs, the user
    # goes back and opens the wizard again; when that old login ends, the new visit still logs in,
    # reads and sends over the TLS that its own probe saw, and the old one logs out over its own.
    ctrl = start_controller(simulator, https=True,
                            identity={"name": "M7-Quiet", "httpsPort": None, "apiLevel": api_level},
                            users=[{"name": "admin", "password": "Quartz-77"}])
    first_login = "/login/challenge" if api_level >= 3 else "/login"
    w = wizard.open()
    w.verify_to("login")
    ctrl.delay([first_login], 8000)
    w.log_in("Quartz-77")
    w.app.wait(lambda d: ctrl.requests(first_login), 10, "the first visit's login was sent")
    w.shot("1-first-login-hangs")
    w.app.find('button[aria-label="Back"]').click()
    w.app.wait_for_route("/")

    w.open()
    reopened = len(ctrl.requests())
    if api_level >= 3:
        # Only the first challenge hangs; the old login ends while the new visit is at its login.
        ctrl.delay([first_login], 0)
    w.verify_to("login")
    if api_level >= 3:
        w.app.wait(lambda d: ctrl.requests("/logout"), 30, "the first visit logged out")
        first_token = ctrl.requests("/logout")[0]["headers"].get("x-session-token")
    # At level 1 the second login hangs as well, and the first one, sent before, ends meanwhile.
    w.shot("2-second-visit-login")
    w.log_in("Quartz-77")
    w.at("configure", timeout=40)
    w.fill("#ap-ssid", "Site")
    w.fill("#ap-key", "site-key-123")
    w.connect()
    w.at("success")
    w.shot("3-success")

    sent = ctrl.requests("/apcon")
    assert [r["body"] for r in sent] == [
        '{"ssid":"Site","pass":"site-key-123","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}']
    assert sent[0]["listener"] == "https" and sent[0]["headers"].get("x-session-token")
    # Of everything since the wizard opened again, only the plain probes of the access point
    # went to port 80.
    plain = [(r["method"], r["path"]) for r in ctrl.requests()[reopened:] if r["listener"] == "http"]
    assert set(plain) <= {("GET", "/dynamic/appinfo"), ("GET", "/dynamic/version")}, plain
    if api_level >= 3:
        w.app.wait(lambda d: len(ctrl.requests("/logout")) == 2, 10, "the second visit logged out")
        logouts = ctrl.requests("/logout")
        assert [r["listener"] for r in logouts] == ["https", "https"]
        assert first_token and logouts[1]["headers"].get("x-session-token") not in (None, first_token)
        assert_secrets_only_over_tls(ctrl, "site-key-123")
    else:
        assert_secrets_only_over_tls(ctrl, "site-key-123", sha256("Quartz-77"))


def https_by_redirect(simulator):
    # HTTPS only on 8443, named nowhere but in the redirect of the configuration read.
    return simulator.start({"address": AP, "http": 80, "https": 8443, "scenario": {
        "identity": {"name": "M7-Hall", "httpsPort": None},
        "redirect": {"paths": ["/dynamic/config"]},
        "config": {"requireToken": False, "data": {"staSsid": "Hall-Net"}},
        "apcon": {"requireToken": False}}})[0]


def https_login_without_token(simulator):
    ctrl = start_controller(simulator, https=True, identity={"name": "M7-Hall"},
                            users=[{"name": "admin", "password": "Quartz-77"}],
                            config={"requireToken": False, "data": {"staSsid": "Hall-Net"}},
                            apcon={"requireToken": False})
    ctrl.script("/login", [{"reply": "ok", "token": None}])
    return ctrl


@pytest.mark.parametrize("setup, login", [(https_by_redirect, False), (https_login_without_token, True)],
                         ids=["config-redirect-to-8443", "pinned-login-without-token"])
def test_key_without_a_session_goes_over_the_learnt_https(wizard, simulator, setup, login):
    ctrl = setup(simulator)
    w = wizard.open()
    if login:
        w.log_in_to_configure("Quartz-77")
    else:
        w.verify_to("configure")
    assert w.value("#ap-ssid") == "Hall-Net", "the configuration was read over TLS"
    w.fill("#ap-key", "site-key-456")
    w.shot("1-configure")
    w.connect()
    w.at("success")
    w.shot("2-success")
    sent = ctrl.requests("/apcon")
    assert [(r["listener"], r["headers"].get("x-session-token")) for r in sent] == [("https", None)]
    assert ctrl.state()["settingsReceived"][-1]["pass"] == "site-key-456"
    assert_secrets_only_over_tls(ctrl, "site-key-456")


def test_certificate_changed_during_the_visit(wizard, simulator):
    ctrl = start_controller(simulator, https=True, identity={"name": "M7-Quiet", "httpsPort": None},
                            users=[{"name": "admin", "password": "Quartz-77"}])
    w = wizard.open()
    w.log_in_to_configure("Quartz-77")
    w.fill("#ap-ssid", "Site")
    w.fill("#ap-key", "site-key-789")

    # The certificate changes before the send: the send stops at the handshake and asks.
    first = ctrl.renew_certificate()
    w.connect()
    w.app.wait_for('[role="dialog"]')
    w.app.wait_for_text(formatted(first), css='[data-testid="cert-fingerprint"]')
    w.shot("1-changed-at-the-send")
    assert apcon_bodies(ctrl) == []
    # Accept logs in again with the visit's login, pinned to the new certificate.
    w.press("Accept new certificate")
    w.at("configure")
    assert w.value("#ap-key") == "site-key-789", "what was typed stays"
    w.shot("2-accepted-back-at-configure")

    # Once more, and this time Cancel: back at the login step with nothing sent.
    second = ctrl.renew_certificate()
    w.connect()
    w.app.wait_for_text(formatted(second), css='[data-testid="cert-fingerprint"]')
    seen = len(ctrl.requests())
    w.press("Cancel")
    w.app.wait_gone('[role="dialog"]')
    w.at("login")
    w.shot("3-cancelled-at-login")
    assert len(ctrl.requests()) == seen, "Cancel sends nothing"

    # The login there is still pinned to the certificate before: the dialog again, then Accept.
    w.log_in("Quartz-77")
    w.app.wait_for_text(formatted(second), css='[data-testid="cert-fingerprint"]')
    w.shot("4-changed-at-the-login")
    w.press("Accept new certificate")
    w.at("configure")
    w.connect()
    w.at("success")
    assert apcon_bodies(ctrl) == [
        '{"ssid":"Site","pass":"site-key-789","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}']
    assert_secrets_only_over_tls(ctrl, "site-key-789")


def test_old_controller_after_a_new_one(wizard, simulator):
    # Every new controller answers at 192.168.4.1: a level-3 controller first, then one of level 1.
    new = start_controller(simulator, https=True, identity={"name": "M7-New", "mac": "02:00:00:00:03:01"},
                           users=[{"name": "admin", "password": "Quartz-77"}])
    w = wizard.open()
    w.log_in_to_configure("Quartz-77")
    w.fill("#ap-ssid", "Site")
    w.connect()
    w.at("success")
    assert new.requests("/login/challenge")
    w.press("OK")
    w.app.wait_for_route("/")
    new.offline()

    old = start_controller(simulator, identity={"name": "RQ5-Old", "mac": "02:00:00:00:01:01", "apiLevel": 1},
                           users=[{"name": "admin", "password": "Old-Pass-1"}])
    w.open()
    w.verify_to("login")
    w.log_in("Old-Pass-1")
    w.at("configure")
    w.shot("1-old-controller-logged-in")
    w.fill("#ap-ssid", "Site")
    w.connect()
    w.at("success")
    w.shot("2-old-controller-connected")
    assert [r["body"] for r in old.requests("/login")] == [
        '{"name":"admin","pass":"%s"}' % sha256("Old-Pass-1")]
    assert old.state()["settingsReceived"][-1]["ssid"] == "Site"


def test_rq5_controller_locks_after_wrong_passwords(wizard, simulator):
    start_controller(simulator, identity={"name": "rq5-PKW"},
                     users=[{"name": "admin", "password": "Quartz-77"}],
                     login={"lockAfter": 2, "lockSeconds": 120})
    w = wizard.open()
    w.verify_to("login")
    w.shot("1-login")
    w.log_in("wrong-1")
    w.login_error("Login unsuccessful. Please check credentials.")
    w.log_in("wrong-2")
    w.login_error("Too many wrong passwords from this device. Try again in 120 s.")
    w.shot("2-login-locked-message")
    # While locked even the right password gets the same answer, and the page stays.
    w.log_in("Quartz-77")
    w.login_error("Too many wrong passwords from this device. Try again in")
    w.at("login")


def test_controller_that_wants_its_defaults_changed(wizard, simulator):
    ctrl = start_controller(simulator, identity={"name": "RQ5-PKW"},
                            users=[{"name": "admin", "password": "admin"}],
                            login={"hints": {"defaultPwHint": True, "mustSetPassword": True}})
    w = wizard.open()
    w.verify_to("login")
    w.log_in("admin")
    w.at("locked")
    w.app.wait_for_text("Change the admin password and the access point key of this module first")
    w.shot("1-locked")
    assert apcon_bodies(ctrl) == []

    # Continue logs out and verifies again: the login is asked once more.
    w.verify_to("login")
    w.app.wait(lambda d: ctrl.state()["sessions"] == [], 10, "the session ended")


# --- refusals --------------------------------------------------------------------------------

def test_settings_refused_in_the_page(wizard, simulator):
    ctrl = start_controller(simulator)
    w = wizard.open()
    w.verify_to("configure")

    w.fill("#ap-ssid", "€" * 11)
    w.connect()
    w.toast("The network name (SSID) must have 1 to 32 characters.")
    w.shot("1-ssid-33-bytes")

    w.fill("#ap-ssid", "Site")
    w.fill("#ap-key", "1234567")
    w.connect()
    w.toast("The WLAN password must have 8 to 63 characters.")
    w.shot("2-key-7-bytes")

    w.at("configure")
    assert apcon_bodies(ctrl) == [], "nothing was sent"


REFUSALS = [
    ({"status": 403, "json": "Forbidden"}, "Only the admin can connect this module to a Wi-Fi network."),
    ({"status": 400, "json": {"err": "Field interface is RS-485"}}, "set to RS-485"),
    ({"status": 400, "json": {"err": "SSID must be 1 to 32 bytes"}}, "The network name (SSID) must have 1 to 32"),
    ({"status": 400, "json": {"err": "Wi-Fi key must be 8 to 63 characters"}}, "The WLAN password must have 8 to 63"),
    ({"status": 400, "json": {"err": "Invalid static IP settings"}}, "Please enter a valid IP address, gateway"),
    ({"status": 500, "json": {"err": "Flash <b>write</b> failed"}}, "The module refused the settings: Flash <b>write</b> failed"),
    ({"status": 400, "json": {"err": ""}}, NO_CONTROLLER),
]


def test_controller_refusals_are_shown_as_mapped(wizard, simulator):
    ctrl = start_controller(simulator)
    ctrl.script("/apcon", [answer for answer, _ in REFUSALS])
    w = wizard.open()
    w.verify_to("configure")
    w.fill("#ap-ssid", "Site")
    for n, (_answer, text) in enumerate(REFUSALS, 1):
        w.connect()
        w.at("error")
        w.app.wait_for_text(text, css='[data-step="error"]')
        w.shot("%d-refused" % n)
        w.verify_to("configure")

    # The controller's own check: a static address inside the access point's network.
    w.toggle_static()
    w.fill("#ap-static-ip", "192.168.4.50")
    w.fill("#ap-gateway", "192.168.4.1")
    w.connect()
    w.at("error")
    w.app.wait_for_text("The static IP address must not be in the access point network 192.168.4.x.")
    w.shot("%d-refused-ap-network" % (len(REFUSALS) + 1))
    assert len(apcon_bodies(ctrl)) == len(REFUSALS) + 1
    assert ctrl.state()["settingsReceived"] == []


def test_refusals_that_need_a_login(wizard, simulator):
    ctrl = start_controller(simulator, identity={"name": "RQ5-PKW"},
                            users=[{"name": "admin", "password": "Quartz-77"}])
    w = wizard.open()
    w.log_in_to_configure("Quartz-77")
    w.fill("#ap-ssid", "Site")

    # The session ran out on the controller: the wizard asks for the login again.
    ctrl.script("/apcon", [{"status": 401, "json": {"err": "Unauthorized"}}])
    w.connect()
    w.at("login")
    w.login_error("The login has expired. Please log in again.")
    w.shot("1-session-expired")

    w.log_in("Quartz-77")
    w.at("configure")
    ctrl.script("/apcon", [{"status": 403, "json": {"err": "Change the admin password and the access point key first"}}])
    w.connect()
    w.at("locked")
    w.shot("2-change-defaults")
    assert ctrl.state()["settingsReceived"] == []


def test_back_during_verification_logs_out(wizard, simulator):
    ctrl = start_controller(simulator, identity={"name": "RQ5-PKW"},
                            users=[{"name": "admin", "password": "Quartz-77"}])
    ctrl.script("/apcon", [{"status": 500, "json": {"err": "Flash write failed"}}])
    w = wizard.open()
    w.log_in_to_configure("Quartz-77")
    w.fill("#ap-ssid", "Site")
    w.connect()
    w.at("error")
    assert len(ctrl.state()["sessions"]) == 1

    # Continue verifies again with the session; leaving meanwhile ends that session.
    ctrl.delay(["/dynamic/version"], 3000)
    w.verify_to("verify")
    w.shot("1-verify-with-session")
    w.app.find('button[aria-label="Back"]').click()
    w.app.wait_for_route("/")  # where the wizard was opened from
    w.app.wait(lambda d: ctrl.state()["sessions"] == [], 10, "the wizard logged out")
    assert ctrl.requests("/logout")[-1]["headers"].get("x-session-token")
