// The controller client's side of commissioning through a controller's own access point: the
// local checks of the Wi-Fi settings, whether the controller wants its admin first, the send of
// the settings and what its refusals mean. Nothing here throws.

import { invoke } from "../host";
import { readConfigAnswer, type ControllerConfig } from "./answers";
import { AP_ADDRESS } from "./apAddress";
import {
  controllerRequest,
  getJson,
  httpsEndpoints,
  timeoutSeconds,
  validPort,
  type HttpsEndpoint,
  type VersionInfo,
} from "./controllerClient";
import {
  controllerSessions,
  loginWithRetry,
  logoutFromController,
  type ControllerSession,
  type ControllerTables,
  type LoginHints,
  type LoginResult,
} from "./login";
import type { LoginCredentials } from "../storage";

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
  if (version === null || version === "unreachable") return false;
  if (validPort(version.httpsPort) !== undefined) return true;
  return (version.name ?? "").toUpperCase().startsWith("RQ5");
}

/**
 * One visit of the wizard at the access point: the HTTPS endpoint it has seen, its session and the
 * credentials of its last login. Its requests and its logins go through its own tables, so work of
 * an ended visit that comes back late touches only this visit, never the one after it.
 */
export interface ApVisit extends ControllerTables {
  /** The endpoint that answered TLS on this visit; a login that set up none keeps it. */
  seen?: HttpsEndpoint;
  /** The credentials of the visit's last login, for a login again after a changed certificate. */
  credentials?: LoginCredentials;
  /** True until the page that made the visit is left. */
  isCurrent(): boolean;
  /** The entries that the visit put into the shared tables, to take back only those. */
  shared: { endpoint?: HttpsEndpoint; session?: ControllerSession };
  /** Logins and sends under way: a visit left meanwhile forgets once the last has ended. */
  running: number;
  left: boolean;
}

/** A visit of the page whose own visit `page` is; it starts knowing nothing of the access point. */
export function startApVisit(page: { isCurrent(): boolean } = { isCurrent: () => true }): ApVisit {
  const visit: ApVisit = {
    endpoints: new Map(),
    sessions: new Map(),
    isCurrent: () => !visit.left && page.isCurrent(),
    shared: {},
    running: 0,
    left: false,
  };
  return visit;
}

// While its page is shown, the shared tables hold the visit's endpoint and session, as a login
// there leaves them (the web interface takes them over from the locked step). An ended visit
// writes there no more.
function share(visit: ApVisit): void {
  if (!visit.isCurrent()) return;
  withdraw(visit);
  const endpoint = visit.endpoints.get(AP_ADDRESS);
  const session = visit.sessions.get(AP_ADDRESS);
  if (endpoint) httpsEndpoints.set(AP_ADDRESS, endpoint);
  if (session) controllerSessions.set(AP_ADDRESS, session);
  visit.shared = { endpoint, session };
}

// Takes back what the visit shared, where nobody has replaced it since.
function withdraw(visit: ApVisit): void {
  const { endpoint, session } = visit.shared;
  if (endpoint && httpsEndpoints.get(AP_ADDRESS) === endpoint) httpsEndpoints.delete(AP_ADDRESS);
  if (session && controllerSessions.get(AP_ADDRESS) === session) controllerSessions.delete(AP_ADDRESS);
  visit.shared = {};
}

// Work that needs the visit's endpoint and token to the end: leaving lets it finish, then forgets.
async function visitWork<T>(visit: ApVisit, work: () => Promise<T>): Promise<T> {
  visit.running += 1;
  try {
    return await work();
  } finally {
    visit.running -= 1;
    if (visit.running === 0 && !visit.isCurrent()) forgetApSession(visit, true);
    else share(visit);
  }
}

/**
 * The user leaves the wizard: the visit logs out and forgets now, or, while a login or a send of
 * it is under way, when that has ended; the shared tables lose its entries at once.
 */
export function leaveApVisit(visit: ApVisit): void {
  visit.left = true;
  if (visit.running === 0) forgetApSession(visit, true);
  else withdraw(visit);
}

/**
 * What an earlier page left at the access point's address in the shared tables (a session that
 * the web interface took over, a login page's): logged out and forgotten, so a new visit starts
 * from nothing.
 */
export function clearApAddress(): void {
  logoutFromController(AP_ADDRESS).catch(() => undefined);
  httpsEndpoints.delete(AP_ADDRESS);
}

/** The access point's HTTPS endpoint as far as this visit knows it. */
export function apHttpsEndpoint(visit: ApVisit): HttpsEndpoint | undefined {
  const entry = visit.endpoints.get(AP_ADDRESS);
  if (entry) return { port: entry.port, pin: entry.pin };
  return visit.seen && { ...visit.seen };
}

// Requests go through the visit's table: put back what it has seen when a failed login left none.
function apTableEntry(visit: ApVisit): HttpsEndpoint | undefined {
  const entry = visit.endpoints.get(AP_ADDRESS);
  if (entry || !visit.seen) return entry;
  const restored = { ...visit.seen };
  visit.endpoints.set(AP_ADDRESS, restored);
  return restored;
}

/** The hints of a login at the access point: the endpoint the visit has seen, pinned. */
export function apLoginHints(visit: ApVisit): LoginHints {
  const seen = apHttpsEndpoint(visit);
  return seen ? { httpsPort: seen.port, certPin: seen.pin, httpsSeen: true } : {};
}

/** The user accepted the access point's new certificate: the visit's endpoint is pinned to it. */
export function trustApCertificate(visit: ApVisit, fingerprint: string): void {
  const known = apHttpsEndpoint(visit);
  if (known === undefined) return;
  visit.seen = { port: known.port, pin: fingerprint };
  // The shared entry, while the visit has one there, is this very object.
  const entry = visit.endpoints.get(AP_ADDRESS);
  if (entry) entry.pin = fingerprint;
}

/**
 * Whether the access point answers TLS on port 443, whatever its certificate: the endpoint it
 * saw (port 443 and the certificate's fingerprint), else null. The visit keeps it for its login
 * and its sends; an endpoint the visit already knows keeps its pin, since only the user trusts a
 * changed certificate.
 */
export async function probeApHttps(visit: ApVisit, timeoutMs = 3000): Promise<HttpsEndpoint | null> {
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
    if (apHttpsEndpoint(visit) === undefined) visit.seen = { ...seen };
    return seen;
  } catch {
    return null;
  }
}

/**
 * Drops the visit's session and HTTPS endpoint of the access point. With logout the controller
 * is told as well, over the visit's own endpoint; that request is started before the endpoint
 * goes and is not awaited. Without logout (before a new login) the visit keeps the endpoint it
 * has seen.
 */
export function forgetApSession(visit: ApVisit, withLogout = false): void {
  if (withLogout) {
    logoutFromController(AP_ADDRESS, visit).catch(() => undefined);
    visit.seen = undefined;
  } else {
    visit.sessions.delete(AP_ADDRESS);
    visit.seen = apHttpsEndpoint(visit);
  }
  visit.endpoints.delete(AP_ADDRESS);
  withdraw(visit);
}

/**
 * The admin login at the access point, from no session, with the endpoint the visit has seen.
 * A visit left while it runs logs its session out again when it ends.
 */
export async function logInAtAccessPoint(
  visit: ApVisit,
  name: string,
  credentials: LoginCredentials,
): Promise<LoginResult> {
  forgetApSession(visit, false);
  const hints = apLoginHints(visit);
  return visitWork(visit, () => loginWithRetry(AP_ADDRESS, name, credentials, hints, undefined, visit));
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
 * Sends the Wi-Fi settings to the access point, with the visit's session when there is one, and
 * over the visit's pinned HTTPS endpoint whenever it knows one: plain HTTP only when it has seen
 * none. A visit left while it runs logs out once it has ended.
 */
export function postApSettings(visit: ApVisit, settings: ApSettings): Promise<ApconResult> {
  return visitWork(visit, () => sendApSettings(visit, settings));
}

async function sendApSettings(visit: ApVisit, settings: ApSettings): Promise<ApconResult> {
  const token = visit.sessions.get(AP_ADDRESS)?.token;
  const answer = await controllerRequest(AP_ADDRESS, "/apcon", {
    method: "POST",
    body: settings,
    timeoutMs: 5000,
    token,
    plain: apTableEntry(visit) === undefined,
    endpoints: visit.endpoints,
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
    visit.sessions.delete(AP_ADDRESS);
    return { ...result(false, 0, true), certChanged: answer.pinMismatch };
  }
  const { status } = answer;
  // A controller that switches to the new network may drop the connection before its answer.
  if (status === 0 || (status >= 200 && status <= 299)) return result(true, status);
  if (token === undefined && REDIRECT_OR_UNAUTHORIZED.has(status)) return result(false, status, true);
  if (token !== undefined && status === 401) {
    visit.sessions.delete(AP_ADDRESS);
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
export async function readControllerConfig(
  address: string,
  timeoutMs = 5000,
  tables?: ControllerTables,
): Promise<ControllerConfig | null> {
  const token = (tables?.sessions ?? controllerSessions).get(address)?.token;
  return readConfigAnswer(await getJson(address, "/dynamic/config", { timeoutMs, token, endpoints: tables?.endpoints }));
}

/** The access point's configuration, read with the visit's session over its endpoint (which a redirect may teach it). */
export async function readApConfig(visit: ApVisit, timeoutMs = 5000): Promise<ControllerConfig | null> {
  const config = await readControllerConfig(AP_ADDRESS, timeoutMs, visit);
  share(visit);
  return config;
}
