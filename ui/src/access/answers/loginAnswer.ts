// The answers to "/login/challenge" and "/login": one shape, told apart by `resp`.

import { jsonObject, readMembers, type Members } from "./jsonMembers";

export const LOGIN_MEMBERS = {
  /** "challenge", "legacy", "retry", "ok", "locked", "disabled", or anything else for a refusal. */
  resp: "text",
  /** Seconds to wait after a lock; some firmware sends them as text. */
  wait: "count",
  /** Who switched the login off; "app" for the login of apps. */
  who: "text",
  token: "text",
  defaultPwHint: "flag",
  mustSetPassword: "flag",
  commissioningLocked: "flag",
  mustSetApPass: "flag",
  /** The server signature of a challenge login. */
  sig: "text",
  salt: "text",
  snonce: "text",
  iter: "number",
} as const;

export type LoginAnswer = Members<typeof LOGIN_MEMBERS>;

export const LOGIN_FLAGS = ["defaultPwHint", "mustSetPassword", "commissioningLocked", "mustSetApPass"] as const;

/**
 * The checked answer of a JSON body; null for the JSON null (no usable answer). Any other value
 * is an answer with nothing in it that can be read, so it counts as a refusal.
 */
export function readLoginAnswer(data: unknown): LoginAnswer | null {
  if (data === null || data === undefined) return null;
  return readMembers(jsonObject(data), LOGIN_MEMBERS);
}
