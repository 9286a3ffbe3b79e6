import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  NO_LOGIN,
  db,
  deleteDevice,
  deleteSystem,
  getAllSystems,
  getDeviceByIP,
  getDevicesBySystem,
  getSystemBySubnet,
  hasStoredLogin,
  loginFromPassword,
  markDeviceOffline,
  newSystemId,
  resetDeviceFailCount,
  saveDevice,
  saveSystem,
  sha256Hex,
  toggleFavourite,
  updateSystem,
  type DevicePatch,
  type DeviceRecord,
  type SystemRecord,
} from "./index";

const system = (systemid: string, fields: Partial<SystemRecord> = {}): SystemRecord => ({
  systemid,
  subnet: "192.168.1",
  name: "Plant",
  wlan: 1,
  ssid: "Plant",
  password: "",
  m7uname: "service",
  manual: 0,
  ...fields,
});

const scram = { salt: "aa", iter: 1000, clientKey: "c".repeat(64), serverKey: "d".repeat(64) };

const stored: DeviceRecord = {
  ip: "10.0.0.5",
  systemid: "A",
  username: "admin",
  passHash: "ab".repeat(32),
  scram,
  favourite: 1,
  online: 0,
  failCount: 2,
  status: "run",
  cName: "Boiler",
  displayL: "L1",
  displayS: "S1",
  al: 1,
  err: 2,
  mac: "00:11:22:33:44:55",
  certPin: "ef".repeat(32),
  httpsPort: 443,
};

beforeEach(async () => {
  await Promise.all([db.systems.clear(), db.devices.clear()]);
  await db.systems.bulkAdd([system("A"), system("B", { m7uname: "" })]);
});

describe("saveDevice", () => {
  type Case = {
    name: string;
    existing?: DeviceRecord;
    patch: DevicePatch;
    expected: Record<string, unknown>;
    absent?: string[];
  };
  const cases: Case[] = [
    {
      name: "new device gets the creation defaults and the system's user name",
      patch: { ip: "10.0.0.9", systemid: "A" },
      expected: {
        ip: "10.0.0.9",
        systemid: "A",
        username: "service",
        passHash: "",
        favourite: 0,
        online: 1,
        failCount: 0,
        status: "",
        cName: "10.0.0.9",
        displayL: "",
        displayS: "",
        al: 0,
        err: 0,
      },
      absent: ["scram", "m7ok", "mac", "apiLevel", "httpsPort", "certPin"],
    },
    {
      name: "new device ignores online, failCount, favourite, httpsPort and certPin",
      patch: { ip: "10.0.0.9", systemid: "A", online: 0, failCount: 5, favourite: 1, httpsPort: 8443, certPin: "x" },
      expected: { online: 1, failCount: 0, favourite: 0 },
      absent: ["httpsPort", "certPin"],
    },
    {
      name: "new device keeps what it is given",
      patch: { ip: "10.0.0.9", systemid: "A", username: "op", passHash: "h", scram, cName: "Pump", m7ok: 0, mac: "m", apiLevel: 2 },
      expected: { username: "op", passHash: "h", scram, cName: "Pump", m7ok: 0, mac: "m", apiLevel: 2 },
    },
    {
      name: "new device in a system with an empty m7uname gets an empty username",
      patch: { ip: "10.0.0.9", systemid: "B" },
      expected: { username: "" },
    },
    {
      name: "new device with displayL named without a value gets an empty displayL",
      patch: { ip: "10.0.0.9", systemid: "A", displayL: undefined },
      expected: { displayL: "" },
    },
    {
      name: "existing device: displayL named without a value is removed, unnamed fields stay",
      existing: stored,
      patch: { ip: stored.ip, systemid: "A", displayL: undefined, status: "stop" },
      expected: { status: "stop", displayS: "S1", certPin: stored.certPin, favourite: 1 },
      absent: ["displayL"],
    },
    {
      name: "existing device: login and online fields are written only with a value",
      existing: stored,
      patch: { ip: stored.ip, systemid: "A", username: undefined, passHash: undefined, scram: undefined, online: undefined, failCount: undefined },
      expected: { username: "admin", passHash: stored.passHash, scram, online: 0, failCount: 2 },
    },
    {
      name: "existing device: given login and online fields are written",
      existing: stored,
      patch: { ip: stored.ip, systemid: "A", passHash: "", online: 1, failCount: 0 },
      expected: { passHash: "", online: 1, failCount: 0, scram },
    },
    {
      name: "existing device found under another system moves there",
      existing: stored,
      patch: { ip: stored.ip, systemid: "B" },
      expected: { systemid: "B", username: "admin", cName: "Boiler" },
    },
  ];

  it.each(cases)("$name", async ({ existing, patch, expected, absent }) => {
    if (existing) await db.devices.put(existing);
    const list = await saveDevice(patch);
    const saved = await getDeviceByIP(patch.ip);
    expect(saved).toMatchObject(expected);
    for (const field of absent ?? []) expect(saved).not.toHaveProperty(field);
    expect(list.map((d) => d.ip)).toContain(patch.ip);
    expect(list.every((d) => d.systemid === patch.systemid)).toBe(true);
  });

  it("a moved device no longer shows in its old system", async () => {
    await db.devices.put(stored);
    await saveDevice({ ip: stored.ip, systemid: "B" });
    expect(await getDevicesBySystem("A")).toEqual([]);
  });

  it("answers the system's devices in ascending ip text order", async () => {
    for (const ip of ["10.0.0.20", "10.0.0.3", "10.0.0.100"]) await saveDevice({ ip, systemid: "A" });
    const list = await saveDevice({ ip: "10.0.0.1", systemid: "A" });
    expect(list.map((d) => d.ip)).toEqual(["10.0.0.1", "10.0.0.100", "10.0.0.20", "10.0.0.3"]);
  });

  it("two saves of the same new ip at once both succeed", async () => {
    await Promise.all([
      saveDevice({ ip: "10.0.0.9", systemid: "A", cName: "one" }),
      saveDevice({ ip: "10.0.0.9", systemid: "A", status: "run" }),
    ]);
    expect(await getDeviceByIP("10.0.0.9")).toMatchObject({ status: "run" });
  });
});

describe("saveSystem", () => {
  beforeEach(async () => {
    await db.devices.bulkPut([stored, { ...stored, ip: "10.0.0.6" }, { ...stored, ip: "10.0.0.7", systemid: "B" }]);
  });

  it.each([
    { overwrite: false, username: "admin", passHash: stored.passHash, hasScram: true },
    { overwrite: true, username: "tech", passHash: "", hasScram: false },
  ])("updates an existing system, overwriteLogins=$overwrite", async ({ overwrite, username, passHash, hasScram }) => {
    await saveSystem(system("A", { name: "Renamed", m7uname: "tech" }), overwrite);
    expect(await db.systems.get("A")).toMatchObject({ name: "Renamed", m7uname: "tech" });
    for (const d of await getDevicesBySystem("A")) {
      expect(d.username).toBe(username);
      expect(d.passHash).toBe(passHash);
      expect("scram" in d).toBe(hasScram);
    }
    // devices of other systems are never touched
    expect(await getDeviceByIP("10.0.0.7")).toMatchObject({ username: "admin", passHash: stored.passHash, scram });
  });

  it("inserts a new system unchanged, without touching any device", async () => {
    const fresh = system("C", { subnet: "10.1.2" });
    await saveSystem(fresh, true);
    expect(await db.systems.get("C")).toEqual(fresh);
    expect(await getDeviceByIP(stored.ip)).toEqual(stored);
  });

  it("removes a field the given record names without a value", async () => {
    await db.systems.put({ ...system("A"), m7pwd: "x" });
    await saveSystem({ ...system("A"), m7pwd: undefined });
    expect(await db.systems.get("A")).not.toHaveProperty("m7pwd");
  });
});

describe("other operations", () => {
  it("lists systems by key and finds one by subnet", async () => {
    await saveSystem(system("0-first", { subnet: "10.9.9" }));
    expect((await getAllSystems()).map((s) => s.systemid)).toEqual(["0-first", "A", "B"]);
    expect((await getSystemBySubnet("10.9.9"))?.systemid).toBe("0-first");
    expect(await getSystemBySubnet("10.8.8")).toBeUndefined();
  });

  it("deleteSystem removes its devices and itself; a system without devices goes alone", async () => {
    await db.devices.bulkPut([stored, { ...stored, ip: "10.0.0.7", systemid: "B" }]);
    await deleteSystem("A");
    expect(await db.systems.get("A")).toBeUndefined();
    expect(await getDeviceByIP(stored.ip)).toBeUndefined();
    expect(await getDeviceByIP("10.0.0.7")).toBeDefined();
    await db.devices.clear();
    await deleteSystem("B");
    expect((await getAllSystems()).map((s) => s.systemid)).toEqual([]);
  });

  it("deleteSystem is all or nothing: a failure after the devices went leaves both tables as they were", async () => {
    await db.devices.bulkPut([stored, { ...stored, ip: "10.0.0.6" }]);
    const before = { systems: await db.systems.toArray(), devices: await db.devices.toArray() };
    const remove = vi.spyOn(db.systems, "delete").mockRejectedValueOnce(new Error("quota"));
    await expect(deleteSystem("A")).rejects.toThrow("quota");
    remove.mockRestore();
    expect({ systems: await db.systems.toArray(), devices: await db.devices.toArray() }).toEqual(before);
  });

  it("updateSystem writes only the named fields of a stored system, and a system that is not stored stays so", async () => {
    const edited = { ...system("A", { name: "Hall East", subnet: "10.1.7", ssid: "Old" }), m7pwd: "read by no page" };
    await db.systems.put(edited);
    expect(await updateSystem("A", { ssid: "New", password: "" })).toBe(true);
    expect(await db.systems.get("A")).toEqual({ ...edited, ssid: "New" });
    expect(await updateSystem("A", { ssid: "New" }), "the fields held these values already").toBe(true);
    expect(await updateSystem("gone", { ssid: "New", password: "" })).toBe(false);
    expect(await db.systems.get("gone")).toBeUndefined();
    expect(await db.systems.get("B")).toEqual(system("B", { m7uname: "" }));
  });

  it("markDeviceOffline counts failures and goes offline at three", async () => {
    await db.devices.put({ ...stored, online: 1, failCount: 1 });
    await markDeviceOffline(stored.ip);
    expect(await getDeviceByIP(stored.ip)).toMatchObject({ failCount: 2, online: 1 });
    await markDeviceOffline(stored.ip);
    expect(await getDeviceByIP(stored.ip)).toMatchObject({ failCount: 3, online: 0 });
    await markDeviceOffline("10.9.9.9"); // no record: nothing
    expect(await getDeviceByIP("10.9.9.9")).toBeUndefined();
    await resetDeviceFailCount(stored.ip);
    expect(await getDeviceByIP(stored.ip)).toMatchObject({ failCount: 0, online: 1 });
  });

  it("toggleFavourite works from the caller's copy", async () => {
    await db.devices.put({ ...stored, favourite: 1 });
    await toggleFavourite({ ip: stored.ip, favourite: 0 }); // stale copy
    expect((await getDeviceByIP(stored.ip))?.favourite).toBe(1);
    await toggleFavourite({ ip: stored.ip, favourite: 1 });
    expect((await getDeviceByIP(stored.ip))?.favourite).toBe(0);
  });

  it("NO_LOGIN written into a record empties passHash and removes scram", async () => {
    await db.devices.put(stored);
    await db.devices.update(stored.ip, { ...NO_LOGIN });
    const d = await getDeviceByIP(stored.ip);
    expect(d?.passHash).toBe("");
    expect(d).not.toHaveProperty("scram");
    expect(hasStoredLogin(d!)).toBe(false);
    // an update of a key that does not exist changes nothing
    expect(await db.devices.update("10.9.9.9", { cName: "x" })).toBe(0);
    expect(await getDeviceByIP("10.9.9.9")).toBeUndefined();
    await deleteDevice(stored.ip);
    expect(await getDeviceByIP(stored.ip)).toBeUndefined();
  });

  it("credentials helpers", async () => {
    const login = await loginFromPassword("hunter2");
    expect(login).toEqual({ passHash: "f52fbd32b2b3b86ff88ef6c490628285f482af15ddcb29541f94bcf526a3f6c7" });
    expect(await sha256Hex("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(hasStoredLogin(login)).toBe(true);
    expect(hasStoredLogin({ passHash: "", scram })).toBe(true);
    expect(hasStoredLogin(NO_LOGIN)).toBe(false);
  });

  it("newSystemId makes distinct ids, also without randomUUID", () => {
    expect(newSystemId()).toMatch(/^[0-9a-f-]{36}$/);
    try {
      vi.stubGlobal("crypto", {});
      const a = newSystemId();
      expect(a).toMatch(/^[0-9a-z]+$/);
      expect(a).not.toBe(newSystemId());
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
