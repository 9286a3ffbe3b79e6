import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SETTINGS, SETTINGS_KEY, createAppStore, readManualSystem, writeManualSystem, type DeviceRecord } from "./index";

const device = (ip: string, cName = ip) => ({ ip, cName }) as DeviceRecord;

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

describe("store actions", () => {
  it("upsertDevice replaces in place or appends; removeDevice drops the ip", () => {
    const store = createAppStore();
    store.getState().setDevices([device("a"), device("b"), device("c")]);
    store.getState().upsertDevice(device("b", "new"));
    store.getState().upsertDevice(device("d"));
    expect(store.getState().devices.map((d) => `${d.ip}:${d.cName}`)).toEqual(["a:a", "b:new", "c:c", "d:d"]);
    store.getState().removeDevice("a");
    expect(store.getState().devices.map((d) => d.ip)).toEqual(["b", "c", "d"]);
  });

  it("setDevices keeps the objects of records read again unchanged, and the list when nothing changed", () => {
    const store = createAppStore();
    const seen = vi.fn();
    store.getState().setDevices([device("a"), device("b"), device("c")]);
    const [a, b, c] = store.getState().devices;
    store.subscribe(seen);

    store.getState().setDevices([device("a"), device("b"), device("c")]);
    expect(seen).not.toHaveBeenCalled();

    store.getState().setDevices([device("a"), device("b", "renamed"), device("c"), device("d")]);
    const after = store.getState().devices;
    expect(after[0]).toBe(a);
    expect(after[1]).not.toBe(b);
    expect(after[1].cName).toBe("renamed");
    expect(after[2]).toBe(c);
    expect(after.map((d) => d.ip)).toEqual(["a", "b", "c", "d"]);

    // the order of the given list wins, also when every record is unchanged
    store.getState().setDevices([device("d"), device("c"), device("b", "renamed"), device("a")]);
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
