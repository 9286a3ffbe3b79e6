// Arbitrary JSON as a hostile or broken controller can send it, for property tests: any JSON
// value, plus objects built to trip a careless reader (members named like Object's own, a
// "__proto__" that JSON.parse makes an own member, a toString that is no function).
import fc from "fast-check";

const TRAP_KEYS = ["toString", "valueOf", "constructor", "__proto__", "length", "then", "raw"];

/** An object parsed from JSON text, so a "__proto__" member is an own member as a parse makes it. */
const trapObject = fc
  .array(fc.tuple(fc.constantFrom(...TRAP_KEYS), fc.jsonValue({ maxDepth: 2 })), { maxLength: 4 })
  .map((entries) => JSON.parse(`{${entries.map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`).join(",")}}`) as unknown);

const edgeValues = fc.constantFrom<unknown>(
  "",
  " ",
  "\u0000",
  "{{wait}}",
  "   padded   ",
  0,
  -1,
  1.5,
  2 ** 53,
  Number.MAX_VALUE,
  Infinity, // JSON text such as 1e999 parses to this
  true,
  false,
  null,
  [],
  {},
);

export const hostileJson: fc.Arbitrary<unknown> = fc.oneof(
  { weight: 3, arbitrary: fc.jsonValue({ maxDepth: 3 }) },
  { weight: 2, arbitrary: trapObject },
  { weight: 2, arbitrary: edgeValues },
);

/** An answer object whose named members each hold hostile JSON, or are missing. */
export function hostileAnswer(members: readonly string[], extra: Record<string, fc.Arbitrary<unknown>> = {}) {
  const model: Record<string, fc.Arbitrary<unknown>> = {};
  for (const name of members) model[name] = hostileJson;
  return fc.record({ ...model, ...extra }, { requiredKeys: [] }) as fc.Arbitrary<Record<string, unknown>>;
}
