"""Page-side probes for the main page's journeys and bench: when a scan's progress bar shows and
goes, how far it got, and how long the page thread was blocked at most during each scan
(`scanLate`). `scanEndsAt` is wall-clock time, as the simulator's request log has it."""

# Scans are seen through the progress bar: it shows from the start of a scan to its end.
# WebKitGTK has no "longtask" entries, so besides a PerformanceObserver (used where the engine
# offers it) a 10 ms heartbeat measures how late the page thread ran each beat.
INSTALL = """
if (window.__mainProbe) return;
const p = window.__mainProbe = {scans: [], scanEndsAt: [], scanLate: [], maxProgress: 0, longTasks: [], longTaskApi: false, late: 0};
let started = null;
const look = () => {
  const bar = document.querySelector('.scan-bar-fill');
  const now = performance.now();
  if (bar && started === null) { started = now; p.late = 0; }
  if (!bar && started !== null) { p.scans.push(now - started); p.scanEndsAt.push(Date.now()); p.scanLate.push(p.late); started = null; }
  if (bar) p.maxProgress = Math.max(p.maxProgress, parseFloat(bar.style.width) || 0);
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['style']});
look();
if (PerformanceObserver.supportedEntryTypes.includes('longtask')) {
  p.longTaskApi = true;
  new PerformanceObserver((list) => list.getEntries().forEach((e) => p.longTasks.push(e.duration))).observe({type: 'longtask'});
}
let last = performance.now();
const beat = () => {
  const now = performance.now();
  p.late = Math.max(p.late, now - last - 10);
  last = now;
  setTimeout(beat, 10);
};
setTimeout(beat, 10);
"""


def install(app):
    app.driver.execute_script(INSTALL)


def read(app):
    return app.driver.execute_script("return window.__mainProbe")


IDLE = """
const done = arguments[arguments.length - 1];
const p = window.__mainProbe;
p.late = 0;
setTimeout(() => done(p.late), arguments[0]);
"""


def idle_late(app, ms):
    """The longest page-thread delay of the heartbeat over `ms` milliseconds with no scan: the
    machine's own share of a scan's `scanLate`, measured the same way."""
    kept = app.driver.timeouts.script
    app.driver.set_script_timeout(ms / 1000 + 30)
    try:
        return app.driver.execute_async_script(IDLE, ms)
    finally:
        app.driver.set_script_timeout(kept)
