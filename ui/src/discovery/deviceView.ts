// How the list orders devices and which state colour a card shows.

import type { DeviceRecord } from "../storage";

export const sortOptions = [
  { key: "favourite", label: "Favourites" },
  { key: "name", label: "Name" },
  { key: "ip", label: "IP" },
] as const;

export const pullThreshold = 64;
export const pullCap = pullThreshold * 1.5;

/** Every part as three hex digits, read as one number: 192.168.1.10 sorts after 192.168.1.2. */
export function ipSortKey(address: string): number {
  const hex = address
    .split(".")
    .map((part) => {
      const n = Number.parseInt(part, 10);
      return (Number.isNaN(n) ? 0 : n).toString(16).padStart(3, "0");
    })
    .join("");
  return Number.parseInt(hex, 16);
}

const collator = new Intl.Collator();

// Sort keys are worked out once per device, not in every comparison.
function sortedBy<K>(devices: readonly DeviceRecord[], key: (d: DeviceRecord) => K, compare: (a: K, b: K) => number): DeviceRecord[] {
  return devices
    .map((device) => ({ device, key: key(device) }))
    .sort((a, b) => compare(a.key, b.key))
    .map((entry) => entry.device);
}

/** A sorted copy; the sort is stable, so equal keys keep the given order. */
export function sortDevices(devices: readonly DeviceRecord[], sortMode: string | undefined): DeviceRecord[] {
  if (sortMode === "name") return sortedBy(devices, (d) => d.cName ?? "", collator.compare);
  if (sortMode === "ip") return sortedBy(devices, (d) => ipSortKey(d.ip), (a, b) => a - b);
  return sortedBy(
    devices,
    (d) => ({ favourite: d.favourite ?? 0, name: d.cName ?? "" }),
    (a, b) => b.favourite - a.favourite || collator.compare(a.name, b.name),
  );
}

export type DeviceState = "offline" | "warning" | "error" | "online";

/** First match wins: offline, then the warning mark, then alarms or errors. */
export function deviceState(device: Pick<DeviceRecord, "online" | "m7ok" | "al" | "err">): DeviceState {
  if (device.online !== 1) return "offline";
  if (device.m7ok === 0) return "warning";
  if ((device.al ?? 0) > 0 || (device.err ?? 0) > 0) return "error";
  return "online";
}
