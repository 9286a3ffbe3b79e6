// Shared pieces of the tests here and in preferences.
import type { DeviceRecord } from "../storage";

/** A stored device without a login, as a scan leaves it; fields override the defaults. */
export const deviceRecord = (ip: string, fields: Partial<DeviceRecord> = {}): DeviceRecord => ({
  ip,
  systemid: "s",
  username: "admin",
  passHash: "",
  favourite: 0,
  online: 1,
  failCount: 0,
  status: "",
  cName: ip,
  displayL: "",
  displayS: "",
  al: 0,
  err: 0,
  ...fields,
});
