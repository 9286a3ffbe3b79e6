// What a device card shows, read from the stored record with the same rules as an answer:
// records saved by earlier builds may hold a controller's values of any type, and a value of
// the wrong type shows as absent instead of taking the page down.

import { finiteNumber } from "../util";
import type { DeviceRecord } from "../storage";
import { deviceState, type DeviceState } from "./deviceView";

export interface CardFields {
  /** `cName`, else the address. */
  name: string;
  /** `cName` as stored when it is text, else empty (the certificate dialog's name). */
  cName: string;
  displayL: string;
  displayS: string;
  status: string;
  al: number;
  err: number;
  certPin: string;
  state: DeviceState;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number => finiteNumber(value) ?? 0;

export function cardFields(device: DeviceRecord): CardFields {
  const ip = text(device.ip);
  const cName = text(device.cName);
  const al = count(device.al);
  const err = count(device.err);
  const m7ok = finiteNumber(device.m7ok);
  return {
    name: cName || ip,
    cName,
    displayL: text(device.displayL).trim(),
    displayS: text(device.displayS).trim(),
    status: text(device.status),
    al,
    err,
    certPin: text(device.certPin),
    state: deviceState({ online: device.online, m7ok, al, err }),
  };
}
