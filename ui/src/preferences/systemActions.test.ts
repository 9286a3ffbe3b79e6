import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nSetup } from "../i18n";
import { LANGUAGE_KEY, MANUAL_SYSTEM_KEY, appStore, db, getAllSystems, type SystemRecord } from "../storage";
import {
  addSystem,
  confirmDeleteSystem,
  editedSystem,
  newSystemRecord,
  openSystemEdit,
  saveSystemEdit,
  selectLanguage,
  validateNewSystem,
} from "./systemActions";
import { device, storedKeys as scram, system } from "./testing";

i18nSetup();

const poller = vi.hoisted(() => ({ startPoller: vi.fn(), stopPoller: vi.fn() }));
vi.mock("../discovery/onlinePoller", () => poller);

beforeEach(async () => {
  vi.clearAllMocks();
  localStorage.clear();
  await Promise.all([db.systems.clear(), db.devices.clear()]);
  const systems = [system("A"), system("B", { wlan: 1, ssid: "Plant-WiFi" }), system("C")];
  await db.systems.bulkAdd(systems);
  await db.devices.bulkAdd([device("10.0.0.5", "A"), device("10.0.0.6", "A"), device("10.0.0.7", "B")]);
  appStore.setState({ systems, currentSystem: systems[0] });
});

describe("the system editor", () => {
  it("opens with the stored fields, a missing user or SSID as empty, and the flag off", () => {
    const legacy = { ...system("X"), m7uname: undefined, ssid: undefined } as unknown as SystemRecord;
    expect(openSystemEdit(legacy)).toEqual({ name: "Site X", m7uname: "", ssid: "", overwrite: false });
  });

  it("with overwrite, every device of the system gets the default user and loses its login", async () => {
    const a = appStore.getState().systems[0];
    await saveSystemEdit(a, { ...openSystemEdit(a), m7uname: " service ", overwrite: true });

    const [five, six, seven] = await db.devices.bulkGet(["10.0.0.5", "10.0.0.6", "10.0.0.7"]);
    for (const d of [five, six]) {
      expect(d).toMatchObject({ username: "service", passHash: "" });
      expect(d).not.toHaveProperty("scram");
    }
    // another system's device keeps its login
    expect(seven).toMatchObject({ username: "admin", passHash: "ab".repeat(32), scram });
    expect(await db.systems.get("A")).toMatchObject({ m7uname: "service" });
  });

  it("without overwrite, the devices keep their logins", async () => {
    const a = appStore.getState().systems[0];
    await saveSystemEdit(a, { ...openSystemEdit(a), m7uname: "service" });
    expect(await db.devices.get("10.0.0.5")).toMatchObject({ username: "admin", passHash: "ab".repeat(32), scram });
  });

  it("saves trimmed fields, admin for an empty user, and keeps a LAN system's SSID on rename", async () => {
    const a = appStore.getState().systems[0];
    const saved = await saveSystemEdit(a, { name: "  Hall 2 ", m7uname: "  ", ssid: " Site A ", overwrite: false });
    expect(saved).toMatchObject({ name: "Hall 2", m7uname: "admin", ssid: "Site A", password: "" });
    expect(await db.systems.get("A")).toEqual(saved);

    // the store's entry is replaced in place, and the current system follows
    expect(appStore.getState().systems.map((s) => s.name)).toEqual(["Hall 2", "Site B", "Site C"]);
    expect(appStore.getState().currentSystem).toEqual(saved);
  });

  it("editing another system leaves the current one alone", async () => {
    const b = appStore.getState().systems[1];
    await saveSystemEdit(b, { ...openSystemEdit(b), ssid: " Plant-5G " });
    expect(await db.systems.get("B")).toMatchObject({ ssid: "Plant-5G" });
    expect(appStore.getState().currentSystem?.systemid).toBe("A");
  });

  it("a failed save leaves the store as it was", async () => {
    const ghost = system("gone");
    db.close();
    try {
      await expect(saveSystemEdit(ghost, openSystemEdit(ghost))).rejects.toBeDefined();
    } finally {
      await db.open();
    }
    expect(appStore.getState().systems.map((s) => s.systemid)).toEqual(["A", "B", "C"]);
  });

  it("editedSystem drops a stored password", () => {
    expect(editedSystem(system("A", { password: "x" }), openSystemEdit(system("A"))).password).toBe("");
  });
});

describe("deleting a system", () => {
  it("removes its devices and it; the first remaining becomes current with its devices, and no poller goes on", async () => {
    appStore.setState({ devices: await db.devices.where("systemid").equals("A").toArray() });
    localStorage.setItem(MANUAL_SYSTEM_KEY, "A");
    await confirmDeleteSystem("A");
    expect(await db.systems.get("A")).toBeUndefined();
    expect(await db.devices.where("systemid").equals("A").count()).toBe(0);
    expect(await db.devices.get("10.0.0.7")).toBeDefined();
    const state = appStore.getState();
    expect(state.systems.map((s) => s.systemid)).toEqual(["B", "C"]);
    expect(state.currentSystem?.systemid).toBe("B");
    expect(state.devices.map((d) => d.ip)).toEqual(["10.0.0.7"]);
    expect(localStorage.getItem(MANUAL_SYSTEM_KEY)).toBeNull();
    // the main page is not shown: it starts the next poller when it is
    expect(poller.stopPoller).toHaveBeenCalled();
    expect(poller.startPoller).not.toHaveBeenCalled();
  });

  it("deleting another system keeps the current one and its list; deleting the last leaves none", async () => {
    const listed = await db.devices.where("systemid").equals("A").toArray();
    appStore.setState({ devices: listed });
    await confirmDeleteSystem("C");
    expect(appStore.getState().currentSystem?.systemid).toBe("A");
    expect(appStore.getState().devices).toBe(listed);
    expect(poller.stopPoller).not.toHaveBeenCalled();
    await confirmDeleteSystem("A");
    await confirmDeleteSystem("B");
    expect(appStore.getState().systems).toEqual([]);
    expect(appStore.getState().currentSystem).toBeNull();
    expect(appStore.getState().devices).toEqual([]);
  });

  it("aborts a running scan of that system only", async () => {
    const scan = appStore.getState().startScan("B");
    await confirmDeleteSystem("A");
    expect(scan.signal.aborted).toBe(false);
    await confirmDeleteSystem("B");
    expect(scan.signal.aborted).toBe(true);
    appStore.getState().finishScan();
  });
});

describe("adding a system by hand", () => {
  it("validates every field at once", () => {
    expect(validateNewSystem({ name: " ", subnet: "192.168.01", type: "wlan", ssid: " " })).toEqual({
      name: "please_enter_system_name",
      subnet: "network_ip_err",
      ssid: "please_enter_ssid",
    });
    expect(validateNewSystem({ name: "Office", subnet: "192.168.1.255", type: "lan", ssid: "" })).toEqual({});
  });

  it.each([
    [{ name: " Office ", subnet: " 192.168.7.255 ", type: "lan" as const, ssid: "ignored" }, { wlan: 0, ssid: "Office" }],
    [{ name: "Yard", subnet: "10.1.2", type: "wlan" as const, ssid: " Yard-AP " }, { wlan: 1, ssid: "Yard-AP" }],
  ])("builds the record and makes it current: %j", async (form, expected) => {
    const record = newSystemRecord(form);
    expect(record).toMatchObject({
      ...expected,
      name: form.name.trim(),
      subnet: form.subnet.trim().split(".").slice(0, 3).join("."),
      password: "",
      m7uname: "admin",
      manual: 1,
    });
    expect(record.systemid).not.toBe("");

    await addSystem(record);
    expect(await db.systems.get(record.systemid)).toEqual(record);
    expect(appStore.getState().systems).toEqual(await getAllSystems());
    expect(appStore.getState().currentSystem).toEqual(record);
  });
});

describe("selectLanguage", () => {
  afterEach(() => selectLanguage("en"));

  it("stores the choice in the settings and for the next start, and switches the texts", () => {
    selectLanguage("de");
    expect(appStore.getState().settings.language).toBe("de");
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe("de");
    expect(i18n.language).toBe("de");
    expect(i18n.t("settings")).toBe("Einstellungen");
  });
});
