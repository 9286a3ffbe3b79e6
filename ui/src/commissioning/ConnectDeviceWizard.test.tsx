import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createHash } from "node:crypto";
import toast, { Toaster } from "react-hot-toast";
import { Link, MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AP_ADDRESS, controllerSessions, formatFingerprint, httpsEndpoints, knownApiLevels, readConfigAnswer } from "../access";
import { answer, fakeHost, type HostCall } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import { appStore, db, deleteSystem, getDevicesBySystem, saveDevice, saveSystem, type SystemRecord } from "../storage";
import { ConnectDeviceWizard } from "./index";
import { buildApSettings, formFromConfig, initialForm } from "./wizardForm";
import { WAIT } from "../test/wait";

vi.mock("../host", () => import("../access/fakeHost"));

i18nSetup();

const PIN = "f".repeat(64);
const STEP4 = "Select the target WLAN for the device";
const NO_CONTROLLER = /Please connect to the device WLAN access point "HaldenAP-xxx"/;

interface FakeAp {
  appInfo?: boolean;
  /** The host's answer to the plain version request. */
  version?: unknown;
  /** Whether the HTTPS port answers TLS. */
  tls?: boolean;
  /** The HTTPS port, 443 unless said. */
  tlsPort?: number;
  /** The certificate's fingerprint, read at each request, so a test can change it. */
  cert?: { fingerprint: string };
  /** The plain configuration read is redirected to this location. */
  configRedirect?: string;
  config?: unknown;
  password?: string;
  /** The "/login" answer once the password matched. */
  ok?: Record<string, unknown>;
  /** The "/login" answer instead of checking the password. */
  loginReply?: [number, unknown];
  apcon?: (args: HostCall["args"]) => unknown;
  pending?: Promise<unknown>;
  /** Holds every "/login" answer until it settles. */
  loginGate?: Promise<void>;
  /** Each login gets a token of its own: tok-1, tok-2, … */
  tokens?: { count: number };
  /** Holds the answer to the first request of a path until it settles. */
  holdFirst?: { path: string; until: Promise<void> };
}

/** The access point behind the fake host, over plain HTTP and, when asked, TLS on 443. */
function fakeAp(ap: FakeAp = {}) {
  fakeHost.script(({ cmd, args }) => {
    if (cmd === "fetch_app_info_native") return ap.pending ?? (ap.appInfo === false ? null : { cName: "M7-AP" });
    if (cmd !== "http_native") return null;
    const tls = args.httpsPort !== null;
    if (tls && (!ap.tls || args.httpsPort !== (ap.tlsPort ?? 443))) return null;
    const fingerprint = ap.cert?.fingerprint ?? PIN;
    // The host stops at the handshake when the certificate is not the pinned one.
    if (tls && args.pin !== null && args.pin !== fingerprint) return { status: 0, body: null, pinMismatch: fingerprint };
    const extra = tls ? { pin: fingerprint } : {};
    const body = JSON.parse(args.bodyJson ?? "{}") as { pass?: string };
    const hold = ap.holdFirst;
    if (hold !== undefined && hold.path === args.path) {
      ap.holdFirst = undefined;
      return hold.until.then(() => reply());
    }
    return reply();

    function reply(): unknown {
      switch (args.path) {
        case "/dynamic/version":
          return answer(...((ap.version ?? [200, { name: "M7-AP", apiLevel: 1, mac: "02:00:00:00:00:01" }]) as [number, unknown]), extra);
        case "/login/challenge":
          // A level-3 controller that asks for the plain login keeps the fake simple.
          return answer(200, { resp: "legacy" }, extra);
        case "/login": {
          const check = () => {
            if (ap.loginReply) return answer(ap.loginReply[0], ap.loginReply[1], extra);
            const expected = ap.password ?? "secret";
            if (body.pass !== sha256(expected)) return answer(401, { resp: "fail" }, extra);
            const token = ap.tokens ? `tok-${(ap.tokens.count += 1)}` : "tok-1";
            return answer(200, { resp: "ok", token, ...ap.ok }, extra);
          };
          return ap.loginGate ? ap.loginGate.then(check) : check();
        }
        case "/logout":
          return answer(200, { resp: "ok" }, extra);
        case "/dynamic/config":
          if (!tls && ap.configRedirect) return answer(302, { raw: "" }, { location: ap.configRedirect });
          return answer(200, ap.config ?? {}, extra);
        case "/apcon":
          return ap.apcon ? ap.apcon(args) : answer(200, { resp: "ok" }, extra);
        default:
          return answer(404, { raw: "" }, extra);
      }
    }
  });
}

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

const requests = (path: string) => fakeHost.requests().filter((r) => r.path === path);

function system(overrides: Partial<SystemRecord> = {}): SystemRecord {
  return {
    systemid: `sys-${Math.random().toString(36).slice(2)}`,
    subnet: "192.168.1",
    name: "Hall",
    wlan: 1,
    ssid: "OldNet",
    password: "",
    m7uname: "admin",
    manual: 0,
    ...overrides,
  };
}

function start(current: SystemRecord | null = null) {
  appStore.getState().setCurrentSystem(current);
  const user = userEvent.setup();
  render(
    <>
      <MemoryRouter initialEntries={["/", "/connect"]} initialIndex={1}>
        <Routes>
          <Route
            path="/"
            element={
              <>
                <p>page /</p>
                <Link to="/connect">Connect a device</Link>
              </>
            }
          />
          <Route path="/connect" element={<ConnectDeviceWizard />} />
          <Route path="/webview/:ip" element={<p>page webview</p>} />
          <Route path="/add-system-manual" element={<p>page add-system</p>} />
        </Routes>
      </MemoryRouter>
      <Toaster />
    </>,
  );
  return user;
}

const heading = (name: string | RegExp) => screen.findByRole("heading", { name });

async function toConfigure(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "Continue" }));
  await heading(STEP4);
}

async function logIn(user: ReturnType<typeof userEvent.setup>, password: string) {
  const field = screen.getByLabelText("Password");
  await user.clear(field);
  await user.type(field, password);
  await user.click(screen.getByRole("button", { name: "Login" }));
}

/** Sends the configuration's SSID for the stored `current`; the answer waits until the test gives it. */
async function sendHeld(current: SystemRecord) {
  await db.systems.put(current);
  let answerSend!: () => void;
  const answered = new Promise<void>((resolve) => (answerSend = resolve));
  fakeAp({ config: { staSsid: "Hall-Net" }, apcon: () => answered.then(() => answer(200, {})) });
  const user = start(current);
  await toConfigure(user);
  await user.click(screen.getByRole("button", { name: "Connect" }));
  await vi.waitFor(() => expect(requests("/apcon")).toHaveLength(1), WAIT);
  return { user, answerSend };
}

beforeEach(() => {
  fakeHost.reset();
  httpsEndpoints.clear();
  controllerSessions.clear();
  knownApiLevels.clear();
});
afterEach(() => {
  act(() => toast.remove());
});

describe("form rules", () => {
  it("starts from the current system's SSID, and the mask of a /24", () => {
    expect(initialForm(system({ ssid: "Site" }))).toEqual({
      ssid: "Site",
      key: "",
      isStatic: false,
      staticIp: "",
      gateway: "",
      mask: "255.255.255.0",
    });
    expect(initialForm(null).ssid).toBe("");
  });

  it("sends DHCP values while the switch is off, trimmed addresses while it is on; the key as typed", () => {
    const form = { ssid: " Site ", key: " k e y ", isStatic: false, staticIp: " 10.0.0.5 ", gateway: "10.0.0.1", mask: "255.0.0.0 " };
    expect(JSON.stringify(buildApSettings(form))).toBe(
      '{"ssid":"Site","pass":" k e y ","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}',
    );
    expect(JSON.stringify(buildApSettings({ ...form, isStatic: true }))).toBe(
      '{"ssid":"Site","pass":" k e y ","stip":"10.0.0.5","gw":"10.0.0.1","netmask":"255.0.0.0","dhcp":0}',
    );
  });

  it.each<[string, unknown, Partial<ReturnType<typeof initialForm>>]>([
    ["empty members change nothing", { staSsid: "", staIp: "", gw: "", netmask: "" }, {}],
    ["SSID only", { staSsid: "Hall" }, { ssid: "Hall" }],
    ["static address with dhcp 0", { staIp: "10.0.0.9", dhcp: 0 }, { staticIp: "10.0.0.9", isStatic: true }],
    ["static address with dhcp 1", { staIp: "10.0.0.9", dhcp: 1 }, { staticIp: "10.0.0.9", isStatic: false }],
    ["static address without dhcp", { staIp: "10.0.0.9" }, { staticIp: "10.0.0.9", isStatic: false }],
    ["dhcp 0 without an address is not read", { dhcp: 0 }, {}],
    ["dhcp as text is not 0", { staIp: "10.0.0.9", dhcp: "0" }, { staticIp: "10.0.0.9", isStatic: false }],
    ["gateway and mask", { gw: "10.0.0.1", netmask: "255.0.0.0" }, { gateway: "10.0.0.1", mask: "255.0.0.0" }],
    ["members that are not text", { staSsid: 5, gw: null }, {}],
    ["not an object", "config", {}],
  ])("configuration: %s", (_name, config, change) => {
    const form = { ...initialForm(system({ ssid: "Site" })), isStatic: true, staticIp: "1.1.1.1" };
    expect(formFromConfig(form, readConfigAnswer(config)!)).toEqual({ ...form, ...change });
  });
});

describe("ConnectDeviceWizard: a controller without a login", () => {
  it("forgets an old session on mount, fills the form from the configuration and hands over with DHCP", async () => {
    controllerSessions.set(AP_ADDRESS, { token: "old", apiLevel: 3 });
    httpsEndpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    const current = system({ ssid: "OldNet" });
    await db.systems.put(current);
    fakeAp({ tls: true, config: { staSsid: "Hall-Net", netmask: "255.255.255.0", dhcp: 1 } });
    const user = start(current);

    expect(await heading("Connect your phone/PC to the device's access point")).toBeInTheDocument();
    expect(screen.getByText("Settings → Wi-Fi")).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "Add a system manually" })).toHaveAttribute("href", "/add-system-manual");
    expect(requests("/logout")[0]).toMatchObject({ token: "old", httpsPort: 443 });
    expect(httpsEndpoints.has(AP_ADDRESS)).toBe(false);

    // The version answer names no HTTPS port, so port 443 is asked as well: it does not answer TLS here.
    fakeAp({ config: { staSsid: "Hall-Net", netmask: "255.255.255.0", dhcp: 1 } });
    await toConfigure(user);
    expect(requests("/dynamic/version").map((r) => r.httpsPort)).toEqual([null, 443]);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall-Net");
    expect(screen.getByRole("switch", { name: "Use static IP" })).not.toBeChecked();
    expect(screen.queryByLabelText("Gateway IP address")).toBeNull();

    await user.type(screen.getByLabelText("SSID password"), "geheim123");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await heading("Device connected")).toBeInTheDocument();
    expect(requests("/apcon")).toEqual([
      expect.objectContaining({
        method: "POST",
        bodyJson: '{"ssid":"Hall-Net","pass":"geheim123","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}',
        token: null,
        httpsPort: null,
        timeoutSecs: 5,
      }),
    ]);
    // The hand-over's fields change, and nothing else.
    expect(await db.systems.get(current.systemid)).toEqual({ ...current, ssid: "Hall-Net", password: "" });
    expect(appStore.getState().currentSystem).toEqual({ ...current, ssid: "Hall-Net", password: "" });
    expect(screen.getByText("Hall-Net").tagName).toBe("STRONG");

    await user.click(screen.getByRole("button", { name: "OK" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
  });

  it("takes a static address from the configuration; the static fields survive the switch but DHCP is sent", async () => {
    fakeAp({ config: { staSsid: "Hall", staIp: "192.168.1.50", gw: "192.168.1.1", netmask: "255.255.0.0", dhcp: 0 } });
    const user = start(null);
    await toConfigure(user);
    const toggle = screen.getByRole("switch", { name: "Use static IP" });
    expect(toggle).toBeChecked();
    expect(screen.getByLabelText("Static IP address")).toHaveValue("192.168.1.50");
    expect(screen.getByLabelText("Subnet mask")).toHaveValue("255.255.0.0");

    await user.click(toggle);
    expect(screen.queryByLabelText("Gateway IP address")).toBeNull();
    await user.click(toggle);
    expect(screen.getByLabelText("Gateway IP address")).toHaveValue("192.168.1.1");
    await user.click(toggle);

    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await heading("Device connected")).toBeInTheDocument();
    expect(requests("/apcon")[0].bodyJson).toBe(
      '{"ssid":"Hall","pass":"","stip":"","gw":"","netmask":"255.255.255.0","dhcp":1}',
    );
    // Without a current system the sentence names no network.
    expect(screen.getByText("Please connect to", { exact: false }).querySelector("strong")).toHaveTextContent("");
  });

  it.each<[string, Record<string, string>, string, boolean?]>([
    ["blank SSID", { ssid: "   " }, "Please enter SSID"],
    ["SSID of 33 bytes", { ssid: "€".repeat(11) }, "The network name (SSID) must have 1 to 32 characters."],
    ["key of 7 bytes", { key: "1234567" }, "The WLAN password must have 8 to 63 characters."],
    ["static address with two leading zeros", { ip: "192.168.1.099" }, "Please enter a valid IP address, gateway and subnet mask.", true],
  ])("refuses a %s in the page and sends nothing", async (_name, typed, message, isStatic) => {
    fakeAp();
    const user = start(null);
    await toConfigure(user);
    if (typed.ssid !== undefined) {
      await user.clear(screen.getByLabelText("SSID Name"));
      await user.type(screen.getByLabelText("SSID Name"), typed.ssid);
    } else {
      await user.type(screen.getByLabelText("SSID Name"), "Site");
    }
    if (typed.key) await user.type(screen.getByLabelText("SSID password"), typed.key);
    if (isStatic) {
      await user.click(screen.getByRole("switch", { name: "Use static IP" }));
      await user.type(screen.getByLabelText("Static IP address"), typed.ip);
      await user.type(screen.getByLabelText("Gateway IP address"), "192.168.1.1");
    }
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: STEP4 })).toBeInTheDocument();
    expect(requests("/apcon")).toEqual([]);
  });

  it("no app info ends the verification in the error step; Close leaves for the main page", async () => {
    fakeAp({ appInfo: false });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(await heading("Warning")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent(NO_CONTROLLER);
    expect(requests("/dynamic/version")).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
  });

  it("a system that cannot be saved after the hand-over: success with the new SSID, and a toast", async () => {
    const current = system({ ssid: "OldNet" });
    await db.systems.put(current);
    fakeAp({ config: { staSsid: "Hall-Net" } });
    const user = start(current);
    await toConfigure(user);
    const refused = vi.spyOn(db.systems, "update").mockRejectedValueOnce(new Error("quota"));
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await heading("Device connected")).toBeInTheDocument();
    refused.mockRestore();
    expect(screen.getByText("Hall-Net").tagName).toBe("STRONG");
    expect(await screen.findByText("The device took the settings, but the system could not be saved.")).toBeInTheDocument();
    expect(await db.systems.get(current.systemid)).toMatchObject({ ssid: "OldNet" });
    expect(appStore.getState().currentSystem).toMatchObject({ ssid: "OldNet" });
  });

  it("a system deleted before the answer stays deleted; the hand-over still succeeds, with no failed-save toast", async () => {
    const current = system({ ssid: "OldNet" });
    const { answerSend } = await sendHeld(current);
    await deleteSystem(current.systemid);
    const errors = vi.spyOn(toast, "error");
    answerSend();
    expect(await heading("Device connected")).toBeInTheDocument();
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
    expect(screen.getByText("Hall-Net").tagName).toBe("STRONG");
    expect(await db.systems.get(current.systemid)).toBeUndefined();
  });

  it("the header's back button during verification logs out the visit's session and forgets its endpoint", async () => {
    // A session of the visit exists in verification after a refused send and Continue.
    const ap: FakeAp = {
      version: [200, { name: "M7-AP", apiLevel: 3, httpsPort: 443 }],
      tls: true,
      apcon: () => answer(500, { err: "Flash write failed" }, { pin: PIN }),
    };
    fakeAp(ap);
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await heading(STEP4);
    await user.type(screen.getByLabelText("SSID Name"), "Site");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Warning");
    expect(requests("/logout")).toEqual([]);

    let answerAppInfo!: (value: unknown) => void;
    fakeAp({ ...ap, pending: new Promise((resolve) => (answerAppInfo = resolve)) });
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByText("Verifying connection to access point...")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
    expect(requests("/logout")).toEqual([expect.objectContaining({ token: "tok-1", httpsPort: 443, pin: PIN })]);
    expect(httpsEndpoints.has(AP_ADDRESS)).toBe(false);
    expect(controllerSessions.has(AP_ADDRESS)).toBe(false);
    answerAppInfo({ cName: "M7-AP" });
  });
});

describe("ConnectDeviceWizard: does the controller want its admin?", () => {
  it.each<[string, FakeAp, boolean, boolean]>([
    ["an HTTPS port in the version answer", { version: [200, { name: "M7", httpsPort: 443 }], tls: true }, true, false],
    ["an rq5 name in lower case, no HTTPS port", { version: [200, { name: "rq5-pkw", apiLevel: 1 }] }, true, false],
    ["a version answer of 404, TLS on 443", { version: [404, { raw: "" }], tls: true }, true, true],
    ["no version answer at all, TLS on 443", { version: [0, { raw: "" }], tls: true }, true, true],
    ["a plain controller, nothing on 443", {}, false, true],
  ])("%s", async (_name, ap, login, probed) => {
    fakeAp(ap);
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(await heading(login ? "Log in to the module" : STEP4)).toBeInTheDocument();
    expect(requests("/dynamic/version").some((r) => r.httpsPort === 443)).toBe(probed);
    if (login) {
      expect(screen.getByLabelText("Username")).toHaveValue("admin");
      expect(screen.getByLabelText("Username")).toHaveAttribute("readonly");
      expect(screen.getByRole("button", { name: "Login" })).toBeDisabled();
      expect(requests("/dynamic/config")).toEqual([]);
    }
  });
});

describe("ConnectDeviceWizard by keyboard", () => {
  it("focus moves on into each new step: the login's password, the first field of the form", async () => {
    fakeAp({ version: [200, { name: "M7-AP", apiLevel: 3, httpsPort: 443 }], tls: true, config: { staSsid: "Hall" } });
    const user = start(null);
    screen.getByRole("button", { name: "Continue" }).focus();
    await user.keyboard("{Enter}");
    await heading("Log in to the module");
    expect(screen.getByLabelText("Password")).toHaveFocus();
    await user.keyboard("secret{Enter}");
    await heading(STEP4);
    expect(screen.getByLabelText("SSID Name")).toHaveFocus();
  });
});

describe("ConnectDeviceWizard: logging in as admin", () => {
  const HTTPS_AP: FakeAp = { version: [200, { name: "M7-AP", apiLevel: 3, httpsPort: 443 }], tls: true, config: { staSsid: "Hall" } };

  it("a login that answers after the user went back is logged out at once", async () => {
    let release!: () => void;
    fakeAp({ ...HTTPS_AP, loginGate: new Promise((resolve) => (release = resolve)) });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await vi.waitFor(() => expect(requests("/login")).toHaveLength(1), WAIT);
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
    expect(requests("/logout")).toEqual([]); // there was no session yet to leave
    await act(() => Promise.resolve(release()));
    await vi.waitFor(() => expect(requests("/logout")).toEqual([expect.objectContaining({ token: "tok-1", httpsPort: 443 })]), WAIT);
    expect(controllerSessions.has(AP_ADDRESS)).toBe(false);
    expect(requests("/dynamic/config")).toEqual([]);
  });

  it("a wrong password stays with the login error; the right one reads the configuration and sends over HTTPS with the token", async () => {
    fakeAp(HTTPS_AP);
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");

    await logIn(user, "wrong");
    expect(await screen.findByRole("alert")).toHaveTextContent("Login unsuccessful. Please check credentials.");
    expect(screen.getByLabelText("Password")).toHaveValue("wrong");

    await logIn(user, "secret");
    await heading(STEP4);
    expect(requests("/login").at(-1)).toMatchObject({ bodyJson: expect.stringContaining('"name":"admin"') as unknown, httpsPort: 443 });
    expect(requests("/dynamic/config")).toEqual([expect.objectContaining({ token: "tok-1", httpsPort: 443, pin: PIN })]);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall");

    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Device connected");
    expect(requests("/apcon")).toEqual([expect.objectContaining({ token: "tok-1", httpsPort: 443, pin: PIN })]);
    // After the hand-over the session ends: the level-3 controller is told.
    expect(requests("/logout").at(-1)).toMatchObject({ token: "tok-1", httpsPort: 443 });
    expect(controllerSessions.has(AP_ADDRESS)).toBe(false);
    expect(httpsEndpoints.has(AP_ADDRESS)).toBe(false);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["locked", { resp: "locked", wait: 60 }, "Too many wrong passwords from this device. Try again in 60 s."],
    ["app switched off", { resp: "disabled", who: "app" }, "The login of the Tessary app is switched off"],
    ["user switched off", { resp: "disabled", who: "" }, "This account is switched off on the module."],
  ])("a %s answer shows its message", async (_name, reply, message) => {
    fakeAp({ ...HTTPS_AP, loginReply: [429, reply] });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(screen.getByRole("heading", { name: "Log in to the module" })).toBeInTheDocument();
  });

  it("a login that says the defaults must change leads to the locked step; Continue logs out and verifies again", async () => {
    fakeAp({ ...HTTPS_AP, ok: { mustSetApPass: true } });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    expect(await heading("Warning")).toBeInTheDocument();
    expect(screen.getByText(/Change the admin password and the access point key/)).toBeInTheDocument();
    expect(requests("/dynamic/config")).toEqual([]);

    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(requests("/logout")).toEqual([expect.objectContaining({ token: "tok-1" })]);
    expect(await heading("Log in to the module")).toBeInTheDocument();
    // The password was cleared when the login succeeded.
    expect(screen.getByLabelText("Password")).toHaveValue("");
  });

  it("the locked step opens the web interface of the access point with the session kept", async () => {
    fakeAp({ ...HTTPS_AP, ok: { commissioningLocked: true } });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await heading("Warning");
    await user.click(screen.getByRole("button", { name: "Open Web Interface" }));
    expect(screen.getByText("page webview")).toBeInTheDocument();
    expect(controllerSessions.get(AP_ADDRESS)?.token).toBe("tok-1");
  });

  it("after an error, Continue with a session skips the login and keeps what was typed", async () => {
    let refuse = true;
    fakeAp({
      ...HTTPS_AP,
      apcon: () => (refuse ? answer(500, { err: "Flash <b>write</b> failed" }, { pin: PIN }) : answer(200, {}, { pin: PIN })),
    });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await heading(STEP4);
    await user.clear(screen.getByLabelText("SSID Name"));
    await user.type(screen.getByLabelText("SSID Name"), "Typed");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    // The controller's own text is shown as text.
    expect(await screen.findByRole("alert")).toHaveTextContent("The module refused the settings: Flash <b>write</b> failed");

    refuse = false;
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading(STEP4);
    expect(requests("/login")).toHaveLength(1);
    expect(requests("/dynamic/config")).toHaveLength(1);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Typed");
  });
});

describe("ConnectDeviceWizard: what the controller answers to the settings", () => {
  it.each<[string, () => unknown, { step: string | RegExp; text?: string | RegExp }]>([
    ["no exchange", () => null, { step: "Warning", text: NO_CONTROLLER }],
    ["status 0 after the send", () => answer(0, { raw: "" }), { step: "Device connected" }],
    ["302 without a login", () => answer(302, { raw: "" }), { step: "Log in to the module" }],
    ["401 without a login", () => answer(401, { err: "Unauthorized" }), { step: "Log in to the module", text: "The login has expired. Please log in again." }],
    ["Forbidden as a JSON string", () => answer(403, "FORBIDDEN"), { step: "Warning", text: /Only the admin can connect this module/ }],
    ["change the defaults", () => answer(403, { err: "Change the admin password and the access point key first" }), { step: "Warning", text: /Change the admin password and the access point key of this module first/ }],
    ["RS-485", () => answer(409, { err: "Field interface is RS-485" }), { step: "Warning", text: /set to RS-485/ }],
    ["access point network", () => answer(400, { err: "Static IP must not be in the access point network" }), { step: "Warning", text: /must not be in the access point network 192.168.4.x/ }],
    ["SSID", () => answer(400, { err: "SSID must be 1 to 32 bytes" }), { step: "Warning", text: "The network name (SSID) must have 1 to 32 characters." }],
    ["key", () => answer(400, { err: "Wi-Fi key must be 8 to 63 characters" }), { step: "Warning", text: "The WLAN password must have 8 to 63 characters." }],
    ["static address", () => answer(400, { err: "Invalid static IP settings" }), { step: "Warning", text: "Please enter a valid IP address, gateway and subnet mask." }],
    ["an empty err", () => answer(400, { err: "" }), { step: "Warning", text: NO_CONTROLLER }],
  ])("%s", async (_name, apcon, expected) => {
    fakeAp({ apcon });
    const user = start(null);
    await toConfigure(user);
    await user.type(screen.getByLabelText("SSID Name"), "Site");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await heading(expected.step)).toBeInTheDocument();
    const main = screen.getByRole("main");
    if (expected.text) expect(within(main).getByText(expected.text)).toBeInTheDocument();
    else if (expected.step === "Log in to the module") expect(within(main).queryByRole("alert")).toBeNull();
  });
});


describe("ConnectDeviceWizard: the secrets of a visit stay on the HTTPS it has seen", () => {
  const QUIET_AP: FakeAp = { version: [200, { name: "M7-AP", apiLevel: 3, mac: "02:00:00:00:00:01" }], tls: true, config: { staSsid: "Hall" } };
  const NEW_PIN = "0123456789abcdef".repeat(4);
  const beyondVersion = (from = 0) => fakeHost.requests().slice(from).filter((r) => r.path !== "/dynamic/version");

  it("TLS on 443 that the version answer does not name: login, configuration, key and logout all go over it, pinned to the probe's certificate", async () => {
    fakeAp(QUIET_AP);
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await heading(STEP4);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Device connected");
    const sent = beyondVersion();
    expect(sent.map((r) => r.path)).toEqual(["/login/challenge", "/login", "/dynamic/config", "/apcon", "/logout"]);
    for (const request of sent) expect(request).toMatchObject({ httpsPort: 443, pin: PIN });
  });

  it.each<[string, FakeAp, boolean, { httpsPort: number }]>([
    [
      "a configuration read redirected to port 8443, no login",
      { tls: true, tlsPort: 8443, configRedirect: `https://${AP_ADDRESS}:8443/dynamic/config`, config: { staSsid: "Hall" } },
      false,
      { httpsPort: 8443 },
    ],
    [
      "a pinned login that brought no token",
      { version: [200, { name: "M7-AP", apiLevel: 1, httpsPort: 443 }], tls: true, config: { staSsid: "Hall" }, ok: { token: undefined } },
      true,
      { httpsPort: 443 },
    ],
  ])("the key goes over the learnt endpoint without a session: %s", async (_name, ap, login, expected) => {
    fakeAp(ap);
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    if (login) {
      await heading("Log in to the module");
      await logIn(user, "secret");
    }
    await heading(STEP4);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall");
    expect(controllerSessions.has(AP_ADDRESS)).toBe(false);
    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Device connected");
    expect(requests("/apcon")).toEqual([expect.objectContaining({ token: null, pin: PIN, ...expected })]);
  });

  it("a login left hanging by the visit before touches only that visit: the next one logs in, reads and sends over its own HTTPS", async () => {
    let release!: () => void;
    fakeAp({ ...QUIET_AP, tokens: { count: 0 }, holdFirst: { path: "/login/challenge", until: new Promise((r) => (release = r)) } });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await vi.waitFor(() => expect(requests("/login/challenge")).toHaveLength(1), WAIT);
    await user.click(screen.getByRole("button", { name: "Back" }));
    await user.click(screen.getByRole("link", { name: "Connect a device" }));
    const from = fakeHost.requests().length;
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");

    // The earlier login ends now, and logs out over the endpoint that it used.
    await act(() => Promise.resolve(release()));
    await vi.waitFor(() => expect(requests("/logout")).toEqual([expect.objectContaining({ token: "tok-1", httpsPort: 443, pin: PIN })]), WAIT);
    await logIn(user, "secret");
    await heading(STEP4);
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Device connected");

    // Past the version requests (plain, and the probe on 443) everything is pinned TLS.
    const sent = fakeHost.requests().slice(from).filter((r) => r.path !== "/dynamic/version");
    expect(sent.filter((r) => r.token === "tok-2").map((r) => r.path)).toEqual(["/dynamic/config", "/apcon", "/logout"]);
    for (const request of sent) expect(request).toMatchObject({ httpsPort: 443, pin: PIN });
  });

  async function toChangedCertificate(cert: { fingerprint: string }) {
    fakeAp({ ...QUIET_AP, cert });
    const user = start(null);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await heading("Log in to the module");
    await logIn(user, "secret");
    await heading(STEP4);
    cert.fingerprint = NEW_PIN;
    await user.click(screen.getByRole("button", { name: "Connect" }));
    const dialog = await screen.findByRole("dialog", { name: "Security certificate changed" });
    expect(within(dialog).getByTestId("cert-fingerprint")).toHaveTextContent(formatFingerprint(NEW_PIN));
    expect(within(dialog).getByText(/The module 192.168.4.1 shows a different security certificate/)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Log in to the module" })).toBeInTheDocument();
    // The send stopped at the handshake, and the token goes nowhere near that certificate.
    expect(controllerSessions.has(AP_ADDRESS)).toBe(false);
    return { user, dialog };
  }

  it("a certificate changed before the send: Accept logs in again with the visit's login, pinned to the new certificate", async () => {
    const { user, dialog } = await toChangedCertificate({ fingerprint: PIN });
    const from = fakeHost.requests().length;
    await user.click(within(dialog).getByRole("button", { name: "Accept new certificate" }));
    await heading(STEP4);
    expect(screen.queryByRole("dialog")).toBeNull();
    const again = beyondVersion(from);
    expect(again.map((r) => r.path)).toEqual(["/login/challenge", "/login"]);
    for (const request of again) expect(request).toMatchObject({ httpsPort: 443, pin: NEW_PIN });
    expect(screen.getByLabelText("SSID Name")).toHaveValue("Hall");

    await user.click(screen.getByRole("button", { name: "Connect" }));
    await heading("Device connected");
    expect(requests("/apcon").at(-1)).toMatchObject({ token: "tok-1", httpsPort: 443, pin: NEW_PIN });
  });

  it("Cancel goes back to the login step with nothing sent; the next login meets the changed certificate, and Accept logs in with the typed password", async () => {
    const { user, dialog } = await toChangedCertificate({ fingerprint: PIN });
    const from = fakeHost.requests().length;
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Log in to the module" })).toBeInTheDocument();
    expect(fakeHost.requests()).toHaveLength(from);

    // The login is still pinned to the old certificate, so it stops at the first TLS request.
    await logIn(user, "secret");
    const second = await screen.findByRole("dialog", { name: "Security certificate changed" });
    expect(beyondVersion(from).map((r) => [r.path, r.pin])).toEqual([["/login/challenge", PIN]]);
    expect(screen.queryByRole("alert")).toBeNull();
    await user.click(within(second).getByRole("button", { name: "Accept new certificate" }));
    await heading(STEP4);
    expect(requests("/login").at(-1)).toMatchObject({ httpsPort: 443, pin: NEW_PIN });
  });
});

describe("ConnectDeviceWizard: a send that is answered after the user left", () => {
  async function sendAndLeave(current: SystemRecord) {
    const { user, answerSend } = await sendHeld(current);
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
    return answerSend;
  }

  // Every pending promise and toast has had its turn once a fresh task runs.
  const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

  it("the system the wizard ran for keeps the network; the system the user chose meanwhile stays as it is", async () => {
    const hall = system({ name: "Hall", ssid: "OldNet" });
    const yard = system({ name: "Yard", ssid: "YardNet" });
    await db.systems.put(yard);
    const answerSend = await sendAndLeave(hall);
    appStore.getState().setCurrentSystem(yard);
    answerSend();
    await vi.waitFor(async () => expect(await db.systems.get(hall.systemid)).toMatchObject({ ssid: "Hall-Net" }), WAIT);
    expect(await db.systems.get(yard.systemid)).toMatchObject({ ssid: "YardNet" });
    expect(appStore.getState().currentSystem).toEqual(yard);
    expect(screen.getByText("page /")).toBeInTheDocument();
  });

  it("a system deleted meanwhile stays deleted, and none of its devices come back", async () => {
    const hall = system({ ssid: "OldNet" });
    const answerSend = await sendAndLeave(hall);
    await saveDevice({ ip: "192.168.1.20", systemid: hall.systemid });
    await deleteSystem(hall.systemid);
    appStore.getState().setCurrentSystem(null);
    // The late answer has been handled once its write has looked the system up.
    const lookUp = vi.spyOn(db.systems, "get");
    answerSend();
    await vi.waitFor(() => expect(lookUp).toHaveBeenCalledWith(hall.systemid), WAIT);
    await lookUp.mock.results[0]?.value;
    lookUp.mockRestore();
    await settle();
    expect(await db.systems.get(hall.systemid)).toBeUndefined();
    expect(await getDevicesBySystem(hall.systemid)).toEqual([]);
    expect(appStore.getState().currentSystem).toBeNull();
  });

  it.each<[string, boolean]>([
    ["while it is still the current system", true],
    ["while another system is current", false],
  ])("an edit made meanwhile stays, %s: the new name and subnet, with the handed network", async (_name, stillCurrent) => {
    const hall = system({ name: "Hall", subnet: "192.168.1", ssid: "OldNet" });
    const yard = system({ name: "Yard", ssid: "YardNet" });
    await db.systems.put(yard);
    const answerSend = await sendAndLeave(hall);
    const edited = { ...hall, name: "Hall East", subnet: "192.168.9", m7uname: "tech" };
    await saveSystem(edited);
    appStore.getState().setCurrentSystem(stillCurrent ? edited : yard);
    answerSend();
    const handed = { ...edited, ssid: "Hall-Net" };
    await vi.waitFor(async () => expect(await db.systems.get(hall.systemid)).toEqual(handed), WAIT);
    await settle();
    expect(appStore.getState().currentSystem).toEqual(stillCurrent ? handed : yard);
  });

  it("a system that cannot be saved then shows no toast on the page the user went to", async () => {
    const hall = system({ ssid: "OldNet" });
    const answerSend = await sendAndLeave(hall);
    const refused = vi.spyOn(db.systems, "update").mockRejectedValueOnce(new Error("quota"));
    answerSend();
    await vi.waitFor(() => expect(refused).toHaveBeenCalled(), WAIT);
    refused.mockRestore();
    await settle();
    expect(screen.queryByText("The device took the settings, but the system could not be saved.")).toBeNull();
    expect(appStore.getState().currentSystem).toEqual(hall);
  });
});
