// @vitest-environment node
// The controller client against the controller simulator (tools/controller-sim), which was
// written apart from this code: both logins, first-use trust, a changed certificate, redirect
// learning and logout, end to end over loopback. The host command is played by a small stand-in
// built on the simulator's own HTTP/1.0 client.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost, type HostCall } from "./fakeHost";
import {
  controllerSessions,
  httpsEndpoints,
  knownApiLevels,
  loginWithRetry,
  logoutFromController,
  setHttpsEndpointPin,
} from "./index";
import { hostRefuses } from "../test/hostRefusal";

vi.mock("../host", () => import("./fakeHost"));

interface SimController {
  id: number;
  address: string;
  httpPort: number;
  httpsPort: number | null;
  fingerprint: string | null;
}

/** The fields of the simulator's control answers that these tests read. */
interface ControlAnswer {
  sessions: { token: string }[];
  fingerprint: string;
}

interface Sim {
  controllers: SimController[];
  control(method: string, path: string, body?: unknown): Promise<{ status: number; json: ControlAnswer }>;
  stop(): Promise<unknown>;
}

interface Exchanged {
  status: number;
  headers: Record<string, string>;
  text: string;
  fingerprint: string | null;
}

interface Harness {
  startSim(controllers: { address: string; http?: number; https?: number; scenario?: unknown }[]): Promise<Sim>;
  exchange(request: Record<string, unknown>): Promise<Exchanged>;
  loopbackAddress(): string;
  sha256(text: string): string;
}

// Loaded by path so that the type checker does not look into the simulator's plain JavaScript.
const HARNESS = new URL("../../../tools/controller-sim/harness.mjs", import.meta.url).href;
let harness: Harness;
let sim: Sim;
const at: Record<string, SimController> = {};

const SCENARIOS = {
  current: { users: [{ name: "admin", password: "admin" }] },
  older: { identity: { apiLevel: 2 }, users: [{ name: "admin", password: "secret" }] },
  redirecting: {
    identity: { httpsPort: null },
    users: [{ name: "admin", password: "admin" }],
    redirect: { paths: ["/login*", "/logout"] },
  },
};

// What http_native answers, for the controllers of this simulator.
async function standInHost({ cmd, args }: HostCall): Promise<unknown> {
  if (cmd !== "http_native") hostRefuses(`unexpected command ${cmd}`);
  const controller = sim.controllers.find((c) => c.address === args.ip);
  if (!controller) return null;
  const secure = args.httpsPort !== null;
  const headers: Record<string, string> = {};
  if (args.token !== null) headers["X-Session-Token"] = args.token;
  if (args.origin) headers.Origin = `${secure ? "https" : "http"}://${args.ip}`;
  let reply: Exchanged;
  try {
    reply = await harness.exchange({
      address: args.ip,
      port: secure ? args.httpsPort : controller.httpPort,
      secure,
      method: args.method,
      path: args.path,
      headers,
      body: args.bodyJson ?? undefined,
      timeoutMs: args.timeoutSecs * 1000,
    });
  } catch {
    return null;
  }
  if (secure && args.pin !== null && reply.fingerprint !== args.pin) {
    return { body: null, pinMismatch: reply.fingerprint, status: 0 };
  }
  let body: unknown;
  try {
    body = JSON.parse(reply.text.trim());
  } catch {
    body = { raw: reply.text.trim() };
  }
  return {
    body,
    status: reply.status,
    ...(reply.headers.location !== undefined ? { location: reply.headers.location } : {}),
    ...(secure ? { pin: args.pin ?? reply.fingerprint } : {}),
  };
}

async function sessionsAt(controller: SimController): Promise<string[]> {
  const state = await sim.control("GET", `/controllers/${controller.id}`);
  return state.json.sessions.map((session) => session.token);
}

beforeAll(async () => {
  harness = (await import(/* @vite-ignore */ HARNESS)) as Harness;
  const names = Object.keys(SCENARIOS) as (keyof typeof SCENARIOS)[];
  sim = await harness.startSim(
    names.map((name) => ({ address: harness.loopbackAddress(), https: 0, scenario: SCENARIOS[name] })),
  );
  names.forEach((name, i) => (at[name] = sim.controllers[i]!));
}, 20000);

afterAll(async () => {
  await sim?.stop();
});

beforeEach(() => {
  fakeHost.reset();
  fakeHost.script(standInHost);
  httpsEndpoints.clear();
  knownApiLevels.clear();
  controllerSessions.clear();
});

describe("the controller client against the simulator", () => {
  it("logs in by challenge over HTTPS, trusts the first certificate, reuses the keys and logs out", async () => {
    const c = at.current;
    const first = await loginWithRetry(c.address, "admin", { passHash: harness.sha256("admin") });
    expect(first).toMatchObject({ kind: "ok", apiLevel: 3, https: { port: c.httpsPort, pin: c.fingerprint } });
    if (first.kind !== "ok") return;
    expect(first.login!.passHash).toBe("");
    expect(await sessionsAt(c)).toContain(first.token);

    // A later login with only the stored keys and the stored pin.
    const again = await loginWithRetry(c.address, "admin", first.login!, {
      apiLevel: first.apiLevel,
      httpsPort: first.https!.port,
      certPin: first.https!.pin,
      mac: first.mac,
    });
    expect(again).toMatchObject({ kind: "ok" });
    expect(fakeHost.requests().filter((args) => args.path === "/login").map((args) => args.pin)).toEqual([
      c.fingerprint,
      c.fingerprint,
    ]);

    const token = controllerSessions.get(c.address)!.token;
    await logoutFromController(c.address);
    expect(await sessionsAt(c)).not.toContain(token);
  });

  it("is refused with a wrong password", async () => {
    expect(await loginWithRetry(at.current.address, "admin", { passHash: harness.sha256("nope") })).toEqual({ kind: "fail" });
  });

  it("stops at a changed certificate, and logs in once the new one is accepted", async () => {
    const c = at.current;
    const hints = { apiLevel: 3, httpsPort: c.httpsPort!, certPin: c.fingerprint! };
    const renewed = (await sim.control("POST", `/controllers/${c.id}/certificate`)).json.fingerprint;
    expect(renewed).not.toBe(c.fingerprint);
    const credentials = { passHash: harness.sha256("admin") };
    expect(await loginWithRetry(c.address, "admin", credentials, hints)).toEqual({ kind: "certChanged", fingerprint: renewed });

    setHttpsEndpointPin(c.address, renewed);
    expect(await loginWithRetry(c.address, "admin", credentials, { ...hints, certPin: renewed })).toMatchObject({
      kind: "ok",
      https: { pin: renewed },
    });
  });

  it("logs in plainly, with Origin, to a level 2 controller", async () => {
    const c = at.older;
    const result = await loginWithRetry(c.address, "admin", { passHash: harness.sha256("secret") });
    expect(result).toMatchObject({ kind: "ok", apiLevel: 2 });
    expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", origin: true, bodyJson: expect.stringContaining('"pass"') as unknown });
  });

  it("learns the HTTPS port from a redirect of the login", async () => {
    const c = at.redirecting;
    const result = await loginWithRetry(c.address, "admin", { passHash: harness.sha256("admin") });
    expect(result).toMatchObject({ kind: "ok", https: { port: c.httpsPort, pin: c.fingerprint } });
    expect(fakeHost.requests().map((args) => [args.path, args.httpsPort])).toEqual([
      ["/dynamic/version", null],
      ["/login/challenge", null],
      ["/login/challenge", c.httpsPort],
      ["/login", c.httpsPort],
    ]);
  });
});
