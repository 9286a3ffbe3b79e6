import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { hostileAnswer, hostileJson } from "../../test/hostileJson";
import {
  APP_INFO_MEMBERS,
  CONFIG_MEMBERS,
  LOGIN_MEMBERS,
  VERSION_MEMBERS,
  readAppInfo,
  readConfigAnswer,
  readLoginAnswer,
  readSweptAppInfo,
  readVersionAnswer,
  type MemberKind,
} from ".";

const isDigits = (value: unknown) => typeof value === "string" && /^[0-9]+$/.test(value);
const isScalar = (value: unknown) => value === null || ["boolean", "number", "string"].includes(typeof value);

/** Whether a member of this kind may come out as `output` when the answer held `input`. */
const ALLOWED: Record<MemberKind, (input: unknown, output: unknown) => boolean> = {
  text: (input, output) => typeof input === "string" && output === input,
  number: (input, output) => Number.isFinite(input) && Object.is(output, input),
  flag: (input, output) => isScalar(input) && Object.is(output, input),
  count: (input, output) =>
    Number.isFinite(input) ? Object.is(output, input) : isDigits(input) && Number.isFinite(output) && output === Number(input),
};

// Digit texts too, so that a count as text comes up often enough.
const member = fc.oneof(hostileJson, fc.stringMatching(/^[0-9]{1,24}$/));

describe("every reader keeps the members of the right type and drops the rest", () => {
  const readers = [
    ["app info", APP_INFO_MEMBERS, readAppInfo],
    ["version", VERSION_MEMBERS, readVersionAnswer],
    ["configuration", CONFIG_MEMBERS, readConfigAnswer],
    ["login", LOGIN_MEMBERS, readLoginAnswer],
  ] as const;

  it.each(readers)("%s: arbitrary JSON in every member", (_name, schema, read) => {
    const kinds: Readonly<Record<string, MemberKind>> = schema;
    const names = Object.keys(kinds);
    const answers = hostileAnswer(names, { ...Object.fromEntries(names.map((name) => [name, member])), extra: hostileJson });
    fc.assert(
      fc.property(answers, (answer) => {
        const out: Record<string, unknown> = { ...read(answer) };
        // What comes out is the answer's own, of its kind, and unchanged (a count as text reads as its number).
        for (const [name, value] of Object.entries(out)) {
          expect(Object.hasOwn(kinds, name), name).toBe(true);
          expect(Object.hasOwn(answer, name), name).toBe(true);
          expect(ALLOWED[kinds[name]](answer[name], value), name).toBe(true);
        }
        // And nothing of its kind is dropped.
        for (const name of names) {
          if (Object.hasOwn(answer, name) && ALLOWED[kinds[name]](answer[name], answer[name])) {
            expect(out[name], name).toBe(answer[name]);
          }
        }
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

describe("a lock's wait", () => {
  const waitOf = (wait: unknown) => readLoginAnswer({ resp: "locked", wait })?.wait;

  it("is a finite number, or decimal digits as text read as their number", () => {
    fc.assert(
      fc.property(fc.nat(), fc.nat({ max: 5 }), (seconds, zeros) => {
        expect(waitOf(seconds)).toBe(seconds);
        expect(waitOf("0".repeat(zeros) + String(seconds))).toBe(seconds);
      }),
    );
    fc.assert(
      fc.property(fc.double({ noNaN: true, noDefaultInfinity: true }), (seconds) => {
        expect(waitOf(seconds)).toBe(seconds);
      }),
    );
  });

  it("is absent for anything else", () => {
    fc.assert(
      fc.property(
        hostileJson.filter((value) => !Number.isFinite(value) && !isDigits(value)),
        (wait) => {
          expect(waitOf(wait)).toBeUndefined();
        },
      ),
    );
  });

  it.each([
    ["60", 60],
    ["0060", 60],
    ["0", 0],
    ["9".repeat(400), undefined], // digits beyond any finite number
    [" 60", undefined],
    ["60 s", undefined],
    ["-60", undefined],
    ["6e1", undefined],
    ["0x3c", undefined],
    ["６０", undefined], // full-width digits
    ["", undefined],
  ])("%j reads as %j", (text, seconds) => {
    expect(waitOf(text)).toBe(seconds);
  });
});
