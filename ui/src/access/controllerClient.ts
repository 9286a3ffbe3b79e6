// Every request to a controller goes through controllerRequest: it picks plain HTTP or pinned
// HTTPS from the in-memory endpoint table, trusts a certificate on first use, learns an HTTPS
// port from a redirect, and turns the host's answer into a ControllerResponse. Nothing here
// throws: failures come back as null (or "unreachable" from fetchVersion).

import { fetchText, invoke } from "../host";
import { finiteNumber } from "../util";
import { readAppInfo, readVersionAnswer, type AppInfo, type VersionInfo } from "./answers";

export type { AppInfo, VersionInfo } from "./answers";

/** A controller's HTTPS port and the certificate fingerprint trusted for it ("" while none). */
export interface HttpsEndpoint {
  port: number;
  pin: string;
}

export interface ControllerRequestOptions {
  method?: string;
  /** Any JSON value; sent as JSON text when present. */
  body?: unknown;
  timeoutMs?: number;
  /** Plain HTTP on port 80 whatever the endpoint table says; no redirect learning. */
  plain?: boolean;
  token?: string;
  origin?: boolean;
  /** The endpoint table this request reads and learns into; the shared one unless a caller keeps its own. */
  endpoints?: EndpointTable;
}

export interface ControllerResponse {
  status: number;
  /** The body as JSON, or null when it is not JSON. */
  data: unknown;
  text: string;
  /** Present only when the controller showed another certificate than the pinned one. */
  pinMismatch?: string;
}

export type EndpointTable = Map<string, HttpsEndpoint>;

/** Controller address to its HTTPS endpoint; lives as long as the page. */
export const httpsEndpoints: EndpointTable = new Map();

const DEFAULT_TIMEOUT_MS = 5000;
const REDIRECT_STATUSES = new Set([301, 302, 307, 308]);
const LEARNING_PREFIXES = ["/login", "/logout", "/dynamic/config"];

export function getHttpsEndpoint(address: string): HttpsEndpoint | undefined {
  return httpsEndpoints.get(address);
}

/** Sets the trusted pin of an existing entry (after the user accepted a changed certificate). */
export function setHttpsEndpointPin(address: string, pin: string): void {
  const entry = httpsEndpoints.get(address);
  if (entry) entry.pin = pin;
}

/** The value when it is an integer port number 1..65535; a port written as text does not count. */
export function validPort(value: unknown): number | undefined {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 65535
    ? value
    : undefined;
}

/** The HTTPS port that a redirect to the same controller names, or undefined. */
export function httpsPortFromLocation(location: string | null | undefined, address: string): number | undefined {
  if (!location) return undefined;
  let url: URL;
  try {
    url = new URL(location);
  } catch {
    return undefined; // relative or unparsable
  }
  if (url.protocol !== "https:" || url.hostname !== address) return undefined;
  return validPort(url.port === "" ? 443 : Number(url.port));
}

/** Milliseconds to the host's whole seconds: nearest, halves up, at least 1. */
export function timeoutSeconds(timeoutMs: number | undefined): number {
  const ms = finiteNumber(timeoutMs) ?? DEFAULT_TIMEOUT_MS;
  return Math.max(1, Math.round(ms / 1000));
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function jsonText(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "";
  } catch {
    return "";
  }
}

export async function controllerRequest(
  address: string,
  path: string,
  options: ControllerRequestOptions = {},
): Promise<ControllerResponse | null> {
  return request(address, path, options, true);
}

async function request(
  address: string,
  path: string,
  options: ControllerRequestOptions,
  mayLearn: boolean,
): Promise<ControllerResponse | null> {
  const method = options.method ?? "GET";
  let bodyText: string | null = null;
  if (options.body !== undefined) {
    try {
      bodyText = JSON.stringify(options.body) ?? null;
    } catch {
      return null; // a body that cannot be written as JSON is never sent
    }
  }
  const table = options.endpoints ?? httpsEndpoints;
  const entry = options.plain ? undefined : table.get(address);

  let answer: unknown;
  try {
    answer = await invoke("http_native", {
      ip: address,
      path,
      method,
      bodyJson: bodyText,
      token: options.token ?? null,
      origin: options.origin ?? false,
      timeoutSecs: timeoutSeconds(options.timeoutMs),
      httpsPort: entry ? entry.port : null,
      pin: entry && entry.pin !== "" ? entry.pin : null,
    });
  } catch {
    return fallbackRequest(address, path, method, bodyText !== null, options, entry);
  }

  if (!isObject(answer)) return null;

  const { pinMismatch } = answer;
  if (pinMismatch !== undefined && pinMismatch !== null) {
    // The host names the new pin as a text; anything else still marks the mismatch.
    const shown = typeof pinMismatch === "string" ? pinMismatch : JSON.stringify(pinMismatch);
    return { status: 0, data: null, text: "", pinMismatch: shown };
  }

  // First use: trust what the controller showed, but only in the entry this request went
  // through; an entry replaced meanwhile belongs to someone else's decision.
  if (
    entry &&
    entry.pin === "" &&
    typeof answer.pin === "string" &&
    answer.pin !== "" &&
    table.get(address) === entry
  ) {
    entry.pin = answer.pin;
  }

  const status = typeof answer.status === "number" ? answer.status : 0;

  if (mayLearn && REDIRECT_STATUSES.has(status) && !entry && !options.plain) {
    const location = typeof answer.location === "string" ? answer.location : undefined;
    const port = httpsPortFromLocation(location, address);
    if (port !== undefined && LEARNING_PREFIXES.some((prefix) => path.startsWith(prefix))) {
      // An entry that appeared while this request ran (a login set it up) keeps its pin.
      if (!table.has(address)) table.set(address, { port, pin: "" });
      return request(address, path, options, false);
    }
  }

  const body = answer.body === undefined ? null : answer.body;
  if (isObject(body) && "raw" in body) {
    const raw = body.raw;
    return { status, data: null, text: typeof raw === "string" ? raw : jsonText(raw) };
  }
  return { status, data: body, text: jsonText(body) };
}

// Used only when the host refuses the command: the shell's HTTP client for page script. Its
// scope admits no controller URL, so in this program this ends in null.
async function fallbackRequest(
  address: string,
  path: string,
  method: string,
  hasBody: boolean,
  options: ControllerRequestOptions,
  entry: HttpsEndpoint | undefined,
): Promise<ControllerResponse | null> {
  const headers: [string, string][] = [];
  if (hasBody) headers.push(["Content-Type", "application/json"]);
  if (options.token) headers.push(["X-Session-Token", options.token]);
  const url = entry ? `https://${address}:${entry.port}${path}` : `http://${address}${path}`;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), options.timeoutMs ?? DEFAULT_TIMEOUT_MS);
  try {
    // The host's fetch takes no body; the shell's scope refuses every controller URL first.
    const answer = await fetchText(url, { method, headers, signal: abort.signal });
    let data: unknown = null;
    try {
      data = JSON.parse(answer.body);
    } catch {
      data = null;
    }
    return { status: answer.status, data, text: answer.body };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** The data of a 2xx answer, else null. */
export async function getJson(
  address: string,
  path: string,
  options: ControllerRequestOptions = {},
): Promise<unknown> {
  const result = await controllerRequest(address, path, options);
  return result && result.status >= 200 && result.status <= 299 ? result.data : null;
}

export async function fetchAppInfo(address: string, timeoutMs = 3000): Promise<AppInfo | null> {
  let answer: unknown;
  try {
    answer = await invoke("fetch_app_info_native", { ip: address });
  } catch {
    // Not tested for cName, but an answer that is no record is none.
    const first = readAppInfo(await getJson(address, "/dynamic/appInfo", { timeoutMs }));
    if (first !== null) return first;
    return readAppInfo(await getJson(address, "/dynamic/appinfo", { timeoutMs }));
  }
  const info = readAppInfo(answer);
  return info !== null && info.cName !== undefined ? info : null;
}

/**
 * The version record over plain HTTP; null for firmware without the endpoint (any answer other
 * than 200 with JSON), "unreachable" when no exchange took place.
 */
export async function fetchVersion(address: string, timeoutMs = 5000): Promise<VersionInfo | null | "unreachable"> {
  const result = await controllerRequest(address, "/dynamic/version", { timeoutMs, plain: true });
  if (result === null) return "unreachable";
  return result.status === 200 ? readVersionAnswer(result.data) : null;
}
