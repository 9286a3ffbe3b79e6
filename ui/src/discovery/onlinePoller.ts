// Keeps the device states of one system fresh: every 30 s each device is asked for its app-info
// record. One missed answer leaves a device online, two in a row mark it offline, one answer
// brings it back. Every start and stop moves the generation on, which turns older timers and
// cycles into no-ops.

import { fetchAppInfo, type AppInfo } from "../access";
import {
  getDeviceByIP,
  getDevicesBySystem,
  saveDevice,
  saveDeviceRound,
  updateDevice,
  type DevicePatch,
  type DeviceRecord,
  type DeviceUpdate,
} from "../storage";
import { ABORTED, abortAfter, raceAbort } from "../util";
import { appInfoWaitMs, patchFromAppInfo } from "./networkScan";

export const pollInterval = 30000;
const FIRST_POLL_MS = 500;
const APPINFO_MS = 3000;

/** The system's devices after a round, with the system they are of. */
export type OnDevices = (devices: DeviceRecord[], systemid: string) => void;

export interface PollerDeps {
  fetchAppInfo: (ip: string, timeoutMs: number) => Promise<AppInfo | null>;
  getDevicesBySystem: (systemid: string) => Promise<DeviceRecord[]>;
  saveDevice: (patch: DevicePatch) => Promise<unknown>;
  getDevice: (ip: string) => Promise<DeviceRecord | undefined>;
  updateDevice: (ip: string, changes: Partial<DeviceRecord>) => Promise<unknown>;
  /** A cycle's writes in one go, answering the system's devices after them (saveDeviceRound). */
  saveRound?: (systemid: string, patches: DevicePatch[], updates: Map<string, DeviceUpdate>) => Promise<DeviceRecord[]>;
  isHidden: () => boolean;
}

export function createOnlinePoller(deps: PollerDeps) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let active = false;
  let pollerGeneration = 0;

  // A round's writes one by one, for stores that cannot take them at once.
  async function saveOneByOne(systemid: string, patches: DevicePatch[], updates: Map<string, DeviceUpdate>) {
    await Promise.allSettled([
      ...patches.map((patch) => deps.saveDevice(patch)),
      ...[...updates].map(async ([ip, update]) => {
        const stored = await deps.getDevice(ip);
        if (stored) await deps.updateDevice(ip, update(stored));
      }),
    ]);
    return deps.getDevicesBySystem(systemid);
  }
  const saveRound = deps.saveRound ?? saveOneByOne;

  // An answer becomes a patch; a miss counts against the record as stored when it is written.
  // An answer later than the round's bound is a miss, and dropped when it comes.
  async function pollOne(device: DeviceRecord, systemid: string, bound: AbortSignal): Promise<DevicePatch | null> {
    const info = await raceAbort(deps.fetchAppInfo(device.ip, APPINFO_MS), bound);
    return info !== ABORTED && info ? patchFromAppInfo(device.ip, systemid, info) : null;
  }
  const missed: DeviceUpdate = (stored) => {
    const count = (stored.failCount ?? 0) + 1;
    return { failCount: count, online: count >= 2 ? 0 : stored.online };
  };

  async function pollDevices(systemid: string, onDevices: OnDevices, generation: number): Promise<void> {
    const devices = await deps.getDevicesBySystem(systemid);
    if (devices.length === 0) return;
    // One slow device must not hold the round: the others' states would wait with it.
    const bound = abortAfter(appInfoWaitMs);
    const outcomes = await Promise.allSettled(devices.map((device) => pollOne(device, systemid, bound.signal)));
    bound.release();
    const patches: DevicePatch[] = [];
    const updates = new Map<string, DeviceUpdate>();
    outcomes.forEach((outcome, i) => {
      if (outcome.status === "rejected") return; // dropped, as any failure of one device
      if (outcome.value) patches.push(outcome.value);
      else updates.set(devices[i].ip, missed);
    });
    // All writes of the cycle at once; when they fail, the list shows what is stored.
    const after = await saveRound(systemid, patches, updates).catch(() => deps.getDevicesBySystem(systemid));
    if (pollerGeneration !== generation) return; // stale: a newer start or a stop came meanwhile
    onDevices(after, systemid);
  }

  function schedulePoll(systemid: string, onDevices: OnDevices, generation: number, delay = pollInterval): void {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (!active || pollerGeneration !== generation) return;
      const cycle = deps.isHidden() ? Promise.resolve() : pollDevices(systemid, onDevices, generation);
      cycle.then(
        () => {
          if (active && pollerGeneration === generation) schedulePoll(systemid, onDevices, generation);
        },
        // A failed read of the device list leaves the poller silent until its next start.
        () => undefined,
      );
    }, delay);
  }

  function startPoller(systemid: string, onDevices: OnDevices): void {
    pollerGeneration += 1;
    const generation = pollerGeneration;
    active = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    schedulePoll(systemid, onDevices, generation, FIRST_POLL_MS);
  }

  function stopPoller(): void {
    active = false;
    pollerGeneration += 1;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  }

  return { startPoller, stopPoller, pollDevices, generation: () => pollerGeneration };
}

const poller = createOnlinePoller({
  fetchAppInfo,
  getDevicesBySystem,
  saveDevice,
  getDevice: getDeviceByIP,
  updateDevice,
  saveRound: saveDeviceRound,
  isHidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
});

export const { startPoller, stopPoller } = poller;
