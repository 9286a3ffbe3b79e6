import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { SETTINGS_KEY, localStore } from "./localKeys";
import { sameRecord } from "./sameRecord";
import { readSettings } from "./storedValues";
import type { AppSettings, DeviceRecord, NetworkInterfaceInfo, SystemRecord } from "./types";

export const DEFAULT_SETTINGS: Readonly<Required<AppSettings>> = Object.freeze({
  language: "en",
  darkMode: true,
  sortMode: "favourite",
  checkUpdates: true,
});

export interface AppState {
  networks: NetworkInterfaceInfo[];
  currentNetwork: NetworkInterfaceInfo | null;
  systems: SystemRecord[];
  currentSystem: SystemRecord | null;
  /** The current system's devices, and only those: empty without a current system. */
  devices: DeviceRecord[];
  scanInProgress: boolean;
  scanProgress: number;
  abortController: AbortController | null;
  /** The system that the running scan is for. */
  scanSystemId: string | null;
  settings: AppSettings;

  setNetworks: (networks: NetworkInterfaceInfo[]) => void;
  setCurrentNetwork: (network: NetworkInterfaceInfo | null) => void;
  setSystems: (systems: SystemRecord[]) => void;
  /**
   * Makes the system current, and the list follows in the same step: the same system (a newer
   * copy of its record) keeps its list; another one shows `devices` (those of it), or none
   * until its devices are read.
   */
  setCurrentSystem: (system: SystemRecord | null, devices?: DeviceRecord[]) => void;
  /** The list of `systemid`'s devices; it is taken only while that system is current. */
  setDevices: (devices: DeviceRecord[], systemid: string) => void;
  /** Replaces the listed entry of the device's ip, else appends it: a device of the current system only. */
  upsertDevice: (device: DeviceRecord) => void;
  /** Changes the named members of the listed entry of that ip, if one is listed. */
  patchDevice: (ip: string, changes: Partial<DeviceRecord>) => void;
  removeDevice: (ip: string) => void;
  startScan: (systemid?: string) => AbortController;
  /** Aborts the running scan when it is for this system (which is being deleted). */
  abortScanOf: (systemid: string) => void;
  updateScanProgress: (progress: number) => void;
  finishScan: () => void;
  updateSettings: (partial: Partial<AppSettings>) => void;
}

type Persisted = { settings: AppSettings };

// The one rule of the list: it holds the current system's devices and nothing else, whoever
// sets the system or the list, and whenever a list read for some system arrives.
function ofSystem(system: SystemRecord | null, devices: DeviceRecord[]): DeviceRecord[] {
  if (!system) return [];
  const own = devices.filter((d) => d.systemid === system.systemid);
  return own.length === devices.length ? devices : own;
}

// A record that is read again unchanged keeps its object, and an unchanged list its array, so
// that what shows it is not drawn again.
function keepUnchanged(previous: DeviceRecord[], next: DeviceRecord[]): DeviceRecord[] {
  if (previous.length === 0) return next;
  const byIp = new Map(previous.map((d) => [d.ip, d]));
  const kept = next.map((d) => {
    const old = byIp.get(d.ip);
    return old !== undefined && sameRecord(old, d) ? old : d;
  });
  return kept.length === previous.length && kept.every((d, i) => d === previous[i]) ? previous : kept;
}

// The stored form is {"state":{"settings":…},"version":0}. A stored object of another version
// is ignored (and left alone); storage that is missing or refuses a write leaves the store
// working from memory.
export const settingsStorage: PersistStorage<Persisted> = {
  getItem(name) {
    try {
      const text = localStore()?.getItem(name);
      if (!text) return null;
      const value = JSON.parse(text) as StorageValue<Persisted> | null;
      if (!value || typeof value !== "object" || value.version !== 0) return null;
      if (!value.state || typeof value.state !== "object") return null;
      // Only `settings` is ever stored; any other member (a corrupted or foreign write) would
      // replace an action or a list of the live store. A settings member that is not an
      // object leaves the defaults.
      const { settings } = value.state as { settings?: unknown };
      if (settings === null || typeof settings !== "object" || Array.isArray(settings)) {
        return { ...value, state: {} as Persisted };
      }
      return { ...value, state: { settings: readSettings(settings) } };
    } catch {
      return null;
    }
  },
  setItem(name, value) {
    try {
      localStore()?.setItem(name, JSON.stringify({ state: { settings: value.state.settings }, version: 0 }));
    } catch {
      // persistence is lost for this page; the store keeps working
    }
  },
  removeItem(name) {
    try {
      localStore()?.removeItem(name);
    } catch {
      // nothing to do
    }
  },
};

export function createAppStore() {
  return create<AppState>()(
    persist(
      (set, get) => ({
        networks: [],
        currentNetwork: null,
        systems: [],
        currentSystem: null,
        devices: [],
        scanInProgress: false,
        scanProgress: 0,
        abortController: null,
        scanSystemId: null,
        settings: { ...DEFAULT_SETTINGS },

        setNetworks: (networks) => set({ networks }),
        setCurrentNetwork: (currentNetwork) => set({ currentNetwork }),
        setSystems: (systems) => set({ systems }),
        setCurrentSystem: (currentSystem, devices) =>
          set((state) => {
            const same = currentSystem !== null && currentSystem.systemid === state.currentSystem?.systemid;
            const listed = devices ?? (same ? state.devices : []);
            return { currentSystem, devices: keepUnchanged(state.devices, ofSystem(currentSystem, listed)) };
          }),
        setDevices: (devices, systemid) =>
          set((state) => {
            // a list read for a system that is no longer current changes nothing
            if (state.currentSystem?.systemid !== systemid) return state;
            const kept = keepUnchanged(state.devices, ofSystem(state.currentSystem, devices));
            return kept === state.devices ? state : { devices: kept };
          }),
        upsertDevice: (device) =>
          set((state) => {
            if (device.systemid !== state.currentSystem?.systemid) return state;
            const index = state.devices.findIndex((d) => d.ip === device.ip);
            if (index < 0) return { devices: [...state.devices, device] };
            const devices = state.devices.slice();
            devices[index] = device;
            return { devices };
          }),
        patchDevice: (ip, changes) =>
          set((state) => {
            const index = state.devices.findIndex((d) => d.ip === ip);
            if (index < 0) return state;
            const devices = state.devices.slice();
            // the list's own entry, as the last read left it; the ip and the system stay
            devices[index] = { ...devices[index], ...changes, ip, systemid: devices[index].systemid };
            return { devices };
          }),
        removeDevice: (ip) => set((state) => ({ devices: state.devices.filter((d) => d.ip !== ip) })),
        startScan: (systemid) => {
          get().abortController?.abort();
          const abortController = new AbortController();
          set({ abortController, scanSystemId: systemid ?? null, scanInProgress: true, scanProgress: 0.01 });
          return abortController;
        },
        abortScanOf: (systemid) => {
          const { scanSystemId, abortController } = get();
          if (scanSystemId === systemid) abortController?.abort();
        },
        updateScanProgress: (scanProgress) => set({ scanProgress }),
        finishScan: () => set({ scanInProgress: false, scanProgress: 0, abortController: null, scanSystemId: null }),
        updateSettings: (partial) => set((state) => ({ settings: { ...state.settings, ...partial } })),
      }),
      {
        name: SETTINGS_KEY,
        version: 0,
        storage: settingsStorage,
        partialize: (state): Persisted => ({ settings: state.settings }),
      },
    ),
  );
}

/** The one store that every page shares. It reads the stored settings when it is created. */
export const appStore = createAppStore();
