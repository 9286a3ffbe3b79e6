import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  createAppStore,
  readManualSystem,
  writeManualSystem,
  type DeviceRecord,
  type SystemRecord,
} from "./index";

const system = (systemid: string, name = systemid) =>
  ({ systemid, subnet: "10.0.5", name, wlan: 0, ssid: name, password: "", m7uname: "admin", manual: 0 }) as SystemRecord;
const device = (ip: string, cName = ip, systemid = "hall") => ({ ip, cName, systemid }) as DeviceRecord;
const HALL = system("hall", "Hall");
/** A store with Hall current. */
const hallStore = () => {
  const store = createAppStore();
  store.getState().setCurrentSystem(HALL);
  return store;
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("stored settings", () => {
  it.each([
    ["no key", null, DEFAULT_SETTINGS],
    ["a partial object replaces the defaults as a whole", '{"state":{"settings":{"sortMode":"ip"}},"version":0}', { sortMode: "ip" }],
    ["another version is ignored", '{"state":{"settings":{"sortMode":"ip"}},"version":1}', DEFAULT_SETTINGS],
    ["text that is not JSON is ignored", "{not json", DEFAULT_SETTINGS],
    ["an object without state is ignored", '{"version":0}', DEFAULT_SETTINGS],
    ["settings that are not an object keep the defaults", '{"state":{"settings":null},"version":0}', DEFAULT_SETTINGS],
  ])("%s", (_name, text, expected) => {
    if (text !== null) localStorage.setItem(SETTINGS_KEY, text);
    const store = createAppStore();
    expect(store.getState().settings).toEqual(expected);
    // reading never rewrites the key
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(text);
  });

  it("takes only settings from a stored state, whatever else it holds", () => {
    localStorage.setItem(
      SETTINGS_KEY,
      '{"state":{"settings":{"sortMode":"ip"},"startScan":null,"devices":"oops","scanInProgress":true},"version":0}',
    );
    const store = createAppStore();
    expect(store.getState().settings).toEqual({ sortMode: "ip" });
    expect(store.getState()).toMatchObject({ devices: [], scanInProgress: false });
    const controller = store.getState().startScan();
    expect(controller).toBeInstanceOf(AbortController);
    store.getState().setCurrentSystem(HALL);
    store.getState().upsertDevice(device("a"));
    expect(store.getState().devices.map((d) => d.ip)).toEqual(["a"]);
  });

  it("is rewritten in the stored form after a change of any member", () => {
    const store = createAppStore();
    store.getState().updateSettings({ language: "de" });
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(
      '{"state":{"settings":{"language":"de","darkMode":true,"sortMode":"favourite","checkUpdates":true}},"version":0}',
    );
    localStorage.removeItem(SETTINGS_KEY);
    store.getState().setNetworks([{ iface: "eth0", address: "10.0.0.2", subnet: "10.0.0", ssid: "eth0", wlan: false }]);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({
      state: { settings: { ...DEFAULT_SETTINGS, language: "de" } },
      version: 0,
    });
    expect(createAppStore().getState().settings.language).toBe("de");
  });

  it("works with defaults when localStorage is unavailable", () => {
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    const store = createAppStore();
    expect(store.getState().settings).toEqual(DEFAULT_SETTINGS);
    store.getState().updateSettings({ sortMode: "name" });
    expect(store.getState().settings.sortMode).toBe("name");
    writeManualSystem("s1");
    expect(readManualSystem()).toBeNull();
  });

  it("keeps working when writes are refused", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const store = createAppStore();
    store.getState().updateSettings({ checkUpdates: false });
    expect(store.getState().settings.checkUpdates).toBe(false);
    writeManualSystem("s1");
    expect(readManualSystem()).toBeNull();
  });
});

describe("the device list belongs to the current system", () => {
  const WORKSHOP = system("workshop", "Workshop");
  const boiler = device("10.0.5.9", "Boiler");
  const attic = device("10.0.5.10", "Attic");
  const lathe = device("172.16.9.5", "Lathe", "workshop");
  type Store = ReturnType<typeof createAppStore>;

  // Every row starts from Hall current with Boiler and Attic listed.
  it.each<[string, (store: Store) => void, string | null, string[]]>([
    ["another system made current starts with no list", (s) => s.getState().setCurrentSystem(WORKSHOP), "workshop", []],
    ["another system comes with its own devices only", (s) => s.getState().setCurrentSystem(WORKSHOP, [lathe, boiler]), "workshop", ["172.16.9.5"]],
    ["a newer copy of the current system keeps its list", (s) => s.getState().setCurrentSystem({ ...HALL, name: "Hall north" }), "hall", ["10.0.5.9", "10.0.5.10"]],
    ["no current system, no list", (s) => s.getState().setCurrentSystem(null), null, []],
    ["no current system, also when devices are handed over", (s) => s.getState().setCurrentSystem(null, [boiler]), null, []],
    ["a list read for another system changes nothing", (s) => s.getState().setDevices([lathe], "workshop"), "hall", ["10.0.5.9", "10.0.5.10"]],
    ["an empty list read for another system changes nothing", (s) => s.getState().setDevices([], "workshop"), "hall", ["10.0.5.9", "10.0.5.10"]],
    ["a list of the current system leaves out others' devices", (s) => s.getState().setDevices([lathe, attic], "hall"), "hall", ["10.0.5.10"]],
    [
      "the previous system's list arriving after a switch is not shown",
      (s) => {
        s.getState().setCurrentSystem(WORKSHOP);
        s.getState().setDevices([boiler, attic], "hall");
      },
      "workshop",
      [],
    ],
    ["another system's device is not upserted", (s) => s.getState().upsertDevice(lathe), "hall", ["10.0.5.9", "10.0.5.10"]],
    ["a patch of a device not listed adds nothing", (s) => s.getState().patchDevice("172.16.9.5", { favourite: 1 }), "hall", ["10.0.5.9", "10.0.5.10"]],
  ])("%s", (_name, act, current, listed) => {
    const store = hallStore();
    store.getState().setDevices([boiler, attic], "hall");
    act(store);
    expect(store.getState().currentSystem?.systemid ?? null).toBe(current);
    expect(store.getState().devices.map((d) => d.ip)).toEqual(listed);
  });

  it("patchDevice changes the named members of the listed entry only", () => {
    const store = hallStore();
    store.getState().setDevices([boiler, { ...attic, status: "ON" }], "hall");
    // the list has moved on since a card took its copy
    store.getState().setDevices([boiler, { ...attic, status: "ALARM", al: 2 }], "hall");
    store.getState().patchDevice("10.0.5.10", { favourite: 1 });
    expect(store.getState().devices[1]).toEqual({ ...attic, status: "ALARM", al: 2, favourite: 1 });
    expect(store.getState().devices[0]).toBe(boiler);
  });
});

describe("store actions", () => {
  it("upsertDevice replaces in place or appends; removeDevice drops the ip", () => {
    const store = hallStore();
    store.getState().setDevices([device("a"), device("b"), device("c")], "hall");
    store.getState().upsertDevice(device("b", "new"));
    store.getState().upsertDevice(device("d"));
    expect(store.getState().devices.map((d) => `${d.ip}:${d.cName}`)).toEqual(["a:a", "b:new", "c:c", "d:d"]);
    store.getState().removeDevice("a");
    expect(store.getState().devices.map((d) => d.ip)).toEqual(["b", "c", "d"]);
  });

  it("setDevices keeps the objects of records read again unchanged, and the list when nothing changed", () => {
    const store = hallStore();
    const seen = vi.fn();
    store.getState().setDevices([device("a"), device("b"), device("c")], "hall");
    const [a, b, c] = store.getState().devices;
    store.subscribe(seen);

    store.getState().setDevices([device("a"), device("b"), device("c")], "hall");
    expect(seen).not.toHaveBeenCalled();

    store.getState().setDevices([device("a"), device("b", "renamed"), device("c"), device("d")], "hall");
    const after = store.getState().devices;
    expect(after[0]).toBe(a);
    expect(after[1]).not.toBe(b);
    expect(after[1].cName).toBe("renamed");
    expect(after[2]).toBe(c);
    expect(after.map((d) => d.ip)).toEqual(["a", "b", "c", "d"]);

    // the order of the given list wins, also when every record is unchanged
    store.getState().setDevices([device("d"), device("c"), device("b", "renamed"), device("a")], "hall");
    expect(store.getState().devices.map((d) => d.ip)).toEqual(["d", "c", "b", "a"]);
    expect(store.getState().devices[3]).toBe(a);
  });

  it("startScan aborts a registered scan before handing out a new controller", () => {
    const store = createAppStore();
    const first = store.getState().startScan();
    let abortedBeforeReturn = false;
    first.signal.addEventListener("abort", () => {
      abortedBeforeReturn = store.getState().abortController === first;
    });
    const second = store.getState().startScan();
    expect(abortedBeforeReturn).toBe(true);
    expect(second.signal.aborted).toBe(false);
    expect(store.getState()).toMatchObject({ scanInProgress: true, scanProgress: 0.01, abortController: second });
    store.getState().updateScanProgress(0.5);
    expect(store.getState().scanProgress).toBe(0.5);
    store.getState().finishScan();
    expect(store.getState()).toMatchObject({ scanInProgress: false, scanProgress: 0, abortController: null });
  });

  it("updateSettings merges shallowly", () => {
    const store = createAppStore();
    store.getState().updateSettings({ darkMode: false });
    expect(store.getState().settings).toEqual({ ...DEFAULT_SETTINGS, darkMode: false });
  });
});
