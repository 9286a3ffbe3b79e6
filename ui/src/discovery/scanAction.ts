// The main page's scan of a system's subnet: the poller rests while it runs, and afterwards the
// list and the poller follow the system that is current by then.

import toast from "react-hot-toast";
import type { SystemRecord } from "../storage";
import { type MainPageVisit, isCurrentSystem, setDevices, store, t } from "./mainPageVisit";
import { runSubnetScan } from "./networkScan";
import { startPoller, stopPoller } from "./onlinePoller";

export async function scanSystem(page: MainPageVisit, system: SystemRecord | null = store().currentSystem): Promise<void> {
  if (store().scanInProgress) return;
  if (!system) {
    toast.error(t("not_connected_to_network"));
    return;
  }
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
    store().finishScan();
    const current = store().currentSystem;
    // a scan that ends after the page was left leaves the poller to the next visit
    if (page.isCurrent()) {
      if (stillCurrent()) startPoller(system.systemid, setDevices);
      else if (current) startPoller(current.systemid, setDevices);
    }
  }
}
