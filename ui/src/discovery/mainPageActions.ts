// What the main page does, apart from drawing: it follows the networks, offers new ones as
// systems, scans, opens devices and switches systems. One instance lives for one visit of the
// page; the set of prompted subnets outlives it for the page's run.

import toast from "react-hot-toast";
import {
  isGuestUser,
  keepLoginOutcome,
  loginWithRetry,
  showOldLoginHint,
  storedLoginHints,
  trustChangedCertificate,
  type LoginResult,
} from "../access";
import { startVisit } from "../frame";
import { i18n } from "../i18n";
import {
  appStore,
  clearStoredLogin,
  deleteDevicesOfMissingSystem,
  deleteSystem,
  getAllSystems,
  getDeviceByIP,
  getDevicesBySystem,
  hasStoredLogin,
  markSystemUnreachable,
  markUnreachable,
  newSystem,
  readManualSystem,
  removeManualSystem,
  saveSystem,
  storeOtherController,
  writeManualSystem,
  type DeviceRecord,
  type NetworkInterfaceInfo,
  type SystemRecord,
} from "../storage";
import { detectNetworks, runSubnetScan } from "./networkScan";
import { startPoller, stopPoller } from "./onlinePoller";
import { chooseSystem, networkSignature } from "./systemChoice";

export const NETWORK_CHECK_MS = 5000;
const EMPTY_RETRY_MS = 1500;

/** Subnets offered in this run; each is offered at most once. */
export const promptedSubnets = new Set<string>();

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

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;
const store = () => appStore.getState();
const loginPath = (ip: string) => `/login/${encodeURIComponent(ip)}`;
const webviewPath = (ip: string) => `/webview/${encodeURIComponent(ip)}`;
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createMainPageActions(view: MainPageView) {
  let lastSignature: string | undefined;
  const promptQueue: NetworkInterfaceInfo[] = [];
  let promptNetwork: NetworkInterfaceInfo | null = null;
  let pendingStart: ReturnType<typeof setTimeout> | undefined;
  let interval: ReturnType<typeof setInterval> | undefined;
  // Everything that answers after the page was left checks this before it touches the page.
  const visit = startVisit();
  let checkRunning = false;
  let clickRunning = false;

  const setDevices = (devices: DeviceRecord[]) => store().setDevices(devices);

  /** Loads the system's devices into the store, unless `stillWanted` says no once they are read. */
  async function loadDevices(systemid: string, stillWanted: () => boolean = () => true): Promise<void> {
    const devices = await getDevicesBySystem(systemid);
    if (stillWanted()) setDevices(devices);
  }

  const isCurrentSystem = (systemid: string) => store().currentSystem?.systemid === systemid;

  function cancelPendingStart(): void {
    if (pendingStart !== undefined) clearTimeout(pendingStart);
    pendingStart = undefined;
  }

  function schedulePollerStart(systemid: string, delay: number): void {
    cancelPendingStart();
    // applyNetworks may get here after the page was left while it read the device list
    if (!visit.isCurrent()) return;
    pendingStart = setTimeout(() => {
      pendingStart = undefined;
      if (store().currentSystem?.systemid === systemid) startPoller(systemid, setDevices);
    }, delay);
  }

  // ---- prompts ----

  function showNextPrompt(): void {
    const current = store().networks;
    let found: NetworkInterfaceInfo | null = null;
    while (promptQueue.length > 0) {
      const next = promptQueue.shift()!;
      // a network that went away is dropped for good: its subnet stays prompted
      if (current.some((n) => n.subnet === next.subnet)) {
        found = next;
        break;
      }
    }
    promptNetwork = found;
    view.showPrompt(found);
  }

  function dismissPrompt(): void {
    view.showPrompt(null);
    showNextPrompt();
  }

  async function saveNewSystem(name: string): Promise<void> {
    view.showPrompt(null);
    const network = promptNetwork;
    if (!network) return;
    // The prompt network stays set until the save is done: a network check meanwhile must not
    // show the next prompt, which the showNextPrompt below would replace unseen.
    const system = newSystem({ subnet: network.subnet, name, wlan: network.wlan ? 1 : 0, ssid: network.ssid, manual: 0 });
    try {
      await saveSystem(system);
      store().setSystems(await getAllSystems());
    } catch {
      showNextPrompt();
      return;
    }
    writeManualSystem(system.systemid);
    store().setCurrentSystem(system);
    store().setCurrentNetwork(network);
    setDevices([]);
    if (visit.isCurrent()) showNextPrompt();
    await scanSystem(system);
  }

  // ---- networks ----

  async function applyNetworks(networks: NetworkInterfaceInfo[], initial: boolean): Promise<void> {
    if (!visit.isCurrent()) return;
    const previous = store().currentSystem;
    store().setNetworks(networks);
    const systems = await getAllSystems();
    if (!visit.isCurrent()) return;
    store().setSystems(systems);

    if (networks.length === 0) {
      stopPoller();
      if (previous) {
        await markSystemUnreachable(previous.systemid);
        await loadDevices(previous.systemid);
      }
      toast.error(t("not_connected_to_network"), { id: "no-network", duration: 5000 });
      return;
    }

    const chosen = chooseSystem(networks, systems, previous);
    if (chosen) {
      store().setCurrentNetwork(networks.find((n) => n.subnet === chosen.subnet) ?? networks[0] ?? null);
      if (!previous || chosen.systemid !== previous.systemid) {
        if (previous && !initial) {
          toast(t("system_switched", { name: chosen.name }), { id: "system-switch", duration: 5000 });
        }
        stopPoller();
        store().setCurrentSystem(chosen);
        await loadDevices(chosen.systemid);
      }
      schedulePollerStart(chosen.systemid, initial ? 1000 : 3000);
    }

    const newNetworks = networks.filter((n) => !systems.some((s) => s.subnet === n.subnet));
    if (!chosen && newNetworks.length > 0) store().setCurrentNetwork(newNetworks[0]!);
    for (const network of newNetworks) {
      if (promptedSubnets.has(network.subnet)) continue;
      promptedSubnets.add(network.subnet);
      promptQueue.push(network);
    }
    if (!promptNetwork) showNextPrompt();
  }

  async function initialNetworkCheck(): Promise<void> {
    let networks = await detectNetworks();
    if (networks.length === 0) {
      await sleep(EMPTY_RETRY_MS);
      if (!visit.isCurrent()) return;
      networks = await detectNetworks();
    }
    lastSignature = networkSignature(networks);
    await applyNetworks(networks, true);
  }

  async function checkNetworks(): Promise<void> {
    const networks = await detectNetworks();
    const signature = networkSignature(networks);
    if (signature === lastSignature) return;
    lastSignature = signature;
    await applyNetworks(networks, false);
  }

  // ---- scan ----

  async function scanSystem(system: SystemRecord | null = store().currentSystem): Promise<void> {
    if (store().scanInProgress) return;
    if (!system) {
      toast.error(t("not_connected_to_network"));
      return;
    }
    stopPoller();
    const controller = store().startScan(system.systemid);
    // The user may pick another system while the scan runs: then the list and the poller stay
    // with that one rather than with the system that was scanned.
    const stillCurrent = () => store().currentSystem?.systemid === system.systemid;
    try {
      await runSubnetScan(system.subnet, system, (p) => store().updateScanProgress(p), controller.signal);
      if (stillCurrent()) await loadDevices(system.systemid);
    } catch {
      // the list shows what the database holds
    } finally {
      // A system deleted during its scan may have gained devices from the scan's last saves.
      await deleteDevicesOfMissingSystem(system.systemid).catch(() => undefined);
      store().finishScan();
      const current = store().currentSystem;
      // a scan that ends after the page was left leaves the poller to the next visit
      if (visit.isCurrent()) {
        if (stillCurrent()) startPoller(system.systemid, setDevices);
        else if (current) startPoller(current.systemid, setDevices);
      }
    }
  }

  // ---- devices ----

  async function openDevice(device: DeviceRecord): Promise<void> {
    if (clickRunning) return;
    clickRunning = true;
    try {
      const record = (await getDeviceByIP(device.ip)) ?? device;
      if (!hasStoredLogin(record) || isGuestUser(record.username)) {
        view.navigate(loginPath(record.ip));
        return;
      }
      const hints = storedLoginHints(record, { identity: true });
      const result = await loginWithRetry(record.ip, record.username, { passHash: record.passHash, scram: record.scram }, hints);
      await handleLoginResult(record, result);
    } catch {
      if (visit.isCurrent()) toast.error(t("no_connection_to_the_activated_network"));
    } finally {
      clickRunning = false;
    }
  }

  // A result that comes after the page was left stores what it stores and shows nothing.
  async function handleLoginResult(device: DeviceRecord, result: LoginResult): Promise<void> {
    const ip = device.ip;
    switch (result.kind) {
      case "ok":
        // only the web-interface page would use the session: without it, it is logged out
        if (!(await keepLoginOutcome(ip, result, visit.isCurrent))) return;
        if (result.defaultPwHint || result.mustSetPassword) toast(t("default_pw_hint"), { duration: 8000 });
        showOldLoginHint(ip, result.apiLevel);
        view.navigate(webviewPath(ip));
        return;
      case "fail":
        await clearStoredLogin(ip);
        if (visit.isCurrent()) view.navigate(loginPath(ip), { savedRefused: true });
        return;
      case "identity":
        if (visit.isCurrent()) toast.error(t("login_other_module"), { duration: 8000 });
        await storeOtherController(ip, result.mac);
        if (visit.isCurrent()) view.navigate(loginPath(ip));
        return;
      case "certChanged":
        if (visit.isCurrent()) view.showCertificateQuestion({ device, fingerprint: result.fingerprint });
        return;
      case "httpsGone":
        if (visit.isCurrent()) toast.error(t("https_gone"), { duration: 10000 });
        return;
      case "locked":
        if (visit.isCurrent()) toast.error(t("login_locked", { wait: result.wait }), { duration: 8000 });
        return;
      case "server":
        if (visit.isCurrent()) toast.error(t("login_server_invalid"), { duration: 8000 });
        return;
      case "disabled":
        if (visit.isCurrent()) toast.error(t(result.who === "app" ? "login_app_disabled" : "login_user_disabled"), { duration: 8000 });
        return;
      case "unreachable":
        await markUnreachable(ip);
        // the user may have picked another system meanwhile: its list stays
        if (isCurrentSystem(device.systemid)) await loadDevices(device.systemid, () => isCurrentSystem(device.systemid));
        if (visit.isCurrent()) toast.error(t("no_connection_to_the_activated_network"));
        return;
    }
  }

  async function acceptCertificate(question: CertificateQuestion): Promise<void> {
    view.showCertificateQuestion(null);
    try {
      await trustChangedCertificate(question.device.ip, question.fingerprint);
    } catch {
      // the login below still runs under the new pin
    }
    if (visit.isCurrent()) await openDevice(question.device);
  }

  async function refresh(): Promise<void> {
    const current = store().currentSystem;
    if (current) await loadDevices(current.systemid);
  }

  // ---- systems ----

  async function selectSystem(system: SystemRecord): Promise<void> {
    writeManualSystem(system.systemid);
    cancelPendingStart();
    store().setCurrentSystem(system);
    const network = store().networks.find((n) => n.subnet === system.subnet);
    if (network) store().setCurrentNetwork(network);
    stopPoller();
    try {
      await loadDevices(system.systemid);
    } finally {
      if (visit.isCurrent()) startPoller(system.systemid, setDevices);
    }
  }

  async function removeSystem(system: SystemRecord): Promise<void> {
    store().abortScanOf(system.systemid);
    await deleteSystem(system.systemid);
    if (readManualSystem() === system.systemid) removeManualSystem();
    const remaining = store().systems.filter((s) => s.systemid !== system.systemid);
    store().setSystems(remaining);
    if (store().currentSystem?.systemid !== system.systemid) return;
    const next = remaining[0] ?? null;
    store().setCurrentSystem(next);
    stopPoller();
    if (next) {
      await loadDevices(next.systemid);
      if (visit.isCurrent()) startPoller(next.systemid, setDevices);
    } else {
      setDevices([]);
    }
  }

  // ---- visit ----

  function mount(): void {
    initialNetworkCheck().catch(() => undefined);
    interval = setInterval(() => {
      if (store().scanInProgress || checkRunning) return;
      checkRunning = true;
      checkNetworks()
        .catch(() => undefined)
        .finally(() => {
          checkRunning = false;
        });
    }, NETWORK_CHECK_MS);
  }

  function unmount(): void {
    visit.end();
    if (interval !== undefined) clearInterval(interval);
    interval = undefined;
    stopPoller();
    cancelPendingStart();
  }

  return {
    mount,
    unmount,
    applyNetworks,
    checkNetworks,
    dismissPrompt,
    saveNewSystem,
    scanSystem,
    openDevice,
    handleLoginResult,
    acceptCertificate,
    refresh,
    selectSystem,
    removeSystem,
    isMounted: () => visit.isCurrent(),
  };
}

export type MainPageActions = ReturnType<typeof createMainPageActions>;
