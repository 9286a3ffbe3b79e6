"""The shell around the page: the entry page, the command bridge, the page's HTTP client and its
scope, the content-security policy and frames of other origins."""

import pytest

CONTROLLER = "10.0.5.10"


@pytest.fixture
def controller(simulator):
    c, = simulator.start({"address": CONTROLLER, "scenario": {"identity": {"name": "M7-Bridge", "apiLevel": 2}}})
    return c


def test_the_entry_page_is_the_embedded_one(app):
    assert app.driver.current_url == "app://localhost/"
    assert app.driver.title == "Tessary"
    assert app.driver.execute_script("return !!document.querySelector('script[src^=\"/assets/\"]')") is True
    assert app.screenshot("main-window")


# [command, arguments, check of [status, value], what it shows]
COMMANDS = [
    ("get_network_interfaces", None, lambda a: a[0] == "ok" and isinstance(a[1], list), "answers a list"),
    ("get_wifi_ssid", [], lambda a: a[0] == "ok" and isinstance(a[1], str), "answers text"),
    ("android_move_to_back", None, lambda a: a == ["ok", None], "answers null"),
    ("HTTP_NATIVE", {}, lambda a: a == ["rejected", "Command HTTP_NATIVE not found"], "an unknown name is rejected"),
    ("scan_subnet", {"subnet": "127.0.0", "startHost": 300, "endHost": 1, "port": 80, "timeoutMs": 100},
     lambda a: a == ["rejected", "invalid args `startHost` for command `scan_subnet`: "
                                 "invalid value: integer `300`, expected u8"], "an out-of-range argument"),
    ("stop_controller_proxy", {"port": "8080"},
     lambda a: a == ["rejected", "invalid args `port` for command `stop_controller_proxy`: "
                                 "invalid type: string \"8080\", expected u16"], "a wrongly typed argument"),
    ("plugin:window|set_title", {"label": "main", "value": "Tessary e2e"}, lambda a: a == ["ok", None],
     "the page may set the window title"),
    ("plugin:shell|execute", {"program": "sh"}, lambda a: a[0] == "rejected", "running a program is refused"),
    ("plugin:http|fetch", {"url": "http://%s/" % CONTROLLER},
     lambda a: a == ["rejected", "url not allowed on the configured scope: http://%s/" % CONTROLLER],
     "a fetch outside the scope is refused"),
    ("plugin:shell|open", {"path": "file:///etc/passwd"}, lambda a: a[0] == "rejected", "opening a file is refused"),
    ("plugin:event|listen", {"event": "back-button", "target": {"kind": "Any"}, "handler": 1},
     lambda a: a[0] == "ok", "the back-button listener can be registered"),
    # The page's rejection text ends at the NUL; what counts is that the name did not match.
    ("http_native\u0000", {}, lambda a: a[0] == "rejected" and a[1].startswith("Command http_native"),
     "a name with a NUL inside matches no command"),
]


def test_commands_answer_or_are_rejected_with_their_texts(app, controller, maker_site):
    calls = [[name, args] for name, args, _, _ in COMMANDS]
    calls.append(["plugin:http|fetch", {"url": maker_site.url, "method": "GET"}])
    calls.append(["http_native", {"ip": CONTROLLER, "path": "/dynamic/version", "method": "GET", "timeoutSecs": None}])
    answers = app.invoke_all(calls)
    assert isinstance(answers, list) and len(answers) == len(calls), answers
    wrong = [(name, what, answer) for (name, _, check, what), answer in zip(COMMANDS, answers) if not check(answer)]
    assert not wrong
    assert answers[-2][0] == "ok" and isinstance(answers[-2][1], int), "a fetch of the version file is prepared"
    assert answers[-1] == ["ok", {"body": {"apiLevel": 2, "mac": "02:00:00:00:00:01", "name": "M7-Bridge"},
                                  "status": 200}], "http_native carries a request to a controller and back"
    assert [r["path"] for r in controller.requests()] == ["/dynamic/version"], "the refused fetch sent nothing"


def test_the_bridge_still_answers_after_garbage_collection(app):
    after_gc = app.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        let keep = 0;
        for (let i = 0; i < 300; i++) keep += new Array(50000).fill(i).length;
        setTimeout(() => window.webkit.messageHandlers.tessary
            .postMessage({cmd: 'android_move_to_back', args: null})
            .then(v => done(['ok', v]), e => done(['rejected', e.message])), 500);""")
    assert after_gc == ["ok", None]


FETCH = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.tessary;
(async () => {
  const rid = await h.postMessage({cmd: 'plugin:http|fetch', args: {url: arguments[0], method: 'GET', headers: []}});
  const answer = await h.postMessage({cmd: 'plugin:http|fetch_send', args: {rid}});
  const body = await h.postMessage({cmd: 'plugin:http|fetch_read_body', args: {rid: answer.rid}});
  await h.postMessage({cmd: 'plugin:resources|close', args: {rid: answer.rid}});
  return ['ok', answer.status, answer.url, body];
})().then(done, e => done(['rejected', e.message]));
"""


def test_the_version_file_is_fetched_and_a_redirect_out_of_scope_is_refused(app, maker_site):
    maker_site.newer("2.4.0")
    fetched = app.driver.execute_async_script(FETCH, maker_site.url)
    assert fetched == ["ok", 200, maker_site.url, "<tessary><createdVersion> 2.4.0 </createdVersion></tessary>"]

    maker_site.redirect_out("/elsewhere.xml")
    redirected = app.driver.execute_async_script(FETCH, maker_site.url)
    assert redirected == ["rejected", "url not allowed on the configured scope: "
                          + maker_site.url.replace("/tessary/version.xml", "/elsewhere.xml")]
    assert "/elsewhere.xml" not in maker_site.paths, "nothing is fetched from outside the scope"

    maker_site.unreachable()
    refused = app.driver.execute_async_script(FETCH, maker_site.url)
    assert refused[0] == "rejected", "an unreachable site is an error, not an answer"


def test_the_content_security_policy_keeps_the_page_off_other_origins(app, controller):
    # A no-cors request succeeds (opaquely) wherever no policy stands in the way, so only the
    # policy can make it fail; the violation event and the controller's log say why.
    outcome = app.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
        fetch(arguments[0], {mode: 'no-cors'})
          .then(() => 'reached', () => 'blocked')
          .then(r => setTimeout(() => done([r, violations]), 0));""", controller.url + "/dynamic/appinfo")
    result, violations = outcome
    assert result == "blocked"
    assert any(v.startswith("connect-src") for v in violations), violations
    assert controller.requests("/dynamic/appinfo") == [], "the request never left the page"


def test_a_frame_of_another_origin_loads_but_can_call_nothing(app, controller):
    controller.serve_page("/ctl", "<!doctype html><title>controller</title><p>controller page</p>")
    loaded = app.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const f = document.createElement('iframe');
        f.id = 'foreign'; f.src = arguments[0];
        f.onload = () => done('loaded'); document.body.appendChild(f);
        setTimeout(() => done('timeout'), 15000);""", controller.url + "/ctl")
    assert loaded == "loaded"
    app.driver.switch_to.frame(app.find("#foreign"))
    try:
        assert app.driver.execute_script("return document.title") == "controller"
        foreign = app.invoke_all([
            ["android_move_to_back", None],
            ["plugin:event|listen", {"event": "x"}],
            {"raw": {"key": "guessed", "message": {"cmd": "plugin:shell|open", "args": {"path": "https://a.example/"}}}},
        ])
    finally:
        app.driver.switch_to.default_content()
    assert foreign == "no bridge" or (isinstance(foreign, list) and all(a[0] == "rejected" for a in foreign)), foreign
