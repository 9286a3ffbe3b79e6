// What the parts of the main page share for one visit of the page: the page's view, the visit
// that everything answering late checks before it touches the page, the store's device list,
// and the one pending start of the poller.

import { startVisit } from "../frame";
import { i18n } from "../i18n";
import { appStore, getDevicesBySystem, type DeviceRecord, type NetworkInterfaceInfo } from "../storage";
import { startPoller } from "./onlinePoller";

export interface CertificateQuestion {
  device: DeviceRecord;
  fingerprint: string;
}

export interface MainPageView {
  navigate(path: string, state?: unknown): void;
  /** The prompt to show, or null to hide it. */
  showPrompt(network: NetworkInterfaceInfo | null): void;
  showCertificateQuestion(question: CertificateQuestion | null): void;
}

export const t = (key: string, options?: Record<string, unknown>): string => i18n.t(key, options ?? {});
export const store = () => appStore.getState();
export const isCurrentSystem = (systemid: string) => store().currentSystem?.systemid === systemid;
/** The poller's list, and any list read for a system: the store takes it while that system is current. */
export const setDevices = (devices: DeviceRecord[], systemid: string) => store().setDevices(devices, systemid);

export interface MainPageVisit {
  readonly view: MainPageView;
  isCurrent: () => boolean;
  end(): void;
  /** Loads the system's devices into the store, unless `stillWanted` says no once they are read. */
  loadDevices(systemid: string, stillWanted?: () => boolean): Promise<void>;
  /** Starts the poller after `delay`, if the system is still current then. */
  schedulePollerStart(systemid: string, delay: number): void;
  cancelPollerStart(): void;
}

export function startMainPageVisit(view: MainPageView): MainPageVisit {
  const visit = startVisit();
  let pendingStart: ReturnType<typeof setTimeout> | undefined;

  function cancelPollerStart(): void {
    if (pendingStart !== undefined) clearTimeout(pendingStart);
    pendingStart = undefined;
  }

  return {
    view,
    isCurrent: visit.isCurrent,
    end: visit.end,
    async loadDevices(systemid, stillWanted = () => true) {
      const devices = await getDevicesBySystem(systemid);
      if (stillWanted()) setDevices(devices, systemid);
    },
    schedulePollerStart(systemid, delay) {
      cancelPollerStart();
      // applyNetworks may get here after the page was left while it read the device list
      if (!visit.isCurrent()) return;
      pendingStart = setTimeout(() => {
        pendingStart = undefined;
        if (isCurrentSystem(systemid)) startPoller(systemid, setDevices);
      }, delay);
    },
    cancelPollerStart,
  };
}
