import Dexie, { type Table, type Transaction } from "dexie";
import { DATABASE_NAME, factoryDefaultPassword } from "./config";
import { sha256Hex } from "./crypto";
import type { DevicePatch, DeviceRecord, LoginCredentials, SystemRecord } from "./types";

// Declaration strings: primary key first, then the indexes. Dexie stores schema version n as
// IndexedDB version n * 10, which is what earlier releases wrote.
const SCHEMA = {
  systems: "systemid, subnet, ssid",
  devices: "ip, systemid, favourite, online",
};

export interface TessaryDatabaseOptions {
  factoryDefaultPassword?: string;
}

export class TessaryDatabase extends Dexie {
  systems!: Table<SystemRecord, string>;
  devices!: Table<DeviceRecord, string>;

  constructor(name: string = DATABASE_NAME, options: TessaryDatabaseOptions = {}) {
    super(name);
    const defaultPassword = options.factoryDefaultPassword ?? factoryDefaultPassword;
    this.version(1).stores(SCHEMA);
    this.version(2)
      .stores(SCHEMA)
      .upgrade((tx) => upgradeToSchema2(tx, defaultPassword));
    this.version(3).stores(SCHEMA).upgrade(upgradeToSchema3);
  }
}

async function upgradeToSchema2(tx: Transaction, defaultPassword: string): Promise<void> {
  await tx
    .table<SystemRecord>("systems")
    .toCollection()
    .modify((system) => {
      if (system.m7pwd === defaultPassword) system.m7pwd = "";
      system.password = "";
    });
  await tx
    .table<DeviceRecord>("devices")
    .toCollection()
    .modify((device) => {
      if (device.password === defaultPassword) device.password = "";
    });
}

async function digestOrEmpty(password: unknown): Promise<string> {
  if (typeof password !== "string" || password === "") return "";
  try {
    return await sha256Hex(password);
  } catch {
    return "";
  }
}

async function upgradeToSchema3(tx: Transaction): Promise<void> {
  const devices = tx.table<DeviceRecord, string>("devices");
  const records = await devices.toArray();
  // The digests are not IndexedDB requests: waitFor keeps the upgrade transaction alive while
  // they run, and nothing is written before all of them are done.
  const hashes = await Dexie.waitFor(Promise.all(records.map((r) => digestOrEmpty(r.password))));
  const byIp = new Map(records.map((r, i) => [r.ip, hashes[i] ?? ""]));
  await devices.toCollection().modify((device) => {
    device.passHash = byIp.get(device.ip) ?? "";
    delete device.password;
  });
  await tx
    .table<SystemRecord>("systems")
    .toCollection()
    .modify((system) => {
      delete system.m7pwd;
    });
}

export const db = new TessaryDatabase();

// ---- credentials ----

/** The empty credentials. scram is named without a value, so an update with it removes scram. */
export const NO_LOGIN: Readonly<LoginCredentials> = Object.freeze({ passHash: "", scram: undefined });

export async function loginFromPassword(password: string): Promise<LoginCredentials> {
  return { passHash: await sha256Hex(password) };
}

export function hasStoredLogin(login: Pick<LoginCredentials, "passHash" | "scram">): boolean {
  return (login.passHash ?? "") !== "" || login.scram != null;
}

// ---- systems ----

export function getAllSystems(): Promise<SystemRecord[]> {
  return db.systems.toArray();
}

export function getSystemBySubnet(subnet: string): Promise<SystemRecord | undefined> {
  return db.systems.where("subnet").equals(subnet).first();
}

/**
 * Inserts a new system unchanged, or updates an existing one with every field given. With
 * overwriteLogins, the system's devices also get its user name and lose their stored login.
 */
export async function saveSystem(system: SystemRecord, overwriteLogins = false): Promise<void> {
  await db.transaction("rw", db.systems, db.devices, async () => {
    const existing = await db.systems.get(system.systemid);
    if (!existing) {
      await db.systems.add(system);
      return;
    }
    const { systemid, ...fields } = system;
    await db.systems.update(systemid, fields);
    if (overwriteLogins) {
      await db.devices
        .where("systemid")
        .equals(systemid)
        .modify((device) => {
          device.username = system.m7uname;
          device.passHash = "";
          delete device.scram;
        });
    }
  });
}

export async function deleteSystem(systemid: string): Promise<void> {
  await db.devices.where("systemid").equals(systemid).delete();
  await db.systems.delete(systemid);
}

// ---- devices ----

/** The system's devices in ascending ip text order (index order breaks ties by primary key). */
export function getDevicesBySystem(systemid: string): Promise<DeviceRecord[]> {
  return db.devices.where("systemid").equals(systemid).toArray();
}

export function getDeviceByIP(ip: string): Promise<DeviceRecord | undefined> {
  return db.devices.get(ip);
}

// On an existing record these are written only when the patch gives them a value, so a scan or
// a poll never wipes a login or the online state by leaving them out.
const WRITTEN_ONLY_WITH_VALUE = new Set(["username", "passHash", "scram", "online", "failCount"]);

/**
 * Creates or updates a device and answers the device list of the patch's system. An existing
 * device found under another systemid moves to that system.
 */
export async function saveDevice(patch: DevicePatch): Promise<DeviceRecord[]> {
  // Read and write in one transaction, so two saves of a new ip cannot both try to create it.
  await db.transaction("rw", db.devices, db.systems, async () => {
    const existing = await db.devices.get(patch.ip);
    if (existing) {
      const changes: Record<string, unknown> = {};
      for (const [field, value] of Object.entries(patch)) {
        if (field === "ip") continue;
        if (WRITTEN_ONLY_WITH_VALUE.has(field) && value == null) continue;
        changes[field] = value; // undefined removes the field
      }
      await db.devices.update(patch.ip, changes);
      return;
    }
    const system = await db.systems.get(patch.systemid);
    const record: DeviceRecord = {
      ip: patch.ip,
      systemid: patch.systemid,
      username: patch.username ?? system?.m7uname ?? "admin",
      passHash: patch.passHash ?? "",
      favourite: 0,
      online: 1,
      failCount: 0,
      status: patch.status ?? "",
      cName: patch.cName ?? patch.ip,
      displayL: patch.displayL ?? "",
      displayS: patch.displayS ?? "",
      al: patch.al ?? 0,
      err: patch.err ?? 0,
    };
    if (patch.scram != null) record.scram = patch.scram;
    if (patch.m7ok !== undefined) record.m7ok = patch.m7ok;
    if (patch.mac !== undefined) record.mac = patch.mac;
    if (patch.apiLevel !== undefined) record.apiLevel = patch.apiLevel;
    await db.devices.add(record);
  });
  return getDevicesBySystem(patch.systemid);
}

export async function markDeviceOffline(ip: string): Promise<void> {
  await db.transaction("rw", db.devices, async () => {
    const device = await db.devices.get(ip);
    if (!device) return;
    const failCount = (device.failCount ?? 0) + 1;
    await db.devices.update(ip, failCount >= 3 ? { failCount, online: 0 } : { failCount });
  });
}

export async function resetDeviceFailCount(ip: string): Promise<void> {
  await db.devices.update(ip, { failCount: 0, online: 1 });
}

/** Flips the mark as the caller sees it, not as it is stored. */
export async function toggleFavourite(device: Pick<DeviceRecord, "ip" | "favourite">): Promise<void> {
  await db.devices.update(device.ip, { favourite: device.favourite === 1 ? 0 : 1 });
}

export async function deleteDevice(ip: string): Promise<void> {
  await db.devices.delete(ip);
}
