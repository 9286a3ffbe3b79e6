// The typed pieces that every answer reader is made of. A controller's JSON is read by own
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
