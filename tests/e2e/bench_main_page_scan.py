"""Bench, not a test: the main page's scan of a /24 with five controllers, every other address
silent but for the PC's own and the network's far end, from the scan's start to its result
through the real host commands. Beside it, in the same run, the host's own sweeps: the
`scan_subnet` pre-scan that the first phase waits for, called from the same page, and
`discovery_bench`.

    python3 -m pytest tests/e2e/bench_main_page_scan.py -s        (BENCH_RUNS, default 5)

It prints figures and judges none."""

import os
import statistics
import subprocess

import main_page_probe as probe
from support.app import BINARY

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CONTROLLERS = ["10.0.5.%d" % n for n in (20, 60, 100, 140, 200)]

TIME_SCAN_SUBNET = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.tessary;
const t0 = performance.now();
h.postMessage({cmd: 'scan_subnet', args: {subnet: '10.0.5', startHost: 1, endHost: 254, port: 80, timeoutMs: 500}})
  .then((hits) => done([performance.now() - t0, hits]), (e) => done([-1, String(e)]));
"""


def figures(values):
    return "min %.0f  median %.0f  max %.0f ms" % (min(values), statistics.median(values), max(values))


def test_bench_scan_of_a_24(app, networks, simulator):
    simulator.start(*[{"address": a, "scenario": {"identity": {"name": "C%s" % a.split(".")[-1]}}} for a in CONTROLLERS])
    app.accept_consent()
    probe.install(app)
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    app.button("Add as system").click()
    app.wait(lambda d: len(probe.read(app)["scans"]) >= 1, 60, "the first scan")
    app.button("Not now").click()
    app.wait(lambda d: len(app.find_all(".device-card")) == 5, 10, "five cards")

    scans, sweeps = [], []
    for i in range(RUNS):
        # alternate the two so the machine's load falls on both alike
        took, hits = app.driver.execute_async_script(TIME_SCAN_SUBNET)
        assert sorted(hits) == sorted(CONTROLLERS), hits
        sweeps.append(took)
        app.button("Scan").click()
        app.wait(lambda d: len(probe.read(app)["scans"]) >= i + 2, 60, "scan %d" % (i + 2))
        scans.append(probe.read(app)["scans"][-1])

    host = subprocess.run([os.path.join(os.path.dirname(BINARY), "..", "..", "bench", "discovery_bench"), "3"], capture_output=True,
                          text=True, timeout=300)
    seen = probe.read(app)
    ratio = statistics.median(scans) / statistics.median(sweeps)
    print("\n/24 scan from the page, %d runs: %s" % (RUNS, figures(scans)))
    print("host scan_subnet alone (500 ms), same page: %s" % figures(sweeps))
    print("ratio of medians page scan / host pre-scan: %.2f" % ratio)
    print("longest page-thread delay during each measured scan: %s ms" % ", ".join("%.0f" % t for t in seen["scanLate"][1:]))
    print("discovery_bench (loopback controllers):\n" + host.stdout.strip())
    print("load average: %s" % open("/proc/loadavg").read().strip())
