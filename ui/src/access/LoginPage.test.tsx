import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useEffect } from "react";
import toast, { Toaster } from "react-hot-toast";
import { MemoryRouter, Route, Routes, useLocation, useNavigate, type NavigateFunction } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18nSetup } from "../i18n";
import { db, saveDevice, saveSystem, type DeviceRecord, type SystemRecord } from "../storage";
import { answer, fakeHost, type HostCall } from "./fakeHost";
import {
  LoginPage,
  controllerSessions,
  formatFingerprint,
  httpsEndpoints,
  knownApiLevels,
  loginFailureMessage,
  type LoginResult,
} from "./index";

vi.mock("../host", () => import("./fakeHost"));

i18nSetup();

const IP = "192.168.5.20";
const OTHER_IP = "192.168.5.21";
const OLD_PIN = "a".repeat(64);
const NEW_PIN = "0123456789abcdef".repeat(4);
const SYSTEM: SystemRecord = { systemid: "s1", subnet: "192.168.5", name: "Site", wlan: 0, ssid: "Site", password: "", m7uname: "admin", manual: 1 };

let navigate: NavigateFunction;

function Where() {
  const current = useNavigate();
  // The tests navigate from outside with what the router handed out last.
  useEffect(() => {
    navigate = current;
  });
  const location = useLocation();
  return <p data-testid="where">{location.pathname}</p>;
}

function open(state?: unknown, ip = IP) {
  return render(
    <MemoryRouter initialEntries={["/", { pathname: `/login/${encodeURIComponent(ip)}`, state }]} initialIndex={1}>
      <Routes>
        <Route path="/login/:ip" element={<LoginPage />} />
        <Route path="*" element={null} />
      </Routes>
      <Where />
      <Toaster />
    </MemoryRouter>,
  );
}

const where = () => screen.getByTestId("where").textContent;
const select = () => screen.getByLabelText<HTMLSelectElement>("Username");
const passwordField = () => screen.getByLabelText<HTMLInputElement>("Password");
const loginButton = () => screen.getByRole("button", { name: "Login" });

/** A controller of level 1 (plain login) whose "/login" answer the test picks. */
function plainController(login: (call: HostCall) => unknown, version: Record<string, unknown> = { apiLevel: 1 }) {
  fakeHost.script((call) => {
    if (call.cmd !== "http_native") return null;
    if (call.args.path === "/dynamic/version") return answer(200, version);
    if (call.args.path === "/login") return login(call);
    return null;
  });
}

/**
 * A "/login" answer that the test gives when it likes. The busy button shows before the request is
 * made (the device record, the hash and the version request come first), so `made` and `give` wait
 * for the request itself.
 */
function heldLogin() {
  let finish: ((value: unknown) => void) | undefined;
  const made = () => waitFor(() => expect(finish, "the login request was not made").toBeDefined());
  return {
    answer: () => new Promise((resolve) => (finish = resolve)),
    made,
    give: async (value: unknown) => {
      await made();
      await act(() => Promise.resolve(finish?.(value)));
    },
  };
}

async function typeAndLogin(password = "geheim") {
  const user = userEvent.setup();
  await user.type(passwordField(), password);
  await user.click(loginButton());
  return user;
}

beforeEach(async () => {
  fakeHost.reset();
  httpsEndpoints.clear();
  controllerSessions.clear();
  knownApiLevels.clear();
  await db.devices.clear();
  await db.systems.clear();
  await saveSystem(SYSTEM);
});

afterEach(() => {
  act(() => toast.remove());
  vi.restoreAllMocks();
});

describe("user name proposal", () => {
  it.each([
    ["the device's name, trimmed", { username: "  service " }, "admin", "service"],
    ["the system's name when the device has none", { username: "" }, "  bob ", "bob"],
    ["not the guest", { username: "guest" }, "bob", "admin"],
    ["not the guest, in any case", { username: " GUEST" }, "admin", "admin"],
    ["a name that differs from admin by case", { username: "Admin" }, "admin", "Admin"],
  ])("proposes %s", async (_, device, m7uname, expected) => {
    await saveSystem({ ...SYSTEM, m7uname });
    await saveDevice({ ip: IP, systemid: "s1", ...device });
    if (device.username === "") await db.devices.update(IP, { username: "" });
    open();
    await waitFor(() => expect(select().value).toBe(expected));
    // nothing later changes it back
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(select().value).toBe(expected);
  });

  it("a stored name that arrives after the user chose does not replace the choice", async () => {
    let release!: (device: DeviceRecord) => void;
    vi.spyOn(db.devices, "get").mockImplementationOnce(
      () => new Promise<DeviceRecord>((resolve) => (release = resolve)) as never,
    );
    open();
    const user = userEvent.setup();
    await user.selectOptions(select(), "user");
    await act(() => Promise.resolve(release({ ip: IP, systemid: "s1", username: "service" } as DeviceRecord)));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(select().value).toBe("user");
  });

  it("a stored name that arrives after the address changed is not proposed for the new one", async () => {
    let release!: (device: DeviceRecord) => void;
    vi.spyOn(db.devices, "get").mockImplementationOnce(
      () => new Promise<DeviceRecord>((resolve) => (release = resolve)) as never,
    );
    open();
    act(() => void navigate("/login/192.168.5.21"));
    await act(() => Promise.resolve(release({ ip: IP, systemid: "s1", username: "service" } as DeviceRecord)));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(screen.getByText("192.168.5.21")).toBeInTheDocument();
    expect(select().value).toBe("admin");
  });

  it("a read error leaves admin", async () => {
    vi.spyOn(db.devices, "get").mockRejectedValueOnce(new Error("closed"));
    open();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(select().value).toBe("admin");
  });
});

describe("login form", () => {
  it("the button needs a password; busy disables everything and shows the spinner text", async () => {
    const login = heldLogin();
    plainController(login.answer);
    open();
    expect(loginButton()).toBeDisabled();
    const user = userEvent.setup();
    await user.type(passwordField(), "x");
    expect(loginButton()).toBeEnabled();
    await user.click(loginButton());
    const busyButton = await screen.findByRole("button", { name: "Loading..." });
    // disabled for the user, yet focusable: it holds the focus while the fields are disabled
    expect(busyButton).toHaveAttribute("aria-disabled", "true");
    expect(busyButton).toHaveFocus();
    await user.click(busyButton);
    await user.keyboard("{Enter}");
    await login.made();
    expect(fakeHost.requests().filter((r) => r.path === "/login")).toHaveLength(1);
    expect(select()).toBeDisabled();
    expect(passwordField()).toBeDisabled();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    await login.give(answer(401, { resp: "fail" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Login unsuccessful. Please check credentials.");
    expect(loginButton()).toBeEnabled();
  });

  it("Enter with an empty password sends nothing", async () => {
    plainController(() => answer(200, { resp: "ok" }));
    open();
    const user = userEvent.setup();
    await user.click(passwordField());
    await user.keyboard("{Enter}");
    expect(fakeHost.calls).toEqual([]);
  });

  it("a wrong password shows login_err; Enter submits the next try", async () => {
    let accepted = false;
    plainController(() => (accepted ? answer(200, { resp: "ok", token: "t1" }) : answer(401, { resp: "fail" })));
    open();
    const user = await typeAndLogin("wrong");
    expect(await screen.findByRole("alert")).toHaveTextContent("Login unsuccessful");
    accepted = true;
    await user.clear(passwordField());
    await user.type(passwordField(), "right{Enter}");
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
  });

  it("savedRefused shows its text before any action, and the next attempt clears it", async () => {
    const login = heldLogin();
    plainController(login.answer);
    open({ savedRefused: true });
    expect(screen.getByRole("alert")).toHaveTextContent("The saved password was refused");
    await typeAndLogin();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    // The text goes before the login request is made.
    await login.give(answer(200, { resp: "ok" }));
  });

  it("cancel goes back one step", async () => {
    open();
    await userEvent.setup().click(screen.getByRole("button", { name: "Cancel" }));
    expect(where()).toBe("/");
  });
});

describe("failure table", () => {
  it.each<[string, unknown, string]>([
    ["fail", answer(401, { resp: "fail" }), "Login unsuccessful. Please check credentials."],
    ["locked with its wait", answer(403, { resp: "locked", wait: 42 }), "Try again in 42 s."],
    ["locked without a wait", answer(403, { resp: "locked" }), "Try again in 300 s."],
    ["the app switched off", answer(403, { resp: "disabled", who: "app" }), "The login of the Tessary app is switched off"],
    ["the user switched off", answer(403, { resp: "disabled", who: "user" }), "This account is switched off"],
    ["an answer that is not JSON (unreachable, sent)", answer(500, { raw: "oops" }), "No connection to the activated network"],
    // i18next throws on an object whose toString is no function: the page used to go blank.
    ["locked with a wait that is no number", answer(429, { resp: "locked", wait: { toString: 1 } }), "Try again in 300 s."],
    ["disabled with a who that is no text", answer(403, { resp: "disabled", who: { toString: 1 } }), "This account is switched off"],
  ])("%s", async (_, loginAnswer, shown) => {
    plainController(() => loginAnswer);
    open();
    await typeAndLogin();
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);
    expect(where()).toBe(`/login/${IP}`);
  });

  it("a device stored with values of the wrong type still opens and logs in", async () => {
    await saveDevice({ ip: IP, systemid: "s1" });
    const wrong = { username: 7, apiLevel: "3", httpsPort: "443", certPin: { toString: 1 }, mac: ["m"] };
    await db.devices.update(IP, wrong as unknown as Partial<DeviceRecord>);
    plainController(() => answer(200, { resp: "ok", token: "t" }));
    open();
    await typeAndLogin();
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
  });

  it("a controller that does not answer at all shows no_connection after the retries", async () => {
    fakeHost.script(() => null);
    open();
    await typeAndLogin();
    expect(await screen.findByRole("alert")).toHaveTextContent("No connection to the activated network");
    expect(fakeHost.requests().map((r) => r.path)).toEqual(["/dynamic/version", "/dynamic/version", "/dynamic/version"]);
  });

  it("HTTPS gone: a stored HTTPS port without one in the version answer", async () => {
    await saveDevice({ ip: IP, systemid: "s1" });
    await db.devices.update(IP, { httpsPort: 443, certPin: OLD_PIN });
    plainController(() => answer(200, { resp: "ok" }));
    open();
    await typeAndLogin();
    expect(await screen.findByRole("alert")).toHaveTextContent("no longer offers a secure (HTTPS) connection");
    expect(fakeHost.requests().map((r) => r.path)).toEqual(["/dynamic/version"]);
  });

  it.each<[LoginResult, string | null]>([
    [{ kind: "fail" }, "login_err"],
    [{ kind: "identity", mac: "x" }, "login_err"],
    [{ kind: "server" }, "login_server_invalid"],
    [{ kind: "locked", wait: 9 }, "login_locked"],
    [{ kind: "disabled", who: "" }, "login_user_disabled"],
    [{ kind: "disabled", who: "app" }, "login_app_disabled"],
    [{ kind: "httpsGone" }, "https_gone"],
    [{ kind: "unreachable", sent: false }, "no_connection_to_the_activated_network"],
    [{ kind: "unreachable", sent: true }, "no_connection_to_the_activated_network"],
    [{ kind: "certChanged", fingerprint: "x" }, null],
  ])("%j maps to %s", (result, key) => {
    expect(loginFailureMessage(result)?.key ?? null).toBe(key);
  });
});

describe("after ok", () => {
  it("stores the chosen name, the hash it sent in place of old keys, mac and level, and shows both hints", async () => {
    // the old-login hint shows once per address and run: an address no other test logged in to
    const IP = "192.168.5.77";
    await saveDevice({ ip: IP, systemid: "s1", username: "admin", passHash: "f".repeat(64), scram: { salt: "aa", iter: 10000, clientKey: "1", serverKey: "2" }, apiLevel: 0 });
    plainController(() => answer(200, { resp: "ok", token: "tok", defaultPwHint: true }), { apiLevel: 1, mac: "AA:BB:CC" });
    open(undefined, IP);
    const user = userEvent.setup();
    await user.selectOptions(select(), "user");
    await typeAndLogin("geheim");
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    const record = (await db.devices.get(IP))!;
    expect(record.username).toBe("user");
    // a plain login keeps the hash it sent
    expect(record.passHash).toMatch(/^[0-9a-f]{64}$/);
    expect(record.passHash).not.toBe("f".repeat(64));
    expect("scram" in record).toBe(false);
    expect(record).toMatchObject({ mac: "AA:BB:CC", apiLevel: 1 });
    expect(await screen.findByText(/default password of this module is still in use/)).toBeInTheDocument();
    expect(await screen.findByText(/old, less secure login/)).toBeInTheDocument();
    expect(controllerSessions.get(IP)?.token).toBe("tok");
  });

  it.each([
    ["a default password sent as text", { defaultPwHint: "1" }, true],
    ["a new password asked for as text", { mustSetPassword: "true" }, true],
    ["flags that say no", { defaultPwHint: 0, mustSetPassword: false }, false],
  ])("%s: the default-password hint shows when a flag is truthy", async (_name, flags, shown) => {
    plainController(() => answer(200, { resp: "ok", token: "t", ...flags }));
    open();
    await typeAndLogin();
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    if (shown) expect(await screen.findByText(/default password of this module is still in use/)).toBeInTheDocument();
    else expect(screen.queryByText(/default password of this module is still in use/)).toBeNull();
  });

  it("login data replaced in the settings while the login waits stays replaced", async () => {
    await saveDevice({ ip: IP, systemid: "s1", username: "admin", passHash: "f".repeat(64), scram: { salt: "aa", iter: 10000, clientKey: "1", serverKey: "2" } });
    const login = heldLogin();
    plainController(login.answer, { apiLevel: 1, mac: "AA:BB:CC" });
    open();
    await userEvent.setup().selectOptions(select(), "user");
    await typeAndLogin();
    await login.made();
    await saveSystem({ ...SYSTEM, m7uname: "service" }, true);
    await login.give(answer(200, { resp: "ok", token: "tok" }));
    // the login itself goes on to the web interface
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    const record = (await db.devices.get(IP))!;
    expect(record).toMatchObject({ username: "service", passHash: "", mac: "AA:BB:CC", apiLevel: 1 });
    expect("scram" in record).toBe(false);
  });

  it("without a device record it navigates and stores nothing", async () => {
    plainController(() => answer(200, { resp: "ok" }));
    open();
    await typeAndLogin();
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    expect(await db.devices.count()).toBe(0);
  });

  it("a database error while storing ends the attempt silently and stays", async () => {
    await saveDevice({ ip: IP, systemid: "s1" });
    plainController(() => answer(200, { resp: "ok" }));
    vi.spyOn(db.devices, "update").mockRejectedValue(new Error("quota"));
    open();
    await typeAndLogin();
    await waitFor(() => expect(loginButton()).toBeEnabled());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(where()).toBe(`/login/${IP}`);
  });
});

describe("a session nobody will use", () => {
  // A level-3 controller that asks for the plain login; the test answers "/login" when it likes.
  function lateController() {
    const login = heldLogin();
    fakeHost.script((call) => {
      if (call.cmd !== "http_native") return null;
      switch (call.args.path) {
        case "/dynamic/version":
          return answer(200, { apiLevel: 3 });
        case "/login/challenge":
          return answer(200, { resp: "legacy" });
        case "/login":
          return login.answer();
        default:
          return answer(200, {});
      }
    });
    return login.give;
  }
  const logouts = () => fakeHost.requests().filter((r) => r.path === "/logout").map((r) => r.token);

  it.each([
    // the outcome still belongs to the device: its user name is stored
    ["the page was left while busy", () => act(() => void navigate(-1)), "/", "user"],
    ["another address came into the route while busy", () => act(() => void navigate(`/login/${OTHER_IP}`)), `/login/${OTHER_IP}`, "user"],
    ["storing the outcome failed", () => vi.spyOn(db.devices, "update").mockRejectedValue(new Error("quota")), `/login/${IP}`, "admin"],
  ])("is logged out when %s", async (_, meanwhile, place, storedName) => {
    await saveDevice({ ip: IP, systemid: "s1" });
    const release = lateController();
    open();
    await userEvent.setup().selectOptions(select(), "user");
    await typeAndLogin();
    meanwhile();
    await release(answer(200, { resp: "ok", token: "late-tok" }));
    await waitFor(() => expect(logouts()).toEqual(["late-tok"]));
    expect(controllerSessions.has(IP)).toBe(false);
    expect(where()).toBe(place);
    vi.restoreAllMocks();
    expect((await db.devices.get(IP))?.username).toBe(storedName);
  });
});

describe("another address in the route", () => {
  it("gets a fresh page, on which the first address's late refusal shows nothing", async () => {
    const login = heldLogin();
    plainController(login.answer);
    open();
    const user = await typeAndLogin("first-password");
    await login.made();
    act(() => void navigate(`/login/${OTHER_IP}`));
    await screen.findByText(OTHER_IP);
    expect(passwordField().value).toBe("");
    expect(passwordField()).toBeEnabled();
    expect(loginButton()).toBeDisabled();
    expect(loginButton()).not.toHaveAttribute("aria-disabled");
    // what the user does on the new page holds
    await user.type(passwordField(), "second");
    await login.give(answer(401, { resp: "fail" }));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(where()).toBe(`/login/${OTHER_IP}`);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(passwordField().value).toBe("second");
    expect(loginButton()).toBeEnabled();
    expect(fakeHost.requests().filter((r) => r.path === "/login").map((r) => r.ip)).toEqual([IP]);
  });
});

describe("by keyboard", () => {
  it("while busy, focus waits on the busy button, then goes back to the field it came from", async () => {
    const login = heldLogin();
    plainController(login.answer);
    open();
    const user = userEvent.setup();
    await user.type(passwordField(), "wrong{Enter}");
    const busyButton = await screen.findByRole("button", { name: "Loading..." });
    expect(passwordField()).toBeDisabled();
    expect(document.activeElement).toBe(busyButton);
    await login.give(answer(401, { resp: "fail" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Login unsuccessful");
    expect(document.activeElement).toBe(passwordField());
  });

  it("focus that left the form meanwhile is not taken back", async () => {
    const login = heldLogin();
    plainController(login.answer);
    const { container } = open();
    const elsewhere = document.createElement("button");
    container.append(elsewhere);
    const user = userEvent.setup();
    await user.type(passwordField(), "wrong{Enter}");
    await screen.findByRole("button", { name: "Loading..." });
    act(() => elsewhere.focus());
    await login.give(answer(401, { resp: "fail" }));
    await screen.findByRole("alert");
    expect(document.activeElement).toBe(elsewhere);
  });

  it("after a refused password, focus is on the password field again", async () => {
    plainController(() => answer(401, { resp: "fail" }));
    open();
    await typeAndLogin("wrong");
    expect(await screen.findByRole("alert")).toHaveTextContent("Login unsuccessful");
    expect(passwordField()).toHaveFocus();
  });

  it("Escape cancels the changed-certificate question and focus goes back to the login button", async () => {
    fakeHost.script((call) => {
      if (call.cmd !== "http_native") return null;
      if (call.args.path === "/dynamic/version") return answer(200, { apiLevel: 1, httpsPort: 443 });
      return { status: 0, body: null, pinMismatch: NEW_PIN };
    });
    await saveDevice({ ip: IP, systemid: "s1" });
    await db.devices.update(IP, { httpsPort: 443, certPin: OLD_PIN });
    open();
    const user = await typeAndLogin();
    const dialog = await screen.findByRole("dialog", { name: "Security certificate changed" });
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(loginButton()).toHaveFocus();
  });
});

describe("changed certificate", () => {
  // An HTTPS controller that has a new certificate; it accepts a login only under the new pin.
  function renewedController() {
    fakeHost.script((call) => {
      if (call.cmd !== "http_native") return null;
      if (call.args.path === "/dynamic/version") return answer(200, { apiLevel: 1, httpsPort: 443 });
      if (call.args.pin !== NEW_PIN) return { status: 0, body: null, pinMismatch: NEW_PIN };
      return answer(200, { resp: "ok", token: "t" }, { pin: NEW_PIN });
    });
  }

  beforeEach(async () => {
    await saveDevice({ ip: IP, systemid: "s1" });
    await db.devices.update(IP, { httpsPort: 443, certPin: OLD_PIN });
    renewedController();
  });

  it("shows the new fingerprint in pairs; cancel changes nothing", async () => {
    open();
    await typeAndLogin();
    const dialog = await screen.findByRole("dialog", { name: "Security certificate changed" });
    expect(dialog).toHaveTextContent(formatFingerprint(NEW_PIN));
    expect(screen.queryByRole("alert")).toBeNull();
    const sent = fakeHost.requests().length;
    await userEvent.setup().click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fakeHost.requests()).toHaveLength(sent);
    expect((await db.devices.get(IP))!.certPin).toBe(OLD_PIN);
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: OLD_PIN });
    expect(where()).toBe(`/login/${IP}`);
  });

  it("accept pins the new certificate in the entry and the record, then logs in again", async () => {
    open();
    await typeAndLogin();
    await screen.findByRole("dialog");
    await userEvent.setup().click(screen.getByRole("button", { name: "Accept new certificate" }));
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: NEW_PIN });
    expect((await db.devices.get(IP))!).toMatchObject({ certPin: NEW_PIN, httpsPort: 443 });
    const logins = fakeHost.requests().filter((r) => r.path === "/login");
    expect(logins.map((r) => r.pin)).toEqual([OLD_PIN, NEW_PIN]);
  });

  it("accept without a device record still logs in under the new pin", async () => {
    await db.devices.clear();
    httpsEndpoints.set(IP, { port: 443, pin: OLD_PIN });
    open();
    await typeAndLogin();
    await screen.findByRole("dialog");
    await userEvent.setup().click(screen.getByRole("button", { name: "Accept new certificate" }));
    await waitFor(() => expect(where()).toBe(`/webview/${IP}`));
    expect(await db.devices.count()).toBe(0);
  });
});
