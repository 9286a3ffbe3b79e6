// The main page's scan of a system's subnet: the poller rests while it runs, and afterwards the
// list and the poller follow the system that is current by then. One scan runs at a time; a scan
// asked for another system meanwhile waits for it.

import toast from "react-hot-toast";
import type { SystemRecord } from "../storage";
import { type MainPageVisit, isCurrentSystem, setDevices, store, t } from "./mainPageVisit";
import { runSubnetScan } from "./networkScan";
import { startPoller, stopPoller } from "./onlinePoller";

// The latest scan asked for while another system's scan ran. It outlives the visit that asked,
// as the running scan does.
let waiting: { page: MainPageVisit; system: SystemRecord } | null = null;

/** A new visit of the page takes over the waiting scan: its end restarts that visit's poller. */
export function adoptWaitingScan(page: MainPageVisit): void {
  if (waiting) waiting = { ...waiting, page };
}

// The waiting scan runs only for the system that is still current and still listed: the user
// may have picked another one or deleted it while it waited.
function takeWaiting(): { page: MainPageVisit; system: SystemRecord } | null {
  const next = waiting;
  waiting = null;
  if (!next) return null;
  const { systemid } = next.system;
  if (!isCurrentSystem(systemid) || !store().systems.some((s) => s.systemid === systemid)) return null;
  return next;
}

export async function scanSystem(page: MainPageVisit, system: SystemRecord | null = store().currentSystem): Promise<void> {
  if (!system) {
    if (!store().scanInProgress) toast.error(t("not_connected_to_network"));
    return;
  }
  if (store().scanInProgress) {
    // the system being scanned is asked again: nothing to add
    if (store().scanSystemId !== system.systemid) waiting = { page, system };
    return;
  }
  await runScan(page, system);
}

async function runScan(page: MainPageVisit, system: SystemRecord): Promise<void> {
  stopPoller();
  const controller = store().startScan(system.systemid);
  // The user may pick another system while the scan runs: then the list and the poller stay
  // with that one rather than with the system that was scanned.
  const stillCurrent = () => isCurrentSystem(system.systemid);
  try {
    await runSubnetScan(system.subnet, system, (p) => store().updateScanProgress(p), controller.signal);
    if (stillCurrent()) await page.loadDevices(system.systemid);
  } catch {
    // the list shows what the database holds
  } finally {
    const next = takeWaiting();
    if (next) {
      // The waiting scan takes over without a moment of no scan: the list goes on showing one.
      void runScan(next.page, next.system);
    } else {
      store().finishScan();
      const current = store().currentSystem;
      // a scan that ends after the page was left leaves the poller to the next visit
      if (page.isCurrent()) {
        if (stillCurrent()) startPoller(system.systemid, setDevices);
        else if (current) startPoller(current.systemid, setDevices);
      }
    }
  }
}
