import fc from "fast-check";
import { beforeEach, describe, expect, it } from "vitest";
import { hostileAnswer, hostileJson } from "../test/hostileJson";
import { SETTINGS_KEY, createAppStore, db, getAllSystems, getSystem, readSettings, readSystem, saveDevice } from "./index";

const SYSTEM_TEXT = ["subnet", "name", "ssid", "password"];
const SYSTEM_NUMBERS = ["wlan", "manual"];
const SETTINGS = { language: "text", sortMode: "text", darkMode: "flag", checkUpdates: "flag" } as const;

/** A stored value when it has the type its field holds, else undefined; a stored flag is a boolean. */
function expected(value: unknown, type: "text" | "number" | "flag"): unknown {
  if (type === "text") return typeof value === "string" ? value : undefined;
  if (type === "flag") return typeof value === "boolean" ? value : undefined;
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

const ownValue = (input: Record<string, unknown>, name: string) => (Object.hasOwn(input, name) ? input[name] : undefined);

/** What a reader must make of a stored system: each member with its type, else empty or 0; a name, else the subnet or key. */
function expectedSystem(input: Record<string, unknown>) {
  const out: Record<string, unknown> = { systemid: input.systemid };
  for (const name of SYSTEM_TEXT) out[name] = expected(ownValue(input, name), "text") ?? "";
  for (const name of SYSTEM_NUMBERS) out[name] = expected(ownValue(input, name), "number") ?? 0;
  out.name = expected(ownValue(input, "name"), "text") ?? (out.subnet || input.systemid);
  const m7uname = expected(ownValue(input, "m7uname"), "text");
  if (m7uname !== undefined) out.m7uname = m7uname;
  return out;
}

const hostileSystem = fc
  .tuple(fc.string(), hostileAnswer([...SYSTEM_TEXT, ...SYSTEM_NUMBERS, "m7uname", "m7pwd"]))
  .map(([systemid, members]) => ({ ...members, systemid }));

beforeEach(async () => {
  localStorage.clear();
  await Promise.all([db.systems.clear(), db.devices.clear()]);
});

describe("stored systems are read as answers are", () => {
  it("arbitrary JSON in every member: each comes out with its type, or as empty", () => {
    fc.assert(
      fc.property(hostileSystem, (input) => {
        expect(readSystem(input)).toEqual(expectedSystem(input));
      }),
      { numRuns: 300 },
    );
  });

  it("a record without a text key, or no object at all, is no system", () => {
    fc.assert(
      fc.property(fc.oneof(hostileJson, hostileAnswer(["systemid", "name"])), (input) => {
        const key = typeof input === "object" && input !== null && Object.hasOwn(input, "systemid") ? (input as { systemid: unknown }).systemid : undefined;
        fc.pre(typeof key !== "string");
        expect(readSystem(input)).toBeNull();
      }),
    );
  });

  it("what the database holds is read, and left as it is stored", async () => {
    const hall = { systemid: "h", subnet: "10.0.5", name: { text: "Hall" }, wlan: "1", ssid: 5, password: "", m7uname: ["x"], manual: 1 };
    await db.systems.bulkPut([hall, { systemid: 7, name: "numeric key" }] as never[]);
    expect(await getAllSystems()).toEqual([{ systemid: "h", subnet: "10.0.5", name: "10.0.5", wlan: 0, ssid: "", password: "", manual: 1 }]);
    expect(await getSystem("h")).toMatchObject({ name: "10.0.5" });
    expect(await db.systems.get("h")).toEqual(hall);
    // a new device of that system takes the default user, as with no user stored
    const [created] = await saveDevice({ ip: "10.0.5.9", systemid: "h" });
    expect(created.username).toBe("admin");
  });
});

describe("stored settings are read as answers are", () => {
  it("arbitrary JSON in every field: each field kept only with its type, the key left as stored", () => {
    fc.assert(
      fc.property(hostileAnswer(Object.keys(SETTINGS), { extra: hostileJson }), (settings) => {
        const text = JSON.stringify({ state: { settings }, version: 0 });
        localStorage.setItem(SETTINGS_KEY, text);
        const want: Record<string, unknown> = {};
        for (const [name, type] of Object.entries(SETTINGS)) {
          // a flag is true or false; 0 and 1 are no setting
          const value = expected(ownValue(settings, name), type);
          if (value !== undefined) want[name] = value;
        }
        expect(createAppStore().getState().settings).toEqual(want);
        expect(readSettings(settings)).toEqual(want);
        expect(localStorage.getItem(SETTINGS_KEY)).toBe(text);
      }),
      { numRuns: 200 },
    );
  });
});
