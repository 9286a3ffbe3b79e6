// Shared pieces of the tests here and in preferences.
import type { DeviceRecord, SystemRecord } from "../storage";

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

/** The wired system "Hall" on 10.0.5, as the scan tests store it. */
export const hallSystem = (systemid: string): SystemRecord => ({
  systemid,
  subnet: "10.0.5",
  name: "Hall",
  wlan: 0,
  ssid: "",
  password: "",
  m7uname: "admin",
  manual: 0,
});
