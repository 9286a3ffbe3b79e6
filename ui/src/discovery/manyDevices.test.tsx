// A site full of controllers: what a scan and a poll cycle ask of the database, and which cards
// draw again.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useStore } from "zustand";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo } from "../access";
import { fakeHost } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import {
  appStore,
  db,
  getDevicesBySystem,
  saveDevice,
  saveDeviceRound,
  saveSystem,
  type DeviceRecord,
} from "../storage";
import { countIndexedDb } from "../test/idbCount";
import { DeviceList } from "./DeviceList";
import { deviceState } from "./deviceView";
import { runSubnetScan } from "./networkScan";
import { createOnlinePoller } from "./onlinePoller";
import { hallSystem } from "./testing";

vi.mock("../host", () => import("../access/fakeHost"));
// Every card works out its state colour when it draws: the count of calls is the count of draws.
vi.mock("./deviceView", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./deviceView")>();
  return { ...actual, deviceState: vi.fn(actual.deviceState) };
});

i18nSetup();
const idb = countIndexedDb();

const SYSTEM = hallSystem("A");
const hosts = Array.from({ length: 40 }, (_, i) => `10.0.5.${i + 10}`);
const appInfo = (ip: string): AppInfo => ({ cName: `C${ip}`, status: "ON", m7ok: 1, displayL: "21 °C", displayS: "", al: 0, err: 0 });

beforeEach(async () => {
  fakeHost.reset();
  await db.devices.clear();
  await db.systems.clear();
  await saveSystem(SYSTEM);
  appStore.setState({ currentSystem: SYSTEM, devices: [], settings: { sortMode: "favourite" }, scanInProgress: false });
  idb.reset();
});

describe("a scan of many controllers", () => {
  it.each([
    ["phase 1", { scan_subnet: () => hosts, fetch_app_info_native: ({ args }: { args: Record<string, unknown> }) => appInfo(String(args.ip)) }],
    ["phase 2", { scan_subnet: () => [], scan_http_native: () => hosts.map((ip) => ({ ip, ...appInfo(ip) })) }],
  ])("%s saves every found device in one transaction, reading no device list", async (_phase, handlers) => {
    fakeHost.script((call) => (handlers as Record<string, (c: typeof call) => unknown>)[call.cmd](call));
    // the waits between the first phase's attempts pass at once; IndexedDB keeps its own clock
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    try {
      const scan = runSubnetScan("10.0.5", SYSTEM, () => undefined);
      await vi.advanceTimersByTimeAsync(20000);
      expect((await scan).total).toBe(hosts.length);
    } finally {
      vi.useRealTimers();
    }
    expect(idb.count.readwrite).toBe(1);
    // the one system the new records take their user name from; one list read would be 40
    expect(idb.count.reads).toBeLessThanOrEqual(1);
    expect((await getDevicesBySystem("A")).map((d) => d.cName).sort()).toEqual(hosts.map((ip) => `C${ip}`).sort());
  });
});

describe("a poll cycle over many devices", () => {
  it("reads each device at most twice, writes in one transaction, and counts misses in it", async () => {
    for (const ip of hosts) await saveDevice({ ip, systemid: "A", ...appInfo(ip) });
    const silent = new Set(hosts.slice(0, 3));
    const poller = createOnlinePoller({
      fetchAppInfo: (ip) => Promise.resolve(silent.has(ip) ? null : appInfo(ip)),
      getDevicesBySystem,
      saveDevice,
      getDevice: (ip) => db.devices.get(ip),
      updateDevice: (ip, changes) => db.devices.update(ip, changes),
      saveRound: saveDeviceRound,
      isHidden: () => false,
    });
    const lists: DeviceRecord[][] = [];
    idb.reset();
    await poller.pollDevices("A", (list) => lists.push(list), poller.generation());
    // and the system, which must still be stored for the round to write
    expect(idb.count.reads).toBeLessThanOrEqual(2 * hosts.length + 1);
    expect(idb.count.readwrite).toBe(1);
    expect(idb.count.writes).toBe(silent.size); // the answers changed nothing
    expect(lists[0]).toEqual(await getDevicesBySystem("A"));
    expect(lists[0].find((d) => d.ip === hosts[0])).toMatchObject({ online: 1, failCount: 1 });

    await poller.pollDevices("A", (list) => lists.push(list), poller.generation());
    expect(await db.devices.get(hosts[0])).toMatchObject({ online: 0, failCount: 2 });
    expect(await db.devices.get(hosts[5])).toMatchObject({ online: 1, failCount: 0, cName: `C${hosts[5]}` });
  });
});

describe("the list of many cards", () => {
  const drawn = vi.mocked(deviceState);
  const card = (ip: string, fields: Partial<DeviceRecord> = {}) => ({ ...(appInfo(ip) as object), ...fields }) as Partial<DeviceRecord>;

  function Shown({ onDeviceClick }: { onDeviceClick: (d: DeviceRecord) => void }) {
    const devices = useStore(appStore, (s) => s.devices);
    return <DeviceList devices={devices} onDeviceClick={onDeviceClick} onRefresh={() => Promise.resolve()} onScan={() => undefined} />;
  }

  it("draws again only the card whose record changed, none for a new sort, and a click hands the current record", async () => {
    for (const ip of hosts) await saveDevice({ ip, systemid: "A", ...card(ip) });
    appStore.getState().setDevices(await getDevicesBySystem("A"), "A");
    const opened = vi.fn();
    render(<Shown onDeviceClick={opened} />);
    expect(screen.getAllByRole("listitem")).toHaveLength(hosts.length);

    // a poll cycle that changes nothing: the same records read again
    drawn.mockClear();
    act(() => appStore.getState().setDevices(hosts.map((ip) => ({ ...appStore.getState().devices.find((d) => d.ip === ip)! })), "A"));
    expect(drawn).not.toHaveBeenCalled();

    // one device changes
    await db.devices.update(hosts[7], { status: "ALARM", al: 1 });
    const fresh = await getDevicesBySystem("A");
    act(() => appStore.getState().setDevices(fresh, "A"));
    expect(drawn).toHaveBeenCalledTimes(1);

    // another order moves the cards, it does not draw them again
    drawn.mockClear();
    act(() => appStore.getState().updateSettings({ sortMode: "ip" }));
    expect(drawn).not.toHaveBeenCalled();

    fireEvent.click(screen.getByText(`C${hosts[7]}`));
    expect(opened).toHaveBeenCalledWith(expect.objectContaining({ ip: hosts[7], status: "ALARM", al: 1 }));
  });
});
