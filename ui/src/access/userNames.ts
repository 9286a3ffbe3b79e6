// The user names the login offers. "guest" is read-only on the controller and of no use here.

export const defaultUserNames: readonly string[] = ["admin", "user"];

export function isGuestUser(name: string | null | undefined): boolean {
  return (name ?? "").trim().toLowerCase() === "guest";
}

/** The fixed names, plus a stored name of another account (compared with case). */
export function userNameOptions(value: string | null | undefined): string[] {
  const name = (value ?? "").trim();
  if (name === "" || isGuestUser(name) || defaultUserNames.includes(name)) return [...defaultUserNames];
  return [...defaultUserNames, name];
}

/** The name the select shows: the stored one unless it is empty or the guest. */
export function shownUserName(value: string | null | undefined): string {
  const name = (value ?? "").trim();
  return name === "" || isGuestUser(name) ? "admin" : name;
}
