// Logging in to a controller, its session token, logging out, and the address of its web
// interface. Every result is a LoginResult; nothing here throws.

import {
  controllerRequest,
  fetchVersion,
  httpsEndpoints,
  validPort,
  type ControllerResponse,
  type EndpointTable,
  type HttpsEndpoint,
  type VersionInfo,
} from "./controllerClient";
import type { LoginCredentials, ScramKeys } from "../storage";
import { finiteNumber } from "../util";
import { LOGIN_FLAGS, readLoginAnswer, type Flag, type LoginAnswer } from "./answers";
import { AP_ADDRESS } from "./apAddress";
import { authMessage, clientProof, deriveScramKeys, makeClientNonce, serverSignature } from "./scram";

/** Taken by the callers from the stored device record. */
export interface LoginHints {
  mac?: string;
  apiLevel?: number;
  httpsPort?: number;
  certPin?: string;
  /**
   * The hinted endpoint answered TLS on this very visit (the access point's probe), so a version
   * answer that names no port does not mean that HTTPS is gone.
   */
  httpsSeen?: boolean;
}

export interface LoginOk {
  kind: "ok";
  token?: string;
  defaultPwHint?: Flag;
  mustSetPassword?: Flag;
  commissioningLocked?: Flag;
  mustSetApPass?: Flag;
  apiLevel: number;
  mac: string;
  /** Absent only when the controller said "ok" to the challenge request itself. */
  login?: LoginCredentials;
  /** A copy of the HTTPS entry, present only when it has a pin. */
  https?: HttpsEndpoint;
}

export type LoginResult =
  | LoginOk
  | { kind: "fail"; sent?: false }
  | { kind: "locked"; wait: number }
  | { kind: "disabled"; who: string }
  | { kind: "identity"; mac: string }
  | { kind: "certChanged"; fingerprint: string }
  | { kind: "httpsGone" }
  | { kind: "server" }
  | { kind: "unreachable"; sent: boolean };

export interface ControllerSession {
  token: string;
  apiLevel: number;
}

/** Address or MAC (as the controller spells it) to the highest API level seen; never lowered. */
export const knownApiLevels = new Map<string, number>();
/** Address to the session of its latest login that brought a token. */
export const controllerSessions = new Map<string, ControllerSession>();

/** The endpoint and session tables a login works in: the shared ones, or those of one caller. */
export interface ControllerTables {
  readonly endpoints: EndpointTable;
  readonly sessions: Map<string, ControllerSession>;
}
const sharedTables: ControllerTables = { endpoints: httpsEndpoints, sessions: controllerSessions };

const MIN_ITER = 10000;
const MAX_ITER = 200000;

// Stored records may lack a field; a missing hash counts as none.
function passHashOf(credentials: LoginCredentials | null | undefined): string {
  return typeof credentials?.passHash === "string" ? credentials.passHash : "";
}

// Hints come from stored records, which may hold anything.
const level = (value: unknown): number => finiteNumber(value) ?? 0;

const unreachable = (sent: boolean): LoginResult => ({ kind: "unreachable", sent });
const failedBeforeSending = (): LoginResult => ({ kind: "fail", sent: false });

/** Turns a login answer into a result; the first matching rule wins. */
export function mapLoginAnswer(data: unknown, status: number): LoginResult {
  return resultOf(readLoginAnswer(data), status);
}

// A member of the wrong type counts as absent: a lock without a usable wait waits 300 s.
// The hints of an ok (flags) are copied as the controller sent them.
function resultOf(answer: LoginAnswer | null, status: number): LoginResult {
  if (answer === null) return unreachable(true);
  if (answer.resp === "locked") return { kind: "locked", wait: answer.wait ?? 300 };
  if (answer.resp === "disabled") return { kind: "disabled", who: answer.who ?? "" };
  if (answer.resp === "ok") {
    const result: LoginOk = { kind: "ok", apiLevel: 0, mac: "" };
    if (answer.token !== undefined) result.token = answer.token;
    for (const name of LOGIN_FLAGS) {
      const value = answer[name];
      if (value !== undefined) result[name] = value;
    }
    return result;
  }
  if (status === 0) return unreachable(true);
  return { kind: "fail" };
}

function certChanged(response: ControllerResponse): LoginResult {
  return { kind: "certChanged", fingerprint: response.pinMismatch ?? "" };
}

/**
 * The challenge login: at most two attempts (a "retry" answer starts the second). Resolves with
 * null when the controller asks for the plain login instead.
 */
export async function challengeLogin(
  address: string,
  name: string,
  credentials: LoginCredentials,
  timeoutMs: number,
  endpoints: EndpointTable = httpsEndpoints,
): Promise<LoginResult | null> {
  for (let attempt = 0; attempt < 2; attempt++) {
    const challenge = await controllerRequest(address, "/login/challenge", {
      method: "POST",
      body: { name },
      origin: true,
      timeoutMs,
      endpoints,
    });
    if (challenge === null) return unreachable(false);
    if (challenge.pinMismatch !== undefined) return certChanged(challenge);
    const offer = readLoginAnswer(challenge.data);
    if (offer === null) return unreachable(true);
    if (offer.resp === "legacy") return null;
    if (offer.resp !== "challenge") return resultOf(offer, challenge.status);

    const { salt, snonce, iter } = offer;
    if (
      salt === undefined ||
      salt === "" ||
      snonce === undefined ||
      snonce === "" ||
      iter === undefined ||
      !Number.isInteger(iter) ||
      iter < MIN_ITER ||
      iter > MAX_ITER
    ) {
      return failedBeforeSending();
    }

    const stored = credentials?.scram;
    const passHash = passHashOf(credentials);
    let keys: ScramKeys | null = null;
    if (stored && stored.salt === salt && stored.iter === iter) keys = stored;
    else if (passHash !== "") keys = await deriveScramKeys(passHash, salt, iter);
    if (keys === null) return failedBeforeSending();

    const cnonce = makeClientNonce();
    const message = authMessage(name, snonce, cnonce);
    let proof: string;
    let expectedSig: string;
    try {
      proof = await clientProof(keys.clientKey, message);
      expectedSig = await serverSignature(keys.serverKey, message);
    } catch {
      return failedBeforeSending();
    }

    const answer = await controllerRequest(address, "/login", {
      method: "POST",
      body: { name, snonce, cnonce, proof },
      origin: true,
      timeoutMs,
      endpoints,
    });
    if (answer === null) return unreachable(false);
    if (answer.pinMismatch !== undefined) return certChanged(answer);
    const reply = readLoginAnswer(answer.data);
    if (reply?.resp === "retry") continue;

    const result = resultOf(reply, answer.status);
    if (result.kind !== "ok") return result;
    if (reply?.sig !== expectedSig) return { kind: "server" };
    result.login = { passHash: "", scram: keys };
    return result;
  }
  return unreachable(true);
}

async function plainLogin(
  address: string,
  name: string,
  credentials: LoginCredentials,
  apiLevel: number,
  timeoutMs: number,
  endpoints: EndpointTable,
): Promise<LoginResult> {
  const passHash = passHashOf(credentials);
  if (passHash === "") return failedBeforeSending();
  const answer = await controllerRequest(address, "/login", {
    method: "POST",
    body: { name, pass: passHash },
    origin: apiLevel >= 2,
    timeoutMs,
    endpoints,
  });
  if (answer === null) return unreachable(false);
  if (answer.pinMismatch !== undefined) return certChanged(answer);
  const result = mapLoginAnswer(answer.data, answer.status);
  // Exactly the hash that got in: stored keys may come from an older password, and they
  // would be preferred over this hash at the next challenge. scram is named without a value
  // so that storing the result removes them.
  if (result.kind === "ok") result.login = { passHash, scram: undefined };
  return result;
}

function pinnedEntry(address: string, endpoints: EndpointTable): boolean {
  const entry = endpoints.get(address);
  return entry !== undefined && entry.pin !== "";
}

function raiseKnownLevel(key: string, value: number): void {
  knownApiLevels.set(key, Math.max(knownApiLevels.get(key) ?? 0, value));
}

export async function loginToController(
  address: string,
  name: string,
  credentials: LoginCredentials,
  givenHints: LoginHints = {},
  timeoutMs = 10000,
  tables: ControllerTables = sharedTables,
): Promise<LoginResult> {
  const hints: LoginHints = givenHints ?? {};
  const { endpoints, sessions } = tables;
  const version = await fetchVersion(address, timeoutMs);
  if (version === "unreachable") return unreachable(false);
  const info: VersionInfo | null = version;

  // Identity: never send credentials to another controller that took over the address.
  const mac = info?.mac ?? "";
  if (typeof hints.mac === "string" && hints.mac !== "") {
    if (mac === "") return unreachable(false);
    if (mac.toLowerCase() !== hints.mac.toLowerCase()) return { kind: "identity", mac };
  }

  // Every new controller answers at the access point's address: a level learnt there belongs
  // to whichever controller was there before, so only the mac counts.
  const knownLevel = Math.max(
    level(hints.apiLevel),
    address === AP_ADDRESS ? 0 : (knownApiLevels.get(address) ?? 0),
    mac !== "" ? (knownApiLevels.get(mac) ?? 0) : 0,
  );
  const apiLevel = Math.max(level(info?.apiLevel), knownLevel);
  // A controller known to be newer must answer the version request before anything is sent.
  if (info === null && apiLevel >= 2) return unreachable(false);
  raiseKnownLevel(address, apiLevel);
  if (mac !== "") raiseKnownLevel(mac, apiLevel);

  // Downgrade: a controller known to speak HTTPS, from its stored record or from this run's
  // entry, that names no HTTPS port gets nothing over plain HTTP. The entry stays, as a stored
  // port does.
  const hintPort = validPort(hints.httpsPort);
  const versionPort = validPort(info?.httpsPort);
  const knownHttps = hintPort !== undefined || endpoints.has(address);
  if (knownHttps && info !== null && versionPort === undefined && hints.httpsSeen !== true) {
    return { kind: "httpsGone" };
  }

  // Old firmware gives no version answer: a port that this run saw it offer HTTPS on counts as
  // a hinted one, so the hash never goes out over plain HTTP to an address known to speak TLS.
  const port = versionPort ?? hintPort ?? (info === null ? endpoints.get(address)?.port : undefined);
  if (port !== undefined) {
    // The pin belongs to the address, not to a port: a plain answer that names another port
    // (anyone on the plain path can send one) gets no certificate trusted afresh there. A
    // different certificate then asks the user, as it does for a stored pin.
    const hintPin = typeof hints.certPin === "string" && hints.certPin !== "" ? hints.certPin : undefined;
    const pin = hintPin ?? endpoints.get(address)?.pin ?? "";
    endpoints.set(address, { port, pin });
  } else {
    endpoints.delete(address);
  }

  let result: LoginResult | null = null;
  if (apiLevel >= 3) {
    result = await challengeLogin(address, name, credentials, timeoutMs, endpoints);
    // Downgrade: whoever sits on a plain HTTP path can answer "legacy" to collect the hash
    // that every challenge key derives from. A controller already known to speak the
    // challenge gets no hash then; over a pinned HTTPS entry the answer is the controller's.
    if (result === null && knownLevel >= 3 && !pinnedEntry(address, endpoints)) result = { kind: "server" };
  }
  if (result === null) result = await plainLogin(address, name, credentials, apiLevel, timeoutMs, endpoints);

  if (result.kind === "ok") {
    result.apiLevel = apiLevel;
    result.mac = mac;
    const entry = endpoints.get(address);
    if (entry && entry.pin !== "") result.https = { port: entry.port, pin: entry.pin };
    if (typeof result.token === "string" && result.token !== "") {
      sessions.set(address, { token: result.token, apiLevel });
    }
  }
  return result;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Repeats the login only while nothing got through (unreachable, nothing sent), waiting 300 ms
 * times the number of calls made; a login the controller may have counted is never repeated.
 */
export async function loginWithRetry(
  address: string,
  name: string,
  credentials: LoginCredentials,
  hints: LoginHints = {},
  retries = 2,
  tables: ControllerTables = sharedTables,
): Promise<LoginResult> {
  const calls = Math.max(0, Math.floor(retries)) + 1;
  let result: LoginResult = unreachable(false);
  for (let call = 1; call <= calls; call++) {
    if (call > 1) await sleep(300 * (call - 1));
    result = await loginToController(address, name, credentials, hints, undefined, tables);
    if (result.kind !== "unreachable" || result.sent) return result;
  }
  return result;
}

/** Forgets the address's session; controllers of level 3 or more are also told. */
export async function logoutFromController(address: string, tables: ControllerTables = sharedTables): Promise<void> {
  const session = tables.sessions.get(address);
  if (!session) return;
  tables.sessions.delete(address);
  await sendLogout(address, session, tables.endpoints);
}

/**
 * Ends the session that this login created, for a caller that will not use it (its page is
 * gone, or storing the outcome failed). A later login's session at the address stays.
 */
export async function endLoginSession(address: string, result: LoginOk): Promise<void> {
  if (typeof result.token !== "string" || result.token === "") return;
  const session = { token: result.token, apiLevel: result.apiLevel };
  if (controllerSessions.get(address)?.token === session.token) controllerSessions.delete(address);
  await sendLogout(address, session);
}

async function sendLogout(address: string, session: ControllerSession, endpoints = httpsEndpoints): Promise<void> {
  if (session.apiLevel < 3) return; // older controllers have no logout: forgetting is all
  await controllerRequest(address, "/logout", {
    method: "POST",
    body: {},
    token: session.token,
    timeoutMs: 3000,
    endpoints,
  });
}

export function sessionToken(address: string): string | undefined {
  return controllerSessions.get(address)?.token;
}

export function webInterfaceUrl(address: string, base?: string): string {
  const entry = httpsEndpoints.get(address);
  const origin = base ?? (entry ? `https://${address}:${entry.port}` : `http://${address}`);
  const token = sessionToken(address);
  return `${origin}/webserver.html${token !== undefined ? `#st=${encodeURIComponent(token)}` : ""}`;
}
