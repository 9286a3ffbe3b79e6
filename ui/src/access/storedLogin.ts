// What a login takes from a device's stored record besides the password, and the one change of
// trust that the user makes for it.

import { storeCertificatePin, type DeviceRecord } from "../storage";
import { jsonObject, readMembers } from "./answers/jsonMembers";
import { setHttpsEndpointPin } from "./controllerClient";
import type { LoginHints } from "./login";

export interface StoredHintOptions {
  /**
   * Whether the login must find the stored controller at the address. The main page's login
   * with the stored password does; a password typed on the login page does not, since that page
   * is where the user goes when another controller answers there, and its login stores the new
   * controller's MAC.
   */
  identity: boolean;
}

/** The hints of a stored record; values of the wrong type (older builds stored any) are none. */
export function storedLoginHints(record: DeviceRecord | undefined, { identity }: StoredHintOptions): LoginHints {
  const { mac, ...hints } = readMembers(jsonObject(record), { mac: "text", apiLevel: "number", httpsPort: "number", certPin: "text" });
  return identity && mac !== undefined ? { mac, ...hints } : hints;
}

/**
 * The user accepted the certificate that the controller now shows: the address's HTTPS entry
 * and the stored device (when there is one) take it as their pin. Rejects when the database does;
 * the entry has the pin by then.
 */
export async function trustChangedCertificate(ip: string, fingerprint: string): Promise<void> {
  setHttpsEndpointPin(ip, fingerprint);
  await storeCertificatePin(ip, fingerprint);
}
