// The answers to "/login/challenge" and "/login": one shape, told apart by `resp`.

import { flagMember, jsonObject, numberMember, textMember, type Flag } from "./jsonMembers";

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
  const object = jsonObject(data);
  const answer: LoginAnswer = {};
  const texts = ["resp", "who", "token", "sig", "salt", "snonce"] as const;
  for (const name of texts) {
    const value = textMember(object, name);
    if (value !== undefined) answer[name] = value;
  }
  const wait = numberMember(object, "wait");
  const iter = numberMember(object, "iter");
  if (wait !== undefined) answer.wait = wait;
  if (iter !== undefined) answer.iter = iter;
  for (const name of LOGIN_FLAGS) {
    const value = flagMember(object, name);
    if (value !== undefined) answer[name] = value;
  }
  return answer;
}
