import { describe, expect, it } from "vitest";
import { deviceRecord } from "../discovery/testing";
import type { DeviceRecord } from "../storage";
import { storedLoginHints } from "./storedLogin";

const PIN = "ab".repeat(32);

describe("login hints from a stored record", () => {
  const full = deviceRecord("10.0.5.9", { mac: "00:11:22:33:44:55", apiLevel: 3, httpsPort: 443, certPin: PIN });
  const wrong = { ...deviceRecord("10.0.5.9"), mac: 5, apiLevel: "3", httpsPort: Infinity, certPin: { pin: PIN } } as unknown as DeviceRecord;

  it.each([
    ["the main page checks the controller's identity", full, true, { mac: "00:11:22:33:44:55", apiLevel: 3, httpsPort: 443, certPin: PIN }],
    ["the login page does not", full, false, { apiLevel: 3, httpsPort: 443, certPin: PIN }],
    ["values of the wrong type are no hints", wrong, true, {}],
    ["no record, no hints", undefined, true, {}],
  ])("%s", (_name, record, identity, hints) => {
    expect(storedLoginHints(record, { identity })).toEqual(hints);
  });
});
