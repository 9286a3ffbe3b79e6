// Shared pieces of this folder's tests.
import * as fake from "../access/fakeHost";
import { deviceRecord } from "../discovery/testing";
import type { DeviceRecord, SystemRecord } from "../storage";

/**
 * The host module for tests: the scripted fake, with the shell's open going through it too.
 *   vi.mock("../host", async (original) => (await import("./testing")).fakeShellHost(await original()));
 */
export function fakeShellHost<T extends object>(real: T) {
  return { ...real, ...fake, openUrl: (url: string) => fake.invoke("plugin:shell|open", { path: url }) };
}

export const system = (systemid: string, fields: Partial<SystemRecord> = {}): SystemRecord => ({
  systemid,
  subnet: "10.0.0",
  name: `Site ${systemid}`,
  wlan: 0,
  ssid: `Site ${systemid}`,
  password: "",
  m7uname: "admin",
  manual: 1,
  ...fields,
});

export const storedKeys = { salt: "aa", iter: 4096, clientKey: "c".repeat(64), serverKey: "d".repeat(64) };

/** A device with a stored login (hash and challenge keys). */
export const device = (ip: string, systemid: string): DeviceRecord =>
  deviceRecord(ip, { systemid, passHash: "ab".repeat(32), scram: storedKeys });
