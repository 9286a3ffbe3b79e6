// What every answer reader is made of. A controller's JSON is read by own
// members only (an inherited "toString" or "constructor" is nobody's answer), and a member of
// the wrong type counts as absent.

import { finiteNumber } from "../../util";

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

export function numberMember(object: JsonObject | null, name: string): number | undefined {
  return finiteNumber(own(object, name));
}

/** A count that some firmware sends as text: a finite number, or decimal digits spelling one. */
export function countMember(object: JsonObject | null, name: string): number | undefined {
  const value = own(object, name);
  if (typeof value === "string") return /^[0-9]+$/.test(value) ? finiteNumber(Number(value)) : undefined;
  return finiteNumber(value);
}

/**
 * A yes/no hint as the controller sent it: true/false, 1/0, "1", "true" or null. Only its
 * truthiness is ever asked, and it is never drawn, so any JSON scalar is kept.
 */
export type Flag = boolean | number | string | null;

export function flagMember(object: JsonObject | null, name: string): Flag | undefined {
  const value = own(object, name);
  return value === null || ["boolean", "number", "string"].includes(typeof value) ? (value as Flag) : undefined;
}

export type MemberKind = "text" | "number" | "count" | "flag";
type Value<K extends MemberKind> = K extends "text" ? string : K extends "flag" ? Flag : number;
export type Schema = Readonly<Record<string, MemberKind>>;
/** The record that a schema of member kinds reads into: each member present only with its type. */
export type Members<S extends Schema> = { -readonly [M in keyof S]?: Value<S[M]> };

const READERS: Record<MemberKind, (object: JsonObject | null, name: string) => unknown> = {
  text: textMember,
  number: numberMember,
  count: countMember,
  flag: flagMember,
};

/** The members that a schema names, each read by its kind; the others are not looked at. */
export function readMembers<S extends Schema>(object: JsonObject | null, schema: S): Members<S> {
  const read: Record<string, unknown> = {};
  for (const [name, kind] of Object.entries(schema)) {
    const value = READERS[kind](object, name);
    if (value !== undefined) read[name] = value;
  }
  return read as Members<S>;
}
