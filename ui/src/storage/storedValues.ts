// Readers of what storage hands back. Stored data comes from earlier builds, other tools and
// hand edits, so it is read as an answer is: own members only, and a member of the wrong type
// counts as missing. Nothing is written back; the record stays as it is stored.

import { finiteNumber } from "../util";
import type { AppSettings, SystemRecord } from "./types";

type Stored = { readonly [member: string]: unknown };

function storedObject(value: unknown): Stored | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Stored) : null;
}

function own(object: Stored, name: string): unknown {
  return Object.hasOwn(object, name) ? object[name] : undefined;
}

function textOf(object: Stored, name: string): string | undefined {
  const value = own(object, name);
  return typeof value === "string" ? value : undefined;
}

function numberOf(object: Stored, name: string): number | undefined {
  return finiteNumber(own(object, name));
}

function flagOf(object: Stored, name: string): boolean | undefined {
  const value = own(object, name);
  return typeof value === "boolean" ? value : undefined;
}

/**
 * A stored system as the pages use it, or null without a text key. A missing text reads as
 * empty and a missing number as 0, but a system without a name goes by its subnet (else its
 * key), so that the menu and the list still name it. A missing `m7uname` stays missing, since
 * new devices of such a system take the default user.
 */
export function readSystem(value: unknown): SystemRecord | null {
  const stored = storedObject(value);
  const systemid = stored ? textOf(stored, "systemid") : undefined;
  if (!stored || systemid === undefined) return null;
  const subnet = textOf(stored, "subnet") ?? "";
  const system: SystemRecord = {
    systemid,
    subnet,
    name: textOf(stored, "name") ?? (subnet || systemid),
    wlan: numberOf(stored, "wlan") ?? 0,
    ssid: textOf(stored, "ssid") ?? "",
    password: textOf(stored, "password") ?? "",
    manual: numberOf(stored, "manual") ?? 0,
  };
  const m7uname = textOf(stored, "m7uname");
  if (m7uname !== undefined) system.m7uname = m7uname;
  return system;
}

export function readSystems(values: readonly unknown[]): SystemRecord[] {
  return values.flatMap((value) => readSystem(value) ?? []);
}

/** Stored settings: each field only with its type. A field that is missing stays missing. */
export function readSettings(value: unknown): AppSettings {
  const stored = storedObject(value);
  const settings: AppSettings = {};
  if (!stored) return settings;
  const language = textOf(stored, "language");
  const darkMode = flagOf(stored, "darkMode");
  const sortMode = textOf(stored, "sortMode");
  const checkUpdates = flagOf(stored, "checkUpdates");
  if (language !== undefined) settings.language = language;
  if (darkMode !== undefined) settings.darkMode = darkMode;
  if (sortMode !== undefined) settings.sortMode = sortMode;
  if (checkUpdates !== undefined) settings.checkUpdates = checkUpdates;
  return settings;
}
