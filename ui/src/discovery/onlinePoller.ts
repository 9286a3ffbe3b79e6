// Keeps the device states of one system fresh: every 30 s each device is asked for its app-info
// record. One missed answer leaves a device online, two in a row mark it offline, one answer
// brings it back. Every start and stop moves the generation on, which turns older timers and
// cycles into no-ops.

import { fetchAppInfo, type AppInfo } from "../access";
import { db, getDevicesBySystem, saveDevice, type DevicePatch, type DeviceRecord } from "../storage";
import { patchFromAppInfo } from "./networkScan";

export const pollInterval = 30000;
const FIRST_POLL_MS = 500;
const APPINFO_MS = 3000;

export type OnDevices = (devices: DeviceRecord[]) => void;

export interface PollerDeps {
  fetchAppInfo(ip: string, timeoutMs: number): Promise<AppInfo | null>;
  getDevicesBySystem(systemid: string): Promise<DeviceRecord[]>;
  saveDevice(patch: DevicePatch): Promise<unknown>;
  getDevice(ip: string): Promise<DeviceRecord | undefined>;
  updateDevice(ip: string, changes: Partial<DeviceRecord>): Promise<unknown>;
  isHidden(): boolean;
}

export function createOnlinePoller(deps: PollerDeps) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let active = false;
  let pollerGeneration = 0;

  async function pollOne(device: DeviceRecord, systemid: string): Promise<void> {
    const info = await deps.fetchAppInfo(device.ip, APPINFO_MS);
    if (info) {
      await deps.saveDevice(patchFromAppInfo(device.ip, systemid, info));
      return;
    }
    const stored = await deps.getDevice(device.ip);
    if (!stored) return;
    const count = (stored.failCount ?? 0) + 1;
    await deps.updateDevice(device.ip, { failCount: count, online: count >= 2 ? 0 : stored.online });
  }

  async function pollDevices(systemid: string, onDevices: OnDevices, generation: number): Promise<void> {
    const devices = await deps.getDevicesBySystem(systemid);
    if (devices.length === 0) return;
    await Promise.allSettled(devices.map((device) => pollOne(device, systemid)));
    if (pollerGeneration !== generation) return; // stale: a newer start or a stop came meanwhile
    onDevices(await deps.getDevicesBySystem(systemid));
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
  getDevice: (ip) => db.devices.get(ip),
  updateDevice: (ip, changes) => db.devices.update(ip, changes),
  isHidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
});

export const { startPoller, stopPoller } = poller;
