import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost, type HostCall } from "../access/fakeHost";
import { db, getDevicesBySystem, saveSystem } from "../storage";
import {
  appInfoWaitMs,
  detectNetworks,
  resetLocalAddressCache,
  runSubnetScan,
  webrtcLocalAddress,
  webrtcProbe,
  type ProbePeerConnection,
  type ScanResult,
} from "./networkScan";
import { deviceRecord, hallSystem } from "./testing";
import { hostRefuses } from "../test/hostRefusal";

vi.mock("../host", () => import("../access/fakeHost"));

const SYSTEM = hallSystem("sys-a");

// Timers are faked, but not setImmediate: the in-memory IndexedDB schedules its work on it.
const useClock = () => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });

beforeEach(async () => {
  fakeHost.reset();
  resetLocalAddressCache();
  await db.devices.clear();
  await db.systems.clear();
  await saveSystem(SYSTEM);
});
afterEach(() => {
  vi.useRealTimers();
});

const cmds = () => fakeHost.calls.map((c) => c.cmd);

function host(handlers: Record<string, (call: HostCall) => unknown>) {
  fakeHost.script((call) => {
    const handler = handlers[call.cmd];
    if (!handler) hostRefuses(`no script for ${call.cmd}`);
    return handler(call);
  });
}

describe("detectNetworks", () => {
  const lan = (address: string, subnet: string, iface = "eth0") => ({ iface, address, subnet, ssid: iface, wlan: false });

  it("keeps the host's private records unchanged and in order, and asks nothing else", async () => {
    const records = [lan("10.0.5.2", "10.0.5"), lan("169.254.10.5", "169.254.10", "eth1"), lan("192.168.7.2", "192.168.7", "eth2")];
    host({ get_network_interfaces: () => records });
    expect(await detectNetworks()).toEqual([records[0], records[2]]);
    expect(cmds()).toEqual(["get_network_interfaces"]);
  });

  it.each([
    ["a Wi-Fi address from the host", "192.168.1.20", "", undefined, [{ iface: "wlan0", address: "192.168.1.20", subnet: "192.168.1", ssid: "", wlan: true }]],
    ["only an SSID, and a WebRTC address", "", "Site", "192.168.1.20", [{ iface: "wlan0", address: "192.168.1.20", subnet: "192.168.1", ssid: "Site", wlan: true }]],
    ["nothing but a WebRTC address in the access-point network", "", "", "192.168.4.2", [{ iface: "wlan0", address: "192.168.4.2", subnet: "192.168.4", ssid: "", wlan: true }]],
    ["nothing but a WebRTC address elsewhere", "", "", "192.168.1.20", []],
    ["no address at all", "", "Site", undefined, []],
  ])("drops unusable host records and falls back: %s", async (_name, ip, ssid, rtc, expected) => {
    host({
      get_network_interfaces: () => [lan("169.254.10.5", "169.254.10"), lan("10.0.0.7", "0.0.0")],
      get_wifi_ip: () => ip,
      get_wifi_ssid: () => ssid,
    });
    const candidates = rtc ? [rtc] : [];
    const detected = await withPeer(candidates, () => detectNetworks());
    expect(detected).toEqual(expected);
  });

  it("a rejected get_wifi_ip leaves both empty and does not ask for the SSID", async () => {
    host({
      get_network_interfaces: () => {
        hostRefuses("rejected");
      },
      get_wifi_ip: () => {
        hostRefuses("rejected");
      },
    });
    expect(await detectNetworks()).toEqual([]);
    expect(cmds()).toEqual(["get_network_interfaces", "get_wifi_ip"]);
  });
});

// ---- WebRTC ----

class FakePeer implements ProbePeerConnection {
  static instances: FakePeer[] = [];
  onicecandidate: ProbePeerConnection["onicecandidate"] = null;
  onicegatheringstatechange: (() => void) | null = null;
  iceGatheringState = "new";
  closed = false;
  labels: string[] = [];
  constructor(
    private readonly candidates: string[],
    private readonly endGathering = true,
    private readonly failOffer = false,
  ) {
    FakePeer.instances.push(this);
  }
  createDataChannel(label: string) {
    this.labels.push(label);
    return {};
  }
  createOffer() {
    if (this.failOffer) return Promise.reject(new Error("no offer"));
    return Promise.resolve({ type: "offer" as const, sdp: "" });
  }
  setLocalDescription() {
    queueMicrotask(() => {
      for (const c of this.candidates) this.onicecandidate?.({ candidate: { candidate: c } });
      if (this.endGathering) this.onicecandidate?.({ candidate: null });
    });
    return Promise.resolve();
  }
  close() {
    this.closed = true;
  }
}

const candidate = (address: string) => `candidate:1 1 udp 2122260223 ${address} 54321 typ host generation 0`;

async function withPeer<T>(addresses: string[], run: () => Promise<T>): Promise<T> {
  const original = (globalThis as Record<string, unknown>).RTCPeerConnection;
  (globalThis as Record<string, unknown>).RTCPeerConnection = class {
    constructor() {
      return new FakePeer(addresses.map(candidate));
    }
  };
  try {
    return await run();
  } finally {
    (globalThis as Record<string, unknown>).RTCPeerConnection = original;
  }
}

describe("webrtc probe", () => {
  beforeEach(() => {
    FakePeer.instances = [];
  });

  it("without RTCPeerConnection gives none at once", async () => {
    expect((globalThis as Record<string, unknown>).RTCPeerConnection).toBeUndefined();
    expect(await webrtcLocalAddress()).toBeUndefined();
  });

  it("skips loopback, public and host-name candidates and takes the first private address, closing the connection", async () => {
    const pc = new FakePeer([candidate("abc-def.local"), candidate("127.0.0.1"), candidate("8.8.8.8"), candidate("10.1.2.3"), candidate("192.168.1.9")]);
    expect(await webrtcProbe(() => pc)).toBe("10.1.2.3");
    expect(pc.closed).toBe(true);
    expect(pc.labels).toEqual([""]);
  });

  it("ends with none when gathering ends, after 3 s without an end, or when the offer fails", async () => {
    expect(await webrtcProbe(() => new FakePeer([candidate("host.local")]))).toBeUndefined();
    expect(await webrtcProbe(() => new FakePeer([], true, true))).toBeUndefined();

    useClock();
    const silent = new FakePeer([candidate("host.local")], false);
    let settled: unknown = "pending";
    void webrtcProbe(() => silent).then((v) => (settled = v));
    await vi.advanceTimersByTimeAsync(2999);
    expect(settled).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBeUndefined();
    expect(silent.closed).toBe(true);
  });

  it("tries three times, then falls back to the address of an earlier success", async () => {
    const found = await webrtcLocalAddress(() => new FakePeer([candidate("192.168.4.2")]));
    expect(found).toBe("192.168.4.2");
    FakePeer.instances = [];
    expect(await webrtcLocalAddress(() => new FakePeer([]))).toBe("192.168.4.2");
    expect(FakePeer.instances).toHaveLength(3);
  });
});

// ---- scan ----

const info = (cName: string, extra: Record<string, unknown> = {}) => ({ cName, ...extra });

describe("runSubnetScan", () => {
  it("phase 1: pre-scan hits are asked for their app info, stored with defaults, and nothing else runs", async () => {
    const progress: number[] = [];
    host({
      scan_subnet: () => ["10.0.5.9", "10.0.5.10", "10.0.5.11"],
      fetch_app_info_native: ({ args }) =>
        args.ip === "10.0.5.11" ? null : info(args.ip === "10.0.5.9" ? "Boiler" : "", { status: "ON", al: 2 }),
    });
    const result = await runSubnetScan("10.0.5", SYSTEM, (p) => progress.push(p));

    expect(result.total).toBe(2);
    expect(result.found.map((d) => d.ip).sort()).toEqual(["10.0.5.10", "10.0.5.9"]);
    expect(cmds().filter((c) => c === "scan_subnet")).toHaveLength(1);
    expect(cmds()).not.toContain("scan_http_native");
    expect(fakeHost.calls[0].args).toEqual({ subnet: "10.0.5", startHost: 1, endHost: 254, port: 80, timeoutMs: 500 });
    expect(progress).toEqual([0.02, 0.1]);

    const stored = await getDevicesBySystem(SYSTEM.systemid);
    expect(stored.find((d) => d.ip === "10.0.5.10")).toMatchObject({ cName: "10.0.5.10", m7ok: 1, status: "ON", al: 2, err: 0, online: 1 });
  });

  it("an empty first pre-scan tries again with 800 ms", async () => {
    const timeouts: number[] = [];
    host({
      scan_subnet: ({ args }) => (timeouts.push(args.timeoutMs), args.timeoutMs === 800 ? ["10.0.5.3"] : []),
      fetch_app_info_native: () => info("A"),
    });
    expect((await runSubnetScan("10.0.5", SYSTEM, () => undefined)).total).toBe(1);
    expect(timeouts).toEqual([500, 800]);
  });

  it("a hit that never answers costs all ten attempts with their waits before phase 2", async () => {
    useClock();
    const progress: number[] = [];
    host({
      scan_subnet: () => ["10.0.5.3"],
      fetch_app_info_native: () => null,
      scan_http_native: () => [{ ip: "10.0.5.3", cName: "Late" }],
    });
    const done = runSubnetScan("10.0.5", SYSTEM, (p) => progress.push(p));
    await vi.advanceTimersByTimeAsync(13499);
    expect(cmds()).not.toContain("scan_http_native");
    await vi.advanceTimersByTimeAsync(1);
    const result = await done;
    expect(result.found.map((d) => d.cName)).toEqual(["Late"]);
    expect(cmds().filter((c) => c === "scan_subnet")).toHaveLength(10);
    expect(progress.slice(0, 11).map((p) => +p.toFixed(2))).toEqual([0.02, 0.1, 0.14, 0.18, 0.22, 0.26, 0.3, 0.34, 0.38, 0.42, 0.46]);
    expect(progress.slice(11)).toEqual([0.55, 1]);
  });

  it("the access-point network: hosts 1 and 2, one attempt, no wait", async () => {
    useClock();
    host({ scan_subnet: () => [], scan_http_native: () => [{ ip: "192.168.4.1", cName: "AP" }] });
    const result = await runSubnetScan("192.168.4", SYSTEM, () => undefined);
    expect(result.total).toBe(1);
    expect(fakeHost.calls.filter((c) => c.cmd === "scan_subnet").map((c) => c.args.endHost)).toEqual([2, 2]);
  });

  it("phase 2 fills in its defaults; phase 3 passes missing values on and runs 17 batches with falling-back progress", async () => {
    useClock();
    host({ scan_subnet: () => [], scan_http_native: () => [{ ip: "10.0.5.4" }] });
    const p2 = runSubnetScan("10.0.5", SYSTEM, () => undefined);
    await vi.advanceTimersByTimeAsync(20000);
    await p2;
    expect(await db.devices.get("10.0.5.4")).toMatchObject({ status: "OFF", cName: "10.0.5.4", displayL: "", al: 0, err: 0, m7ok: 1 });

    fakeHost.reset();
    const progress: number[] = [];
    let inFlight = 0;
    let most = 0;
    host({
      scan_subnet: () => [],
      scan_http_native: () => [],
      fetch_app_info_native: async ({ args }) => {
        inFlight++;
        most = Math.max(most, inFlight);
        await Promise.resolve();
        inFlight--;
        return args.ip === "10.0.5.200" ? info("Sweep") : null;
      },
    });
    const p3 = runSubnetScan("10.0.5", SYSTEM, (p) => progress.push(p));
    await vi.advanceTimersByTimeAsync(20000);
    const result = await p3;
    expect(result.found.map((d) => d.ip)).toEqual(["10.0.5.200"]);
    expect(await db.devices.get("10.0.5.200")).toMatchObject({ status: "", cName: "Sweep", m7ok: 1 });
    expect(cmds().filter((c) => c === "fetch_app_info_native")).toHaveLength(254);
    expect(most).toBeLessThanOrEqual(15);
    const i = progress.indexOf(1);
    expect(progress[i + 1]).toBeCloseTo(0.55 + 0.45 / 254);
    expect(progress[progress.length - 1]).toBeCloseTo(1);
  });

  // One such record used to be stored as sent, and every card render of it threw.
  const HOSTILE = { cName: "Evil", displayL: 5, displayS: { toString: 1 }, status: ["ON"], al: "9", err: { e: 1 }, m7ok: "0" };

  it("phase 2 stores a value of the wrong type as missing: its own defaults", async () => {
    useClock();
    host({ scan_subnet: () => [], scan_http_native: () => [{ ip: "10.0.5.4", ...HOSTILE }, { ip: 7, cName: "No address" }] });
    const done = runSubnetScan("10.0.5", SYSTEM, () => undefined);
    await vi.advanceTimersByTimeAsync(20000);
    expect((await done).found.map((d) => d.ip)).toEqual(["10.0.5.4"]);
    expect(await db.devices.get("10.0.5.4")).toMatchObject({ cName: "Evil", displayL: "", displayS: "", status: "OFF", al: 0, err: 0, m7ok: 1 });
  });

  it("phase 1 passes a value of the wrong type on as missing", async () => {
    useClock();
    await db.devices.put(deviceRecord("10.0.5.3", { displayL: "old", al: 2 }));
    host({ scan_subnet: () => ["10.0.5.3"], fetch_app_info_native: () => HOSTILE });
    await runSubnetScan("10.0.5", SYSTEM, () => undefined);
    const stored = await db.devices.get("10.0.5.3");
    expect(stored).toMatchObject({ cName: "Evil", m7ok: 1 });
    for (const field of ["displayL", "displayS", "status", "al", "err"]) expect(stored).not.toHaveProperty(field);
  });

  it("a rejected host sweep leads on to phase 3", async () => {
    useClock();
    host({
      scan_subnet: () => [],
      scan_http_native: () => {
        hostRefuses("rejected");
      },
      fetch_app_info_native: ({ args }) => (args.ip === "10.0.5.7" ? info("Three") : null),
    });
    const done = runSubnetScan("10.0.5", SYSTEM, () => undefined);
    await vi.advanceTimersByTimeAsync(20000);
    expect((await done).found.map((d) => d.cName)).toEqual(["Three"]);
  });

  it("a rejected pre-scan warns and skips its 800 ms try, in every attempt", async () => {
    useClock();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    host({
      scan_subnet: () => {
        hostRefuses("refused");
      },
      scan_http_native: () => [{ ip: "10.0.5.1", cName: "X" }],
    });
    const done = runSubnetScan("10.0.5", SYSTEM, () => undefined);
    await vi.advanceTimersByTimeAsync(20000);
    await done;
    expect(warn).toHaveBeenCalledWith("TCP pre-scan failed:", "refused");
    expect(cmds().filter((c) => c === "scan_subnet")).toHaveLength(10);
    warn.mockRestore();
  });

  it("an abort during the waits of phase 1 ends the scan empty before phase 2", async () => {
    useClock();
    const controller = new AbortController();
    host({ scan_subnet: () => ["10.0.5.3"], fetch_app_info_native: () => null, scan_http_native: () => [] });
    const done = runSubnetScan("10.0.5", SYSTEM, () => undefined, controller.signal);
    await vi.advanceTimersByTimeAsync(2000);
    controller.abort();
    expect(await done).toEqual({ found: [], total: 0 });
    expect(cmds()).not.toContain("scan_http_native");
  });

  // A host that answers the app-info request with a head and then one byte at a time holds its
  // request for as long as the host's ceiling; the page must not wait for it any longer.
  describe("one slow host does not hold a step", () => {
    const PHASE1_WAITS_MS = 9 * 1500; // ten attempts of a pre-scan that finds nothing

    // Answers for hosts that are slow: each resolves only when the test says so.
    function lateAnswers() {
      const pending = new Map<string, (value: unknown) => void>();
      return {
        answer: (ip: string) => new Promise((resolve) => pending.set(ip, resolve)),
        release(ip: string, value: unknown) {
          pending.get(ip)?.(value);
        },
      };
    }

    it("phase 1: the answering host's card comes when the wait ends; the slow host is no answer, also when it answers later", async () => {
      useClock();
      const late = lateAnswers();
      host({
        scan_subnet: () => ["10.0.5.9", "10.0.5.20"],
        fetch_app_info_native: ({ args }) => (args.ip === "10.0.5.20" ? late.answer(args.ip) : info("Boiler")),
      });
      let result: ScanResult | undefined;
      const done = runSubnetScan("10.0.5", SYSTEM, () => undefined).then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(appInfoWaitMs - 1);
      expect(result).toBeUndefined();
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(result!.found.map((d) => d.ip)).toEqual(["10.0.5.9"]);
      expect(cmds()).not.toContain("scan_http_native");

      late.release("10.0.5.20", info("Drip"));
      await vi.advanceTimersByTimeAsync(0);
      expect(await db.devices.get("10.0.5.20")).toBeUndefined();
    });

    it("phase 3: a batch waits no longer than the wait, counts the slow host as done, and the next batches go on", async () => {
      useClock();
      const late = lateAnswers();
      const progress: number[] = [];
      host({
        scan_subnet: () => [],
        scan_http_native: () => [],
        fetch_app_info_native: ({ args }) => (args.ip === "10.0.5.5" ? late.answer(args.ip) : args.ip === "10.0.5.200" ? info("Far") : null),
      });
      let result: ScanResult | undefined;
      const done = runSubnetScan("10.0.5", SYSTEM, (p) => progress.push(p)).then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(PHASE1_WAITS_MS);
      await vi.advanceTimersByTimeAsync(appInfoWaitMs - 1);
      expect(cmds().filter((c) => c === "fetch_app_info_native")).toHaveLength(15);
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(result!.found.map((d) => d.ip)).toEqual(["10.0.5.200"]);
      expect(cmds().filter((c) => c === "fetch_app_info_native")).toHaveLength(254);
      expect(progress[progress.length - 1]).toBeCloseTo(1);

      late.release("10.0.5.5", info("Drip"));
      await vi.advanceTimersByTimeAsync(0);
      expect(await db.devices.get("10.0.5.5")).toBeUndefined();
    });

    it("phase 2: a host sweep that has not answered after seventeen waits gives way to phase 3, and its late list is dropped", async () => {
      useClock();
      let sweepAnswer!: (value: unknown) => void;
      host({
        scan_subnet: () => [],
        scan_http_native: () => new Promise((resolve) => (sweepAnswer = resolve)),
        fetch_app_info_native: ({ args }) => (args.ip === "10.0.5.7" ? info("Three") : null),
      });
      let result: ScanResult | undefined;
      const done = runSubnetScan("10.0.5", SYSTEM, () => undefined).then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(PHASE1_WAITS_MS);
      await vi.advanceTimersByTimeAsync(17 * appInfoWaitMs - 1);
      expect(cmds()).not.toContain("fetch_app_info_native");
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(result!.found.map((d) => d.cName)).toEqual(["Three"]);

      sweepAnswer([{ ip: "10.0.5.8", cName: "Late sweep" }]);
      await vi.advanceTimersByTimeAsync(0);
      expect(await db.devices.get("10.0.5.8")).toBeUndefined();
    });
  });

  it("an abort while the host sweeps ends at once; one in phase 3 keeps what was stored", async () => {
    useClock();
    const first = new AbortController();
    host({ scan_subnet: () => [], scan_http_native: () => new Promise(() => undefined) });
    const p2 = runSubnetScan("10.0.5", SYSTEM, () => undefined, first.signal);
    await vi.advanceTimersByTimeAsync(15000);
    first.abort();
    expect(await p2).toEqual({ found: [], total: 0 });

    fakeHost.reset();
    const second = new AbortController();
    host({
      scan_subnet: () => [],
      scan_http_native: () => [],
      fetch_app_info_native: ({ args }) => {
        if (args.ip === "10.0.5.20") second.abort();
        return args.ip === "10.0.5.2" ? info("Early") : null;
      },
    });
    const p3 = runSubnetScan("10.0.5", SYSTEM, () => undefined, second.signal);
    await vi.advanceTimersByTimeAsync(15000);
    const result = await p3;
    expect(result.found.map((d) => d.cName)).toEqual(["Early"]);
    // hosts .21 to .30 start after the abort and are skipped; no later batch starts
    expect(cmds().filter((c) => c === "fetch_app_info_native")).toHaveLength(20);
  });
});
