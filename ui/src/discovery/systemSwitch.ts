// The header's system menu: picking a system makes it the stored choice; deleting one moves the
// page to the first remaining system.

import { deleteSystem, readManualSystem, removeManualSystem, writeManualSystem, type SystemRecord } from "../storage";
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

export async function removeSystem(page: MainPageVisit, system: SystemRecord): Promise<void> {
  store().abortScanOf(system.systemid);
  await deleteSystem(system.systemid);
  if (readManualSystem() === system.systemid) removeManualSystem();
  const remaining = store().systems.filter((s) => s.systemid !== system.systemid);
  store().setSystems(remaining);
  if (!isCurrentSystem(system.systemid)) return;
  const next = remaining[0] ?? null;
  store().setCurrentSystem(next);
  stopPoller();
  if (next) {
    await page.loadDevices(next.systemid);
    if (page.isCurrent()) startPoller(next.systemid, setDevices);
  } else {
    setDevices([]);
  }
}
