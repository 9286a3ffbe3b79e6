"""Bench, not a test: a site full of controllers. One /24 holds 250 simulated controllers
(10.0.5.3 to .252) and four addresses that play none: the far end (.1, refusing), the PC (.2)
and two nobodies (.253, .254). Beside it, in the same run and alternating with it, the same /24
with 5 controllers. Each run starts a fresh app, saves the network as a system (its first scan),
then measures in the real window:

- scan, start to last card, and the host's part of it (when the last host answer came);
- the page thread's lateness during the scan (a 10 ms heartbeat, as main_page_probe has it);
- a steady poll cycle, 30 s after the first: its time, IndexedDB requests and records read,
  DOM mutations;
- sort by name and by IP, click to the next frame: the names run in another order than the
  addresses, so each sort moves nearly every card;
- scrolling the list down and up, the longest frame;
- the web process's growth after the scan and by the end of the run;
- a second scan of the known devices.

    tests/e2e/run.sh tests/e2e/bench_site_of_250.py -s        (BENCH_RUNS, default 3)

BENCH_BINARIES="before=/path/a/tessary,after=/path/b/tessary" runs two builds in turns, side by
side in the same run (each file must be named tessary). It prints figures and judges none."""

import os
import statistics

import pytest

import support.app

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
COUNTS = tuple(int(c) for c in os.environ.get("BENCH_COUNTS", "5,250").split(","))
FIVE = [20, 60, 100, 140, 200]
SORT_CLICKS = 5
SCROLL_STEP_PX = 100

# Builds to compare: name -> executable (none: the suite's own build).
BUILDS = [tuple(b.split("=", 1)) for b in os.environ.get("BENCH_BINARIES", "").split(",") if b] or [("", None)]

# A table of figures, filled by every run and printed at the end of the module: (build, count)
# -> figure -> values.
RESULTS = {}
COLUMNS = [(b, c) for b, _ in BUILDS for c in COUNTS]


def name_of(n):
    # Names out of address order (n * 37 mod 251 is a permutation of 0..250), so that a change
    # between the name and the IP order moves nearly every card.
    return "C%03d" % (n * 37 % 251)


def controllers(count):
    hosts = FIVE if count == 5 else range(3, 253)
    made = []
    for n in hosts:
        info = {"displayL": "%d.%d °C" % (18 + n % 7, n % 10), "displayS": "Zone %d" % n, "status": "ON"}
        if n % 10 == 0:
            info["al"] = 2
        if n % 25 == 0:
            info["err"] = 1
        if n % 40 == 0:
            info["m7ok"] = 0
        made.append({"address": "10.0.5.%d" % n, "scenario": {"identity": {"name": name_of(n)}, "appInfo": info}})
    return made


PROBE = """
if (window.__siteProbe) return;
const p = window.__siteProbe = {
  scans: [], scanStart: null, late: 0, idbRequests: 0, idbRecords: 0, mutations: 0,
  host: [], cardsWanted: 0, allCardsAt: null, settledAt: 0, lastActivityAt: 0, hostPatched: false,
};
const now = () => performance.now();
let dirty = false;
const activity = () => { p.lastActivityAt = now(); dirty = true; };
// Once a frame: after activity, the time the page had painted (a frame, then a task).
const frame = () => {
  if (dirty) { dirty = false; setTimeout(() => { p.settledAt = now(); }, 0); }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);

// IndexedDB: every request, and every record that a read hands back (a cursor's every step).
const wrap = (proto, names) => {
  for (const name of names) {
    const original = proto[name];
    if (typeof original !== 'function') continue;
    proto[name] = function (...args) {
      const request = original.apply(this, args);
      p.idbRequests++;
      activity();
      request.addEventListener('success', () => {
        const r = request.result;
        if (Array.isArray(r)) { if (name === 'getAll') p.idbRecords += r.length; }
        else if (typeof IDBCursorWithValue !== 'undefined' && r instanceof IDBCursorWithValue) p.idbRecords++;
        else if (name === 'get' && r !== undefined) p.idbRecords++;
        activity();
      });
      return request;
    };
  }
};
wrap(IDBObjectStore.prototype, ['get', 'getAll', 'getAllKeys', 'getKey', 'count', 'openCursor', 'openKeyCursor', 'put', 'add', 'delete', 'clear']);
wrap(IDBIndex.prototype, ['get', 'getAll', 'getAllKeys', 'getKey', 'count', 'openCursor', 'openKeyCursor']);

// Host calls of the scan and the poller: when each was sent and answered. postMessage cannot be
// replaced on the prototype, and the engine may hand out a new handler object later (its own
// property then is gone), so the heartbeat below wraps each new one at once.
const watched = new Set(['scan_subnet', 'fetch_app_info_native', 'scan_http_native']);
const wrapped = new WeakSet();
p.handlers = 0;
const watchHost = () => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
  if (!handler || wrapped.has(handler)) return;
  wrapped.add(handler);
  p.handlers++;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {configurable: true, value: (message) => {
    if (!message || !watched.has(message.cmd)) return post(message);
    const call = {cmd: message.cmd, sent: now(), answered: null};
    p.host.push(call);
    activity();
    const done = () => { call.answered = now(); activity(); };
    const answer = post(message);
    answer.then(done, done);
    return answer;
  }});
};
watchHost();
p.hostPatched = p.handlers === 1;

const cards = document.getElementsByClassName('device-card');
const look = (records) => {
  p.mutations += records ? records.length : 0;
  const bar = document.querySelector('.scan-bar-fill');
  const t = now();
  if (bar && p.scanStart === null) { p.scanStart = t; p.late = 0; p.allCardsAt = null; }
  if (!bar && p.scanStart !== null) {
    p.scans.push({start: p.scanStart, end: t, late: p.late});
    p.scanStart = null;
  }
  if (p.cardsWanted && p.allCardsAt === null && cards.length >= p.cardsWanted) p.allCardsAt = t;
  if (records && records.length) activity();
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
look(null);

let last = now();
const beat = () => {
  const t = now();
  p.late = Math.max(p.late, t - last - 10);
  last = t;
  watchHost();
  setTimeout(beat, 10);
};
setTimeout(beat, 10);
"""

SORT = """
const [label] = arguments;
const done = arguments[arguments.length - 1];
const painted = (then) => requestAnimationFrame(() => setTimeout(then, 0));
document.querySelector('button[aria-label^=Sort]').click();
painted(() => {
  const item = [...document.querySelectorAll('.sort-menu [role=menuitemradio]')].find((b) => b.textContent.trim() === label);
  const t0 = performance.now();
  item.click();
  // The page renders the new order in a microtask that the click queued, so this one comes after it.
  queueMicrotask(() => {
    const t1 = performance.now();
    const order = [...document.querySelectorAll('.device-card')].map((c) => c.dataset.ip);
    const t2 = performance.now();
    document.body.offsetHeight;  // style and layout now, to tell them from the rest
    const t3 = performance.now();
    painted(() => done({ms: performance.now() - t0 - (t2 - t1), script: t1 - t0, layout: t3 - t2, order}));
  });
});
"""


def sort_by(app, label):
    """Sorts the list by `label` from the sort menu: {ms: click to the next frame, script: the
    page's own work, layout: style and layout, order: the cards' addresses as rendered}."""
    return app.driver.execute_async_script(SORT, label)


def moved(before, after):
    """How many cards a change of order moved: all but the longest run that kept its order."""
    where = {ip: i for i, ip in enumerate(before)}
    tails = []  # longest increasing subsequence, by patience sorting
    for ip in after:
        i = where[ip]
        lo, hi = 0, len(tails)
        while lo < hi:
            mid = (lo + hi) // 2
            if tails[mid] < i:
                lo = mid + 1
            else:
                hi = mid
        tails[lo:lo + 1] = [i]
    return len(after) - len(tails)


SCROLL = """
const [step] = arguments;
const done = arguments[arguments.length - 1];
const box = document.querySelector('main[data-scrollable]');
box.scrollTop = 0;
const frames = [];
let last = null;
let down = true;
const t0 = performance.now();
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (t - t0 > 15000) { done({frames, height: box.scrollHeight, top: box.scrollTop, down, unfinished: true}); return; }
  if (down) {
    box.scrollTop += step;
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) down = false;
  } else {
    box.scrollTop -= step;
    if (box.scrollTop <= 0) { done({frames, height: box.scrollHeight, top: box.scrollTop, down}); return; }
  }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def probe(app):
    return app.driver.execute_script("return window.__siteProbe")


def _status(pid):
    try:
        with open("/proc/%s/status" % pid) as f:
            return {k: v.strip() for k, v in (line.split(":", 1) for line in f if ":" in line)}
    except OSError:
        return {}


def web_process_kb(app):
    """Resident memory of the app's WebKit web process (kB)."""
    app_pid = app.pid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = _status(entry)
        if not fields.get("Name", "").startswith("WebKitWebProces"):
            continue
        pid = int(entry)
        while pid > 1 and pid != app_pid:  # a child of the app, perhaps through a sandbox
            pid = int(_status(pid).get("PPid", "0"))
        if pid == app_pid:
            return int(fields["VmRSS"].split()[0])
    raise RuntimeError("no web process of the app")


def wait_quiet(app, quiet_ms, timeout):
    """Until the page has had no database, host or DOM activity for quiet_ms."""
    app.wait(lambda d: d.execute_script(
        "const p = window.__siteProbe; return performance.now() - Math.max(p.lastActivityAt, p.settledAt) > arguments[0]",
        quiet_ms), timeout, "the page to go quiet")


def cycle_after(app, since, timeout):
    """The first burst of poller activity that starts after `since` (page time), once it has
    settled: its duration and what it cost."""
    try:
        app.wait(lambda d: any(c["cmd"] == "fetch_app_info_native" and c["sent"] > since for c in probe(app)["host"]),
                 timeout, "a poll cycle")
    except Exception:
        p = probe(app)
        sent = sorted(c["sent"] for c in p["host"] if c["cmd"] == "fetch_app_info_native")
        print("since %.0f, now %.0f; %d app-info calls, sent from %.0f to %.0f; unanswered %d" % (
            since, app.driver.execute_script("return performance.now()"), len(sent), sent[0], sent[-1],
            sum(1 for c in p["host"] if c["answered"] is None)))
        print({k: v for k, v in p.items() if k != "host"}, app.driver.execute_script("return document.visibilityState"))
        raise
    # The cycle began with its read of the device list, just before its first request.
    before = app.driver.execute_script("const p = window.__siteProbe; return [p.idbRequests, p.idbRecords, p.mutations]")
    first = min(c["sent"] for c in probe(app)["host"] if c["cmd"] == "fetch_app_info_native" and c["sent"] > since)
    wait_quiet(app, 1500, 30)
    p = probe(app)
    return {
        "ms": max(p["settledAt"], p["lastActivityAt"]) - first,
        "requests": p["idbRequests"] - before[0],
        "records": p["idbRecords"] - before[1],
        "mutations": p["mutations"] - before[2],
    }


def record(column, name, value):
    RESULTS.setdefault(column, {}).setdefault(name, []).append(value)


@pytest.fixture
def build():
    return BUILDS[-1]


@pytest.fixture
def app(profile, maker_site, networks, test_dir, shot, monkeypatch, build):
    """The conftest's app, started from the build under test."""
    if build[1]:
        monkeypatch.setattr(support.app, "BINARY", build[1])
    a = support.app.App(profile, test_dir, shot)
    try:
        a.start()
        yield a
    finally:
        a.quit()


@pytest.fixture(scope="module", autouse=True)
def table():
    yield
    rows = [
        ("scan, start -> last card (ms)", "scan", "med"),
        ("  host's part: last host answer (ms)", "host", "med"),
        ("page-thread lateness during the scan (ms)", "late", "med+max"),
        ("steady poll cycle (ms)", "cycle", "med"),
        ("  IndexedDB requests per cycle", "cycle_requests", "med"),
        ("  records read per cycle", "cycle_records", "med"),
        ("  DOM mutations per cycle", "cycle_mutations", "med"),
        ("sort by name, click -> next frame (ms)", "sort_name", "med+max"),
        ("sort by IP, click -> next frame (ms)", "sort", "med+max"),
        ("  the page's script (ms)", "sort_script", "med"),
        ("  style and layout (ms)", "sort_layout", "med"),
        ("  cards that a sort moves", "sort_moved", "med"),
        ("scrolling, longest frame (ms)", "scroll", "med+max"),
        ("web process growth after the scan (MB)", "mem_scan", "med"),
        ("web process growth by the end (MB)", "mem_end", "med"),
        ("second scan, start -> end (ms)", "rescan", "med"),
    ]
    out = ["", "site bench: %d runs per count, medians (max where given)" % RUNS]
    line = "%-44s" + " %18s" * len(COLUMNS)
    out.append(line % tuple(["figure"] + ["%s %d" % (b, c) for b, c in COLUMNS]))
    for label, key, how in rows:
        cells = []
        for column in COLUMNS:
            values = RESULTS.get(column, {}).get(key, [])
            if not values:
                cells.append("-")
            elif how == "med+max":
                cells.append("%.0f (max %.0f)" % (statistics.median(values), max(values)))
            else:
                cells.append("%.0f" % statistics.median(values))
        out.append(line % tuple([label] + cells))
    for column in COLUMNS:
        if "scan" in RESULTS.get(column, {}):
            gaps = [s - h for s, h in zip(RESULTS[column]["scan"], RESULTS[column]["host"])]
            out.append("%s %d: last card after the last host answer, median %.0f ms" % (column + (statistics.median(gaps),)))
    out.append("load average: %s" % open("/proc/loadavg").read().strip())
    print("\n".join(out))


# Alternating the counts, so the machine's load falls on both alike.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("run,count,build", [(r, c, b) for r in range(RUNS) for c in COUNTS for b in BUILDS],
                         ids=["run%d-%d%s" % (r, c, "-" + b[0] if b[0] else "") for r in range(RUNS) for c in COUNTS for b in BUILDS])
def test_bench_site(app, networks, simulator, run, count, build):
    column = (build[0], count)
    wanted = controllers(count)
    networks.remove("enp2s0")  # one network, one prompt
    networks.place_all([c["address"] for c in wanted])
    simulator.start(*wanted)
    app.accept_consent()
    app.driver.execute_script(PROBE)
    assert probe(app)["hostPatched"], "the probe could not watch the host calls"
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    app.driver.execute_script("window.__siteProbe.cardsWanted = arguments[0]", count)
    before_kb = web_process_kb(app)

    app.button("Add as system").click()
    app.wait(lambda d: probe(app)["scans"] and probe(app)["allCardsAt"] is not None, 60, "the scan and every card")
    p = probe(app)
    scan = p["scans"][0]
    scan_calls = [c for c in p["host"] if scan["start"] <= c["sent"] <= scan["end"] and c["answered"] is not None]
    record(column, "scan", p["allCardsAt"] - scan["start"])
    record(column, "host", max(c["answered"] for c in scan_calls) - scan["start"])
    record(column, "late", scan["late"])

    # The first poll cycle follows the scan after 500 ms; after it, the page is quiet.
    wait_quiet(app, 1500, 30)
    record(column, "mem_scan", (web_process_kb(app) - before_kb) / 1024)
    first_cycle_at = max(c["sent"] for c in probe(app)["host"] if c["cmd"] == "fetch_app_info_native")

    for _ in range(SORT_CLICKS):
        by_name = sort_by(app, "Name")
        record(column, "sort_name", by_name["ms"])
        by_ip = sort_by(app, "IP")
        record(column, "sort", by_ip["ms"])
        record(column, "sort_script", by_ip["script"])
        record(column, "sort_layout", by_ip["layout"])
        record(column, "sort_moved", moved(by_name["order"], by_ip["order"]))
    # A sort that moves no card measures nothing.
    assert moved(by_name["order"], by_ip["order"]) > count // 2, "the name and the IP order are nearly the same"

    scrolled = app.driver.execute_async_script(SCROLL, SCROLL_STEP_PX)
    if scrolled.get("unfinished"):
        print("scrolling did not finish: %d frames, top %s of %s, %s" % (
            len(scrolled["frames"]), scrolled["top"], scrolled["height"], "down" if scrolled["down"] else "up"))
    record(column, "scroll", max(scrolled["frames"]))
    if run == 0:
        app.screenshot("%s%d-cards" % (build[0], count))

    # The next cycle comes 30 s after the first.
    cycle = cycle_after(app, first_cycle_at + 10000, 45)
    record(column, "cycle", cycle["ms"])
    record(column, "cycle_requests", cycle["requests"])
    record(column, "cycle_records", cycle["records"])
    record(column, "cycle_mutations", cycle["mutations"])

    app.button("Scan").click()
    app.wait(lambda d: len(probe(app)["scans"]) >= 2, 60, "the second scan")
    again = probe(app)["scans"][1]
    record(column, "rescan", again["end"] - again["start"])
    wait_quiet(app, 1500, 30)
    record(column, "mem_end", (web_process_kb(app) - before_kb) / 1024)
    assert len(app.find_all(".device-card")) == count


# What a card costs: the same 250 cards with one style taken away or added at a time, in turns.
VARIANTS = [
    ("as built", ""),
    ("content-visibility", ".device-card { content-visibility: auto; contain-intrinsic-size: auto 150px; }"),
    ("no transition", ".device-card { transition: none !important; }"),
    ("no icons", ".device-card svg { display: none !important; }"),
    ("no rounded clip", ".device-card { border-radius: 0 !important; overflow: visible !important; }"),
    ("containment", ".device-card { contain: layout style; }"),
]

if os.environ.get("BENCH_VARIANTS"):
    VARIANTS = [v for v in VARIANTS if v[0] in os.environ["BENCH_VARIANTS"].split(",")]

STYLE = """
let s = document.getElementById('bench-variant');
if (!s) { s = document.createElement('style'); s.id = 'bench-variant'; document.head.appendChild(s); }
s.textContent = arguments[0];
"""


def frame_figures(frames):
    frames = sorted(frames)
    return frames[len(frames) // 2], frames[int(len(frames) * 0.9)], frames[-1]


@pytest.mark.timeout(600)
def test_bench_card_costs(app, networks, simulator):
    wanted = controllers(250)
    networks.remove("enp2s0")
    networks.place_all([c["address"] for c in wanted])
    simulator.start(*wanted)
    app.accept_consent()
    app.driver.execute_script(PROBE)
    app.wait_for_text('"eth1"', 15, css=".new-system-prompt")
    app.driver.execute_script("window.__siteProbe.cardsWanted = 250")
    app.button("Add as system").click()
    app.wait(lambda d: probe(app)["scans"] and probe(app)["allCardsAt"] is not None, 60, "the scan and every card")
    wait_quiet(app, 1500, 30)
    seen = {name: {"scroll": [], "sort": []} for name, _ in VARIANTS}
    for _ in range(RUNS):
        for name, css in VARIANTS:
            app.driver.execute_script(STYLE, css)
            scrolled = app.driver.execute_async_script(SCROLL, SCROLL_STEP_PX)
            seen[name]["scroll"].append(frame_figures(scrolled["frames"]) + (len(scrolled["frames"]), bool(scrolled.get("unfinished"))))
            sort_by(app, "Name")
            seen[name]["sort"].append(sort_by(app, "IP")["ms"])
    print("\ncard costs, 250 cards, %d turns: scroll frames median/p90/max (frames), sort by IP" % RUNS)
    for name, _ in VARIANTS:
        scroll = seen[name]["scroll"]
        print("%-24s %s   sort %s" % (name, "  ".join("%.0f/%.0f/%.0f (%d%s)" % (m, p, x, n, " unfinished" if u else "")
                                                    for m, p, x, n, u in scroll),
                                       " ".join("%.0f" % t for t in seen[name]["sort"])))
