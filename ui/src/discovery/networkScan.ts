// Which networks the PC is on, and which controllers answer in one of them.
//
// Detection prefers the host's adapter list, then the Wi-Fi commands, then a local address from
// a WebRTC probe. The scan runs three phases and stops at the first that finds anything: a TCP
// pre-scan of port 80 with app-info requests to its hits, the host's app-info sweep, and
// app-info requests from the page in batches.

import { fetchAppInfo, readSweptAppInfo, type AppInfo, type SweptAppInfo } from "../access";
import { invoke } from "../host";
import { saveDevices, type DevicePatch, type DeviceRecord, type NetworkInterfaceInfo, type SystemRecord } from "../storage";
import { ABORTED, abortAfter, raceAbort } from "../util";

export const apSubnet = "192.168.4";
export const apAddress = "192.168.4.1";
export const privateAddressPrefixes = ["10.", "172.", "192."] as const;

export interface ScanResult {
  found: DeviceRecord[];
  total: number;
}

export type ProgressCallback = (progress: number) => void;

const PRESCAN_TIMEOUTS_MS = [500, 800] as const;
const PHASE1_APPINFO_MS = 3000;
const PHASE3_APPINFO_MS = 8000;
const ATTEMPT_WAIT_MS = 1500;
const SWEEP_BATCH = 15;
const WEBRTC_TRIES = 3;
const WEBRTC_PROBE_MS = 3000;

/**
 * How long the page waits for the app-info requests of one step (phase 1, one batch of phase
 * 3, one poll round): a host that has not answered by then counts as no answer. The host ends
 * every app-info exchange within four of its 3 s time-outs however the answer is paced; one
 * more covers the way across the bridge on a busy machine.
 */
export const appInfoWaitMs = 15000;
const SWEEP_BATCHES = 17;
// The host's sweep asks its seventeen batches one after another, each done within one wait.
const HOST_SWEEP_WAIT_MS = SWEEP_BATCHES * appInfoWaitMs;

const isPrivate = (address: string) => privateAddressPrefixes.some((prefix) => address.startsWith(prefix));

// ---- detection ----

function textAnswer(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export async function detectNetworks(): Promise<NetworkInterfaceInfo[]> {
  try {
    const records = await invoke<unknown>("get_network_interfaces", {});
    if (Array.isArray(records)) {
      const usable = records.filter((r: unknown): r is NetworkInterfaceInfo => {
        const record = typeof r === "object" && r !== null ? (r as Record<string, unknown>) : null;
        return record !== null && typeof record.address === "string" && isPrivate(record.address) && record.subnet !== "0.0.0";
      });
      if (usable.length > 0) return usable;
    }
  } catch {
    // the Wi-Fi path follows
  }

  let ip = "";
  let ssid = "";
  try {
    ip = textAnswer(await invoke("get_wifi_ip", {}));
    try {
      ssid = textAnswer(await invoke("get_wifi_ssid", {}));
    } catch {
      ssid = "";
    }
  } catch {
    ip = "";
    ssid = "";
  }

  const address = ip !== "" ? ip : await webrtcLocalAddress();
  if (!address) return [];
  const parts = address.split(".");
  if (parts.length !== 4) return [];
  const subnet = parts.slice(0, 3).join(".");
  if (ip === "" && ssid === "" && subnet !== apSubnet) return [];
  return [{ iface: "wlan0", address, subnet, ssid, wlan: true }];
}

// ---- WebRTC local address ----

/** The part of RTCPeerConnection that the probe uses; tests hand in a fake. */
export interface ProbePeerConnection {
  onicecandidate: ((event: { candidate: { candidate: string } | null }) => void) | null;
  onicegatheringstatechange: (() => void) | null;
  readonly iceGatheringState: string;
  createDataChannel(label: string): unknown;
  createOffer(): Promise<RTCSessionDescriptionInit>;
  setLocalDescription(description: RTCSessionDescriptionInit): Promise<void>;
  close(): void;
}

export type PeerConnectionFactory = () => ProbePeerConnection;

let cachedLocalAddress: string | undefined;

function defaultFactory(): PeerConnectionFactory | undefined {
  // Feature detection: a web view without WebRTC gives no address, without waiting.
  const Ctor = (globalThis as { RTCPeerConnection?: new (config: RTCConfiguration) => unknown }).RTCPeerConnection;
  if (typeof Ctor !== "function") return undefined;
  return () => new Ctor({ iceServers: [] }) as ProbePeerConnection;
}

const DOTTED_QUAD = /(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/;

function candidateAddress(candidate: string): string | undefined {
  const match = DOTTED_QUAD.exec(candidate);
  if (!match) return undefined;
  const address = match[0];
  return !address.startsWith("127.") && isPrivate(address) ? address : undefined;
}

/** One try: the first private address among the local ICE candidates, or none. */
export function webrtcProbe(factory: PeerConnectionFactory | undefined = defaultFactory()): Promise<string | undefined> {
  if (!factory) return Promise.resolve(undefined);
  let pc: ProbePeerConnection;
  try {
    pc = factory();
  } catch {
    return Promise.resolve(undefined);
  }
  return new Promise((resolve) => {
    let settled = false;
    const finish = (address: string | undefined) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      pc.onicecandidate = null;
      pc.onicegatheringstatechange = null;
      try {
        pc.close();
      } catch {
        // already closed
      }
      resolve(address);
    };
    const timer = setTimeout(() => finish(undefined), WEBRTC_PROBE_MS);
    pc.onicecandidate = (event) => {
      if (!event.candidate) {
        finish(undefined); // gathering ended
        return;
      }
      const address = candidateAddress(event.candidate.candidate ?? "");
      if (address) finish(address);
    };
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === "complete") finish(undefined);
    };
    try {
      pc.createDataChannel("");
      pc.createOffer()
        .then((offer) => pc.setLocalDescription(offer))
        .catch(() => finish(undefined));
    } catch {
      finish(undefined);
    }
  });
}

export async function webrtcLocalAddress(factory: PeerConnectionFactory | undefined = defaultFactory()): Promise<string | undefined> {
  if (!factory) return cachedLocalAddress;
  for (let i = 0; i < WEBRTC_TRIES; i++) {
    const address = await webrtcProbe(factory);
    if (address) {
      cachedLocalAddress = address;
      return address;
    }
  }
  return cachedLocalAddress;
}

/** Forgets the cached address (tests). */
export function resetLocalAddressCache(): void {
  cachedLocalAddress = undefined;
}

// ---- scan steps ----

export function abortableSleep(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) {
      resolve();
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

export async function tcpPreScan(subnet: string, first = 1, last = 254, signal?: AbortSignal | null): Promise<string[]> {
  if (signal?.aborted) return [];
  for (const timeoutMs of PRESCAN_TIMEOUTS_MS) {
    if (signal?.aborted) return [];
    let answer: unknown;
    try {
      answer = await invoke("scan_subnet", { subnet, startHost: first, endHost: last, port: 80, timeoutMs });
    } catch (error) {
      console.warn("TCP pre-scan failed:", error);
      return [];
    }
    if (Array.isArray(answer) && answer.length > 0) return answer.filter((a): a is string => typeof a === "string");
  }
  return [];
}

// Phases 1 and 3 and the online poller pass missing app-info values on as absent, so an existing
// record loses them.
export function patchFromAppInfo(ip: string, systemid: string, info: AppInfo): DevicePatch {
  return {
    ip,
    systemid,
    status: info.status,
    m7ok: info.m7ok ?? 1,
    cName: info.cName ? info.cName : ip,
    displayL: info.displayL,
    displayS: info.displayS,
    al: info.al,
    err: info.err,
    online: 1,
    failCount: 0,
  };
}

// The found devices of one step, saved in one transaction; on a failure none joins the result.
async function saveFound(patches: DevicePatch[]): Promise<DeviceRecord[]> {
  try {
    return await saveDevices(patches);
  } catch {
    return [];
  }
}

// The app-info records of `ips`, asked at once; an answer that comes after `ms` (or after the
// signal) is dropped, so one slow host cannot hold the others' results.
async function appInfosWithin(ips: string[], timeoutMs: number, signal: AbortSignal | null | undefined, each?: () => void) {
  const answered: { ip: string; info: AppInfo }[] = []; // in the order in which the answers came
  const bound = abortAfter(appInfoWaitMs, signal);
  try {
    await Promise.all(
      ips.map(async (ip) => {
        if (signal?.aborted) return;
        try {
          const info = await raceAbort(fetchAppInfo(ip, timeoutMs), bound.signal);
          if (info !== ABORTED && info) answered.push({ ip, info });
        } catch {
          // one host's failure does not stop the others
        }
        each?.();
      }),
    );
  } finally {
    bound.release();
  }
  return answered;
}

export async function probeFoundHosts(hosts: string[], system: SystemRecord, signal?: AbortSignal | null): Promise<DeviceRecord[]> {
  const answered = await appInfosWithin(hosts, PHASE1_APPINFO_MS, signal);
  return saveFound(answered.map(({ ip, info }) => patchFromAppInfo(ip, system.systemid, info)));
}

export async function httpSweep(
  subnet: string,
  first: number,
  last: number,
  system: SystemRecord,
  progress: ProgressCallback,
  signal?: AbortSignal | null,
): Promise<DeviceRecord[]> {
  const total = last - first + 1;
  const found: DeviceRecord[] = [];
  let done = 0;
  for (let start = first; start <= last; start += SWEEP_BATCH) {
    if (signal?.aborted) break;
    const batch: string[] = [];
    for (let n = start; n <= Math.min(last, start + SWEEP_BATCH - 1); n++) batch.push(`${subnet}.${n}`);
    // A batch's answers, saved together when it has settled.
    const answered = await appInfosWithin(batch, PHASE3_APPINFO_MS, signal, () => {
      done += 1;
      progress(done / total);
    });
    found.push(...(await saveFound(answered.map(({ ip, info }) => patchFromAppInfo(ip, system.systemid, info)))));
  }
  return found;
}

// Phase 2 fills in its own defaults for missing values.
export function patchFromSweep(record: SweptAppInfo, system: SystemRecord): DevicePatch {
  const { ip } = record;
  return {
    ip,
    systemid: system.systemid,
    status: record.status ?? "OFF",
    m7ok: record.m7ok ?? 1,
    cName: record.cName ? record.cName : ip,
    displayL: record.displayL ?? "",
    displayS: record.displayS ?? "",
    al: record.al ?? 0,
    err: record.err ?? 0,
    online: 1,
    failCount: 0,
  };
}

const empty = (): ScanResult => ({ found: [], total: 0 });

async function hostSweep(subnet: string, system: SystemRecord, progress: ProgressCallback, signal?: AbortSignal | null) {
  const bound = abortAfter(HOST_SWEEP_WAIT_MS, signal);
  const answer = await raceAbort(invoke<unknown>("scan_http_native", { subnet }), bound.signal).finally(bound.release);
  if (answer === ABORTED) {
    if (signal?.aborted) return ABORTED;
    // A sweep past its time gave nothing; the page's own requests follow.
    throw new Error("scan_http_native did not answer in time");
  }
  if (!Array.isArray(answer)) throw new Error("scan_http_native gave no list");
  const patches: DevicePatch[] = [];
  for (const entry of answer) {
    const record = readSweptAppInfo(entry);
    if (record === null) continue;
    patches.push(patchFromSweep(record, system));
  }
  // In answer order, in one transaction.
  const found = await saveDevices(patches);
  progress(1);
  return found;
}

export async function runSubnetScan(
  subnet: string,
  system: SystemRecord,
  progress: ProgressCallback,
  signal?: AbortSignal | null,
): Promise<ScanResult> {
  progress(0.02);
  const isAp = subnet === apSubnet;
  const last = isAp ? 2 : 254;
  const attempts = isAp ? 1 : 10;

  for (let m = 0; m < attempts; m++) {
    if (signal?.aborted) return empty();
    const hits = await tcpPreScan(subnet, 1, last, signal);
    const found = signal?.aborted || hits.length === 0 ? [] : await probeFoundHosts(hits, system, signal);
    progress(0.1 + (m / attempts) * 0.4);
    if (found.length > 0) return { found, total: found.length };
    if (m < attempts - 1) await abortableSleep(ATTEMPT_WAIT_MS, signal);
  }

  if (signal?.aborted) return empty();
  progress(0.55);

  try {
    const swept = await hostSweep(subnet, system, progress, signal);
    if (swept === ABORTED) return empty();
    if (swept.length > 0) return { found: swept, total: swept.length };
  } catch {
    // on to phase 3; what was stored stays
  }

  const found = await httpSweep(subnet, 1, last, system, (p) => progress(0.55 + p * 0.45), signal);
  return { found, total: found.length };
}
