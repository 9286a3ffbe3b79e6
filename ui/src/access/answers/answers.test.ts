import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { expected, hostileAnswer, hostileJson } from "../../test/hostileJson";
import { readAppInfo, readConfigAnswer, readLoginAnswer, readSweptAppInfo, readVersionAnswer } from ".";

type Schema = Record<string, "text" | "number" | "flag">;

const APP_INFO: Schema = { cName: "text", status: "text", m7ok: "number", displayL: "text", displayS: "text", al: "number", err: "number" };
const VERSION: Schema = { mac: "text", apiLevel: "number", httpsPort: "number", name: "text" };
const CONFIG: Schema = { staSsid: "text", staIp: "text", gw: "text", netmask: "text", dhcp: "number" };
const LOGIN: Schema = {
  resp: "text",
  wait: "number",
  who: "text",
  token: "text",
  sig: "text",
  salt: "text",
  snonce: "text",
  iter: "number",
  defaultPwHint: "flag",
  mustSetPassword: "flag",
  commissioningLocked: "flag",
  mustSetApPass: "flag",
};

/** Exactly the members of the schema that have their type, unchanged; nothing else. */
function readBySchema(schema: Schema, input: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, type] of Object.entries(schema)) {
    const value = Object.hasOwn(input, name) ? expected(input[name], type) : undefined;
    if (value !== undefined) out[name] = value;
  }
  return out;
}

describe("every reader keeps the members of the right type and drops the rest", () => {
  const readers = [
    ["app info", APP_INFO, readAppInfo],
    ["version", VERSION, readVersionAnswer],
    ["configuration", CONFIG, readConfigAnswer],
    ["login", LOGIN, readLoginAnswer],
  ] as const;

  it.each(readers)("%s: arbitrary JSON in every member", (_name, schema, read) => {
    fc.assert(
      fc.property(hostileAnswer(Object.keys(schema), { extra: hostileJson }), (answer) => {
        expect(read(answer)).toEqual(readBySchema(schema, answer));
      }),
      { numRuns: 300 },
    );
  }, 30_000);

  it.each(readers)("%s: a body that is no object", (_name, _schema, read) => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.double(), fc.boolean(), fc.array(hostileJson)), (body) => {
        const result = read(body);
        // App info without a record is none; the others answered, with nothing readable.
        expect(result).toEqual(read === readAppInfo ? null : {});
      }),
    );
  });

  it("members inherited from Object are nobody's answer", () => {
    expect(readAppInfo(JSON.parse('{"__proto__":{"cName":"Evil"}}'))).toEqual({});
    expect(readLoginAnswer({ resp: "locked", wait: { toString: 1 } })).toEqual({ resp: "locked" });
    expect(readLoginAnswer(null)).toBeNull();
    expect(readVersionAnswer(null)).toBeNull();
    expect(readConfigAnswer(null)).toBeNull();
  });

  it("a sweep entry needs a text address", () => {
    expect(readSweptAppInfo({ ip: "10.0.5.9", cName: "Evil", displayL: 5 })).toEqual({ ip: "10.0.5.9", cName: "Evil" });
    expect(readSweptAppInfo({ ip: 9, cName: "Evil" })).toBeNull();
    expect(readSweptAppInfo(["10.0.5.9"])).toBeNull();
  });
});
