// What every answer reader is made of. A controller's JSON is read by own
// members only (an inherited "toString" or "constructor" is nobody's answer), and a member of
// the wrong type counts as absent.

/** A JSON object as parsed: own members, values of any kind. */
export type JsonObject = { readonly [member: string]: unknown };

export function jsonObject(value: unknown): JsonObject | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as JsonObject) : null;
}

function own(object: JsonObject | null, name: string): unknown {
  return object !== null && Object.hasOwn(object, name) ? object[name] : undefined;
}

export function textMember(object: JsonObject | null, name: string): string | undefined {
  const value = own(object, name);
  return typeof value === "string" ? value : undefined;
}

/** A finite number; JSON text such as 1e999 parses to Infinity, which no count or port is. */
export function numberMember(object: JsonObject | null, name: string): number | undefined {
  const value = own(object, name);
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** A yes/no flag as controllers send it: true/false, or 1/0. */
export type Flag = boolean | number;

export function flagMember(object: JsonObject | null, name: string): Flag | undefined {
  const value = own(object, name);
  return typeof value === "boolean" ? value : numberMember(object, name);
}

export type MemberKind = "text" | "number" | "flag";
type Value<K extends MemberKind> = K extends "text" ? string : K extends "number" ? number : Flag;
/** The record that a schema of member kinds reads into: each member present only with its type. */
export type Members<S extends Record<string, MemberKind>> = { -readonly [M in keyof S]?: Value<S[M]> };

/** The members that a schema names, each read by its kind; the others are not looked at. */
export function readMembers<S extends Record<string, MemberKind>>(object: JsonObject | null, schema: S): Members<S> {
  const read: Record<string, unknown> = {};
  for (const [name, kind] of Object.entries(schema)) {
    const value =
      kind === "text" ? textMember(object, name) : kind === "number" ? numberMember(object, name) : flagMember(object, name);
    if (value !== undefined) read[name] = value;
  }
  return read as Members<S>;
}
