import { describe, expect, it } from "vitest";
import { TessaryDatabase, factoryDefaultPassword, sha256Hex } from "./index";

let counter = 0;
const freshName = () => `upgrade-test-${++counter}`;

// Writes a database the way an earlier release stored it: raw IndexedDB at version
// schema * 10, with the same stores and indexes.
async function writeLegacy(
  name: string,
  version: number,
  systems: Record<string, unknown>[],
  devices: Record<string, unknown>[],
): Promise<void> {
  const open = indexedDB.open(name, version);
  open.onupgradeneeded = () => {
    const idb = open.result;
    const s = idb.createObjectStore("systems", { keyPath: "systemid" });
    s.createIndex("subnet", "subnet");
    s.createIndex("ssid", "ssid");
    const d = idb.createObjectStore("devices", { keyPath: "ip" });
    d.createIndex("systemid", "systemid");
    d.createIndex("favourite", "favourite");
    d.createIndex("online", "online");
  };
  const idb = await new Promise<IDBDatabase>((resolve, reject) => {
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error ?? new Error("open failed"));
  });
  const tx = idb.transaction(["systems", "devices"], "readwrite");
  systems.forEach((r) => tx.objectStore("systems").put(r));
  devices.forEach((r) => tx.objectStore("devices").put(r));
  await new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error("write failed"));
  });
  idb.close();
}

async function rawVersion(name: string): Promise<number> {
  const dbs = await indexedDB.databases();
  return dbs.find((d) => d.name === name)?.version ?? -1;
}

const system = (systemid: string, m7pwd: string) => ({
  systemid,
  subnet: "192.168.1",
  name: `Site ${systemid}`,
  wlan: 1,
  ssid: "Plant",
  password: "old",
  m7uname: "admin",
  manual: 0,
  m7pwd,
});

const device = (ip: string, password?: string) => ({
  ip,
  systemid: "s1",
  username: "admin",
  favourite: 1,
  online: 1,
  failCount: 0,
  status: "run",
  cName: `M7 ${ip}`,
  displayL: "L",
  displayS: "S",
  al: 2,
  err: 0,
  ...(password === undefined ? {} : { password }),
});

describe("opening stored databases", () => {
  it("creates a new database at schema 3 directly", async () => {
    const name = freshName();
    const db = new TessaryDatabase(name);
    await db.open();
    expect(db.verno).toBe(3);
    expect(await rawVersion(name)).toBe(30);
    expect(db.tables.map((t) => t.name).sort()).toEqual(["devices", "systems"]);
    expect(db.devices.schema.primKey.keyPath).toBe("ip");
    expect(db.devices.schema.indexes.map((i) => i.name).sort()).toEqual(["favourite", "online", "systemid"]);
    expect(db.systems.schema.indexes.map((i) => i.name).sort()).toEqual(["ssid", "subnet"]);
    db.close();
  });

  it("upgrades schema 1 data: passwords hashed, default passwords cleared, m7pwd gone", async () => {
    const name = freshName();
    await writeLegacy(
      name,
      10,
      [system("s1", factoryDefaultPassword), system("s2", "site-secret")],
      [
        device("10.0.0.1", "hunter2"),
        device("10.0.0.2", factoryDefaultPassword),
        device("10.0.0.3"),
        device("10.0.0.4", ""),
        device("10.0.0.5", "päss wörd"),
      ],
    );
    const db = new TessaryDatabase(name);
    const devices = await db.devices.toArray();
    const systems = await db.systems.toArray();
    expect(await rawVersion(name)).toBe(30);

    const hashOf = Object.fromEntries(devices.map((d) => [d.ip, d.passHash]));
    expect(hashOf).toEqual({
      "10.0.0.1": await sha256Hex("hunter2"),
      "10.0.0.2": "",
      "10.0.0.3": "",
      "10.0.0.4": "",
      "10.0.0.5": await sha256Hex("päss wörd"),
    });
    expect(hashOf["10.0.0.1"]).toBe("f52fbd32b2b3b86ff88ef6c490628285f482af15ddcb29541f94bcf526a3f6c7");
    for (const d of devices) {
      expect(d).not.toHaveProperty("password");
      // everything else is kept
      expect(d).toMatchObject({ systemid: "s1", favourite: 1, al: 2, cName: `M7 ${d.ip}` });
    }
    for (const s of systems) {
      expect(s).not.toHaveProperty("m7pwd");
      expect(s.password).toBe("");
      expect(s.name).toBe(`Site ${s.systemid}`);
    }
    db.close();
  });

  it("upgrades schema 2 data with the hashing step only", async () => {
    const name = freshName();
    // At schema 2 the default password is no longer cleared: it is hashed like any other.
    await writeLegacy(name, 20, [system("s1", "")], [device("10.0.0.9", factoryDefaultPassword)]);
    const db = new TessaryDatabase(name);
    const stored = await db.devices.get("10.0.0.9");
    expect(stored?.passHash).toBe(await sha256Hex(factoryDefaultPassword));
    expect(stored).not.toHaveProperty("password");
    expect(await db.systems.get("s1")).not.toHaveProperty("m7pwd");
    db.close();
  });

  it("opens schema 3 data unchanged", async () => {
    const name = freshName();
    const current = { ...device("10.0.0.7"), passHash: "ab".repeat(32) };
    await writeLegacy(name, 30, [], [current]);
    const db = new TessaryDatabase(name);
    expect(await db.devices.get("10.0.0.7")).toEqual(current);
    db.close();
  });
});
