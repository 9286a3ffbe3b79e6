// The user names the login offers. "guest" is read-only on the controller and of no use here.

import { DEFAULT_USER_NAME } from "../storage";

export const defaultUserNames: readonly string[] = [DEFAULT_USER_NAME, "user"];

export function isGuestUser(name: string | null | undefined): boolean {
  return (name ?? "").trim().toLowerCase() === "guest";
}

/**
 * The fixed names, plus a name of another account (compared with case): the chosen one, and
 * the stored one, which stays on offer after another name was chosen.
 */
export function userNameOptions(value: string | null | undefined, stored?: string | null): string[] {
  const options = [...defaultUserNames];
  for (const candidate of [stored, value]) {
    const name = (candidate ?? "").trim();
    if (name !== "" && !isGuestUser(name) && !options.includes(name)) options.push(name);
  }
  return options;
}

/** The name the select shows: the stored one unless it is empty or the guest. */
export function shownUserName(value: string | null | undefined): string {
  const name = (value ?? "").trim();
  return name === "" || isGuestUser(name) ? DEFAULT_USER_NAME : name;
}
