import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo } from "../access";
import type { DevicePatch, DeviceRecord } from "../storage";
import { appInfoWaitMs } from "./networkScan";
import { createOnlinePoller, pollInterval, type OnDevices, type PollerDeps } from "./onlinePoller";
import { deviceRecord } from "./testing";

// An in-memory device table and scripted app-info answers.
function setup(ips: string[]) {
  const table = new Map<string, DeviceRecord>();
  for (const ip of ips) {
    table.set(ip, deviceRecord(ip, { systemid: "A" }));
  }
  const answering = new Set(ips);
  const asked: string[] = [];
  let hidden = false;
  let answerDelay: Promise<void> | null = null;
  const slow = new Set<string>();
  const late: ((info: AppInfo) => void)[] = [];
  const deps: PollerDeps = {
    async fetchAppInfo(ip) {
      asked.push(ip);
      if (slow.has(ip)) return new Promise<AppInfo>((resolve) => late.push(resolve));
      if (answerDelay) await answerDelay;
      return answering.has(ip) ? ({ cName: `C-${ip}`, status: "ON" }) : null;
    },
    getDevicesBySystem(systemid) {
      return Promise.resolve([...table.values()].filter((d) => d.systemid === systemid).map((d) => ({ ...d })));
    },
    saveDevice(patch: DevicePatch) {
      const old = table.get(patch.ip)!;
      table.set(patch.ip, { ...old, ...patch });
      return Promise.resolve();
    },
    getDevice(ip) {
      const d = table.get(ip);
      return Promise.resolve(d && { ...d });
    },
    updateDevice(ip, changes) {
      table.set(ip, { ...table.get(ip)!, ...changes });
      return Promise.resolve();
    },
    isHidden: () => hidden,
  };
  return {
    poller: createOnlinePoller(deps),
    table,
    answering,
    asked,
    setHidden: (h: boolean) => (hidden = h),
    /** Requests to these hosts answer only when the test releases them. */
    slow,
    releaseLate(info: AppInfo) {
      for (const resolve of late.splice(0)) resolve(info);
    },
    hold() {
      let release!: () => void;
      answerDelay = new Promise((r) => (release = r));
      return () => {
        answerDelay = null;
        release();
      };
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("online poller", () => {
  it("first cycle after 500 ms, then every 30 s; two misses in a row mark offline, one answer brings it back", async () => {
    const s = setup(["10.0.0.1", "10.0.0.2"]);
    const onDevices = vi.fn<OnDevices>();
    s.answering.delete("10.0.0.2");
    s.poller.startPoller("A", onDevices);

    await vi.advanceTimersByTimeAsync(499);
    expect(s.asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.table.get("10.0.0.2")).toMatchObject({ online: 1, failCount: 1 });
    expect(s.table.get("10.0.0.1")).toMatchObject({ cName: "C-10.0.0.1", online: 1, failCount: 0 });
    expect(onDevices).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(pollInterval);
    expect(s.table.get("10.0.0.2")).toMatchObject({ online: 0, failCount: 2 });
    expect(onDevices.mock.calls[1][0].find((d) => d.ip === "10.0.0.2")?.online).toBe(0);

    s.answering.add("10.0.0.2");
    await vi.advanceTimersByTimeAsync(pollInterval);
    expect(s.table.get("10.0.0.2")).toMatchObject({ online: 1, failCount: 0 });
    s.poller.stopPoller();
  });

  it("sends nothing while the page is hidden, and the next tick still comes 30 s later", async () => {
    const s = setup(["10.0.0.1"]);
    s.setHidden(true);
    s.poller.startPoller("A", () => undefined);
    await vi.advanceTimersByTimeAsync(500 + pollInterval);
    expect(s.asked).toEqual([]);
    s.setHidden(false);
    await vi.advanceTimersByTimeAsync(pollInterval - 1);
    expect(s.asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.asked).toEqual(["10.0.0.1"]);
    s.poller.stopPoller();
  });

  it("a cycle that ends after a newer start writes the database but does not call back", async () => {
    const s = setup(["10.0.0.1"]);
    const stale = vi.fn();
    const fresh = vi.fn();
    const release = s.hold();
    s.poller.startPoller("A", stale);
    await vi.advanceTimersByTimeAsync(500);
    expect(s.asked).toEqual(["10.0.0.1"]);

    s.poller.startPoller("B", fresh);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.table.get("10.0.0.1")!.cName).toBe("C-10.0.0.1");
    expect(stale).not.toHaveBeenCalled();

    // the old chain is dead: only B's timer runs from here on
    s.asked.length = 0;
    await vi.advanceTimersByTimeAsync(pollInterval * 2);
    expect(s.asked).toEqual([]);
    expect(fresh).not.toHaveBeenCalled(); // B has no devices
    s.poller.stopPoller();
  });

  it("a device that never answers holds a round only for the wait: it and an offline one are grey after two rounds, and its late answers are dropped", async () => {
    const s = setup(["10.0.0.1", "10.0.0.2", "10.0.0.3"]);
    const onDevices = vi.fn();
    s.slow.add("10.0.0.3");
    s.poller.startPoller("A", onDevices);
    await vi.advanceTimersByTimeAsync(500);
    s.answering.delete("10.0.0.2"); // goes offline after the first round began

    await vi.advanceTimersByTimeAsync(appInfoWaitMs - 1);
    expect(onDevices).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onDevices).toHaveBeenCalledTimes(1);
    expect(s.table.get("10.0.0.3")).toMatchObject({ online: 1, failCount: 1 });

    await vi.advanceTimersByTimeAsync(pollInterval + appInfoWaitMs);
    await vi.advanceTimersByTimeAsync(pollInterval + appInfoWaitMs);
    expect(onDevices).toHaveBeenCalledTimes(3);
    const shown = onDevices.mock.calls[2][0] as DeviceRecord[];
    expect(Object.fromEntries(shown.map((d) => [d.ip, d.online]))).toEqual({ "10.0.0.1": 1, "10.0.0.2": 0, "10.0.0.3": 0 });

    s.releaseLate({ cName: "Late", status: "ON" });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.table.get("10.0.0.3")).toMatchObject({ online: 0, failCount: 3 });
    expect(s.table.get("10.0.0.3")!.cName).not.toBe("Late");
    s.poller.stopPoller();
  });

  it("a stop turns a pending timer into a no-op", async () => {
    const s = setup(["10.0.0.1"]);
    s.poller.startPoller("A", () => undefined);
    s.poller.stopPoller();
    await vi.advanceTimersByTimeAsync(pollInterval * 2);
    expect(s.asked).toEqual([]);
  });
});
