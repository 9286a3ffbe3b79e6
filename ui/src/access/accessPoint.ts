// The controller client's side of commissioning through a controller's own access point: the
// local checks of the Wi-Fi settings, whether the controller wants its admin first, the send of
// the settings and what its refusals mean. Nothing here throws.

import { invoke } from "../host";
import { AP_ADDRESS } from "./apAddress";
import {
  controllerRequest,
  getJson,
  httpsEndpoints,
  setHttpsEndpointPin,
  timeoutSeconds,
  validPort,
  type HttpsEndpoint,
  type VersionInfo,
} from "./controllerClient";
import { controllerSessions, logoutFromController, sessionToken, type LoginHints } from "./login";

export { AP_ADDRESS };

/** The Wi-Fi settings sent to "/apcon"; keys in the order the controller reads them. */
export interface ApSettings {
  ssid: string;
  pass: string;
  stip: string;
  gw: string;
  netmask: string;
  dhcp: number;
}

export interface ApconResult {
  ok: boolean;
  /** The controller's refusal text, empty when there is none. */
  message: string;
  /** The HTTP status, 0 when there is none. */
  status: number;
  /** The wizard must log in (again) before the next send. */
  needsLogin: boolean;
  /** The fingerprint that the access point presented instead of the pinned one. */
  certChanged?: string;
}

/** The message keys that the access-point functions hand back. */
export type ApMessageKey =
  | "apcon_ssid_invalid"
  | "apcon_key_invalid"
  | "apcon_ip_invalid"
  | "apcon_not_admin"
  | "apcon_session_expired"
  | "apcon_change_defaults"
  | "apcon_rs485"
  | "apcon_ip_in_ap_net";

// Each part: 250-255, 200-249, one or two digits (leading zero allowed), or 100-199.
const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;
const REDIRECT_OR_UNAUTHORIZED = new Set([301, 302, 307, 308, 401]);

const encoder = new TextEncoder();
const utf8Length = (text: string) => encoder.encode(text).length;

export function isDottedQuad(text: string): boolean {
  return DOTTED_QUAD.test(text);
}

/** The first local check that the settings fail, in the controller's own order; else nothing. */
export function validateApSettings(settings: ApSettings): ApMessageKey | undefined {
  const ssidBytes = utf8Length(settings.ssid);
  if (ssidBytes < 1 || ssidBytes > 32) return "apcon_ssid_invalid";
  const keyBytes = utf8Length(settings.pass);
  if (keyBytes !== 0 && (keyBytes < 8 || keyBytes > 63)) return "apcon_key_invalid";
  if (settings.dhcp === 0 && ![settings.stip, settings.gw, settings.netmask].every(isDottedQuad)) {
    return "apcon_ip_invalid";
  }
  return undefined;
}

/** Whether the version answer says that the controller takes settings only from its admin. */
export function apNeedsLogin(version: VersionInfo | null | "unreachable"): boolean {
  if (version === null || version === "unreachable" || typeof version !== "object") return false;
  if (validPort(version.httpsPort) !== undefined) return true;
  const name = typeof version.name === "string" ? version.name : "";
  return name.toUpperCase().startsWith("RQ5");
}

// The HTTPS endpoint that this visit has seen the access point answer on: the probe's, or the
// one that a login or a redirect put into the table. Forgetting the session for a new login
// keeps it, so that login goes over the same pinned TLS and nothing of the visit falls back to
// port 80; forgetting with logout ends the visit and clears it.
let seenEndpoint: HttpsEndpoint | undefined;

/** The access point's HTTPS endpoint as far as this visit knows it. */
export function apHttpsEndpoint(): HttpsEndpoint | undefined {
  const entry = httpsEndpoints.get(AP_ADDRESS);
  if (entry) return { port: entry.port, pin: entry.pin };
  return seenEndpoint && { ...seenEndpoint };
}

// Requests go through the table: put back what the visit has seen when a failed login left none.
function apTableEntry(): HttpsEndpoint | undefined {
  const entry = httpsEndpoints.get(AP_ADDRESS);
  if (entry || !seenEndpoint) return entry;
  const restored = { ...seenEndpoint };
  httpsEndpoints.set(AP_ADDRESS, restored);
  return restored;
}

/** The hints of a login at the access point: the endpoint the visit has seen, pinned. */
export function apLoginHints(): LoginHints {
  const seen = apHttpsEndpoint();
  return seen ? { httpsPort: seen.port, certPin: seen.pin, httpsSeen: true } : {};
}

/** The user accepted the access point's new certificate: the visit's endpoint is pinned to it. */
export function trustApCertificate(fingerprint: string): void {
  const known = apHttpsEndpoint();
  if (known === undefined) return;
  seenEndpoint = { port: known.port, pin: fingerprint };
  setHttpsEndpointPin(AP_ADDRESS, fingerprint);
}

/**
 * Whether the access point answers TLS on port 443, whatever its certificate: the endpoint it
 * saw (port 443 and the certificate's fingerprint), else null. The visit keeps it for its login
 * and its sends; an endpoint the visit already knows keeps its pin, since only the user trusts a
 * changed certificate.
 */
export async function probeApHttps(timeoutMs = 3000): Promise<HttpsEndpoint | null> {
  try {
    const answer = await invoke<unknown>("http_native", {
      ip: AP_ADDRESS,
      path: "/dynamic/version",
      method: "GET",
      bodyJson: null,
      token: null,
      origin: false,
      timeoutSecs: timeoutSeconds(timeoutMs),
      httpsPort: 443,
      pin: null,
    });
    if (typeof answer !== "object" || answer === null) return null;
    const pin = (answer as { pin?: unknown }).pin;
    if (typeof pin !== "string" || pin === "") return null;
    const seen = { port: 443, pin };
    if (apHttpsEndpoint() === undefined) seenEndpoint = { ...seen };
    return seen;
  } catch {
    return null;
  }
}

/**
 * Drops the access point's session and HTTPS endpoint. With logout the controller is told as
 * well; that request is started before the endpoint goes, so it still uses the endpoint's port
 * and pin, and it is not awaited. Without logout (before a new login) the visit keeps the
 * endpoint it has seen.
 */
export function forgetApSession(withLogout = false): void {
  if (withLogout) {
    logoutFromController(AP_ADDRESS).catch(() => undefined);
    seenEndpoint = undefined;
  } else {
    controllerSessions.delete(AP_ADDRESS);
    seenEndpoint = apHttpsEndpoint();
  }
  httpsEndpoints.delete(AP_ADDRESS);
}

// A refusal comes as {"err": text} or as the body itself, often a JSON string.
function refusalText(data: unknown, text: string): string {
  if (typeof data === "object" && data !== null && !Array.isArray(data)) {
    const err = (data as { err?: unknown }).err;
    if (typeof err === "string") return err;
  }
  // The parsed string keeps characters that its JSON text would show escaped.
  if (typeof data === "string") return data;
  let plain = text;
  if (plain.startsWith('"')) plain = plain.slice(1);
  if (plain.endsWith('"')) plain = plain.slice(0, -1);
  return plain;
}

/**
 * Sends the Wi-Fi settings to the access point, with the session when there is one, and over the
 * visit's pinned HTTPS endpoint whenever it knows one: plain HTTP only when it has seen none.
 */
export async function postApSettings(settings: ApSettings): Promise<ApconResult> {
  const token = sessionToken(AP_ADDRESS);
  const answer = await controllerRequest(AP_ADDRESS, "/apcon", {
    method: "POST",
    body: settings,
    timeoutMs: 5000,
    token,
    plain: apTableEntry() === undefined,
  });
  const result = (ok: boolean, status: number, needsLogin = false, message = ""): ApconResult => ({
    ok,
    message,
    status,
    needsLogin,
  });

  if (answer === null) return result(false, 0);
  if (answer.pinMismatch !== undefined) {
    // No token for that certificate; the endpoint keeps its pin until the user decides.
    controllerSessions.delete(AP_ADDRESS);
    return { ...result(false, 0, true), certChanged: answer.pinMismatch };
  }
  const { status } = answer;
  // A controller that switches to the new network may drop the connection before its answer.
  if (status === 0 || (status >= 200 && status <= 299)) return result(true, status);
  if (token === undefined && REDIRECT_OR_UNAUTHORIZED.has(status)) return result(false, status, true);
  if (token !== undefined && status === 401) {
    controllerSessions.delete(AP_ADDRESS);
    return result(false, 401, true);
  }
  return result(false, status, false, refusalText(answer.data, answer.text));
}

/** The message key for a refusal text of the controller, or nothing for an unknown text. */
export function mapApconRefusal(text: string): ApMessageKey | undefined {
  const lower = text.trim().toLowerCase();
  if (lower === "forbidden") return "apcon_not_admin";
  if (lower === "unauthorized") return "apcon_session_expired";
  if (lower.startsWith("change the admin password")) return "apcon_change_defaults";
  if (lower.includes("rs-485")) return "apcon_rs485";
  if (lower.includes("access point network")) return "apcon_ip_in_ap_net";
  if (lower.startsWith("ssid must be")) return "apcon_ssid_invalid";
  if (lower.startsWith("wi-fi key must be")) return "apcon_key_invalid";
  if (lower.startsWith("invalid static ip")) return "apcon_ip_invalid";
  return undefined;
}

/** The data of a 2xx answer to "/dynamic/config", read with the address's session if any; else null. */
export async function readControllerConfig(address: string, timeoutMs = 5000): Promise<unknown> {
  return getJson(address, "/dynamic/config", { timeoutMs, token: sessionToken(address) });
}
