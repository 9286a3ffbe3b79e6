"""Fixtures of the end-to-end suite. See README.md beside this file for how to write a journey."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support.app import ARTIFACTS, BINARY, App, Profile  # noqa: E402
from support.display import Xvfb  # noqa: E402
from support.maker_site import MakerSite  # noqa: E402
from support.network import DEFAULT_NETWORKS, ControllerSide, Networks, WifiTool, disable_ipv6, ip  # noqa: E402
from support.proc import program  # noqa: E402
from support.simulator import Simulator  # noqa: E402

OUTER = "TESSARY_E2E_OUTER_NS"


def _namespaces():
    return [os.readlink("/proc/self/ns/net"), os.readlink("/proc/self/ns/mnt")]


def _inside():
    outer = os.environ.get(OUTER, "").split()
    return len(outer) == 2 and all(a != b for a, b in zip(_namespaces(), outer))


def pytest_configure(config):
    if _inside():
        # pytest is the first process of the run's own pid namespace: when it ends, everything
        # it started ends with it. As that first process it sees SIGTERM only with a handler.
        signal.signal(signal.SIGTERM, _stopped)
        return
    if os.environ.get(OUTER):
        raise pytest.UsageError("the suite was started in its namespace, but the namespaces did not change")
    # Re-enter under unshare: a network, mount and pid namespace of the run's own.
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture:
        capture.suspend_global_capture(in_=True)
    os.environ[OUTER] = " ".join(_namespaces())
    wrap = [program("unshare"), "--net", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
            "--kill-child=SIGTERM"]
    if os.getuid() != 0:
        wrap.append("--map-root-user")
    os.chdir(str(config.invocation_params.dir))
    args = wrap + ["--", sys.executable, "-m", "pytest"] + list(config.invocation_params.args)
    os.execvp(args[0], args)


def _stopped(*_):
    raise KeyboardInterrupt("stopped by SIGTERM (time limit)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


# --- the run ----------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def run_dir():
    """A temp folder of this run's own (other runs may go on at the same time)."""
    path = tempfile.mkdtemp(prefix="tessary-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def _namespace():
    if not os.path.exists(BINARY):
        pytest.exit("no test build at %s: run tests/e2e/run.sh, which builds it" % BINARY, returncode=2)
    ip("link", "set", "lo", "up")
    disable_ipv6()
    yield


@pytest.fixture(scope="session")
def controller_side():
    side = ControllerSide()
    yield side
    side.close()


@pytest.fixture(scope="session")
def xserver(run_dir):
    x = Xvfb(run_dir)
    yield x
    x.close()


@pytest.fixture(scope="session")
def _maker(run_dir):
    site = MakerSite(run_dir)
    yield site
    site.close()


# --- one test ---------------------------------------------------------------------------------

@pytest.fixture
def test_dir(run_dir):
    # Short: the app's runtime folder in here holds a Unix socket, whose path has a small limit.
    path = tempfile.mkdtemp(prefix="t", dir=run_dir)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def wifi_tool(run_dir):
    return WifiTool(run_dir)


@pytest.fixture
def networks(controller_side, wifi_tool):
    """The PC's networks: eth1 10.0.5.2/24 and enp2s0 192.168.7.2/24 to begin with."""
    nets = Networks(controller_side, wifi_tool)
    try:
        for name, address, far in DEFAULT_NETWORKS:
            nets.add(name, address, far)
        yield nets
    finally:
        nets.clear()
        wifi_tool.clear()


@pytest.fixture
def maker_site(_maker):
    """The maker's site, reachable and naming the app's own version until a test says otherwise."""
    _maker.reset()
    yield _maker
    _maker.reset()


@pytest.fixture
def simulator(networks, test_dir):
    sim = Simulator(networks, test_dir)
    yield sim
    sim.close()


@pytest.fixture
def profile(test_dir, xserver, wifi_tool):
    p = Profile(os.path.join(test_dir, "profile"), xserver.name)
    p.env["PATH"] = wifi_tool.bin + os.pathsep + p.env.get("PATH", "/usr/bin:/bin")
    return p


@pytest.fixture
def shot(request):
    """shot(label) -> the path tests/artifacts/<test>--<label>.png."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    prefix = _slug(request.node.name) + "--"
    # Pictures of an earlier run of this test would pass for this one's.
    for old in os.listdir(ARTIFACTS):
        if old.startswith(prefix):
            os.remove(os.path.join(ARTIFACTS, old))
    return lambda label: os.path.join(ARTIFACTS, "%s%s.png" % (prefix, _slug(label)))


@pytest.fixture
def app(request, profile, maker_site, networks, test_dir, shot):
    """The running app on a fresh profile (the consent screen not yet accepted)."""
    a = App(profile, test_dir, shot)
    try:
        a.start()
        yield a
    finally:
        report = getattr(request.node, "report_call", None)
        if report is not None and report.failed and a.driver:
            try:
                a.screenshot("failure", check=False)
            except Exception as e:  # the window may be gone: say so, keep the test's own failure
                sys.stderr.write("no failure screenshot: %s\n" % e)
        a.quit()


@pytest.fixture(autouse=True)
def _failure_screen(request):
    """A failing test without a running app (its window gone, or never driven) still leaves a
    picture: the whole X screen."""
    yield
    report = getattr(request.node, "report_call", None)
    if report is None or not report.failed or "xserver" not in request.fixturenames:
        return
    target = os.path.join(ARTIFACTS, "%s--failure.png" % _slug(request.node.name))
    if os.path.exists(target):
        return
    os.makedirs(ARTIFACTS, exist_ok=True)
    x = request.getfixturevalue("xserver")
    done = subprocess.run([program("import"), "-display", x.name, "-window", "root", target], timeout=20,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write("no failure screenshot: %s\n" % done.stderr.decode(errors="replace").strip())


@pytest.fixture
def consented_app(app):
    """The running app with the consent screen accepted."""
    app.accept_consent()
    return app


def _slug(text):
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", text).strip("-")
