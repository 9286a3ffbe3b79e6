// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";
import { answer, fakeHost } from "./fakeHost";
import {
  AP_ADDRESS,
  apHttpsEndpoint,
  apLoginHints,
  apNeedsLogin,
  clearApAddress,
  controllerSessions,
  forgetApSession,
  httpsEndpoints,
  leaveApVisit,
  logInAtAccessPoint,
  mapApconRefusal,
  postApSettings,
  probeApHttps,
  readApConfig,
  readControllerConfig,
  startApVisit,
  validateApSettings,
  type ApSettings,
  type ApVisit,
} from "./index";
import { hostRefuses } from "../test/hostRefusal";
import { WAIT } from "../test/wait";

vi.mock("../host", () => import("./fakeHost"));

const PIN = "d".repeat(64);
const OTHER_PIN = "e".repeat(64);
const DHCP: ApSettings = { ssid: "Site", pass: "", stip: "", gw: "", netmask: "255.255.255.0", dhcp: 1 };
const STATIC: ApSettings = { ...DHCP, stip: "192.168.1.100", gw: "192.168.1.1", dhcp: 0 };

let visit: ApVisit;

beforeEach(() => {
  fakeHost.reset();
  httpsEndpoints.clear();
  controllerSessions.clear();
  visit = startApVisit();
});

describe("validateApSettings", () => {
  it.each<[string, Partial<ApSettings>, string | undefined]>([
    ["1-byte SSID", { ssid: "a" }, undefined],
    ["empty SSID", { ssid: "" }, "apcon_ssid_invalid"],
    ["32-byte SSID", { ssid: "s".repeat(32) }, undefined],
    ["11 three-byte characters (33 bytes)", { ssid: "€".repeat(11) }, "apcon_ssid_invalid"],
    ["10 three-byte characters (30 bytes)", { ssid: "€".repeat(10) }, undefined],
    ["empty key", { pass: "" }, undefined],
    ["7-byte key", { pass: "1234567" }, "apcon_key_invalid"],
    ["8-byte key", { pass: "12345678" }, undefined],
    ["four two-byte characters are 8 bytes", { pass: "éééé" }, undefined],
    ["63-byte key", { pass: "k".repeat(63) }, undefined],
    ["64-byte key", { pass: "k".repeat(64) }, "apcon_key_invalid"],
    ["key of blanks is not trimmed", { pass: "        " }, undefined],
    ["SSID is tested before the key", { ssid: "", pass: "1" }, "apcon_ssid_invalid"],
    ["key is tested before the addresses", { pass: "1", dhcp: 0, stip: "x" }, "apcon_key_invalid"],
    ["DHCP ignores the address fields", { stip: "nonsense", gw: "", netmask: "" }, undefined],
  ])("%s", (_name, change, expected) => {
    expect(validateApSettings({ ...DHCP, ...change })).toBe(expected);
  });

  it.each<[string, Partial<ApSettings>, string | undefined]>([
    ["valid static", {}, undefined],
    ["a single leading zero passes", { stip: "192.168.1.07" }, undefined],
    ["two leading zeros below 100", { stip: "192.168.1.099" }, "apcon_ip_invalid"],
    ["part above 255", { gw: "192.168.1.256" }, "apcon_ip_invalid"],
    ["three parts", { stip: "192.168.1" }, "apcon_ip_invalid"],
    ["blank around the address", { stip: " 192.168.1.100" }, "apcon_ip_invalid"],
    ["empty gateway", { gw: "" }, "apcon_ip_invalid"],
    ["mask is only a dotted quad", { netmask: "1.2.3.4" }, undefined],
    ["mask that is not a quad", { netmask: "255.255.255" }, "apcon_ip_invalid"],
  ])("static: %s", (_name, change, expected) => {
    expect(validateApSettings({ ...STATIC, ...change })).toBe(expected);
  });
});

describe("apNeedsLogin", () => {
  it.each<[string, Parameters<typeof apNeedsLogin>[0], boolean]>([
    ["no version answer", null, false],
    ["unreachable", "unreachable", false],
    ["plain controller", { name: "M7-Hall", apiLevel: 3 }, false],
    ["HTTPS port", { name: "M7-Hall", httpsPort: 443 }, true],
    ["HTTPS port 65535", { httpsPort: 65535 }, true],
    ["port as text", { httpsPort: "443" as unknown as number }, false],
    ["port 0", { httpsPort: 0 }, false],
    ["port 70000", { httpsPort: 70000 }, false],
    ["RQ5 name", { name: "RQ5-PKW" }, true],
    ["rq5 in lower case", { name: "rq5-pkw" }, true],
    ["RQ5 not at the start", { name: "M7-RQ5" }, false],
    ["missing name", { apiLevel: 2 }, false],
  ])("%s", (_name, version, expected) => {
    expect(apNeedsLogin(version)).toBe(expected);
  });
});

describe("mapApconRefusal", () => {
  it.each<[string, string | undefined]>([
    ["Forbidden", "apcon_not_admin"],
    ["  FORBIDDEN \n", "apcon_not_admin"],
    ["forbidden!", undefined],
    ["Unauthorized", "apcon_session_expired"],
    ["Change the admin password and the access point key first", "apcon_change_defaults"],
    ["Please change the admin password", undefined],
    ["Field interface is RS-485", "apcon_rs485"],
    ["Static IP must not be in the access point network", "apcon_ip_in_ap_net"],
    ["SSID must be 1 to 32 bytes", "apcon_ssid_invalid"],
    ["Wi-Fi key must be 8 to 63 characters", "apcon_key_invalid"],
    ["Invalid static IP settings", "apcon_ip_invalid"],
    // The first matching row wins.
    ["SSID must be set: RS-485 active", "apcon_rs485"],
    ["Flash write failed", undefined],
    ["", undefined],
  ])("%j", (text, expected) => {
    expect(mapApconRefusal(text)).toBe(expected);
  });
});

describe("probeApHttps", () => {
  it("asks port 443 directly, with no pin, and returns the endpoint it saw without putting it in the table", async () => {
    fakeHost.script(() => answer(200, {}, { pin: PIN }));
    expect(await probeApHttps(visit)).toEqual({ port: 443, pin: PIN });
    expect(fakeHost.calls).toEqual([
      {
        cmd: "http_native",
        args: {
          ip: AP_ADDRESS,
          path: "/dynamic/version",
          method: "GET",
          bodyJson: null,
          token: null,
          origin: false,
          timeoutSecs: 3,
          httpsPort: 443,
          pin: null,
        },
      },
    ]);
    expect(httpsEndpoints.size).toBe(0);
    expect(visit.endpoints.size).toBe(0);
    expect(apHttpsEndpoint(visit)).toEqual({ port: 443, pin: PIN });
  });

  it.each<[string, () => unknown, boolean]>([
    ["no exchange", () => null, false],
    ["an answer without a pin", () => answer(200, {}), false],
    ["an empty pin", () => answer(200, {}, { pin: "" }), false],
    ["a 404 over TLS still demands the login", () => answer(404, { raw: "" }, { pin: PIN }), true],
    [
      "a rejected call",
      () => {
        hostRefuses("bridge refused");
      },
      false,
    ],
  ])("%s", async (_name, script, seen) => {
    fakeHost.script(script);
    expect(await probeApHttps(visit)).toEqual(seen ? { port: 443, pin: PIN } : null);
    expect(apHttpsEndpoint(visit)).toEqual(seen ? { port: 443, pin: PIN } : undefined);
  });

  it("a second probe that meets another certificate leaves the visit's pin alone", async () => {
    fakeHost.script(() => answer(200, {}, { pin: PIN }));
    await probeApHttps(visit);
    fakeHost.script(() => answer(200, {}, { pin: OTHER_PIN }));
    expect(await probeApHttps(visit)).toEqual({ port: 443, pin: OTHER_PIN });
    expect(apHttpsEndpoint(visit)).toEqual({ port: 443, pin: PIN });
  });

  it.each([
    [400, 1],
    [1499, 1],
    [1500, 2],
    [10000, 10],
  ])("%d ms are %d s", async (ms, secs) => {
    fakeHost.script(() => null);
    await probeApHttps(visit, ms);
    expect(fakeHost.requests()[0].timeoutSecs).toBe(secs);
  });
});

describe("a login at the access point after the probe saw TLS", () => {
  it.each<[string, unknown]>([
    ["a version answer that names no port", answer(200, { apiLevel: 3, mac: "02:00:00:00:00:01" })],
    ["no version endpoint", answer(404, { raw: "" })],
  ])("goes over 443 pinned to the probe's certificate: %s", async (_name, version) => {
    fakeHost.script(({ args }) => {
      if (args.path === "/dynamic/version") return args.httpsPort === null ? version : answer(200, {}, { pin: PIN });
      if (args.path === "/login/challenge") return answer(200, { resp: "legacy" }, { pin: args.pin ?? PIN });
      return answer(200, { resp: "ok", token: "tok" }, { pin: args.pin ?? PIN });
    });
    await probeApHttps(visit);
    const result = await logInAtAccessPoint(visit, "admin", { passHash: "a".repeat(64) });
    expect(result).toMatchObject({ kind: "ok", token: "tok", https: { port: 443, pin: PIN } });
    const sent = fakeHost.requests().filter((r) => r.path !== "/dynamic/version");
    expect(sent.map((r) => r.path)).toContain("/login");
    for (const request of sent) expect(request).toMatchObject({ httpsPort: 443, pin: PIN });
  });
});

describe("forgetApSession", () => {
  it("with logout tells the controller over the visit's endpoint, then forgets both", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    // What another page keeps in the shared tables is not this visit's to end.
    controllerSessions.set(AP_ADDRESS, { token: "theirs", apiLevel: 3 });
    httpsEndpoints.set(AP_ADDRESS, { port: 8443, pin: OTHER_PIN });
    let release!: () => void;
    fakeHost.script(() => new Promise((resolve) => (release = () => resolve(answer(200, {})))));
    forgetApSession(visit, true);
    // Nothing waits for the logout: both tables are empty while it is still on its way.
    expect(visit.sessions.size + visit.endpoints.size).toBe(0);
    expect(controllerSessions.get(AP_ADDRESS)?.token).toBe("theirs");
    expect(httpsEndpoints.get(AP_ADDRESS)).toEqual({ port: 8443, pin: OTHER_PIN });
    await vi.waitFor(() => expect(fakeHost.requests()).toHaveLength(1), WAIT);
    expect(fakeHost.requests()[0]).toMatchObject({ path: "/logout", token: "tok", httpsPort: 443, pin: PIN });
    release();
  });

  it("with logout, a failing logout is ignored", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    fakeHost.script(() => {
      hostRefuses("gone");
    });
    expect(() => forgetApSession(visit, true)).not.toThrow();
    await vi.waitFor(() => expect(fakeHost.calls.length).toBeGreaterThan(0), WAIT);
  });

  it("without logout (before a new login) keeps the endpoint the visit has seen; with logout it is gone", () => {
    visit.endpoints.set(AP_ADDRESS, { port: 8443, pin: PIN });
    forgetApSession(visit, false);
    expect(visit.endpoints.has(AP_ADDRESS)).toBe(false);
    expect(apLoginHints(visit)).toEqual({ httpsPort: 8443, certPin: PIN, httpsSeen: true });
    // A login that got no version answer set up no entry; the next one still has the hints.
    forgetApSession(visit, false);
    expect(apLoginHints(visit)).toEqual({ httpsPort: 8443, certPin: PIN, httpsSeen: true });
    forgetApSession(visit, true);
    expect(apLoginHints(visit)).toEqual({});
  });

  it("without logout sends nothing", () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    forgetApSession(visit);
    expect(visit.sessions.size + visit.endpoints.size).toBe(0);
    expect(fakeHost.calls).toEqual([]);
  });

  it("clearing the address on a new visit logs out what the shared tables hold and leaves other controllers alone", async () => {
    controllerSessions.set(AP_ADDRESS, { token: "left-behind", apiLevel: 3 });
    controllerSessions.set("192.168.1.5", { token: "other", apiLevel: 3 });
    httpsEndpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    httpsEndpoints.set("192.168.1.5", { port: 443, pin: PIN });
    fakeHost.script(() => answer(200, {}, { pin: PIN }));
    clearApAddress();
    expect([...controllerSessions.keys()]).toEqual(["192.168.1.5"]);
    expect([...httpsEndpoints.keys()]).toEqual(["192.168.1.5"]);
    await vi.waitFor(() =>
      expect(fakeHost.requests()).toEqual([expect.objectContaining({ path: "/logout", token: "left-behind", httpsPort: 443 })]), WAIT);
  });
});

describe("postApSettings", () => {
  it("sends the settings as JSON with their keys in order, plain and without a token when the visit has seen neither session nor HTTPS", async () => {
    httpsEndpoints.set("192.168.1.5", { port: 443, pin: PIN });
    fakeHost.script(() => answer(200, { resp: "ok" }));
    expect(await postApSettings(visit, { ...STATIC, pass: "geheim123" })).toEqual({
      ok: true,
      message: "",
      status: 200,
      needsLogin: false,
    });
    expect(fakeHost.requests()).toEqual([
      {
        ip: AP_ADDRESS,
        path: "/apcon",
        method: "POST",
        bodyJson:
          '{"ssid":"Site","pass":"geheim123","stip":"192.168.1.100","gw":"192.168.1.1","netmask":"255.255.255.0","dhcp":0}',
        token: null,
        origin: false,
        timeoutSecs: 5,
        httpsPort: null,
        pin: null,
      },
    ]);
  });

  it("with a session sends its token over the HTTPS endpoint", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 8443, pin: PIN });
    fakeHost.script(() => answer(200, {}, { pin: PIN }));
    await postApSettings(visit, DHCP);
    expect(fakeHost.requests()[0]).toMatchObject({ token: "tok", httpsPort: 8443, pin: PIN });
  });

  it.each<[string, () => Promise<unknown> | void, { token: string | null; httpsPort: number; pin: string }]>([
    [
      "an endpoint learnt from a redirect, no session",
      () => void visit.endpoints.set(AP_ADDRESS, { port: 8443, pin: PIN }),
      { token: null, httpsPort: 8443, pin: PIN },
    ],
    [
      "only the probe's endpoint: a login set up none",
      async () => {
        fakeHost.script(() => answer(200, {}, { pin: PIN }));
        await probeApHttps(visit);
        forgetApSession(visit, false);
        fakeHost.reset();
      },
      { token: null, httpsPort: 443, pin: PIN },
    ],
    [
      "a pinned login that brought no token",
      async () => {
        fakeHost.script(({ args }) =>
          args.path === "/dynamic/version" ? answer(200, { apiLevel: 1, httpsPort: 443 }) : answer(200, { resp: "ok" }, { pin: PIN }),
        );
        expect(await logInAtAccessPoint(visit, "admin", { passHash: "a".repeat(64) })).toMatchObject({ kind: "ok" });
        fakeHost.reset();
      },
      { token: null, httpsPort: 443, pin: PIN },
    ],
  ])("sends the key only over the visit's HTTPS endpoint: %s", async (_name, setUp, expected) => {
    await setUp();
    expect(visit.sessions.has(AP_ADDRESS)).toBe(false);
    fakeHost.script(() => answer(200, {}, { pin: PIN }));
    await postApSettings(visit, DHCP);
    expect(fakeHost.requests()).toEqual([expect.objectContaining({ path: "/apcon", ...expected })]);
  });

  it("with a session and no endpoint goes to port 80", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 2 });
    fakeHost.script(() => answer(200, {}));
    await postApSettings(visit, DHCP);
    expect(fakeHost.requests()[0]).toMatchObject({ token: "tok", httpsPort: null });
  });

  const refusal = (status: number, body: unknown) => () => answer(status, body);
  it.each<[string, boolean, () => unknown, Partial<ReturnType<typeof expectResult>>]>([
    ["no exchange", false, () => null, { ok: false, status: 0 }],
    ["status 0 (dropped after the send)", false, refusal(0, { raw: "" }), { ok: true, status: 0 }],
    ["204", true, refusal(204, { raw: "" }), { ok: true, status: 204 }],
    ["302 without a token", false, refusal(302, { raw: "" }), { status: 302, needsLogin: true }],
    ["307 without a token", false, refusal(307, { raw: "" }), { status: 307, needsLogin: true }],
    ["401 without a token", false, refusal(401, { err: "Unauthorized" }), { status: 401, needsLogin: true }],
    ["302 with a token and an empty body", true, refusal(302, { raw: "" }), { status: 302, message: "" }],
    ["err member", false, refusal(400, { err: "SSID must be 1 to 32 bytes" }), { status: 400, message: "SSID must be 1 to 32 bytes" }],
    ["empty err", true, refusal(400, { err: "" }), { status: 400, message: "" }],
    ["JSON string", true, refusal(403, "Forbidden"), { status: 403, message: "Forbidden" }],
    ["JSON string with an escaped quote", true, refusal(400, 'say "no"'), { status: 400, message: 'say "no"' }],
    ["plain text", true, refusal(500, { raw: "Flash write failed" }), { status: 500, message: "Flash write failed" }],
    ["quoted plain text", true, refusal(500, { raw: '"oops"' }), { status: 500, message: "oops" }],
    ["err that is not text", true, refusal(400, { err: 5 }), { status: 400, message: '{"err":5}' }],
  ])("%s", async (_name, withSession, script, expected) => {
    if (withSession) visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    fakeHost.script(script);
    expect(await postApSettings(visit, DHCP)).toEqual(expectResult(expected));
  });

  function expectResult(r: Partial<{ ok: boolean; message: string; status: number; needsLogin: boolean }>) {
    return { ok: false, message: "", status: 0, needsLogin: false, ...r };
  }

  it("401 with a token drops the session and keeps the endpoint", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    fakeHost.script(() => answer(401, { err: "Unauthorized" }, { pin: PIN }));
    expect(await postApSettings(visit, DHCP)).toEqual(expectResult({ status: 401, needsLogin: true }));
    expect(visit.sessions.has(AP_ADDRESS)).toBe(false);
    expect(visit.endpoints.get(AP_ADDRESS)).toEqual({ port: 443, pin: PIN });
  });

  it("a changed certificate drops the session, keeps the old pin and reports the new fingerprint", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    fakeHost.script(() => ({ status: 0, body: null, pinMismatch: OTHER_PIN }));
    expect(await postApSettings(visit, DHCP)).toEqual({ ...expectResult({ needsLogin: true }), certChanged: OTHER_PIN });
    expect(visit.sessions.size).toBe(0);
    // Only the user's acceptance changes the pin; the next login is pinned as before.
    expect(visit.endpoints.get(AP_ADDRESS)).toEqual({ port: 443, pin: PIN });
    expect(fakeHost.requests()).toHaveLength(1); // no logout over the doubtful connection
  });
});

describe("readControllerConfig", () => {
  it("reads with the session's token over the endpoint and returns the data of a 2xx answer", async () => {
    controllerSessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    httpsEndpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    fakeHost.script(() => answer(200, { staSsid: "Hall" }, { pin: PIN }));
    expect(await readControllerConfig(AP_ADDRESS, 4000)).toEqual({ staSsid: "Hall" });
    expect(fakeHost.requests()[0]).toMatchObject({
      path: "/dynamic/config",
      method: "GET",
      token: "tok",
      timeoutSecs: 4,
      httpsPort: 443,
    });
  });

  it.each<[string, () => unknown]>([
    ["no exchange", () => null],
    ["401", () => answer(401, { err: "Unauthorized" })],
    ["a body that is not JSON", () => answer(200, { raw: "<html>" })],
  ])("%s gives null", async (_name, script) => {
    fakeHost.script(script);
    expect(await readControllerConfig(AP_ADDRESS)).toBeNull();
    expect(fakeHost.requests()[0]).toMatchObject({ token: null, timeoutSecs: 5 });
  });

  it("learns the HTTPS port from a redirect and reads again over TLS", async () => {
    fakeHost.script(({ args }) =>
      args.httpsPort === null
        ? answer(302, { raw: "" }, { location: `https://${AP_ADDRESS}/dynamic/config` })
        : answer(200, { staSsid: "Hall" }, { pin: PIN }),
    );
    expect(await readControllerConfig(AP_ADDRESS)).toEqual({ staSsid: "Hall" });
    expect(httpsEndpoints.get(AP_ADDRESS)).toEqual({ port: 443, pin: PIN });
  });

  it("for a visit: with its token, over its endpoint, and what a redirect teaches it is shared while it is current", async () => {
    fakeHost.script(({ args }) =>
      args.httpsPort === null
        ? answer(302, { raw: "" }, { location: `https://${AP_ADDRESS}:8443/dynamic/config` })
        : answer(200, { staSsid: "Hall" }, { pin: PIN }),
    );
    controllerSessions.set(AP_ADDRESS, { token: "theirs", apiLevel: 3 });
    expect(await readApConfig(visit, 4000)).toEqual({ staSsid: "Hall" });
    expect(fakeHost.requests().map((r) => [r.token, r.httpsPort])).toEqual([
      [null, null],
      [null, 8443],
    ]);
    expect(visit.endpoints.get(AP_ADDRESS)).toEqual({ port: 8443, pin: PIN });
    expect(httpsEndpoints.get(AP_ADDRESS)).toBe(visit.endpoints.get(AP_ADDRESS));
  });
});

describe("visits of the wizard", () => {
  const CREDS = { passHash: "a".repeat(64) };

  // A level-3 access point whose version answer names no port, with TLS on 443; every login
  // gets a token of its own, and one challenge can be held until the test lets it go.
  function quietAccessPoint() {
    const ap = { logins: 0, hold: false, release: () => {} };
    fakeHost.script(({ args }) => {
      const tls = args.httpsPort !== null;
      if (tls && args.httpsPort !== 443) return null;
      const extra = tls ? { pin: args.pin ?? PIN } : {};
      switch (args.path) {
        case "/dynamic/version":
          return tls ? answer(200, {}, extra) : answer(200, { apiLevel: 3, mac: "02:00:00:00:00:01" });
        case "/login/challenge": {
          const reply = answer(200, { resp: "legacy" }, extra);
          if (!ap.hold) return reply;
          ap.hold = false;
          return new Promise((resolve) => (ap.release = () => resolve(reply)));
        }
        case "/login":
          return answer(200, { resp: "ok", token: `tok-${++ap.logins}` }, extra);
        default:
          return answer(200, {}, extra);
      }
    });
    return ap;
  }

  const sentSince = (from: number) => fakeHost.requests().slice(from);

  it.each([
    ["before the next visit logs in", false],
    ["after the next visit logged in", true],
  ])("a login that an ended visit left hanging touches only that visit when it ends %s", async (_name, nextFirst) => {
    const ap = quietAccessPoint();
    let shown = true;
    const earlier = startApVisit({ isCurrent: () => shown });
    await probeApHttps(earlier);
    ap.hold = true;
    const hanging = logInAtAccessPoint(earlier, "admin", CREDS);
    await vi.waitFor(() => expect(fakeHost.requests().some((r) => r.path === "/login/challenge")).toBe(true), WAIT);
    leaveApVisit(earlier);
    shown = false;

    const next = startApVisit();
    await probeApHttps(next);
    const from = fakeHost.requests().length;
    let earlierToken: string | undefined;
    const lateEnd = async () => {
      ap.release();
      const result = await hanging;
      if (result.kind === "ok") earlierToken = result.token;
    };
    if (!nextFirst) await lateEnd();
    expect(apLoginHints(next)).toEqual({ httpsPort: 443, certPin: PIN, httpsSeen: true });
    expect(await logInAtAccessPoint(next, "admin", CREDS)).toMatchObject({ kind: "ok" });
    if (nextFirst) await lateEnd();

    const nextToken = next.sessions.get(AP_ADDRESS)!.token;
    expect(earlierToken).toMatch(/^tok-/);
    expect(nextToken).not.toBe(earlierToken);
    // The shared tables hold the visit that is shown, whatever the ended one did meanwhile.
    expect(controllerSessions.get(AP_ADDRESS)?.token).toBe(nextToken);
    expect(httpsEndpoints.get(AP_ADDRESS)).toEqual({ port: 443, pin: PIN });
    await postApSettings(next, { ...DHCP, pass: "geheim123" });
    await readApConfig(next);

    const sent = sentSince(from).filter((r) => !(r.path === "/dynamic/version" && r.httpsPort === null));
    for (const request of sent) expect(request).toMatchObject({ httpsPort: 443, pin: PIN });
    // The ended visit's logout went over the endpoint of its own login.
    await vi.waitFor(() =>
      expect(fakeHost.requests().filter((r) => r.path === "/logout")).toEqual([
        expect.objectContaining({ token: earlierToken, httpsPort: 443, pin: PIN }),
      ]), WAIT);
    expect(earlier.sessions.size + earlier.endpoints.size).toBe(0);
    expect(sent.filter((r) => r.path === "/apcon")).toEqual([expect.objectContaining({ token: nextToken })]);
  });

  it("the shown visit shares its session and endpoint, and takes back only what is still its own", async () => {
    quietAccessPoint();
    await probeApHttps(visit);
    await logInAtAccessPoint(visit, "admin", CREDS);
    const session = controllerSessions.get(AP_ADDRESS);
    expect(session).toBe(visit.sessions.get(AP_ADDRESS));
    expect(httpsEndpoints.get(AP_ADDRESS)).toBe(visit.endpoints.get(AP_ADDRESS));

    // Another page put its own session at the address since: forgetting leaves that one alone.
    controllerSessions.set(AP_ADDRESS, { token: "theirs", apiLevel: 3 });
    forgetApSession(visit, true);
    expect(controllerSessions.get(AP_ADDRESS)?.token).toBe("theirs");
    expect(httpsEndpoints.has(AP_ADDRESS)).toBe(false);
  });

  it("leaving while the settings are on their way logs out once they are answered, over the visit's endpoint", async () => {
    visit.sessions.set(AP_ADDRESS, { token: "tok", apiLevel: 3 });
    visit.endpoints.set(AP_ADDRESS, { port: 443, pin: PIN });
    let answerSend!: () => void;
    fakeHost.script(({ args }) =>
      args.path === "/apcon"
        ? new Promise((resolve) => (answerSend = () => resolve(answer(200, {}, { pin: PIN }))))
        : answer(200, {}, { pin: PIN }),
    );
    const send = postApSettings(visit, DHCP);
    await vi.waitFor(() => expect(fakeHost.requests()).toHaveLength(1), WAIT);
    leaveApVisit(visit);
    expect(visit.isCurrent()).toBe(false);
    // The token stays good until the controller has answered the send that carries it.
    expect(fakeHost.requests().map((r) => r.path)).toEqual(["/apcon"]);
    answerSend();
    expect(await send).toMatchObject({ ok: true });
    await vi.waitFor(() =>
      expect(fakeHost.requests()[1]).toMatchObject({ path: "/logout", token: "tok", httpsPort: 443, pin: PIN }), WAIT);
    expect(visit.endpoints.size).toBe(0);
  });
});
