import { beforeEach, describe, expect, it } from "vitest";
import { countIndexedDb } from "../test/idbCount";
import {
  db,
  deleteDevice,
  deleteSystem,
  getDevicesBySystem,
  saveDevice,
  saveDeviceRound,
  saveDevices,
  type DevicePatch,
  type DeviceRecord,
  type SystemRecord,
} from "./index";

const system = (systemid: string, m7uname: string): SystemRecord => ({
  systemid,
  subnet: "10.0.0",
  name: systemid,
  wlan: 0,
  ssid: systemid,
  password: "",
  m7uname,
  manual: 0,
});

const device = (ip: string, fields: Partial<DeviceRecord> = {}): DeviceRecord => ({
  ip,
  systemid: "A",
  username: "admin",
  passHash: "ab".repeat(32),
  favourite: 1,
  online: 0,
  failCount: 2,
  status: "run",
  cName: `C${ip}`,
  displayL: "L",
  displayS: "S",
  al: 0,
  err: 0,
  certPin: "ef".repeat(32),
  ...fields,
});

const everything = async () => (await db.devices.toArray()).sort((a, b) => (a.ip < b.ip ? -1 : 1));

const idb = countIndexedDb();
const count = () => {
  idb.reset();
  return idb.count;
};

beforeEach(async () => {
  await Promise.all([db.systems.clear(), db.devices.clear()]);
  await db.systems.bulkAdd([system("A", "service"), system("B", "")]);
  await db.devices.bulkAdd([device("10.0.0.5"), device("10.0.0.6", { scram: { salt: "aa", iter: 1000, clientKey: "c", serverKey: "d" } })]);
});

describe("saveDevices", () => {
  // New and known devices, a move to another system, fields named without a value, and an ip
  // saved twice (the second save updates what the first made).
  const patches: DevicePatch[] = [
    { ip: "10.0.0.9", systemid: "A", cName: "one", online: 0, failCount: 5, favourite: 1, certPin: "x" },
    { ip: "10.0.0.10", systemid: "B", m7ok: 0 },
    { ip: "10.0.0.5", systemid: "A", displayL: undefined, status: "stop", online: undefined, passHash: undefined, scram: undefined },
    { ip: "10.0.0.6", systemid: "B", online: 1, failCount: 0, passHash: "" },
    { ip: "10.0.0.9", systemid: "A", status: "run", displayL: undefined, online: 1 },
  ];

  it("stores exactly what one saveDevice after another stores, in one transaction without a list read", async () => {
    const oneByOne: DeviceRecord[] = [];
    for (const patch of patches) oneByOne.push((await saveDevice(patch)).find((d) => d.ip === patch.ip)!);
    const expected = await everything();
    await db.devices.clear();
    await db.devices.bulkAdd([device("10.0.0.5"), device("10.0.0.6", { scram: { salt: "aa", iter: 1000, clientKey: "c", serverKey: "d" } })]);

    const seen = count();
    const saved = await saveDevices(patches);
    const done = { ...seen };
    expect(await everything()).toEqual(expected);
    expect(saved).toEqual(oneByOne);
    expect(done.transactions).toBe(1);
    // the two stored devices and the two systems of the new ones, nothing else
    expect(done.reads).toBe(4);
  });

  it("reads no record per new device, and writes no record that comes out unchanged", async () => {
    const site = Array.from({ length: 40 }, (_, i): DevicePatch => ({ ip: `10.0.3.${i + 1}`, systemid: "A", status: "ON", online: 1, failCount: 0 }));
    let seen = count();
    const first = await saveDevices(site);
    let done = { ...seen };
    expect(first.map((d) => d.username)).toEqual(site.map(() => "service"));
    // the stored ips and the system: no request for each device
    expect(done.readRequests).toBe(2);
    expect(done.writes).toBe(40);

    seen = count();
    const again = await saveDevices([...site.slice(0, 39), { ...site[39], status: "OFF" }]);
    done = { ...seen };
    expect(again.slice(0, 39)).toEqual(first.slice(0, 39));
    expect(done.writes).toBe(1);
    expect(await db.devices.get("10.0.3.40")).toMatchObject({ status: "OFF", username: "service" });
    expect(await db.devices.count()).toBe(42);
  });

  it("saves nothing and opens no transaction for no patches", async () => {
    const seen = count();
    expect(await saveDevices([])).toEqual([]);
    expect(seen.transactions).toBe(0);
  });
});

describe("saveDeviceRound", () => {
  it("writes a round in one transaction, reads each record once, skips unchanged records, and answers the list", async () => {
    const ips = Array.from({ length: 20 }, (_, i) => `10.0.1.${i + 1}`);
    await db.devices.bulkAdd(ips.map((ip) => device(ip, { online: 1, failCount: 0 })));
    await db.devices.put(device("10.0.2.1", { systemid: "B" }));
    const again = (ip: string, fields: Partial<DevicePatch> = {}): DevicePatch => {
      const { ip: _ip, systemid, status, cName, displayL, displayS, al, err } = device(ip);
      return { ip, systemid, status, cName, displayL, displayS, al, err, online: 1, failCount: 0, ...fields };
    };
    const patches = [
      ...ips.slice(0, 10).map((ip) => again(ip)), // answered as before: no write
      again(ips[10], { status: "alarm", al: 3 }),
      again("10.0.2.1"), // moved to B meanwhile: the answer brings it back, as saveDevice does
      again("10.0.0.99"), // deleted meanwhile: stays deleted
    ];
    const updates = new Map(
      [...ips.slice(11), "10.0.0.98"].map((ip) => [ip, (stored: DeviceRecord) => ({ failCount: stored.failCount + 1 })] as const),
    );

    const seen = count();
    const list = await saveDeviceRound("A", patches, updates);
    const done = { ...seen };

    expect(list).toEqual(await getDevicesBySystem("A"));
    expect(list.map((d) => d.ip)).toContain("10.0.2.1");
    expect(await db.devices.get(ips[10])).toMatchObject({ status: "alarm", al: 3, favourite: 1, certPin: "ef".repeat(32) });
    expect(await db.devices.get(ips[15])).toMatchObject({ failCount: 1, online: 1 });
    expect(await db.devices.get("10.0.0.98")).toBeUndefined();
    expect(await db.devices.get("10.0.0.99")).toBeUndefined();
    expect(done.transactions).toBe(1);
    // A itself, the list of A (22 records), and the one of the three ips outside it that exists
    expect(done.reads).toBe(1 + 22 + 1);
    expect(done.writes).toBe(1 + 1 + 9);
  });
});

describe("answers that come after the user deleted", () => {
  const answer = (ip: string, systemid: string): DevicePatch => ({ ip, systemid, status: "late", online: 1, failCount: 0 });
  const missed = (stored: DeviceRecord) => ({ failCount: stored.failCount + 1, online: 0 });

  it.each([
    ["a poll round", () => saveDeviceRound("A", [answer("10.0.0.5", "A")], new Map([["10.0.0.6", missed]]))],
    ["a scan's new and known devices", () => saveDevices([answer("10.0.0.7", "A"), answer("10.0.0.5", "A")])],
    ["a scan that would move a device of another system in", () => saveDevices([answer("10.0.0.8", "A")])],
  ])("%s for a system deleted meanwhile writes nothing", async (_name, write) => {
    await db.devices.put(device("10.0.0.8", { systemid: "B" }));
    await deleteSystem("A");
    const before = await everything();
    await write();
    expect(await everything()).toEqual(before);
    expect(await db.devices.where("systemid").equals("A").count()).toBe(0);
  });

  it("a device deleted while a poll round waited stays deleted, answered or missed", async () => {
    await deleteDevice("10.0.0.5");
    await deleteDevice("10.0.0.6");
    const list = await saveDeviceRound("A", [answer("10.0.0.5", "A")], new Map([["10.0.0.6", missed]]));
    expect(list).toEqual([]);
    expect(await db.devices.count()).toBe(0);
  });

  it("a scan's new device of a stored system is still made, beside one left out for a deleted system", async () => {
    await deleteSystem("B");
    const saved = await saveDevices([answer("10.0.0.7", "A"), answer("10.0.0.9", "B")]);
    expect(saved.map((d) => d.ip)).toEqual(["10.0.0.7"]);
    expect(await db.devices.get("10.0.0.7")).toMatchObject({ systemid: "A", username: "service", status: "late", favourite: 0 });
    expect(await db.devices.get("10.0.0.9")).toBeUndefined();
  });
});
