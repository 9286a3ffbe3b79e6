"""A fresh profile, and the running app with its WebDriver session and the helpers journeys use."""

import json
import os
import re
import signal

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.service import Service

from .proc import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.environ.get("TESSARY_E2E_BINARY", os.path.join(ROOT, "build/e2e/src/shell/tessary"))
ARTIFACTS = os.path.join(ROOT, "tests/artifacts")
AXE_SCRIPT = os.path.join(ROOT, "ui/node_modules/axe-core/axe.min.js")
IDENTIFIER = "com.app.tessary"
# No WebDriver request waits for ever: an app that ends before its session opens leaves the
# driver waiting with no answer.
RemoteConnection.set_timeout(60)


def session_key(display):
    """The app's file-name part for a display name: ":0.0" and ":0" are one display."""
    colon = display.rfind(":")
    if colon >= 0 and "." in display[colon:]:
        display = display[:display.index(".", colon)]
    return "".join(c if c.isascii() and (c.isalnum() or c in "-.") else "_%02x" % ord(c) for c in display) or "default"


class Profile:
    """A throwaway user: home, XDG data, config, cache and runtime folders, no session bus."""

    def __init__(self, root, display):
        self.root = root
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "runtime")
        self.data = os.path.join(self.home, ".local/share")
        self.config = os.path.join(self.home, ".config")
        self.cache = os.path.join(self.home, ".cache")
        for d in (self.home, self.data, self.config, self.cache):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, XDG_DATA_HOME=self.data,
                   XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache, DISPLAY=display,
                   NO_AT_BRIDGE="1", GTK_A11Y="none", GDK_BACKEND="x11", LIBGL_ALWAYS_SOFTWARE="1",
                   LANG="C.UTF-8", LANGUAGE="en",
                   # a bus that is not there: the app must not need one
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
        self.env = env

    @property
    def app_data(self):
        return os.path.join(self.data, IDENTIFIER)

    @property
    def lock_file(self):
        """The instance lock of this profile's display (the guard is kept per display)."""
        return self.lock_file_for(self.env["DISPLAY"])

    def lock_file_for(self, display):
        return os.path.join(self.runtime, "%s.%s.lock" % (IDENTIFIER, session_key(display)))


def device_record(ip, **fields):
    """A device as the app stores it: online, in the system "e2e-site", no stored login;
    `fields` change or add members."""
    record = {"ip": ip, "systemid": "e2e-site", "username": "admin", "passHash": "", "favourite": 0,
              "online": 1, "failCount": 0, "status": "", "cName": ip, "displayL": "", "displayS": "",
              "al": 0, "err": 0}
    record.update(fields)
    return record


def holds_open(pid, path):
    """Whether the process `pid` has the file `path` open."""
    try:
        return any(os.path.realpath("/proc/%d/fd/%s" % (pid, fd)) == path for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


# Calls from page script, settled into [status, value-or-message] pairs.
CALLS = """
const done = arguments[arguments.length - 1];
const calls = arguments[0];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
if (!h) { done('no bridge'); return; }
Promise.allSettled(calls.map(c => c.raw ? h.postMessage(c.raw) : h.postMessage({cmd: c[0], args: c[1]})))
  .then(rs => done(rs.map(r => r.status === 'fulfilled'
      ? ['ok', r.value] : ['rejected', r.reason && r.reason.message !== undefined ? r.reason.message : String(r.reason)])));
"""

READ_DB = """
const done = arguments[arguments.length - 1];
const [name, store] = arguments;
(async () => {
// Opening a database that is not there would make an empty one, which the app then finds.
const known = await indexedDB.databases();
if (!known.some(d => d.name === name)) { done({value: null}); return; }
const open = indexedDB.open(name);
open.onerror = () => done({error: 'open failed: ' + open.error});
open.onsuccess = () => {
  const db = open.result;
  if (store === null) { const names = Array.from(db.objectStoreNames); db.close(); done({value: names}); return; }
  if (!db.objectStoreNames.contains(store)) { db.close(); done({value: null}); return; }
  const all = db.transaction(store).objectStore(store).getAll();
  all.onsuccess = () => { db.close(); done({value: all.result}); };
  all.onerror = () => { db.close(); done({error: 'read failed: ' + all.error}); };
};
})().catch(e => done({error: String(e)}));
"""

# Puts records into a store in one transaction; with `merge`, each record's members go over the
# stored record of its key. Answers null, or what went wrong.
WRITE_DB = """
const done = arguments[arguments.length - 1];
const [name, store, records, merge] = arguments;
const open = indexedDB.open(name);
open.onerror = () => done('open failed: ' + open.error);
open.onsuccess = () => {
  const db = open.result;
  try {
    const tx = db.transaction(store, 'readwrite');
    const s = tx.objectStore(store);
    for (const r of records) {
      if (!merge) { s.put(r); continue; }
      const get = s.get(r[s.keyPath]);
      get.onsuccess = () => { s.put(Object.assign(get.result, r)); };
    }
    tx.oncomplete = () => { db.close(); done(null); };
    tx.onerror = tx.onabort = () => { db.close(); done('write failed: ' + tx.error); };
  } catch (e) {
    db.close();
    done('write failed: ' + e);
  }
};
"""


# A transaction of the test's own on `stores` (of the page's origin, as another tab of it would
# hold one): the page's transactions that need those stores wait behind it until the release,
# as behind a slow disk. It is kept open by asking again and again, and ends by itself after
# `limit` ms. Answers null, or what went wrong.
HOLD_DB = """
const done = arguments[arguments.length - 1];
const [name, stores, limit] = arguments;
if (window.__e2eHold && !window.__e2eHold.ended) { done('a hold is already set'); return; }
const open = indexedDB.open(name);
open.onerror = () => done('open failed: ' + open.error);
open.onsuccess = () => {
  const db = open.result;
  const hold = {released: false, ended: false, spins: 0};
  window.__e2eHold = hold;
  const tx = db.transaction(stores, 'readwrite');
  const store = tx.objectStore(stores[0]);
  const end = Date.now() + limit;
  const spin = () => {
    hold.spins += 1;
    if (!hold.released && Date.now() < end) store.count().onsuccess = spin;
  };
  spin();
  tx.oncomplete = tx.onabort = tx.onerror = () => { hold.ended = true; db.close(); };
  done(null);
};
"""

# Whether a read of `store` waits now: it does while a write of the page that needs that store
# waits for the hold (a write asked for earlier goes first). A read that has no answer while the
# hold answers `spins` of its own requests counts as waiting.
READ_WAITS = """
const done = arguments[arguments.length - 1];
const [name, store, spins] = arguments;
const hold = window.__e2eHold;
if (!hold || hold.ended) { done('no hold'); return; }
const open = indexedDB.open(name);
open.onerror = () => done('open failed: ' + open.error);
open.onsuccess = () => {
  const db = open.result;
  const start = hold.spins;
  let answered = false;
  const tx = db.transaction(store, 'readonly');
  tx.objectStore(store).count().onsuccess = () => { answered = true; };
  tx.oncomplete = tx.onabort = tx.onerror = () => db.close();
  const look = () => {
    if (answered) done(false);
    else if (hold.spins - start >= spins || hold.ended) done(!answered);
    else setTimeout(look, 5);
  };
  look();
};
"""

# axe-core over the page as shown. Colour contrast is left out: the palette is fixed. The
# controller's own web interface in its frame is not ours to judge.
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {iframes: false, resultTypes: ['violations'], rules: {'color-contrast': {enabled: false}}})
  .then(r => done({violations: r.violations
      .filter(v => v.impact === 'critical' || v.impact === 'serious')
      .map(v => ({id: v.id, impact: v.impact, help: v.help,
                  nodes: v.nodes.slice(0, 5).map(n => n.target.join(' ') + ' ' + n.html.slice(0, 160))}))}),
        e => done({error: String(e)}));
"""


class App:
    """The app under test, started by WebKitWebDriver with the profile's environment. The
    `driver` attribute is the Selenium WebDriver for anything the helpers do not cover."""

    def __init__(self, profile, work, shots):
        self.profile = profile
        self.work = work
        self.shots = shots  # callable(label) -> path
        self.exit_file = os.path.join(work, "exit-code")
        self.app_log = os.path.join(work, "app.log")
        # The driver refuses a browser whose name is not its executable's, so the wrapper that
        # records the exit code carries the app's own name.
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir, exist_ok=True)
        self.wrapper = os.path.join(bindir, os.path.basename(BINARY))
        # A start may carry a DESKTOP_STARTUP_ID of its own (start(startup_id=...)), as a launcher
        # gives it; the WebDriver's environment is fixed, so it comes through a file.
        self.startup_id_file = os.path.join(work, "startup-id")
        with open(self.wrapper, "w") as f:
            f.write('#!/bin/sh\nif [ -s "%s" ]; then DESKTOP_STARTUP_ID=$(cat "%s"); export DESKTOP_STARTUP_ID; fi\n'
                    '"%s" "$@" 2>>"%s"\necho $? > "%s"\n'
                    % (self.startup_id_file, self.startup_id_file, BINARY, self.app_log, self.exit_file))
        os.chmod(self.wrapper, 0o755)
        self.driver_log = os.path.join(work, "webdriver.log")
        self.service = Service(log_path=self.driver_log, env=profile.env, service_args=["--host=127.0.0.1"])
        try:
            self.service.start()
        except WebDriverException as e:
            raise RuntimeError("WebKitWebDriver did not start: %s\n%s" % (e.msg, self.log_tail())) from None
        self.driver = None
        self.starts = 0

    def log_tail(self, size=3000):
        return _tail(self.driver_log, size)

    # --- life

    def start(self, timeout=30, startup_id=None):
        """Starts the app (a new WebDriver session) and waits for its page to load. `startup_id`:
        the start's DESKTOP_STARTUP_ID (none by default), which GDK keeps on the app's windows."""
        if self.driver:
            raise RuntimeError("the app is running already")
        if os.path.exists(self.exit_file):
            os.remove(self.exit_file)
        if startup_id:
            with open(self.startup_id_file, "w") as f:
                f.write(startup_id)
        elif os.path.exists(self.startup_id_file):
            os.remove(self.startup_id_file)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.wrapper
        options.set_capability("browserName", os.path.basename(BINARY))
        try:
            self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        except Exception as e:
            code = self.exit_code(0)
            raise RuntimeError("no WebDriver session (%s); the app %s; its messages:\n%s" % (
                e, "ended with %s" % code if code is not None else "did not end", _tail(self.app_log))) from None
        self.driver.set_script_timeout(20)
        self.starts += 1
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete", timeout,
                  "the page loads")
        return self

    def close(self, timeout=20):
        """Closes the window as a user does; returns the app's exit code."""
        if not self.driver:
            return self.exit_code(0)
        try:
            self.driver.close()
        except WebDriverException:
            pass
        code = self.exit_code(timeout)
        self._end_session()
        return code

    def terminate(self, timeout=15):
        """SIGTERM to the running app; returns its exit code."""
        pid = self.pid()
        if pid is None:
            raise RuntimeError("no running app holds the instance lock")
        os.kill(pid, signal.SIGTERM)
        code = self.exit_code(timeout)
        self._end_session()
        return code

    def restart(self, timeout=30):
        """Closes the app and starts it again on the same profile."""
        code = self.close()
        # A copy still running would take the new start over as its second instance.
        if code != 0:
            raise RuntimeError("closing the window before the restart: %s" % (
                "the app did not end" if code is None else "the app ended with %d" % code))
        return self.start(timeout)

    def exit_code(self, timeout):
        """The exit code of the last start, or None while it still runs after `timeout` s."""
        text = wait_until(lambda: os.path.exists(self.exit_file) and open(self.exit_file).read().strip(), timeout)
        return int(text) if text else None

    def _end_session(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None

    def quit(self):
        if self.driver:
            self.close(10)
        self._end_session()
        self.service.stop()

    def pid(self):
        """The pid of the running copy: the process of our binary that holds the instance lock."""
        target = os.path.realpath(BINARY)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath("/proc/%s/exe" % entry) != target:
                    continue
            except OSError:  # ended meanwhile, or not ours to look at
                continue
            if holds_open(int(entry), self.profile.lock_file):
                return int(entry)
        return None

    # --- waiting and finding

    def wait(self, condition, timeout=10, what="the condition"):
        """Waits for condition(driver) to be true (a Selenium expected condition or a callable)."""
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
            condition, "%s: not within %s s" % (what, timeout))

    def wait_for(self, css, timeout=10, visible=True):
        """The element that matches the CSS selector, once it is there (and shown)."""
        locator = (By.CSS_SELECTOR, css)
        cond = EC.visibility_of_element_located(locator) if visible else EC.presence_of_element_located(locator)
        return self.wait(cond, timeout, "element %s" % css)

    def wait_for_text(self, text, timeout=10, css="body"):
        """Waits until the element's shown text contains `text` (a string or compiled regex)."""
        def found(d):
            shown = d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''",
                                     css)
            return re.search(text, shown) if hasattr(text, "search") else text in shown
        return self.wait(found, timeout, "text %r in %s" % (getattr(text, "pattern", text), css))

    def wait_gone(self, css, timeout=10):
        return self.wait(EC.invisibility_of_element_located((By.CSS_SELECTOR, css)), timeout, "%s gone" % css)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def button(self, text, timeout=10):
        """The clickable button whose text contains `text`."""
        xpath = "//button[contains(normalize-space(.), %s)]" % _xpath_literal(text)
        return self.wait(EC.element_to_be_clickable((By.XPATH, xpath)), timeout, "button %r" % text)

    def type_over(self, field, text, timeout=5):
        """Replaces what a text field holds with `text`, as a user does it with the keyboard.

        Selenium's clear() sets the value behind React's back: the page never hears of it, and
        its next render puts the old text back before the typing lands."""
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)
        self.wait(lambda d: field.get_attribute("value") == text, timeout, "the field to hold %r" % text)
        return field

    def text(self, css="body"):
        return self.find(css).text

    # --- the app's own screens

    def consent_shown(self):
        return bool(self.find_all("input[type=checkbox]")) and "End User License Agreement" in self.text()

    def accept_consent(self, timeout=10):
        """Ticks the licence box and presses the accept button, as a user does."""
        self.wait_for_text("End User License Agreement", timeout)
        box = self.driver.find_element(By.XPATH, "//label[.//input[@type='checkbox']]")
        box.click()
        button = self.wait(EC.element_to_be_clickable((By.CSS_SELECTOR, "button.btn-primary")), timeout,
                           "the accept button")
        button.click()
        self.wait(lambda d: not self.consent_shown(), timeout, "the consent screen closes")

    def navigate(self, route):
        """Goes to a route of the app in the page (no reload), as a link inside the app does."""
        self.driver.execute_script(
            "history.pushState(null, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));",
            route)
        self.wait_for_route(route.split("?")[0].split("#")[0])

    def route(self):
        return self.driver.execute_script("return location.pathname")

    def wait_for_route(self, route, timeout=10):
        """Waits until the app shows `route` (its path), e.g. after a click that navigates."""
        return self.wait(lambda d: self.route() == route, timeout, "route %s" % route)

    # --- storage and bridge

    def local_storage(self, key=None):
        """One localStorage value (None when absent), or all of them as a dict."""
        if key is not None:
            return self.driver.execute_script("return localStorage.getItem(arguments[0])", key)
        return self.driver.execute_script(
            "const o = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); "
            "o[k] = localStorage.getItem(k); } return o;")

    def local_json(self, key):
        value = self.local_storage(key)
        return None if value is None else json.loads(value)

    def indexed_db(self, name="tessary", store=None):
        """Every record of an object store, or the names of the stores when store is None;
        None when there is no such database or store (reading creates nothing)."""
        answer = self.driver.execute_async_script(READ_DB, name, store)
        if "error" in answer:
            raise RuntimeError("IndexedDB %s/%s: %s" % (name, store, answer["error"]))
        return answer["value"]

    def wait_database(self, timeout=10):
        """Until the app has made its database; opening it before would make an empty one."""
        self.wait(lambda d: d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            indexedDB.databases().then(l => done(l.some(x => x.name === 'tessary' && x.version === 30)),
                                       () => done(false));"""), timeout, "the app's database")

    def put_records(self, store, records, merge=False):
        """Writes records into the app's database, as the app would have stored them; with
        `merge`, each record changes only the members it names of the stored one."""
        self.wait_database()
        error = self.driver.execute_async_script(WRITE_DB, "tessary", store, records, merge)
        if error is not None:
            raise RuntimeError("IndexedDB tessary/%s: %s" % (store, error))

    def hold_database(self, stores, limit=90):
        """Holds the app's database stores (a list of names) in a transaction of the test's own:
        the page's transactions that need one of them wait until `release_database()`, or until
        `limit` seconds have passed. Reading the held stores (`indexed_db`) waits as well."""
        self.wait_database()
        error = self.driver.execute_async_script(HOLD_DB, "tessary", list(stores), int(limit * 1000))
        if error is not None:
            raise RuntimeError("IndexedDB hold: %s" % error)

    def read_waits(self, store, spins=200):
        """During a hold: whether a read of `store` (one not held) waits, which it does behind a
        write of the page that waits for the hold."""
        answer = self.driver.execute_async_script(READ_WAITS, "tessary", store, spins)
        if not isinstance(answer, bool):
            raise RuntimeError("IndexedDB read during the hold: %s" % answer)
        return answer

    def release_database(self):
        """Ends the hold; the page's waiting transactions run, in the order they were asked for."""
        self.driver.execute_script("if (window.__e2eHold) window.__e2eHold.released = true;")
        self.wait(lambda d: d.execute_script("return !window.__e2eHold || window.__e2eHold.ended"), 10,
                  "the hold ends")

    def invoke_all(self, calls):
        """Calls host commands from the page: [[name, args], ...] -> [[status, value], ...]."""
        return self.driver.execute_async_script(CALLS, calls)

    def invoke(self, name, args=None):
        status, value = self.invoke_all([[name, args]])[0]
        if status != "ok":
            raise RuntimeError("%s rejected: %s" % (name, value))
        return value

    # --- evidence

    def screenshot(self, label, check=True):
        """Saves the window as tests/artifacts/<test>--<label>.png and, with `check`, fails on what
        axe-core finds critical or serious on the page as shown; returns the path."""
        path = self.shots(label)
        # What the DOM holds is on screen only once the fonts are in and a frame has been painted.
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));")
        self.driver.get_screenshot_as_file(path)
        if check:
            problems = self.accessibility_problems()
            assert not problems, "axe on %r:\n%s" % (label, "\n".join(
                "%s (%s): %s\n    %s" % (v["id"], v["impact"], v["help"], "\n    ".join(v["nodes"])) for v in problems))
        return path

    def accessibility_problems(self):
        """axe-core's critical and serious violations on the page as it is now, colour contrast
        aside: [{id, impact, help, nodes}]."""
        # A journey may have shortened the script time-out for its own calls; axe gets its own.
        kept = self.driver.timeouts.script
        self.driver.set_script_timeout(60)
        try:
            if not self.driver.execute_script("return typeof window.axe === 'object'"):
                with open(AXE_SCRIPT) as f:
                    self.driver.execute_script(f.read())
            answer = self.driver.execute_async_script(AXE_RUN)
        finally:
            self.driver.set_script_timeout(kept)
        if "error" in answer:
            raise RuntimeError("axe-core: %s" % answer["error"])
        return answer["violations"]


def _tail(path, size=3000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


def _xpath_literal(text):
    if "'" not in text:
        return "'%s'" % text
    return "concat('%s')" % "', \"'\", '".join(text.split("'"))
