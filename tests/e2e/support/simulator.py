"""tools/controller-sim on the controllers' side of the PC's networks, and its control endpoint
from Python."""

import http.client
import json
import os
import socket
import subprocess

from .network import in_ns
from .proc import in_network_namespace, read_line, start, stop

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SIM = os.path.join(ROOT, "tools/controller-sim/sim.mjs")


class SimError(RuntimeError):
    pass


class _Connection(http.client.HTTPConnection):
    """HTTP to the control endpoint, which listens on loopback inside the controllers' namespace."""

    def __init__(self, ns, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self._ns = ns

    def connect(self):
        self.sock = in_network_namespace(
            self._ns, lambda: socket.create_connection((self.host, self.port), self.timeout))


class SimController:
    """One simulated controller. Every change lasts until the test ends or it is changed again."""

    def __init__(self, sim, described):
        self.sim = sim
        self.id = described["id"]
        self.address = described["address"]
        self.http_port = described["httpPort"]
        self.https_port = described["httpsPort"]
        self.fingerprint = described["fingerprint"]

    def __repr__(self):
        return "<controller %s http %s https %s>" % (self.address, self.http_port, self.https_port)

    def _post(self, what, body=None):
        return self.sim.control("POST", "/controllers/%d/%s" % (self.id, what), body if body is not None else {})

    @property
    def url(self):
        return "http://%s%s" % (self.address, "" if self.http_port == 80 else ":%d" % self.http_port)

    @property
    def https_url(self):
        return "https://%s%s" % (self.address, "" if self.https_port == 443 else ":%d" % self.https_port)

    def state(self):
        """Sessions, failed logins, lockedFor, config, settingsReceived, scriptsLeft, requests…"""
        return self.sim.control("GET", "/controllers/%d" % self.id)

    def requests(self, path=None):
        """The request log (newest last), optionally only those to `path`."""
        log = self.state()["requests"]
        return [r for r in log if path is None or r["path"].split("?")[0] == path]

    def script(self, path, answers):
        """Appends scripted answers for `path` (see the simulator's README)."""
        return self._post("script", {"path": path, "answers": answers})

    def update(self, **changes):
        """Lasting changes, in the scenario file's form: identity={...}, appInfo={...},
        login={...}, users=[...], config={...}, version=bool."""
        return self._post("update", changes)

    def renew_certificate(self, key_type=None, expired=False, name=None):
        """A new certificate for later connections; returns its fingerprint."""
        body = {"expired": expired}
        if key_type:
            body["keyType"] = key_type
        if name:
            body["name"] = name
        return self._post("certificate", body)["fingerprint"]

    def offline(self):
        """Closes the listeners: connects are refused until online()."""
        return self._post("offline")

    def online(self):
        """Listens again on the same ports."""
        return self._post("online")

    def reset(self):
        """Forgets locks, sessions, failed logins and the request log."""
        return self._post("reset")

    def expire_sessions(self, token=None):
        """Ends every session (or the one of `token`) as if it had timed out."""
        return self._post("expire-sessions", {} if token is None else {"token": token})

    def delay(self, paths, ms):
        """Answers to `paths` (a "/prefix*" matches a prefix) wait `ms` first; 0 removes the delay."""
        return self._post("delay", {"paths": list(paths), "ms": ms})

    def drip(self, paths, ms):
        """Answers to `paths` send their head at once, then their body one byte every `ms`; 0
        removes the drip."""
        return self._post("drip", {"paths": list(paths), "ms": ms})

    def hold(self, paths):
        """Answers to `paths` wait until `release()`: a late answer that comes exactly when the
        test says. The app's client gives up after its own time-out (10 s for a login)."""
        return self._post("hold", {"paths": list(paths)})

    def release(self):
        """Lets every held answer go and ends the hold."""
        return self._post("release", {})

    def serve_page(self, path, body, content_type="text/html; charset=utf-8", status=200, headers=None):
        """Serves `body` at `path` on both listeners until the test ends."""
        return self._post("page", {"path": path, "body": body, "contentType": content_type,
                                   "status": status, "headers": headers or {}})


class Simulator:
    """Starts simulators with the controllers a test asks for; each start is one process."""

    def __init__(self, networks, work):
        self.networks = networks
        self.work = work
        self.processes = []
        self.controllers = []
        self._control = None
        self._count = 0

    def start(self, *wanted, max_seconds=600, timeout=30):
        """Each one is an address ("10.0.5.10") or a dict {address, http=80, https=None,
        scenario={...}}. Returns the controllers in order. The addresses must lie in a network
        of the PC (networks.add); they are placed on its far side."""
        args = ["node", SIM, "--control", "127.0.0.1:0", "--max-seconds", str(max_seconds)]
        for one in wanted:
            one = {"address": one} if isinstance(one, str) else dict(one)
            self.networks.place(one["address"])
            option = "address=%s,http=%s" % (one["address"], one.get("http", 80))
            if one.get("https") is not None:
                option += ",https=%s" % one["https"]
            if one.get("scenario"):
                self._count += 1
                path = os.path.join(self.work, "scenario-%d.json" % self._count)
                with open(path, "w") as f:
                    json.dump(one["scenario"], f)
                option += ",scenario=" + path
            args += ["--controller", option]
        log = open(os.path.join(self.work, "sim-%d.log" % (len(self.processes) + 1)), "w+")
        p = start(in_ns(self.networks.side.ns, args), stdout=subprocess.PIPE, stderr=log)
        self.processes.append((p, log))
        line = read_line(p.stdout.fileno(), timeout)
        if not line:
            log.seek(0)
            raise SimError("the simulator did not start (%s): %s"
                           % ("exit %s" % p.poll() if p.poll() is not None else "no ready line", log.read()[-2000:]))
        ready = json.loads(line)
        # One process per start: its controllers talk to that process's own endpoint.
        endpoint = _Endpoint(self.networks.side.ns, (ready["control"]["address"], ready["control"]["port"]))
        made = [SimController(endpoint, described) for described in ready["controllers"]]
        self.controllers += made
        return made

    def close(self):
        for p, log in self.processes:
            stop(p)
            log.close()
        self.processes = []


class _Endpoint:
    def __init__(self, ns, control):
        self.ns = ns
        self.address, self.port = control

    def control(self, method, path, body=None, timeout=30):
        conn = _Connection(self.ns, self.address, self.port, timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            text = resp.read().decode()
        finally:
            conn.close()
        value = json.loads(text) if text else None
        if resp.status >= 400:
            raise SimError("%s %s: %d %s" % (method, path, resp.status, value))
        return value
