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
const byName = (a: DeviceRecord, b: DeviceRecord) => collator.compare(a.cName ?? "", b.cName ?? "");

/** A sorted copy; the sort is stable, so equal keys keep the given order. */
export function sortDevices(devices: readonly DeviceRecord[], sortMode: string | undefined): DeviceRecord[] {
  const copy = devices.slice();
  if (sortMode === "name") return copy.sort(byName);
  if (sortMode === "ip") return copy.sort((a, b) => ipSortKey(a.ip) - ipSortKey(b.ip));
  return copy.sort((a, b) => (b.favourite ?? 0) - (a.favourite ?? 0) || byName(a, b));
}

export type DeviceState = "offline" | "warning" | "error" | "online";

/** First match wins: offline, then the warning mark, then alarms or errors. */
export function deviceState(device: Pick<DeviceRecord, "online" | "m7ok" | "al" | "err">): DeviceState {
  if (device.online !== 1) return "offline";
  if (device.m7ok === 0) return "warning";
  if ((device.al ?? 0) > 0 || (device.err ?? 0) > 0) return "error";
  return "online";
}
