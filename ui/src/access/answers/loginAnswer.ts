// The answers to "/login/challenge" and "/login": one shape, told apart by `resp`.

import { jsonObject, readMembers, type Flag } from "./jsonMembers";

export interface LoginAnswer {
  /** "challenge", "legacy", "retry", "ok", "locked", "disabled", or anything else for a refusal. */
  resp?: string;
  /** Seconds to wait after a lock. */
  wait?: number;
  /** Who switched the login off; "app" for the login of apps. */
  who?: string;
  token?: string;
  defaultPwHint?: Flag;
  mustSetPassword?: Flag;
  commissioningLocked?: Flag;
  mustSetApPass?: Flag;
  /** The server signature of a challenge login. */
  sig?: string;
  salt?: string;
  snonce?: string;
  iter?: number;
}

export const LOGIN_FLAGS = ["defaultPwHint", "mustSetPassword", "commissioningLocked", "mustSetApPass"] as const;

/**
 * The checked answer of a JSON body; null for the JSON null (no usable answer). Any other value
 * is an answer with nothing in it that can be read, so it counts as a refusal.
 */
export function readLoginAnswer(data: unknown): LoginAnswer | null {
  if (data === null || data === undefined) return null;
  return readMembers(jsonObject(data), {
    resp: "text",
    wait: "number",
    who: "text",
    token: "text",
    defaultPwHint: "flag",
    mustSetPassword: "flag",
    commissioningLocked: "flag",
    mustSetApPass: "flag",
    sig: "text",
    salt: "text",
    snonce: "text",
    iter: "number",
  });
}
