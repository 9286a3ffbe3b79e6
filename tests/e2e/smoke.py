#!/usr/bin/env python3
"""Smoke test of the real executable: a private Xvfb, WebKitWebDriver on 127.0.0.1, a
throwaway home. Every wait is bounded; every process started here is ended here."""

import base64
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/e2e/src/shell/tessary")
ARTIFACTS = os.path.join(ROOT, "tests/artifacts")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# Straight to 127.0.0.1, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

failures = []
started = []  # processes to end at exit


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LIBC = ctypes.CDLL(None)


def _die_with_us():
    # A child outlives no run of this script, also one that is killed. Runs between fork and
    # exec, so it only calls what is loaded already.
    LIBC.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def start(args, env, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    p = subprocess.Popen(args, env=env, preexec_fn=_die_with_us, **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def exit_status(p, timeout):
    """The process's exit code, or None when it is still running after `timeout` seconds."""
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


# --- a minimal X11 client: enough to read and clear the input focus --------------------------

class X11:
    def __init__(self, display):
        # The abstract socket first, as Xlib does: the path may be missing or another's.
        for address in ("\0/tmp/.X11-unix/X%d" % display, "/tmp/.X11-unix/X%d" % display):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(5)
            try:
                self.sock.connect(address)
                break
            except OSError:
                self.sock.close()
                if address.startswith("/"):
                    raise
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise ConnectionRefusedError("X server refused the connection")
        self._read(struct.unpack("<H", head[6:8])[0] * 4)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionResetError("X connection closed")
            data += chunk
        return data

    def focus(self):
        self.sock.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus
        while True:
            reply = self._read(32)
            if reply[0] == 1:
                return struct.unpack("<I", reply[8:12])[0]
            # an error or event of an earlier request: skip it

    def clear_focus(self):
        self.sock.sendall(struct.pack("<BBHII", 42, 0, 3, 0, 0))  # SetInputFocus(None)
        self.focus()


def try_x11(display):
    try:
        return X11(display)
    except OSError as e:
        print("   X connection to :%d failed (%s), trying again" % (display, e), flush=True)
        return None


# --- WebDriver over HTTP ---------------------------------------------------------------------

class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.sid = None

    def req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with OPENER.open(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            return {"error": json.loads(e.read() or b"null")}
        except (urllib.error.URLError, OSError):
            return None

    def session(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.req("POST", "/session", caps, timeout=60)
        if not isinstance(value, dict) or "sessionId" not in value:
            raise RuntimeError("no WebDriver session: %r" % (value,))
        self.sid = value["sessionId"]
        self.req("POST", "/session/%s/timeouts" % self.sid, {"script": 20000})

    def s(self, path):
        return "/session/%s%s" % (self.sid, path)

    def run(self, script, *args):
        return self.req("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.req("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def end(self):
        if self.sid:
            self.req("DELETE", "/session/" + self.sid, timeout=20)
            self.sid = None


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


def silent_host():
    """A host on 127.0.0.77:80 that accepts connections and never answers."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.77", 80))
    s.listen(8)
    return s


def controller_server():
    """A controller stand-in on 127.0.0.79:80 answering its version as JSON over HTTP/1.0."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"version":"9.1","apiLevel":2}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.79", 80), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def in_private_namespace():
    """True only inside the network and mount namespace that run.sh made for this test: both
    differ from the ones run.sh started in."""
    outer = os.environ.get("TESSARY_E2E_OUTER_NS", "").split()
    try:
        inner = [os.readlink("/proc/self/ns/net"), os.readlink("/proc/self/ns/mnt")]
    except OSError:
        return False
    return len(outer) == 2 and all(a != b for a, b in zip(inner, outer))


def maker_site(work):
    """The maker's web site inside the namespace: its host name (from config/) resolves to
    127.0.0.80, which serves HTTPS with a certificate of a test authority the system trusts
    here. Returns the server; server.mode picks what the version file answers."""
    host = json.load(open(os.path.join(ROOT, "config/settings.json")))["makerSiteHost"]
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=work, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tessary e2e authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "site.key", "-out", "site.csr", "-subj", "/CN=" + host)
    with open(os.path.join(work, "site.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % host)
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "site.pem", "-days", "2", "-extfile", "site.ext")
    with open(os.path.join(work, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.80 %s\n" % host)
    for source, target in ((os.path.join(work, "hosts"), "/etc/hosts"),
                           (os.path.join(work, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt")):
        subprocess.run(["mount", "--bind", source, target], check=True, timeout=10)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.server.paths.append(self.path)
            if self.server.mode == "redirect-out" and self.path == "/tessary/version.xml":
                self.send_response(302)
                self.send_header("Location", "/elsewhere.xml")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = b"<tessary><createdVersion> 2.4.0 </createdVersion></tessary>"
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    import ssl
    server = http.server.ThreadingHTTPServer(("127.0.0.80", 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, "site.pem"), os.path.join(work, "site.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.mode = "ok"
    server.paths = []
    server.url = "https://%s/tessary/version.xml" % host
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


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


def frame_server():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<!doctype html><title>controller</title><p>controller page</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    if not in_private_namespace():
        print("FAIL the smoke test runs only inside its own network and mount namespace (tests/e2e/run.sh)")
        return 1
    work = tempfile.mkdtemp(prefix="tessary-e2e-")
    env = dict(os.environ)
    for k in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               NO_AT_BRIDGE="1", GTK_A11Y="none", GDK_BACKEND="x11", LIBGL_ALWAYS_SOFTWARE="1",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))

    rfd, wfd = os.pipe()
    xvfb_log = open(os.path.join(work, "xvfb.log"), "w+")
    xvfb = start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac"],
                 env, pass_fds=(wfd,), stderr=xvfb_log)
    os.close(wfd)
    announced = os.read(rfd, 32).decode().strip()
    os.close(rfd)
    x = None
    if announced.isdigit():
        display = int(announced)
        env["DISPLAY"] = ":%d" % display
        x = wait_until(lambda: xvfb.poll() is None and try_x11(display), 20, step=0.2)
    if not x:
        xvfb_log.seek(0)
        raise RuntimeError("cannot connect to the private X server (display %r, Xvfb %s):\n%s"
                           % (announced, "running" if xvfb.poll() is None else "ended %s" % xvfb.returncode,
                              xvfb_log.read()[-2000:]))

    exit_file = os.path.join(work, "exit-code")
    wrapper = os.path.join(work, "tessary-under-test")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n"%s" "$@"\necho $? > "%s"\n' % (BINARY, exit_file))
    os.chmod(wrapper, 0o755)

    def exit_code(timeout):
        return wait_until(lambda: os.path.exists(exit_file) and open(exit_file).read().strip(), timeout)

    port = free_port()
    driver_proc = start(["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % port], env)
    d = Driver(port)
    wait_until(lambda: d.req("GET", "/status", timeout=2) if driver_proc.poll() is None else True, 10)
    frames = frame_server()
    controller = controller_server()
    site = maker_site(work)
    os.makedirs(ARTIFACTS, exist_ok=True)

    try:
        # --- first run: the page, the bridge, the policy, a foreign frame --------------------
        d.session(wrapper)
        check(wait_until(lambda: d.run("return document.readyState") == "complete", 20), "the page loads")
        check(d.req("GET", d.s("/url")) == "app://localhost/", "the page is the embedded entry page at the app's origin")
        check(d.req("GET", d.s("/title")) == "Tessary", "the entry page is Tessary's")
        check(d.run("return !!document.querySelector('script[src^=\"/assets/\"]')") is True,
              "the entry page names its bundled script")
        time.sleep(1.0)  # fonts and first render
        shot = d.req("GET", d.s("/screenshot"))
        if isinstance(shot, str):
            with open(os.path.join(ARTIFACTS, "e2e-main-window.png"), "wb") as f:
                f.write(base64.b64decode(shot))
        check(isinstance(shot, str), "a screenshot of the window is saved")

        answers = d.run_async(CALLS, [
            ["get_network_interfaces", None],
            ["get_wifi_ssid", []],
            ["android_move_to_back", None],
            ["HTTP_NATIVE", {}],
            ["scan_subnet", {"subnet": "127.0.0", "startHost": 300, "endHost": 1, "port": 80, "timeoutMs": 100}],
            ["stop_controller_proxy", {"port": "8080"}],
            ["plugin:window|set_title", {"label": "main", "value": "Tessary e2e"}],
            ["plugin:shell|execute", {"program": "sh"}],
            ["plugin:http|fetch", {"url": "http://127.0.0.1:%d/" % frames.server_port}],
            ["plugin:http|fetch", {"url": "https://www.halden.com/tessary/version.xml", "method": "GET"}],
            ["plugin:shell|open", {"path": "file:///etc/passwd"}],
            ["plugin:event|listen", {"event": "back-button", "target": {"kind": "Any"}, "handler": 1}],
            ["http_native", {"ip": "127.0.0.79", "path": "/dynamic/version", "method": "GET", "timeoutSecs": None}],
            ["http_native\u0000", {}],
        ])
        print("   answers:", json.dumps(answers))
        ok = isinstance(answers, list) and len(answers) == 14
        check(ok and answers[0][0] == "ok" and isinstance(answers[0][1], list), "get_network_interfaces answers a list")
        check(ok and answers[1] == ["ok", answers[1][1]] and isinstance(answers[1][1], str), "get_wifi_ssid answers text")
        check(ok and answers[2] == ["ok", None], "android_move_to_back answers null")
        check(ok and answers[3] == ["rejected", "Command HTTP_NATIVE not found"], "an unknown name is rejected")
        check(ok and answers[4] == ["rejected", "invalid args `startHost` for command `scan_subnet`: "
                                                "invalid value: integer `300`, expected u8"],
              "an out-of-range argument is rejected with its text")
        if ok and answers[5] != ["rejected", "Command stop_controller_proxy not found"]:  # built yet?
            check(answers[5] == ["rejected", "invalid args `port` for command `stop_controller_proxy`: "
                                             "invalid type: string \"8080\", expected u16"],
                  "a wrongly typed argument is rejected")
        check(ok and answers[6] == ["ok", None], "the page may set the window title")
        check(ok and answers[7][0] == "rejected", "running a program is refused")
        check(ok and answers[8] == ["rejected", "url not allowed on the configured scope: http://127.0.0.1:%d/"
                                    % frames.server_port], "a fetch outside the scope is refused")
        check(ok and answers[9][0] == "ok" and isinstance(answers[9][1], int), "a fetch of the version file is prepared")
        check(ok and answers[10][0] == "rejected", "opening a file address is refused")
        check(ok and answers[11][0] == "ok", "the back-button listener can be registered")
        check(ok and answers[12] == ["ok", {"body": {"apiLevel": 2, "version": "9.1"}, "status": 200}],
              "http_native carries a request to a controller and back")
        # The page's rejection text ends at the NUL; what counts is that the name did not match.
        check(ok and answers[13][0] == "rejected" and answers[13][1].startswith("Command http_native"),
              "a name with a NUL inside matches no command")

        # The bridge keeps working after the engine has collected garbage (its JS wrappers with it).
        after_gc = d.run_async("""
            const done = arguments[arguments.length - 1];
            let keep = 0;
            for (let i = 0; i < 300; i++) keep += new Array(50000).fill(i).length;
            setTimeout(() => window.webkit.messageHandlers.tessary
                .postMessage({cmd: 'android_move_to_back', args: null})
                .then(v => done(['ok', v]), e => done(['rejected', e.message])), 500);""")
        check(after_gc == ["ok", None], "the bridge still answers after garbage collection (%r)" % (after_gc,))

        # The page's HTTP client reaches the version file, and a redirect away from it is refused.
        fetched = d.run_async(FETCH, site.url)
        check(fetched == ["ok", 200, site.url, "<tessary><createdVersion> 2.4.0 </createdVersion></tessary>"],
              "the version file is fetched through the http plug-in (%r)" % (fetched,))
        site.mode = "redirect-out"
        redirected = d.run_async(FETCH, site.url)
        check(redirected == ["rejected", "url not allowed on the configured scope: "
                             + site.url.replace("/tessary/version.xml", "/elsewhere.xml")],
              "a redirect out of the fetch scope is refused (%r)" % (redirected,))
        check("/elsewhere.xml" not in site.paths, "nothing is fetched from outside the scope")

        # The policy blocks a direct connection from the page to any other origin.
        blocked = d.run_async("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(() => done('reached'), () => done('blocked'));""",
                              "http://127.0.0.1:%d/" % frames.server_port)
        check(blocked == "blocked", "the content-security policy keeps the page off other origins")

        # A frame of another origin (the proxy, a controller) loads, but can call nothing.
        loaded = d.run_async("""
            const done = arguments[arguments.length - 1];
            const f = document.createElement('iframe');
            f.id = 'foreign'; f.src = arguments[0];
            f.onload = () => done('loaded'); document.body.appendChild(f);
            setTimeout(() => done('timeout'), 8000);""", "http://127.0.0.1:%d/ctl" % frames.server_port)
        check(loaded == "loaded", "a plain-http frame loads in the page")
        element = d.req("POST", d.s("/element"), {"using": "css selector", "value": "#foreign"})
        d.req("POST", d.s("/frame"), {"id": {ELEMENT: element[ELEMENT]}})
        foreign = d.run_async(CALLS, [
            ["android_move_to_back", None],
            ["plugin:event|listen", {"event": "x"}],
            {"raw": {"key": "guessed", "message": {"cmd": "plugin:shell|open", "args": {"path": "https://a.example/"}}}},
        ])
        print("   from the foreign frame:", json.dumps(foreign))
        check(foreign == "no bridge" or (isinstance(foreign, list) and all(a[0] == "rejected" for a in foreign)),
              "a frame of another origin can call nothing")
        d.req("POST", d.s("/frame"), {"id": None})

        # Storage written now must be there after a restart.
        stored = d.run_async("""
            const done = arguments[arguments.length - 1];
            localStorage.setItem('e2e-local', 'kept');
            const open = indexedDB.open('e2e-db', 1);
            open.onupgradeneeded = () => open.result.createObjectStore('things');
            open.onsuccess = () => {
              const tx = open.result.transaction('things', 'readwrite');
              tx.objectStore('things').put('kept', 'k');
              tx.oncomplete = () => done('stored');
              tx.onerror = () => done('tx failed');
            };
            open.onerror = () => done('open failed');""")
        check(stored == "stored", "localStorage and IndexedDB accept writes")


        # Closing the window ends the process with 0, also while a command still runs: this
        # request waits 30 s for a host that accepts and never answers.
        silent = silent_host()
        d.run("window.webkit.messageHandlers.tessary.postMessage({cmd: 'http_native', args: {ip: '127.0.0.77', "
              "path: '/', method: 'GET', timeoutSecs: 30}}); return null")
        silent.settimeout(15)
        try:
            held = silent.accept()[0]
        except OSError:
            held = None
        check(held is not None, "the command is running when the window closes")
        closed_at = time.monotonic()
        d.req("DELETE", d.s("/window"))
        check(exit_code(20) == "0", "closing the window exits 0")
        check(time.monotonic() - closed_at < 15, "a running command does not hold up the exit (%.1f s)"
              % (time.monotonic() - closed_at))
        if held:
            held.close()
        silent.close()
        d.end()

        # --- second run: the storage is back; SIGTERM ends in order ---------------------------
        os.remove(exit_file)
        d.session(wrapper)
        wait_until(lambda: d.run("return document.readyState") == "complete", 20)
        restored = d.run_async(READ_STORAGE)
        check(restored == ["kept", "kept"], "localStorage and IndexedDB survive a restart (%r)" % (restored,))
        check(os.path.isdir(os.path.join(env["XDG_DATA_HOME"], "com.app.tessary", "storage")),
              "the page's storage lives in $XDG_DATA_HOME/com.app.tessary")
        d.run("localStorage.setItem('e2e-after-term', 'kept')")
        pid = tessary_pid(runtime)
        check(pid is not None, "the running copy holds the instance lock")
        if pid:
            os.kill(pid, signal.SIGTERM)
        check(exit_code(15) == "0", "SIGTERM ends the program with 0")
        d.end()

        os.remove(exit_file)
        d.session(wrapper)
        wait_until(lambda: d.run("return document.readyState") == "complete", 20)
        check(d.run("return localStorage.getItem('e2e-after-term')") == "kept", "SIGTERM loses no stored data")
        d.req("DELETE", d.s("/window"))
        exit_code(15)
        d.end()
    finally:
        d.end() if d.sid else None
        stop(driver_proc)
        frames.shutdown()
        controller.shutdown()
        site.shutdown()

    # --- a plug-in that cannot set up stops the start with the run-failure message -------------
    # No runtime folder, and none to be made in the temporary folder either.
    broken = dict(env, XDG_RUNTIME_DIR=os.path.join(work, "exit-code-is-a-file", "run"),
                  TMPDIR=os.path.join(work, "exit-code-is-a-file"))
    open(os.path.join(work, "exit-code-is-a-file"), "w").close()
    failed = subprocess.run([BINARY], env=broken, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check(failed.returncode not in (0, None) and
          b"error while running the tessary application: plug-in single-instance failed to set up" in failed.stderr,
          "a plug-in that fails to set up ends the start with the run-failure message (%d)" % failed.returncode)

    # --- without a display the shell cannot be built: the run-failure message, no hang ---------
    headless = {k: v for k, v in env.items() if k != "DISPLAY"}
    failed = subprocess.run([BINARY], env=headless, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check(failed.returncode not in (0, None) and
          b"error while running the tessary application: cannot open the display" in failed.stderr,
          "without a display the start ends with the run-failure message (%d, %r)"
          % (failed.returncode, failed.stderr[-200:]))

    # --- single instance, with and without a session bus --------------------------------------
    for with_bus in (False, True):
        single_instance(env, runtime, x, with_bus, work)

    stop(xvfb)
    shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


READ_STORAGE = """
const done = arguments[arguments.length - 1];
const local = localStorage.getItem('e2e-local');
const open = indexedDB.open('e2e-db', 1);
open.onupgradeneeded = () => open.result.createObjectStore('things');
open.onsuccess = () => {
  const req = open.result.transaction('things').objectStore('things').get('k');
  req.onsuccess = () => done([local, req.result === undefined ? null : req.result]);
  req.onerror = () => done([local, 'read failed']);
};
open.onerror = () => done([local, 'open failed']);
"""


def tessary_pid(runtime):
    """The pid of the copy that holds the instance lock (from /proc, matched by our binary)."""
    # The guard is kept per display: com.app.tessary.<display>.lock
    prefix = os.path.join(runtime, "com.app.tessary.")
    target = os.path.realpath(BINARY)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != target:
                continue
            for fd in os.listdir("/proc/%s/fd" % entry):
                held = os.path.realpath("/proc/%s/fd/%s" % (entry, fd))
                if held.startswith(prefix) and held.endswith(".lock"):
                    return int(entry)
        except OSError:
            continue
    return None


def single_instance(env, runtime, x, with_bus, work):
    label = "with a session bus" if with_bus else "without a session bus"
    env = dict(env)
    bus = None
    if with_bus:
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                     "--address=unix:path=" + os.path.join(work, "bus")], env, stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    try:
        first = start([BINARY, "--help", "--new-window"], env, cwd=work)  # arguments change nothing
        check(wait_until(lambda: tessary_pid(runtime) == first.pid, 20) is True, "%s: the first start runs" % label)
        # The window has mapped once it holds the focus; only then can taking it away count.
        check(wait_until(lambda: x.focus() > 1, 20), "%s: the first window opens with the focus" % label)
        x.clear_focus()
        check(x.focus() == 0, "%s: the focus is elsewhere" % label)
        for n in range(2):
            later = subprocess.run([BINARY, "--some", "argument"], env=env, cwd="/", timeout=20,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check(later.returncode == 0, "%s: later start %d exits 0" % (label, n + 1))
            check(wait_until(lambda: x.focus() > 1, 5), "%s: the running copy's window is presented" % label)
            x.clear_focus()
        check(first.poll() is None, "%s: the first copy keeps running" % label)
        first.send_signal(signal.SIGTERM)
        check(exit_status(first, 15) == 0, "%s: the first copy ends with 0" % label)

        # Two first starts at once: exactly one becomes the running copy.
        a = start([BINARY], env, cwd=work)
        b = start([BINARY], env, cwd=work)
        winner = wait_until(lambda: a.poll() is not None or b.poll() is not None, 20)
        time.sleep(1.0)
        running = [p for p in (a, b) if p.poll() is None]
        ended = [p for p in (a, b) if p.poll() is not None]
        check(winner and len(running) == 1 and len(ended) == 1 and ended[0].returncode == 0,
              "%s: of two simultaneous starts one runs and one hands over" % label)
        for p in running:
            p.send_signal(signal.SIGTERM)
            check(exit_status(p, 15) == 0, "%s: the survivor ends with 0" % label)
    finally:
        for p in list(started):
            if p is not bus and p.args and p.args[0] == BINARY:
                stop(p)
        if bus:
            stop(bus)


if __name__ == "__main__":
    # run.sh's time limit ends this script with SIGTERM: clean up as after any failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL the smoke test was stopped (time limit)"))
    code = 1
    try:
        code = main()
    finally:
        for p in started:
            if p.poll() is None:
                stop(p)
    sys.exit(code)
