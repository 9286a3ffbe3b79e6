"""The maker's web site inside the run's namespace: its host name (from config/settings.json)
resolves to 127.0.0.80, which serves HTTPS with a certificate of a test authority that the
system trusts in here (both files are bind-mounted in the run's private mount namespace)."""

import http.server
import json
import os
import ssl
import threading

from .proc import run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ADDRESS = "127.0.0.80"
VERSION_PATH = "/tessary/version.xml"
# A held answer goes out by itself after this long, so no request of the site waits for ever.
HOLD_LIMIT_S = 60


def app_version():
    with open(os.path.join(ROOT, "config/app.json")) as f:
        return json.load(f)["package"]["version"]


def version_file(version):
    return "<tessary><createdVersion> %s </createdVersion></tessary>" % version


def _bump(version):
    parts = [int(p) for p in version.split(".")]
    parts[1] += 1
    return ".".join(str(p) for p in parts[:2] + [0] * (len(parts) - 2))


class MakerSite:
    def __init__(self, work):
        with open(os.path.join(ROOT, "config/settings.json")) as f:
            self.host = json.load(f)["makerSiteHost"]
        self.url = "https://%s%s" % (self.host, VERSION_PATH)
        self.current_version = app_version()
        self.newer_version = _bump(self.current_version)
        self.work = work
        self._make_authority()
        self.server = None
        self.paths = []
        self.gate = threading.Event()
        self.gate.set()
        self.reset()

    def _make_authority(self):
        w = self.work

        def openssl(*args):
            run(["openssl"] + list(args), cwd=w, timeout=60)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tessary e2e authority")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "site.key", "-out", "site.csr", "-subj", "/CN=" + self.host)
        with open(os.path.join(w, "site.ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % self.host)
        openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "site.pem", "-days", "2", "-extfile", "site.ext")
        with open(os.path.join(w, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (ADDRESS, self.host))
        for source, target in ((os.path.join(w, "hosts"), "/etc/hosts"),
                               (os.path.join(w, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt")):
            run(["mount", "--bind", source, target])
        run(["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"], check=False)

    # --- what the version file says

    def reset(self):
        """The state every test starts in: reachable, the version file names the app's version."""
        self.current()
        self.release()
        self.paths = []

    def current(self):
        self.serve(version_file(self.current_version))

    def newer(self, version=None):
        self.serve(version_file(version or self.newer_version))

    def serve(self, body, status=200, content_type="application/xml", redirect=None):
        """The version file's answer: any body and status, or a redirect to `redirect`."""
        self.answer = {"body": body.encode() if isinstance(body, str) else body, "status": status,
                       "type": content_type, "redirect": redirect}
        self._listen()

    def hold(self):
        """From now on, answers wait until `release()` (each for at most a minute): a slow site."""
        self.gate.clear()

    def release(self):
        """The held answers go out, and later ones at once."""
        self.gate.set()

    def redirect_out(self, path="/elsewhere.xml"):
        self.serve(b"", status=302, redirect=path)

    def unreachable(self):
        """Nobody listens: connects to the site are refused."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    # --- the server

    def _listen(self):
        if self.server:
            return
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(self.path)
                site.gate.wait(HOLD_LIMIT_S)
                a = site.answer
                if self.path != VERSION_PATH:
                    a = {"body": b"not found", "status": 404, "type": "text/plain", "redirect": None}
                self.send_response(a["status"])
                if a["redirect"]:
                    self.send_header("Location", a["redirect"])
                self.send_header("Content-Type", a["type"])
                self.send_header("Content-Length", str(len(a["body"])))
                self.end_headers()
                self.wfile.write(a["body"])

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer((ADDRESS, 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.work, "site.pem"), os.path.join(self.work, "site.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.server = server

    def close(self):
        self.unreachable()



