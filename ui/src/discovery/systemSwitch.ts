// Picking and deleting systems. Picking one makes it the stored choice. Deleting one, from the
// header or from the settings, leaves no trace of it on the main page: when it was current, the
// first remaining system takes its place with its devices, or the list is empty.

import { deleteSystem, getDevicesBySystem, readManualSystem, removeManualSystem, writeManualSystem, type SystemRecord } from "../storage";
import { type MainPageVisit, isCurrentSystem, setDevices, store } from "./mainPageVisit";
import { startPoller, stopPoller } from "./onlinePoller";

export async function selectSystem(page: MainPageVisit, system: SystemRecord): Promise<void> {
  writeManualSystem(system.systemid);
  page.cancelPollerStart();
  store().setCurrentSystem(system);
  const network = store().networks.find((n) => n.subnet === system.subnet);
  if (network) store().setCurrentNetwork(network);
  stopPoller();
  try {
    await page.loadDevices(system.systemid);
  } finally {
    if (page.isCurrent()) startPoller(system.systemid, setDevices);
  }
}

/**
 * Deletes the system with its devices and moves the store on. No poller of it goes on; the next
 * system's poller starts when `pollNext` says so at the end (the main page is shown), else the
 * main page starts it when it is shown again. Rejects only when the delete does.
 */
export async function removeSystem(systemid: string, pollNext: () => boolean = () => false): Promise<void> {
  store().abortScanOf(systemid);
  await deleteSystem(systemid);
  if (readManualSystem() === systemid) removeManualSystem();
  const remaining = store().systems.filter((s) => s.systemid !== systemid);
  store().setSystems(remaining);
  if (!isCurrentSystem(systemid)) return;
  stopPoller();
  const next = remaining[0] ?? null;
  // Read before the switch, so that the next system comes with its list in one step. A failed
  // read leaves the list empty until the poller's first round.
  const devices = next ? await getDevicesBySystem(next.systemid).catch(() => []) : [];
  if (!isCurrentSystem(systemid)) return; // the user picked another system meanwhile
  store().setCurrentSystem(next, devices);
  if (next && pollNext()) startPoller(next.systemid, setDevices);
}
