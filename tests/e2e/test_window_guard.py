"""The window keeps to the app: its origin never shows inside a frame (where whoever framed it
would share its storage and reach the bridge), and the main frame never leaves it."""

import os

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

from support.proc import wait_until

APP = "app://localhost/"

# A controller's page that frames the app and offers a link out of the whole window.
FRAMER = """<!doctype html><html><body style="background:#fff">
<p>controller page</p>
<iframe id="inner" src="app://localhost/" width="400" height="200"></iframe>
<p><a id="leave" target="_top" href="%s">leave the app</a></p>
</body></html>"""

# Tries the bridge from page script: 'ok', or the refusal.
CALL = """
const done = arguments[arguments.length - 1];
const tries = [() => window.top.webkit.messageHandlers.tessary, () => window.webkit.messageHandlers.tessary];
const out = [];
(async () => {
  for (const handler of tries) {
    try {
      await handler().postMessage({cmd: 'get_wifi_ssid', args: {}});
      out.push('ok');
    } catch (e) {
      out.push('refused: ' + (e && e.message !== undefined ? e.message : String(e)));
    }
  }
  done(out);
})();
"""


def show_in_frame(app, url):
    """Puts the controller's page into a frame of the app's page, as the web-interface page does."""
    d = app.driver
    d.execute_script(
        "const f = document.createElement('iframe'); f.id = 'web'; f.title = 'M7 Web Interface'; f.src = arguments[0];"
        "f.style = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:99;border:0';"
        "document.body.appendChild(f);", url)
    d.switch_to.frame(app.wait_for("#web"))
    app.wait(lambda drv: drv.find_elements(By.CSS_SELECTOR, "#inner"), 10, "the controller's page")


def in_app(app):
    d = app.driver
    d.switch_to.default_content()
    return d.execute_script("return location.href").startswith(APP)


def fake_browser(profile, test_dir):
    """The user's default handler for web addresses: writes each address it gets to a file."""
    opened = os.path.join(test_dir, "opened.txt")
    script = os.path.join(test_dir, "browser.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened)
    os.chmod(script, 0o755)
    apps = os.path.join(profile.data, "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    with open(os.path.join(profile.config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                "x-scheme-handler/https=test-browser.desktop\n")
    return lambda: open(opened).read().split() if os.path.exists(opened) else []


def test_a_controller_page_that_frames_the_app_gets_nothing(consented_app, simulator):
    app = consented_app
    hall, = simulator.start("10.0.5.10")
    hall.serve_page("/framer.html", FRAMER % (hall.url + "/elsewhere.html"))
    show_in_frame(app, hall.url + "/framer.html")
    d = app.driver

    # The framed copy never loaded: its frame holds no document of the app's origin.
    d.switch_to.frame(d.find_element(By.CSS_SELECTOR, "#inner"))
    inner = d.execute_script("return [location.href, document.querySelectorAll('#root, script').length]")
    assert not inner[0].startswith("app:"), inner
    assert inner[1] == 0, inner
    # No call from it, nor from the controller's page, gets through.
    for answer in d.execute_async_script(CALL):
        assert answer.startswith("refused"), answer
    d.switch_to.parent_frame()
    for answer in d.execute_async_script(CALL):
        assert answer.startswith("refused"), answer
    # the picture, and axe over the app's own page rather than the controller's
    d.switch_to.default_content()
    app.screenshot("framed-app-refused")

    # The app itself is untouched.
    assert in_app(app)
    assert app.invoke("get_wifi_ssid") == ""


def test_the_main_frame_stays_on_the_app(consented_app, simulator, profile, test_dir):
    app = consented_app
    opened = fake_browser(profile, test_dir)
    hall, = simulator.start("10.0.5.10")
    elsewhere = hall.url + "/elsewhere.html"
    hall.serve_page("/elsewhere.html", "<p>elsewhere</p>")
    hall.serve_page("/framer.html", FRAMER % elsewhere)
    d = app.driver

    # Script in the app's page (no click) leaving for the web, or for a local file: refused,
    # and nothing goes to the browser.
    d.execute_script("location.href = arguments[0]", hall.url + "/elsewhere.html?script")
    assert wait_until(lambda: hall.requests("/elsewhere.html"), 10), "the request was never made"
    assert in_app(app)
    # A dropped file asks the window to show it, as the driver does here.
    d.set_page_load_timeout(5)
    try:
        d.get("file:///etc/hostname")
    except WebDriverException:
        pass
    assert in_app(app)
    # A page that commits without an answer to decide on brings the app's page back.
    d.execute_script("location.href = 'about:blank'")
    app.wait(lambda drv: drv.execute_script("return location.href").startswith(APP)
             and drv.execute_script("return document.readyState") == "complete", 10, "the app's page again")

    # A link with target _top in the controller's page, clicked: the browser gets it.
    show_in_frame(app, hall.url + "/framer.html")
    d.find_element(By.CSS_SELECTOR, "#leave").click()
    assert wait_until(lambda: opened(), 10), "the browser never got the address"
    assert opened() == [elsewhere]
    assert in_app(app)
    d.execute_script("document.getElementById('web').remove()")

    # A plain link in the app's own page, clicked: the browser again, the app stays.
    d.execute_script(
        "const a = document.createElement('a'); a.id = 'plain'; a.href = arguments[0]; a.textContent = 'web';"
        "a.style = 'position:fixed;left:10px;top:10px;z-index:99;color:#fff'; document.body.appendChild(a);",
        elsewhere + "?plain")
    d.find_element(By.CSS_SELECTOR, "#plain").click()
    assert wait_until(lambda: len(opened()) == 2, 10), "the browser never got the second address"
    assert opened() == [elsewhere, elsewhere + "?plain"]
    assert in_app(app)
    app.screenshot("still-in-app")
    assert app.invoke("get_wifi_ssid") == ""
