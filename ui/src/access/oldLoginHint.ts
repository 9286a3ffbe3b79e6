import toast from "react-hot-toast";
import { i18n } from "../i18n";

// Once per address and run, so a user who opens the same old controller again is not nagged.
const hintShown = new Set<string>();

/** Suggests a firmware update to a controller that still uses the old login. */
export function showOldLoginHint(address: string, apiLevel: number): void {
  if (!(apiLevel < 3) || hintShown.has(address)) return;
  hintShown.add(address);
  toast(i18n.t("login_old_hint"), { id: `old-login-${address}`, duration: 8000 });
}
