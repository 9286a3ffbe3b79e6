// What the main page does, apart from drawing: it follows the networks, offers new ones as
// systems, scans, opens devices and switches systems. One instance lives for one visit of the
// page; the set of prompted subnets outlives it for the page's run.

import type { SystemRecord } from "../storage";
import { createDeviceOpening } from "./deviceOpening";
import { type MainPageView, startMainPageVisit, store } from "./mainPageVisit";
import { createNetworkFollowing } from "./networkFollowing";
import { stopPoller } from "./onlinePoller";
import { adoptWaitingScan, scanSystem } from "./scanAction";
import { createSystemPrompts } from "./systemPrompts";
import { removeSystem, selectSystem } from "./systemSwitch";

export type { CertificateQuestion, MainPageView } from "./mainPageVisit";
export { promptedSubnets } from "./systemPrompts";

export const NETWORK_CHECK_MS = 5000;

export function createMainPageActions(view: MainPageView) {
  const page = startMainPageVisit(view);
  const prompts = createSystemPrompts(page);
  const networks = createNetworkFollowing(page, prompts);
  const devices = createDeviceOpening(page);
  let interval: ReturnType<typeof setInterval> | undefined;
  let checkRunning = false;

  function mount(): void {
    adoptWaitingScan(page);
    networks.initialNetworkCheck().catch(() => undefined);
    interval = setInterval(() => {
      if (store().scanInProgress || checkRunning) return;
      checkRunning = true;
      networks
        .checkNetworks()
        .catch(() => undefined)
        .finally(() => {
          checkRunning = false;
        });
    }, NETWORK_CHECK_MS);
  }

  function unmount(): void {
    page.end();
    if (interval !== undefined) clearInterval(interval);
    interval = undefined;
    stopPoller();
    page.cancelPollerStart();
  }

  return {
    mount,
    unmount,
    applyNetworks: networks.applyNetworks,
    checkNetworks: networks.checkNetworks,
    dismissPrompt: prompts.dismissPrompt,
    saveNewSystem: prompts.saveNewSystem,
    scanSystem: (system?: SystemRecord | null) => scanSystem(page, system),
    openDevice: devices.openDevice,
    handleLoginResult: devices.handleLoginResult,
    acceptCertificate: devices.acceptCertificate,
    refresh: async () => {
      const current = store().currentSystem;
      if (current) await page.loadDevices(current.systemid);
    },
    selectSystem: (system: SystemRecord) => selectSystem(page, system),
    removeSystem: (system: SystemRecord) => removeSystem(system.systemid, page.isCurrent),
    isMounted: page.isCurrent,
  };
}

export type MainPageActions = ReturnType<typeof createMainPageActions>;
