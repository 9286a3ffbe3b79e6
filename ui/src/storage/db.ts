import Dexie, { type Table, type Transaction } from "dexie";
import { DATABASE_NAME, DEFAULT_USER_NAME, factoryDefaultPassword } from "./config";
import { newSystemId, sha256Hex } from "./crypto";
import { sameRecord } from "./sameRecord";
import { readSystem, readSystems } from "./storedValues";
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

/** The empty credentials. scram is named without a value, so an update with it removes scram. */
export const NO_LOGIN: Readonly<LoginCredentials> = Object.freeze({ passHash: "", scram: undefined });

export async function loginFromPassword(password: string): Promise<LoginCredentials> {
  return { passHash: await sha256Hex(password) };
}

export function hasStoredLogin(login: Pick<LoginCredentials, "passHash" | "scram">): boolean {
  return (login.passHash ?? "") !== "" || login.scram != null;
}

export async function getAllSystems(): Promise<SystemRecord[]> {
  return readSystems(await db.systems.toArray());
}

export async function getSystem(systemid: string): Promise<SystemRecord | undefined> {
  return readSystem(await db.systems.get(systemid)) ?? undefined;
}

export async function getSystemBySubnet(subnet: string): Promise<SystemRecord | undefined> {
  return readSystem(await db.systems.where("subnet").equals(subnet).first()) ?? undefined;
}

/** A new system as every creator makes it: a fresh key, no password, the default user. */
export function newSystem(fields: Pick<SystemRecord, "subnet" | "name" | "wlan" | "ssid" | "manual">): SystemRecord {
  const { subnet, name, wlan, ssid, manual } = fields;
  return { systemid: newSystemId(), subnet, name, wlan, ssid, password: "", m7uname: DEFAULT_USER_NAME, manual };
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
          device.username = system.m7uname ?? DEFAULT_USER_NAME;
          device.passHash = "";
          delete device.scram;
        });
    }
  });
}

/**
 * Writes the named fields into the system's record, read and written in one transaction. A system
 * that is not stored stays so. Resolves with whether the system was there (the table's own update
 * also answers 0 when the fields already held these values).
 */
export async function updateSystem(systemid: string, changes: Partial<Omit<SystemRecord, "systemid">>): Promise<boolean> {
  return db.transaction("rw", db.systems, async () => {
    if ((await db.systems.get(systemid)) === undefined) return false;
    await db.systems.update(systemid, changes);
    return true;
  });
}

/** Deletes the system with its devices, all or nothing. */
export async function deleteSystem(systemid: string): Promise<void> {
  await db.transaction("rw", db.systems, db.devices, async () => {
    await db.devices.where("systemid").equals(systemid).delete();
    await db.systems.delete(systemid);
  });
}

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

// A field named with the value undefined is removed, as an update of the stored record does.
function withChanges(stored: DeviceRecord, changes: Partial<DeviceRecord>, skip?: (field: string, value: unknown) => boolean): DeviceRecord {
  const record: Record<string, unknown> = { ...stored };
  for (const [field, value] of Object.entries(changes)) {
    if (field === "ip" || skip?.(field, value)) continue;
    if (value === undefined) delete record[field];
    else record[field] = value;
  }
  return record as unknown as DeviceRecord;
}

function savedRecord(existing: DeviceRecord | undefined, patch: DevicePatch, system: SystemRecord | undefined): DeviceRecord {
  if (existing) return withChanges(existing, patch, (field, value) => WRITTEN_ONLY_WITH_VALUE.has(field) && value == null);
  const record: DeviceRecord = {
    ip: patch.ip,
    systemid: patch.systemid,
    username: patch.username ?? system?.m7uname ?? DEFAULT_USER_NAME,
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
  return record;
}

async function storedSystems(ids: readonly string[]): Promise<Map<string, SystemRecord>> {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return new Map();
  const systems = (await db.systems.bulkGet(unique)).map((stored) => readSystem(stored));
  return new Map(unique.flatMap((id, i) => (systems[i] ? [[id, systems[i]] as const] : [])));
}

// Applies each patch over the record as it stands (a later patch of an ip over an earlier one).
// `systems` holds the stored systems that the patches name: a patch for any other system
// writes nothing, so a late answer neither creates nor moves a device into a deleted system.
function applyPatches(
  current: Map<string, DeviceRecord>,
  patches: readonly DevicePatch[],
  systems: ReadonlyMap<string, SystemRecord>,
  changed: Map<string, DeviceRecord>,
  mayCreate: boolean,
): DeviceRecord[] {
  return patches.flatMap((patch) => {
    const system = systems.get(patch.systemid);
    const existing = current.get(patch.ip);
    if (!system || (!existing && !mayCreate)) return [];
    const record = savedRecord(existing, patch, system);
    current.set(patch.ip, record);
    changed.set(patch.ip, record);
    return [record];
  });
}

async function readInto(current: Map<string, DeviceRecord>, ips: readonly string[]): Promise<void> {
  if (ips.length === 0) return;
  const records = await db.devices.bulkGet([...ips]);
  records.forEach((record, i) => {
    if (record) current.set(ips[i], record);
  });
}

/**
 * Creates or updates a device and answers the device list of the patch's system. An existing
 * device found under another systemid moves to that system. A system that is not stored gets
 * no device.
 */
export async function saveDevice(patch: DevicePatch): Promise<DeviceRecord[]> {
  await saveDevices([patch]);
  return getDevicesBySystem(patch.systemid);
}

/**
 * Saves many devices as saveDevice saves each, in the given order (a later patch of an ip applies
 * over an earlier one), in one transaction; answers the saved records in patch order. It reads
 * no device list. A patch whose system is not stored when the transaction runs is left out: a
 * scan that ends after its system was deleted adds nothing.
 */
export async function saveDevices(patches: readonly DevicePatch[]): Promise<DeviceRecord[]> {
  if (patches.length === 0) return [];
  // Read and write in one transaction, so two saves of a new ip cannot both try to create it.
  return db.transaction("rw", db.devices, db.systems, async () => {
    const ips = [...new Set(patches.map((p) => p.ip))];
    // Every request costs the page a round trip to the storage process: one list of the stored
    // ips spares a read for each new device (a first scan has only new ones).
    const stored = new Set(await db.devices.toCollection().primaryKeys());
    const current = new Map<string, DeviceRecord>();
    await readInto(current, ips.filter((ip) => stored.has(ip)));
    const before = new Map(current);
    const changed = new Map<string, DeviceRecord>();
    const systems = await storedSystems(patches.map((p) => p.systemid));
    const saved = applyPatches(current, patches, systems, changed, true);
    // A record that comes out as it was stored is not written again (a scan of known devices).
    const written = [...changed.values()].filter((d) => !sameRecord(before.get(d.ip), d));
    if (written.length > 0) await db.devices.bulkPut(written);
    return saved;
  });
}

/** A change worked out from a device as it is stored when the change is written. */
export type DeviceUpdate = (stored: DeviceRecord) => Partial<DeviceRecord>;

/**
 * The writes of one round over a system's devices (a poll cycle), in one transaction: each patch
 * saved as saveDevice saves it over a stored record, each update applied to the stored record
 * of its ip. A round creates no device: one that was deleted while the round waited stays
 * deleted, and a round whose system is no longer stored writes nothing. Answers the system's
 * devices after the writes, as getDevicesBySystem gives them; each record is read once, and a
 * record that comes out unchanged is not written.
 */
export async function saveDeviceRound(
  systemid: string,
  patches: readonly DevicePatch[],
  updates: ReadonlyMap<string, DeviceUpdate> = new Map(),
): Promise<DeviceRecord[]> {
  return db.transaction("rw", db.devices, db.systems, async () => {
    const systems = await storedSystems([systemid]);
    if (!systems.has(systemid)) return [];
    const listed = await getDevicesBySystem(systemid);
    const current = new Map(listed.map((d) => [d.ip, d]));
    // Devices that left the system, or were deleted, since the round began.
    const others = [...new Set([...patches.map((p) => p.ip), ...updates.keys()])].filter((ip) => !current.has(ip));
    await readInto(current, others);
    const changed = new Map<string, DeviceRecord>();
    // The round's patches all name its own system.
    applyPatches(current, patches.filter((p) => p.systemid === systemid), systems, changed, false);
    for (const [ip, update] of updates) {
      const stored = current.get(ip);
      if (!stored) continue;
      const record = withChanges(stored, update(stored));
      current.set(ip, record);
      changed.set(ip, record);
    }
    const before = new Map(listed.map((d) => [d.ip, d]));
    const written = [...changed.values()].filter((d) => !sameRecord(before.get(d.ip), d));
    if (written.length > 0) await db.devices.bulkPut(written);
    const after = [...current.values()].filter((d) => d.systemid === systemid);
    // Index order: by ip text, compared as IndexedDB compares strings.
    return others.length > 0 ? after.sort((a, b) => (a.ip < b.ip ? -1 : a.ip > b.ip ? 1 : 0)) : after;
  });
}

/** Writes the named fields into the device's record; a device that is not stored stays so. */
export async function updateDevice(ip: string, changes: Partial<DeviceRecord>): Promise<void> {
  await db.devices.update(ip, changes);
}

/** The login data of a device: the user and what proves the password. */
export type StoredLogin = Pick<DeviceRecord, "username" | "passHash" | "scram">;

const LOGIN_FIELDS: readonly (keyof StoredLogin)[] = ["username", "passHash", "scram"];

/** The login data that a record holds now, as a login takes it along to check it later. */
export function storedLoginOf(record: StoredLogin): StoredLogin {
  return { username: record.username, passHash: record.passHash, scram: record.scram };
}

// A missing field and one without a value are the same login data.
function sameLogin(stored: StoredLogin, from: StoredLogin): boolean {
  return LOGIN_FIELDS.every((field) => sameRecord(stored[field] ?? undefined, from[field] ?? undefined));
}

export interface StoredDeviceUpdateOptions {
  /**
   * The login data that the work began from, or null when no record was there then. The change's
   * login fields are written only while the record still holds exactly that: what the user
   * changed meanwhile (replaced, removed, typed anew) wins. Its other fields are written.
   */
  loginFrom?: StoredLogin | null;
}

/**
 * Applies a change worked out from the stored record, read and written in one transaction.
 * Resolves with whether the device is stored.
 */
export async function updateStoredDevice(ip: string, change: DeviceUpdate, options: StoredDeviceUpdateOptions = {}): Promise<boolean> {
  const { loginFrom } = options;
  return db.transaction("rw", db.devices, async () => {
    const stored = await db.devices.get(ip);
    if (!stored) return false;
    const changes = { ...change(stored) };
    if (loginFrom !== undefined && (loginFrom === null || !sameLogin(stored, loginFrom))) {
      for (const field of LOGIN_FIELDS) delete changes[field];
    }
    await db.devices.update(ip, changes);
    return true;
  });
}

/** What a device that cannot be reached is stored as: offline, as after three missed polls. */
export const UNREACHABLE: Readonly<Pick<DeviceRecord, "online" | "failCount">> = Object.freeze({ online: 0, failCount: 3 });

export async function markUnreachable(ip: string): Promise<void> {
  await updateDevice(ip, { ...UNREACHABLE });
}

export async function markSystemUnreachable(systemid: string): Promise<void> {
  await db.devices.where("systemid").equals(systemid).modify({ ...UNREACHABLE });
}

/** The stored login `refused` was refused: the user types the password again. */
export async function clearStoredLogin(ip: string, refused: StoredLogin): Promise<void> {
  await updateStoredDevice(ip, () => ({ ...NO_LOGIN }), { loginFrom: refused });
}

/** Another controller answers at the address: its MAC is kept, the login `tried` goes. */
export async function storeOtherController(ip: string, mac: string, tried: StoredLogin): Promise<void> {
  await updateStoredDevice(ip, () => ({ mac, ...NO_LOGIN }), { loginFrom: tried });
}

export async function storeCertificatePin(ip: string, certPin: string): Promise<void> {
  await updateDevice(ip, { certPin });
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

/** Flips the mark as the caller sees it, not as it is stored; resolves with the mark written. */
export async function toggleFavourite(device: Pick<DeviceRecord, "ip" | "favourite">): Promise<0 | 1> {
  const favourite = device.favourite === 1 ? 0 : 1;
  await db.devices.update(device.ip, { favourite });
  return favourite;
}

export async function deleteDevice(ip: string): Promise<void> {
  await db.devices.delete(ip);
}
