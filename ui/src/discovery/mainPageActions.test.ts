import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { controllerSessions, type LoginResult } from "../access";
import { fakeHost } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import {
  MANUAL_SYSTEM_KEY,
  appStore,
  db,
  saveDevice,
  saveSystem,
  type AppState,
  type DeviceRecord,
  type NetworkInterfaceInfo,
  type SystemRecord,
} from "../storage";
import { createMainPageActions, promptedSubnets, type MainPageActions as MainPage, type MainPageView } from "./mainPageActions";
import { chooseSystem, networkSignature } from "./systemChoice";
import { WAIT } from "../test/wait";

const scan = vi.hoisted(() => ({
  // Never answers: an answer would let mount's own check wait its 1.5 s on the real clock and then
  // apply "no network" (a toast, the networks emptied) in the middle of a test that runs that long.
  detectNetworks: vi.fn((): Promise<NetworkInterfaceInfo[]> => new Promise(() => undefined)),
  runSubnetScan: vi.fn((_subnet: string, _system: SystemRecord, _progress: unknown, _signal?: AbortSignal) =>
    Promise.resolve({ found: [] as DeviceRecord[], total: 0 }),
  ),
}));
vi.mock("./networkScan", () => scan);

const toasts = vi.hoisted(() => {
  const plain = vi.fn();
  return { plain, error: vi.fn<(text: string, options?: unknown) => void>(), success: vi.fn() };
});
vi.mock("react-hot-toast", () => ({ default: Object.assign(toasts.plain, { error: toasts.error, success: toasts.success }) }));

const poller = vi.hoisted(() => ({ startPoller: vi.fn(), stopPoller: vi.fn() }));
vi.mock("./onlinePoller", () => poller);

const login = vi.hoisted(() => ({ loginWithRetry: vi.fn((): Promise<LoginResult> => Promise.resolve({ kind: "fail" })) }));
vi.mock("../access", async (original) => ({ ...(await original<typeof import("../access")>()), ...login }));
vi.mock("../host", () => import("../access/fakeHost"));

i18nSetup();

const net = (iface: string, subnet: string, ssid = ""): NetworkInterfaceInfo => ({
  iface,
  address: `${subnet}.2`,
  subnet,
  ssid,
  wlan: false,
});
const sys = (systemid: string, subnet: string, extra: Partial<SystemRecord> = {}): SystemRecord => ({
  systemid,
  subnet,
  name: `System ${systemid}`,
  wlan: 0,
  ssid: "",
  password: "",
  m7uname: "admin",
  manual: 0,
  ...extra,
});

function makeView() {
  const view = {
    navigations: [] as [string, unknown][],
    prompts: [] as (string | null)[],
    questions: [] as unknown[],
    navigate: (path: string, state?: unknown) => void view.navigations.push([path, state]),
    showPrompt: (n: NetworkInterfaceInfo | null) => void view.prompts.push(n?.subnet ?? null),
    showCertificateQuestion: (q: unknown) => void view.questions.push(q),
  };
  return view satisfies MainPageView;
}

const useClock = () => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });

beforeEach(async () => {
  localStorage.clear();
  promptedSubnets.clear();
  await db.devices.clear();
  await db.systems.clear();
  fakeHost.reset();
  controllerSessions.clear();
  appStore.setState({ networks: [], currentSystem: null, currentNetwork: null, systems: [], devices: [], scanInProgress: false, abortController: null });
  vi.clearAllMocks();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("networkSignature", () => {
  it("counts adapter and subnet only, in any order", () => {
    const a = [net("eth0", "10.0.5", "x"), net("eth1", "192.168.7")];
    const b = [{ ...net("eth1", "192.168.7"), address: "192.168.7.99", wlan: true }, net("eth0", "10.0.5", "y")];
    expect(networkSignature(a)).toBe("eth0=10.0.5|eth1=192.168.7");
    expect(networkSignature(b)).toBe(networkSignature(a));
    expect(networkSignature([net("eth0", "10.0.5"), net("eth1", "10.0.5")])).not.toBe(networkSignature([net("eth0", "10.0.5")]));
  });
});

describe("chooseSystem", () => {
  const A = sys("a", "10.0.5");
  const A2 = sys("a2", "10.0.5");
  const B = sys("b", "192.168.7");
  const M = sys("m", "172.16.0", { manual: 1 });
  const both = [net("eth0", "10.0.5"), net("eth1", "192.168.7")];

  it.each([
    ["the first network's first system", both, [A, A2, B], null, null, "a"],
    ["the current one while it fits", both, [A, B], B, null, "b"],
    ["the stored one beats the first network", both, [A, B], null, "b", "b"],
    ["a manual system fits any network", [net("eth0", "10.9.9")], [A, M], M, null, "m"],
    ["a manual system needs some network", [], [A, M], M, null, null],
    ["the current one gone from the database", both, [A2, B], A, null, "a2"],
    ["nothing fits", [net("eth0", "10.9.9")], [A, B], A, null, null],
  ] as const)("%s", (_name, networks, systems, current, stored, expected) => {
    if (stored) localStorage.setItem(MANUAL_SYSTEM_KEY, stored);
    expect(chooseSystem(networks, systems, current)?.systemid ?? null).toBe(expected);
  });

  it("a stored system whose subnet is absent still counts as fitting while there is a network", () => {
    localStorage.setItem(MANUAL_SYSTEM_KEY, "b");
    expect(chooseSystem([net("eth0", "10.0.5")], [A, B], null)?.systemid).toBe("b");
  });

  it("answers the current store object itself", () => {
    const current = { ...A };
    expect(chooseSystem(both, [A, B], current)).toBe(current);
  });
});

describe("applyNetworks", () => {
  it("offers new networks one after the other and never again; a network gone before its turn is skipped", async () => {
    const view = makeView();
    const page = createMainPageActions(view);
    page.mount();
    const three = [net("eth0", "10.0.5"), net("eth1", "192.168.7"), net("eth2", "10.9.9")];
    await page.applyNetworks(three, true);
    expect(view.prompts).toEqual(["10.0.5"]);

    await page.applyNetworks([three[0], three[2]], false);
    expect(view.prompts).toEqual(["10.0.5"]); // a prompt is showing: nothing new

    page.dismissPrompt();
    expect(view.prompts.slice(1)).toEqual([null, "10.9.9"]); // 192.168.7 went away and is dropped
    page.dismissPrompt();
    await page.applyNetworks(three, false);
    expect(view.prompts.slice(-1)).toEqual([null]); // all three offered once already
    page.unmount();
  });

  it("no network: the previous system's devices go offline, the toast shows, and the system stays", async () => {
    const A = sys("a", "10.0.5");
    await saveSystem(A);
    await saveDevice({ ip: "10.0.5.9", systemid: "a" });
    appStore.setState({ currentSystem: A });
    const page = createMainPageActions(makeView());
    page.mount();
    await page.applyNetworks([], false);
    expect(await db.devices.get("10.0.5.9")).toMatchObject({ online: 0, failCount: 3 });
    expect(appStore.getState().devices.map((d) => d.online)).toEqual([0]);
    expect(appStore.getState().currentSystem).toBe(A);
    expect(toasts.error).toHaveBeenCalledWith("Not connected to a WLAN or LAN network. Please check your connection.", {
      id: "no-network",
      duration: 5000,
    });
    expect(poller.stopPoller).toHaveBeenCalled();
    page.unmount();
  });

  it("a switch from A to B toasts B's name once; the first choice does not; the poller starts 1 s or 3 s later", async () => {
    useClock();
    await saveSystem(sys("a", "10.0.5"));
    await saveSystem(sys("b", "192.168.7", { name: "Boiler house" }));
    const page = createMainPageActions(makeView());
    page.mount();

    await page.applyNetworks([net("eth0", "10.0.5")], true);
    expect(appStore.getState().currentSystem?.systemid).toBe("a");
    await vi.advanceTimersByTimeAsync(1000);
    expect(poller.startPoller).toHaveBeenLastCalledWith("a", expect.any(Function));
    expect(toasts.plain).not.toHaveBeenCalled();

    await page.applyNetworks([net("eth1", "192.168.7")], false);
    await page.applyNetworks([net("eth1", "192.168.7")], false);
    expect(appStore.getState().currentSystem?.systemid).toBe("b");
    await vi.advanceTimersByTimeAsync(2999);
    expect(poller.startPoller).toHaveBeenLastCalledWith("a", expect.any(Function));
    await vi.advanceTimersByTimeAsync(1);
    expect(poller.startPoller).toHaveBeenLastCalledWith("b", expect.any(Function));
    expect(toasts.plain).toHaveBeenCalledTimes(1);
    expect(toasts.plain).toHaveBeenCalledWith("Network changed: showing system Boiler house.", { id: "system-switch", duration: 5000 });
    page.unmount();
  });

  it("a page left while the switched system's devices load arms no poller start", async () => {
    useClock();
    await saveSystem(sys("a", "10.0.5"));
    const page = createMainPageActions(makeView());
    page.mount();
    // leave the page right after the switch, while its device list is being read
    const leave = appStore.subscribe((state) => {
      if (state.currentSystem) page.unmount();
    });
    await page.applyNetworks([net("eth0", "10.0.5")], true);
    leave();
    await vi.advanceTimersByTimeAsync(5000);
    expect(poller.startPoller).not.toHaveBeenCalled();
  });
});

describe("saveNewSystem", () => {
  it("stores the system, makes it current and chosen, and scans it at once", async () => {
    const view = makeView();
    const page = createMainPageActions(view);
    page.mount();
    const network = { ...net("wlan0", "192.168.7", "Site"), wlan: true };
    await page.applyNetworks([network], true);
    await page.saveNewSystem("Boiler house");

    const [stored] = await db.systems.toArray();
    expect(stored).toMatchObject({ subnet: "192.168.7", name: "Boiler house", wlan: 1, ssid: "Site", password: "", m7uname: "admin", manual: 0 });
    expect(localStorage.getItem(MANUAL_SYSTEM_KEY)).toBe(stored.systemid);
    expect(appStore.getState().currentSystem?.systemid).toBe(stored.systemid);
    expect(appStore.getState().currentNetwork).toEqual(network);
    expect(scan.runSubnetScan).toHaveBeenCalledWith("192.168.7", expect.objectContaining({ name: "Boiler house" }), expect.any(Function), expect.any(AbortSignal));
    expect(poller.startPoller).toHaveBeenLastCalledWith(stored.systemid, expect.any(Function));
    expect(appStore.getState().scanInProgress).toBe(false);
    page.unmount();
  });

  it("a network check while the save is stored loses no network from the queue", async () => {
    const view = makeView();
    const page = createMainPageActions(view);
    page.mount();
    const [a, b, c] = [net("eth0", "10.0.5"), net("eth1", "192.168.7"), net("eth2", "10.9.9")];
    await page.applyNetworks([a, b], true);
    expect(view.prompts).toEqual(["10.0.5"]);
    const saving = page.saveNewSystem("Office");
    await page.applyNetworks([a, b, c], false); // lands while the save writes
    await saving;
    expect(view.prompts.at(-1)).toBe("192.168.7");
    page.dismissPrompt();
    expect(view.prompts.at(-1)).toBe("10.9.9");
    page.unmount();
  });
});

describe("openDevice", () => {
  const HASH = "a".repeat(64);
  const A = sys("a", "10.0.5");

  async function device(ip: string, extra: Partial<DeviceRecord> = {}): Promise<DeviceRecord> {
    await saveSystem(A);
    const list = await saveDevice({ ip, systemid: "a", passHash: HASH, ...extra });
    return list.find((d) => d.ip === ip)!;
  }

  it("two quick clicks start one login", async () => {
    const first = await device("10.0.5.9");
    const second = await device("10.0.5.10");
    let finish!: (r: LoginResult) => void;
    login.loginWithRetry.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    const view = makeView();
    const page = createMainPageActions(view);
    const one = page.openDevice(first);
    await page.openDevice(second);
    await vi.waitFor(() => expect(login.loginWithRetry).toHaveBeenCalledTimes(1), WAIT);
    finish({ kind: "httpsGone" });
    await one;
    expect(login.loginWithRetry).toHaveBeenCalledTimes(1);
    expect(toasts.error).toHaveBeenCalledWith(expect.stringContaining("HTTPS"), { duration: 10000 });
  });

  it.each([
    ["no stored login", { passHash: "" }],
    ["a guest user name", { username: "  GuEsT " }],
  ])("%s opens the login page without a login", async (_name, extra) => {
    const d = await device("10.0.5.9", extra);
    const view = makeView();
    await createMainPageActions(view).openDevice(d);
    expect(login.loginWithRetry).not.toHaveBeenCalled();
    expect(view.navigations).toEqual([["/login/10.0.5.9", undefined]]);
  });

  it("passes the stored login and hints", async () => {
    const d = await device("10.0.5.9", { mac: "AA", apiLevel: 3 });
    await db.devices.update("10.0.5.9", { httpsPort: 8443, certPin: "f".repeat(64) });
    await createMainPageActions(makeView()).openDevice(d);
    expect(login.loginWithRetry).toHaveBeenCalledWith("10.0.5.9", "admin", { passHash: HASH, scram: undefined }, {
      mac: "AA",
      apiLevel: 3,
      httpsPort: 8443,
      certPin: "f".repeat(64),
    });
  });

  it.each([
    [
      "ok",
      { kind: "ok", apiLevel: 3, mac: "AA:01", login: { passHash: "", scram: { salt: "00", iter: 10000, clientKey: "c", serverKey: "s" } }, https: { port: 8443, pin: "p" } },
      { passHash: "", mac: "AA:01", apiLevel: 3, httpsPort: 8443, certPin: "p" },
      ["/webview/10.0.5.9", undefined],
    ],
    ["fail", { kind: "fail" }, { passHash: "", scram: undefined }, ["/login/10.0.5.9", { savedRefused: true }]],
    ["identity", { kind: "identity", mac: "BB:02" }, { passHash: "", scram: undefined, mac: "BB:02" }, ["/login/10.0.5.9", undefined]],
    ["unreachable", { kind: "unreachable", sent: false }, { online: 0, failCount: 3, passHash: HASH }, undefined],
    ["locked", { kind: "locked", wait: 60 }, { passHash: HASH, online: 1 }, undefined],
  ] as const)("a result %s stores, tells and goes as it should", async (_kind, result, stored, navigation) => {
    const d = await device("10.0.5.9", { scram: { salt: "ff", iter: 10000, clientKey: "1", serverKey: "2" } });
    appStore.setState({ currentSystem: A });
    login.loginWithRetry.mockResolvedValueOnce(result);
    const view = makeView();
    await createMainPageActions(view).openDevice(d);
    const record = await db.devices.get("10.0.5.9");
    const { scram: _absent, ...fields } = stored as Record<string, unknown>;
    expect(record).toMatchObject(fields);
    if ("scram" in stored) expect(record).not.toHaveProperty("scram");
    expect(view.navigations).toEqual(navigation ? [navigation] : []);
  });

  it("a changed certificate asks; accepting stores the pin and logs in again", async () => {
    const d = await device("10.0.5.9");
    login.loginWithRetry.mockResolvedValueOnce({ kind: "certChanged", fingerprint: "e".repeat(64) });
    login.loginWithRetry.mockResolvedValueOnce({ kind: "server" });
    const view = makeView();
    const page = createMainPageActions(view);
    await page.openDevice(d);
    expect(view.questions).toEqual([{ device: d, fingerprint: "e".repeat(64) }]);
    await page.acceptCertificate({ device: d, fingerprint: "e".repeat(64) });
    expect((await db.devices.get("10.0.5.9"))!.certPin).toBe("e".repeat(64));
    expect(login.loginWithRetry).toHaveBeenCalledTimes(2);
    expect(toasts.error).toHaveBeenLastCalledWith(expect.stringContaining("signature"), { duration: 8000 });
  });

  /** A click whose login the test answers later; the answer of an ok also opens its session. */
  async function clickWithLateLogin(page: ReturnType<typeof createMainPageActions>, d: DeviceRecord) {
    let finish!: (r: LoginResult) => void;
    login.loginWithRetry.mockImplementationOnce(
      () =>
        new Promise((resolve) => {
          finish = (r) => {
            if (r.kind === "ok" && r.token) controllerSessions.set(d.ip, { token: r.token, apiLevel: r.apiLevel });
            resolve(r);
          };
        }),
    );
    const opening = page.openDevice(d);
    await vi.waitFor(() => expect(login.loginWithRetry).toHaveBeenCalled(), WAIT);
    return async (r: LoginResult) => {
      finish(r);
      await opening;
    };
  }
  const logouts = () => fakeHost.requests().filter((r) => r.path === "/logout").map((r) => r.token);

  it.each([
    ["ok", { kind: "ok", apiLevel: 3, mac: "AA:01", token: "tok" }, { mac: "AA:01", apiLevel: 3 }, ["tok"], []],
    ["fail", { kind: "fail" }, { passHash: "" }, [], []],
    ["identity", { kind: "identity", mac: "BB:02" }, { passHash: "", mac: "BB:02" }, [], ["Another module answers at this address"]],
    ["certChanged", { kind: "certChanged", fingerprint: "e".repeat(64) }, { passHash: HASH }, [], []],
    ["locked", { kind: "locked", wait: 60 }, { passHash: HASH }, [], ["Try again in 60 s."]],
    ["server", { kind: "server" }, { passHash: HASH }, [], ["signature"]],
    ["unreachable", { kind: "unreachable", sent: true }, { passHash: HASH, online: 0, failCount: 3 }, [], ["No connection to the activated network"]],
  ] as const)("a late %s after the page was left stores what it stores, shows its error and goes nowhere", async (_kind, result, stored, loggedOut, errors) => {
    const d = await device("10.0.5.9");
    const view = makeView();
    const page = createMainPageActions(view);
    page.mount();
    const answer = await clickWithLateLogin(page, d);
    page.unmount();
    await answer(result);
    expect(await db.devices.get("10.0.5.9")).toMatchObject(stored);
    expect(view.navigations).toEqual([]);
    expect(view.questions).toEqual([]);
    expect(toasts.plain).not.toHaveBeenCalled();
    // toasts belong to the app: what a refusal says is still true
    expect(toasts.error.mock.calls.map(([text]) => text)).toEqual(errors.map((part) => expect.stringContaining(part) as unknown));
    // the session that nobody will use is ended on the controller and in the table
    await vi.waitFor(() => expect(logouts()).toEqual(loggedOut), WAIT);
    expect(controllerSessions.has("10.0.5.9")).toBe(false);
  });

  describe("login data that the user changed while the stored-data login waited wins", () => {
    const KEYS = { salt: "00", iter: 10000, clientKey: "c", serverKey: "s" };
    const results: [string, LoginResult][] = [
      ["a plain login's ok", { kind: "ok", apiLevel: 2, mac: "AA:01", token: "tok", login: { passHash: HASH, scram: undefined } }],
      ["a challenge login's ok", { kind: "ok", apiLevel: 3, mac: "AA:01", token: "tok", login: { passHash: "", scram: KEYS } }],
      ["a refusal", { kind: "fail" }],
      ["another controller", { kind: "identity", mac: "BB:02" }],
    ];
    const changes: [string, () => Promise<unknown>][] = [
      ["replaced in the settings", () => saveSystem({ ...A, m7uname: "service" }, true)],
      // the login page's login stores the user and the hash it sent
      ["typed anew on the login page", () => db.devices.update("10.0.5.9", { username: "user", passHash: "b".repeat(64), scram: undefined })],
    ];
    it.each(results.flatMap(([name, result]) => changes.map(([change, run]) => [name, change, result, run] as const)))(
      "%s, login data %s",
      async (_name, _change, result, change) => {
        const d = await device("10.0.5.9");
        appStore.setState({ currentSystem: A });
        const answer = await clickWithLateLogin(createMainPageActions(makeView()), d);
        await change();
        const { username, passHash, scram } = (await db.devices.get("10.0.5.9"))!;
        await answer(result);
        const record = await db.devices.get("10.0.5.9");
        expect(record).toMatchObject({ username, passHash });
        expect(record?.scram).toEqual(scram);
      },
    );
  });

  it("an ok whose outcome cannot be stored ends its session and stays", async () => {
    const d = await device("10.0.5.9");
    const view = makeView();
    const answer = await clickWithLateLogin(createMainPageActions(view), d);
    const update = vi.spyOn(db.devices, "update").mockRejectedValueOnce(new Error("quota"));
    await answer({ kind: "ok", apiLevel: 3, mac: "", token: "tok" });
    update.mockRestore();
    expect(view.navigations).toEqual([]);
    expect(toasts.error).toHaveBeenCalledWith("No connection to the activated network");
    await vi.waitFor(() => expect(logouts()).toEqual(["tok"]), WAIT);
    expect(controllerSessions.has("10.0.5.9")).toBe(false);
  });

  it("a late unreachable leaves the list of the system picked meanwhile", async () => {
    const B = sys("b", "192.168.7");
    await saveSystem(B);
    await saveDevice({ ip: "192.168.7.9", systemid: "b" });
    const d = await device("10.0.5.9");
    appStore.setState({ systems: [A, B], currentSystem: A });
    const page = createMainPageActions(makeView());
    page.mount();
    const answer = await clickWithLateLogin(page, d);
    await page.selectSystem(B);
    await answer({ kind: "unreachable", sent: true });
    expect(await db.devices.get("10.0.5.9")).toMatchObject({ online: 0, failCount: 3 });
    expect(appStore.getState().currentSystem).toBe(B);
    expect(appStore.getState().devices.map((x) => x.ip)).toEqual(["192.168.7.9"]);
    page.unmount();
  });
});

describe("systems from the header", () => {
  it("removing the current system moves to the next one and forgets the stored choice", async () => {
    const A = sys("a", "10.0.5");
    const B = sys("b", "192.168.7");
    await saveSystem(A);
    await saveSystem(B);
    await saveDevice({ ip: "10.0.5.9", systemid: "a" });
    await saveDevice({ ip: "192.168.7.9", systemid: "b" });
    localStorage.setItem(MANUAL_SYSTEM_KEY, "a");
    appStore.setState({ systems: [A, B], currentSystem: A, devices: await db.devices.where("systemid").equals("a").toArray() });
    await createMainPageActions(makeView()).removeSystem(A);
    expect(await db.systems.get("a")).toBeUndefined();
    expect(await db.devices.get("10.0.5.9")).toBeUndefined();
    expect(localStorage.getItem(MANUAL_SYSTEM_KEY)).toBeNull();
    expect(appStore.getState().currentSystem).toBe(B);
    expect(appStore.getState().devices.map((d) => d.ip)).toEqual(["192.168.7.9"]);
    expect(poller.startPoller).toHaveBeenLastCalledWith("b", expect.any(Function));
  });

  it("a scan that ends after the user picked another system leaves that system's list and poller alone", async () => {
    const A = sys("a", "10.0.5");
    const B = sys("b", "192.168.7");
    await saveSystem(A);
    await saveSystem(B);
    await saveDevice({ ip: "192.168.7.9", systemid: "b" });
    appStore.setState({ systems: [A, B], currentSystem: A });
    let finish!: () => void;
    scan.runSubnetScan.mockImplementationOnce(() => new Promise((r) => (finish = () => r({ found: [], total: 0 }))));
    const page = createMainPageActions(makeView());
    page.mount();
    const scanning = page.scanSystem(A);
    await page.selectSystem(B);
    await saveDevice({ ip: "10.0.5.9", systemid: "a" });
    finish();
    await scanning;
    expect(appStore.getState().devices.map((d) => d.ip)).toEqual(["192.168.7.9"]);
    expect(poller.startPoller).toHaveBeenLastCalledWith("b", expect.any(Function));
    page.unmount();
  });

  it.each([
    ["a scan", (page: MainPage, A: SystemRecord) => page.scanSystem(A), (s: AppState) => s.scanInProgress],
    ["picking a system", (page: MainPage, _A: SystemRecord, B: SystemRecord) => page.selectSystem(B), (s: AppState) => s.currentSystem?.systemid === "b"],
    ["deleting the current system", (page: MainPage, A: SystemRecord) => page.removeSystem(A), (s: AppState) => s.currentSystem?.systemid === "b"],
  ])("%s that ends after the page was left starts no poller", async (_name, action, leaveWhen) => {
    const A = sys("a", "10.0.5");
    const B = sys("b", "192.168.7");
    await saveSystem(A);
    await saveSystem(B);
    appStore.setState({ systems: [A, B], currentSystem: A });
    const page = createMainPageActions(makeView());
    page.mount();
    // the user leaves right after the action began, while it waits for the database or the scan
    const leave = appStore.subscribe((state) => {
      if (leaveWhen(state)) page.unmount();
    });
    await action(page, A, B);
    leave();
    expect(poller.startPoller).not.toHaveBeenCalled();
    expect(appStore.getState().scanInProgress).toBe(false);
  });

  it("deleting the system being scanned aborts its scan and leaves none of its devices", async () => {
    const A = sys("a", "10.0.5");
    const B = sys("b", "192.168.7");
    await saveSystem(A);
    await saveSystem(B);
    appStore.setState({ systems: [A, B], currentSystem: A });
    let signal!: AbortSignal;
    let finish!: () => Promise<void>;
    scan.runSubnetScan.mockImplementationOnce(
      (_subnet, system, _progress, s) =>
        new Promise((r) => {
          signal = s!;
          // a controller that answered just before the abort is saved after the delete
          finish = async () => {
            await saveDevice({ ip: "10.0.5.9", systemid: system.systemid });
            r({ found: [], total: 0 });
          };
        }),
    );
    const page = createMainPageActions(makeView());
    page.mount();
    const scanning = page.scanSystem(A);
    await page.removeSystem(A);
    expect(signal.aborted).toBe(true);
    await finish();
    await scanning;
    expect(await db.devices.where("systemid").equals("a").count()).toBe(0);
    expect(appStore.getState().currentSystem).toBe(B);
    page.unmount();
  });
});

describe("a scan asked for while another system's scan runs", () => {
  const A = sys("a", "10.0.5");
  const B = sys("b", "192.168.7");
  const C = sys("c", "172.16.0");
  const current = (system: SystemRecord) => appStore.setState({ currentSystem: system });

  it.each([
    ["waits and runs when that one ends", async (page: MainPage) => {
      current(B);
      await page.scanSystem(B);
    }, ["10.0.5", "192.168.7"], "b"],
    ["waits with the latest ask only", async (page: MainPage) => {
      current(B);
      await page.scanSystem(B);
      current(C);
      await page.scanSystem(C);
    }, ["10.0.5", "172.16.0"], "c"],
    ["stays waiting when the running system is asked again", async (page: MainPage) => {
      current(B);
      await page.scanSystem(B);
      await page.scanSystem(A);
    }, ["10.0.5", "192.168.7"], "b"],
    ["is dropped when the user picks another system meanwhile", async (page: MainPage) => {
      current(B);
      await page.scanSystem(B);
      await page.selectSystem(C);
    }, ["10.0.5"], "c"],
    ["is dropped when the user deletes the waiting system", async (page: MainPage) => {
      current(B);
      await page.scanSystem(B);
      await page.removeSystem(B);
    }, ["10.0.5"], "a"],
  ])("%s", async (_name, meanwhile, scanned, polled) => {
    for (const system of [A, B, C]) await saveSystem(system);
    appStore.setState({ systems: [A, B, C], currentSystem: A });
    let finish!: () => void;
    scan.runSubnetScan.mockImplementationOnce(() => new Promise((r) => (finish = () => r({ found: [], total: 0 }))));
    const page = createMainPageActions(makeView());
    page.mount();
    const scanning = page.scanSystem(A);
    await meanwhile(page);
    // the list goes on showing a scan from the ask to the end of the scan that waited
    const shown: boolean[] = [];
    const watch = appStore.subscribe((state) => void shown.push(state.scanInProgress));
    expect(appStore.getState().scanInProgress).toBe(true);
    finish();
    await scanning;
    await vi.waitFor(() => expect(appStore.getState().scanInProgress).toBe(false), WAIT);
    watch();
    expect(scan.runSubnetScan.mock.calls.map(([subnet]) => subnet)).toEqual(scanned);
    expect(shown.indexOf(false)).toBe(shown.length - 1);
    expect(poller.startPoller).toHaveBeenLastCalledWith(polled, expect.any(Function));
    page.unmount();
  });

  it("a waiting scan that runs after the user left and came back restarts the poller of the new visit", async () => {
    for (const system of [A, B]) await saveSystem(system);
    appStore.setState({ systems: [A, B], currentSystem: A });
    let finish!: () => void;
    scan.runSubnetScan.mockImplementationOnce(() => new Promise((r) => (finish = () => r({ found: [], total: 0 }))));
    const first = createMainPageActions(makeView());
    first.mount();
    const scanning = first.scanSystem(A);
    current(B);
    await first.scanSystem(B);
    first.unmount();
    const again = createMainPageActions(makeView());
    again.mount();
    finish();
    await scanning;
    await vi.waitFor(() => expect(poller.startPoller).toHaveBeenLastCalledWith("b", expect.any(Function)), WAIT);
    expect(scan.runSubnetScan).toHaveBeenLastCalledWith("192.168.7", B, expect.any(Function), expect.any(AbortSignal));
    again.unmount();
  });
});
