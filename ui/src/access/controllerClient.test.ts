// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";
import { answer, fakeHost } from "./fakeHost";
import {
  controllerRequest,
  fetchAppInfo,
  fetchVersion,
  getJson,
  httpsEndpoints,
  httpsPortFromLocation,
  setHttpsEndpointPin,
  validPort,
} from "./index";
import { hostRefuses } from "../test/hostRefusal";
import { WAIT } from "../test/wait";

vi.mock("../host", () => import("./fakeHost"));

const IP = "192.168.1.20";
const PIN_A = "a".repeat(64);
const PIN_B = "b".repeat(64);

beforeEach(() => {
  fakeHost.reset();
  httpsEndpoints.clear();
});

describe("controllerRequest: arguments of http_native", () => {
  it("sends the defaults as explicit nulls and false", async () => {
    fakeHost.script(() => answer(200, {}));
    await controllerRequest(IP, "/dynamic/appinfo");
    expect(fakeHost.calls).toEqual([
      {
        cmd: "http_native",
        args: {
          ip: IP,
          path: "/dynamic/appinfo",
          method: "GET",
          bodyJson: null,
          token: null,
          origin: false,
          timeoutSecs: 5,
          httpsPort: null,
          pin: null,
        },
      },
    ]);
  });

  it("passes method, body text, token and origin", async () => {
    fakeHost.script(() => answer(200, {}));
    await controllerRequest(IP, "/login", {
      method: "POST",
      body: { name: "admin", pass: "x" },
      token: "",
      origin: true,
    });
    expect(fakeHost.requests()[0]).toMatchObject({
      method: "POST",
      bodyJson: '{"name":"admin","pass":"x"}',
      token: "",
      origin: true,
    });
  });

  it.each([
    [400, 1],
    [1500, 2],
    [2500, 3],
    [10000, 10],
    [45000, 45],
    [0, 1],
    [499, 1],
  ])("timeoutMs %i sends timeoutSecs %i", async (timeoutMs, secs) => {
    fakeHost.script(() => answer(200, {}));
    await controllerRequest(IP, "/x", { timeoutMs });
    expect(fakeHost.requests()[0].timeoutSecs).toBe(secs);
  });

  it("goes over TLS through the entry, sends an empty pin as null, and ignores the entry when plain", async () => {
    fakeHost.script(() => answer(200, {}, { pin: PIN_A }));
    httpsEndpoints.set(IP, { port: 8443, pin: PIN_B });
    await controllerRequest(IP, "/a");
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    await controllerRequest(IP, "/b", { plain: true });
    await controllerRequest(IP, "/c");
    const sent = fakeHost.requests().map(({ httpsPort, pin }) => ({ httpsPort, pin }));
    expect(sent).toEqual([
      { httpsPort: 8443, pin: PIN_B },
      { httpsPort: null, pin: null },
      { httpsPort: 443, pin: null },
    ]);
  });
});

describe("controllerRequest: mapping the answer", () => {
  it.each([
    ["a JSON object", answer(200, { a: 1 }), { status: 200, data: { a: 1 }, text: '{"a":1}' }],
    ["the JSON null", answer(200, null), { status: 200, data: null, text: "null" }],
    ["a JSON number", answer(201, 5), { status: 201, data: 5, text: "5" }],
    ["a body that is not JSON", answer(404, { raw: "<html>nope</html>" }), { status: 404, data: null, text: "<html>nope</html>" }],
    ["a time-out before the first byte", answer(0, { raw: "" }), { status: 0, data: null, text: "" }],
  ])("%s", async (_name, hostAnswer, expected) => {
    fakeHost.script(() => hostAnswer);
    expect(await controllerRequest(IP, "/x")).toEqual(expected);
  });

  it("gives null when no exchange took place", async () => {
    fakeHost.script(() => null);
    expect(await controllerRequest(IP, "/x")).toBeNull();
  });

  it("reports a pin mismatch and leaves the entry's pin alone", async () => {
    httpsEndpoints.set(IP, { port: 443, pin: PIN_A });
    fakeHost.script(() => ({ body: null, pinMismatch: PIN_B, status: 0 }));
    expect(await controllerRequest(IP, "/x")).toEqual({ status: 0, data: null, text: "", pinMismatch: PIN_B });
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN_A });
  });
});

describe("controllerRequest: first-use trust", () => {
  it("adopts the presented fingerprint into an entry without pin, but never replaces a pin", async () => {
    fakeHost.script(() => answer(200, {}, { pin: PIN_A }));
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    await controllerRequest(IP, "/x");
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN_A });

    fakeHost.script(() => answer(200, {}, { pin: PIN_B }));
    await controllerRequest(IP, "/x");
    expect(httpsEndpoints.get(IP)!.pin).toBe(PIN_A);
  });

  it("takes no pin over plain HTTP", async () => {
    fakeHost.script(() => answer(200, {}, { pin: PIN_A }));
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    await controllerRequest(IP, "/x", { plain: true });
    expect(httpsEndpoints.get(IP)!.pin).toBe("");
  });

  it("drops the pin when the entry was replaced or removed while the request ran", async () => {
    let release!: () => void;
    fakeHost.script(() => new Promise((resolve) => (release = () => resolve(answer(200, {}, { pin: PIN_A })))));

    httpsEndpoints.set(IP, { port: 443, pin: "" });
    const first = controllerRequest(IP, "/x");
    await vi.waitFor(() => expect(release).toBeTypeOf("function"), WAIT);
    const replacement = { port: 8443, pin: "" };
    httpsEndpoints.set(IP, replacement);
    release();
    await first;
    expect(httpsEndpoints.get(IP)).toBe(replacement);
    expect(replacement.pin).toBe("");

    const second = controllerRequest(IP, "/x");
    await vi.waitFor(() => expect(fakeHost.requests()).toHaveLength(2), WAIT);
    httpsEndpoints.delete(IP);
    release();
    await second;
    expect(httpsEndpoints.has(IP)).toBe(false);
  });

  it("keeps the first fingerprint when concurrent requests both bring one", async () => {
    const releases: (() => void)[] = [];
    const pins = [PIN_A, PIN_B];
    fakeHost.script(() => {
      const pin = pins[releases.length];
      return new Promise((resolve) => releases.push(() => resolve(answer(200, {}, { pin }))));
    });
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    const both = [controllerRequest(IP, "/a"), controllerRequest(IP, "/b")];
    await vi.waitFor(() => expect(releases).toHaveLength(2), WAIT);
    expect(fakeHost.requests().map((args) => args.pin)).toEqual([null, null]);
    releases[1]();
    releases[0]();
    await Promise.all(both);
    expect(httpsEndpoints.get(IP)!.pin).toBe(PIN_B);
  });
});

describe("controllerRequest: redirect learning", () => {
  it("learns the port of a redirect to HTTPS, repeats the request once over TLS and adopts the pin", async () => {
    fakeHost.script(({ args }) =>
      args.httpsPort === null
        ? answer(302, { raw: "" }, { location: `https://${IP}/login/challenge` })
        : answer(200, { resp: "challenge" }, { pin: PIN_A }),
    );
    const result = await controllerRequest(IP, "/login/challenge", { method: "POST", body: { name: "admin" }, origin: true });
    expect(result).toEqual({ status: 200, data: { resp: "challenge" }, text: '{"resp":"challenge"}' });
    const [first, second] = fakeHost.requests();
    expect(second).toEqual({ ...first, httpsPort: 443, pin: null });
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN_A });
  });

  it.each([
    ["/logout", 301, `https://${IP}:8443/logout`, 8443],
    ["/dynamic/config", 307, `https://${IP}:4443/`, 4443],
    ["/login", 308, `HTTPS://${IP}/login`, 443],
  ])("learns %s from a %i", async (path, status, location, port) => {
    fakeHost.script(({ args }) => (args.httpsPort === null ? answer(status, { raw: "" }, { location }) : answer(200, {}, { pin: PIN_A })));
    expect((await controllerRequest(IP, path))!.status).toBe(200);
    expect(httpsEndpoints.get(IP)).toEqual({ port, pin: PIN_A });
  });

  it.each([
    ["another host", "/login", 302, "https://192.168.1.21/login"],
    ["the http scheme", "/login", 302, `http://${IP}/login`],
    ["a relative location", "/login", 302, "/login"],
    ["port 70000", "/login", 302, `https://${IP}:70000/login`],
    ["port 0", "/login", 302, `https://${IP}:0/login`],
    ["a path outside the three", "/dynamic/appinfo", 302, `https://${IP}/`],
    ["a status that is no redirect", "/login", 303, `https://${IP}/`],
    ["no location", "/login", 302, undefined],
  ])("does not learn from %s", async (_name, path, status, location) => {
    fakeHost.script(() => answer(status, { raw: "" }, location === undefined ? {} : { location }));
    const result = await controllerRequest(IP, path);
    expect(result!.status).toBe(status);
    expect(fakeHost.requests()).toHaveLength(1);
    expect(httpsEndpoints.has(IP)).toBe(false);
  });

  it("does not learn when an entry was used, when plain, or a second time", async () => {
    const location = `https://${IP}:9443/login`;
    fakeHost.script(() => answer(302, { raw: "" }, { location, pin: PIN_A }));

    expect((await controllerRequest(IP, "/login", { plain: true }))!.status).toBe(302);
    expect(httpsEndpoints.has(IP)).toBe(false);

    // The repeat redirects again: its 302 is the result, and nothing further is sent.
    expect((await controllerRequest(IP, "/login"))!.status).toBe(302);
    expect(fakeHost.requests()).toHaveLength(3);
    expect(httpsEndpoints.get(IP)).toEqual({ port: 9443, pin: PIN_A });
  });

  it("fetchVersion never learns: a 301 is returned and read as old firmware", async () => {
    fakeHost.script(() => answer(301, { raw: "" }, { location: `https://${IP}/dynamic/version` }));
    expect(await controllerRequest(IP, "/dynamic/version", { plain: true })).toMatchObject({ status: 301 });
    expect(await fetchVersion(IP)).toBeNull();
    expect(httpsEndpoints.has(IP)).toBe(false);
  });
});

describe("controllerRequest: a rejected host call", () => {
  it("tries the shell's HTTP client once and gives null when it refuses", async () => {
    fakeHost.script(() => {
      hostRefuses("unknown command");
    });
    httpsEndpoints.set(IP, { port: 8443, pin: PIN_A });
    expect(await controllerRequest(IP, "/login", { method: "POST", body: {}, token: "t" })).toBeNull();
    expect(fakeHost.fetches).toHaveLength(1);
    expect(fakeHost.fetches[0]).toMatchObject({
      url: `https://${IP}:8443/login`,
      options: { method: "POST", headers: [["Content-Type", "application/json"], ["X-Session-Token", "t"]] },
    });
  });

  it("maps what the shell's HTTP client answers", async () => {
    fakeHost.script(() => {
      hostRefuses("unknown command");
    });
    fakeHost.fetchScript(() => ({ status: 200, statusText: "OK", url: "", headers: [], body: '{"a": 1}' }));
    expect(await controllerRequest(IP, "/x")).toEqual({ status: 200, data: { a: 1 }, text: '{"a": 1}' });
    expect(fakeHost.fetches[0]).toMatchObject({ url: `http://${IP}/x`, options: { method: "GET", headers: [] } });
  });
});

describe("getJson, fetchAppInfo and fetchVersion", () => {
  it.each([
    [answer(200, { a: 1 }), { a: 1 }],
    [answer(204, null), null],
    [answer(299, [1]), [1]],
    [answer(300, { a: 1 }), null],
    [answer(404, { a: 1 }), null],
    [answer(200, { raw: "text" }), null],
    [null, null],
  ])("getJson of %j gives %j", async (hostAnswer, expected) => {
    fakeHost.script(() => hostAnswer);
    expect(await getJson(IP, "/dynamic/config")).toEqual(expected);
  });

  it("fetchAppInfo takes the native answer only with a text cName, and asks nothing else", async () => {
    fakeHost.script(() => ({ cName: "Boiler", status: "ok" }));
    expect(await fetchAppInfo(IP)).toEqual({ cName: "Boiler", status: "ok" });
    // what the scan's phases 1 and 3 and the online poller store: wrong-typed members absent
    fakeHost.script(() => ({ cName: "Boiler", displayL: 5, al: "2", status: { toString: 1 } }));
    expect(await fetchAppInfo(IP)).toEqual({ cName: "Boiler" });
    fakeHost.script(() => ({ cName: 7 }));
    expect(await fetchAppInfo(IP)).toBeNull();
    fakeHost.script(() => null);
    expect(await fetchAppInfo(IP)).toBeNull();
    expect(fakeHost.calls.map((call) => call.cmd)).toEqual(Array(4).fill("fetch_app_info_native"));
    expect(fakeHost.calls[0].args).toEqual({ ip: IP });
  });

  it("fetchAppInfo falls back to the two app-info paths when the native call is rejected", async () => {
    fakeHost.script(({ cmd, args }) => {
      if (cmd === "fetch_app_info_native") hostRefuses("refused");
      return args.path === "/dynamic/appInfo" ? answer(404, { raw: "" }) : answer(200, { cName: "Pump" });
    });
    expect(await fetchAppInfo(IP, 8000)).toEqual({ cName: "Pump" });
    expect(fakeHost.requests().map(({ path, timeoutSecs }) => [path, timeoutSecs])).toEqual([
      ["/dynamic/appInfo", 8],
      ["/dynamic/appinfo", 8],
    ]);
  });

  it.each([
    ["no exchange", null, "unreachable"],
    ["200 with a record", answer(200, { mac: "m", apiLevel: 3 }), { mac: "m", apiLevel: 3 }],
    ["404", answer(404, { mac: "m" }), null],
    ["200 that is not JSON", answer(200, { raw: "<html>" }), null],
    ["200 with the JSON null", answer(200, null), null],
    ["status 0 after a time-out", answer(0, { raw: "" }), null],
  ])("fetchVersion: %s", async (_name, hostAnswer, expected) => {
    fakeHost.script(() => hostAnswer);
    expect(await fetchVersion(IP)).toEqual(expected);
  });

  it("fetchVersion goes plain to port 80 even with an HTTPS entry", async () => {
    httpsEndpoints.set(IP, { port: 443, pin: PIN_A });
    fakeHost.script(() => answer(200, {}));
    await fetchVersion(IP, 4000);
    expect(fakeHost.requests()[0]).toMatchObject({
      path: "/dynamic/version",
      method: "GET",
      token: null,
      origin: false,
      timeoutSecs: 4,
      httpsPort: null,
      pin: null,
    });
  });
});

describe("ports", () => {
  it.each([
    [443, 443],
    [1, 1],
    [65535, 65535],
    [0, undefined],
    [65536, undefined],
    [443.5, undefined],
    ["443", undefined],
    [null, undefined],
    [Number.NaN, undefined],
  ])("validPort(%j) is %j", (value, expected) => {
    expect(validPort(value)).toBe(expected);
  });

  it.each([
    [`https://${IP}/`, 443],
    [`https://${IP}:443/login`, 443],
    [`https://${IP}:8443`, 8443],
    [`http://${IP}/`, undefined],
    [`https://192.168.1.2/`, undefined],
    [`https://${IP}.example/`, undefined],
    ["/login", undefined],
    ["", undefined],
    [null, undefined],
    ["https://", undefined],
  ])("httpsPortFromLocation(%j)", (location, expected) => {
    expect(httpsPortFromLocation(location, IP)).toBe(expected);
  });

  it("setHttpsEndpointPin changes only an existing entry", () => {
    setHttpsEndpointPin(IP, PIN_A);
    expect(httpsEndpoints.has(IP)).toBe(false);
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    setHttpsEndpointPin(IP, PIN_B);
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN_B });
  });
});
