// @vitest-environment node
import { Buffer } from "node:buffer";
import { createHash, createHmac, pbkdf2Sync } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, fakeHost, type HostCall } from "./fakeHost";
import {
  challengeLogin,
  controllerSessions,
  deriveScramKeys,
  httpsEndpoints,
  knownApiLevels,
  loginToController,
  loginWithRetry,
  logoutFromController,
  mapLoginAnswer,
  sessionToken,
  webInterfaceUrl,
  type LoginCredentials,
  type ScramKeys,
} from "./index";
import { authMessage, clientProof, serverSignature } from "./scram";

vi.mock("../host", () => import("./fakeHost"));

const IP = "192.168.1.20";
const MAC = "00:1A:2B:3C:4D:5E";
const PASS_HASH = createHash("sha256").update("geheim", "utf8").digest("hex");
const SALT = "5eed0f5a17";
const PIN = "c".repeat(64);

// The controller's side of the key schedule, computed with node:crypto only.
function nodeKeys(passHash: string, salt: string, iter: number) {
  const salted = pbkdf2Sync(Buffer.from(passHash, "utf8"), Buffer.from(salt, "hex"), iter, 32, "sha256");
  const clientKey = createHmac("sha256", salted).update("Client Key").digest();
  const serverKey = createHmac("sha256", salted).update("Server Key").digest();
  return { clientKey, serverKey };
}

function nodeProof(clientKey: Buffer, auth: string): string {
  const storedKey = createHash("sha256").update(clientKey).digest();
  const signature = createHmac("sha256", storedKey).update(auth, "utf8").digest();
  return Buffer.from(clientKey.map((byte, i) => byte ^ signature[i])).toString("hex");
}

/** A login request's body, as the controller reads it. */
type SentBody = { name?: string; snonce?: string; cnonce?: string; proof?: string; pass?: string };
const sentBody = (bodyJson: string | null) => JSON.parse(bodyJson ?? "{}") as SentBody;

interface Controller {
  passHash?: string;
  salt?: string;
  iter?: number;
  mac?: string;
  apiLevel?: number;
  httpsPort?: number;
  /** The host's answer to "/dynamic/version" instead of a record built from the fields above. */
  version?: unknown;
  /** The body of the challenge answer instead of a proper challenge. */
  challenge?: Record<string, unknown>;
  /** How many "/login" requests answer "retry" first. */
  retries?: number;
  sig?: (good: string) => string;
  ok?: Record<string, unknown>;
  plainLogin?: (body: Record<string, unknown>) => unknown;
}

/** A fake controller behind the fake host: answers as the firmware would, checking the proof. */
function controller(c: Controller): (call: HostCall) => unknown {
  let challenges = 0;
  let retries = c.retries ?? 0;
  const iter = c.iter ?? 10000;
  const salt = c.salt ?? SALT;
  const { clientKey, serverKey } = nodeKeys(c.passHash ?? PASS_HASH, salt, iter);
  return ({ args }) => {
    const body = sentBody(args.bodyJson);
    const pin = args.httpsPort === null ? {} : { pin: args.pin ?? PIN };
    switch (args.path) {
      case "/dynamic/version":
        if ("version" in c) return c.version;
        return answer(200, { mac: c.mac ?? MAC, apiLevel: c.apiLevel ?? 3, httpsPort: c.httpsPort, name: "M7" });
      case "/login/challenge":
        challenges++;
        return answer(200, c.challenge ?? { resp: "challenge", salt, snonce: `server-${challenges}`, iter }, pin);
      case "/login": {
        if ("pass" in body) return c.plainLogin ? c.plainLogin(body) : answer(200, { resp: "ok", token: "plain-token" }, pin);
        if (retries > 0) {
          retries--;
          return answer(200, { resp: "retry" }, pin);
        }
        const auth = `${body.name},${body.snonce},${body.cnonce}`;
        if (body.proof !== nodeProof(clientKey, auth)) return answer(401, { resp: "fail" }, pin);
        const good = createHmac("sha256", serverKey).update(auth, "utf8").digest("hex");
        return answer(200, { resp: "ok", token: "tok", sig: c.sig ? c.sig(good) : good, ...c.ok }, pin);
      }
      case "/logout":
        return answer(200, { raw: "" }, pin);
    }
    return answer(404, { raw: "" });
  };
}

const paths = () => fakeHost.requests().map((args) => args.path);
const loginBodies = () =>
  fakeHost
    .requests()
    .filter((args) => args.path === "/login")
    .map((args) => sentBody(args.bodyJson));
const withHash: LoginCredentials = { passHash: PASS_HASH };

beforeEach(() => {
  fakeHost.reset();
  httpsEndpoints.clear();
  knownApiLevels.clear();
  controllerSessions.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("mapLoginAnswer", () => {
  it.each([
    ["no JSON body", null, 401, { kind: "unreachable", sent: true }],
    ["locked with its wait", { resp: "locked", wait: 60 }, 403, { kind: "locked", wait: 60 }],
    ["locked without wait", { resp: "locked", wait: null }, 403, { kind: "locked", wait: 300 }],
    ["disabled with who", { resp: "disabled", who: "app" }, 403, { kind: "disabled", who: "app" }],
    ["disabled without who", { resp: "disabled" }, 0, { kind: "disabled", who: "" }],
    ["ok even with status 0", { resp: "ok", token: "t", mustSetPassword: true }, 0, { kind: "ok", token: "t", mustSetPassword: true, apiLevel: 0, mac: "" }],
    ["locked before status 0", { resp: "locked" }, 0, { kind: "locked", wait: 300 }],
    ["anything else with status 0", { resp: "fail" }, 0, { kind: "unreachable", sent: true }],
    ["anything else", { resp: "nope" }, 401, { kind: "fail" }],
    ["a JSON value that is no object", 5, 200, { kind: "fail" }],
    // A value of the wrong type counts as absent: i18next cannot show an object with a bad toString.
    ["locked with a wait that is no number", { resp: "locked", wait: { toString: 1 } }, 429, { kind: "locked", wait: 300 }],
    ["locked with a wait as text", { resp: "locked", wait: "60" }, 429, { kind: "locked", wait: 60 }],
    ["locked with a wait as text that is no count", { resp: "locked", wait: "60s" }, 429, { kind: "locked", wait: 300 }],
    ["disabled with a who that is no text", { resp: "disabled", who: ["app"] }, 403, { kind: "disabled", who: "" }],
    ["ok with a token that is no text", { resp: "ok", token: 12 }, 200, { kind: "ok", apiLevel: 0, mac: "" }],
    ["a resp that is no text", { resp: ["ok"] }, 200, { kind: "fail" }],
  ])("%s", (_name, data, status, expected) => {
    expect(mapLoginAnswer(data, status)).toEqual(expected);
  });

  it.each([
    ["flags and numbers", { defaultPwHint: 1, mustSetPassword: false, commissioningLocked: true, mustSetApPass: 0 }],
    ["texts and null", { defaultPwHint: "1", mustSetPassword: "true", commissioningLocked: "", mustSetApPass: null }],
  ])("copies the hints of an ok answer as sent: %s", (_name, hints) => {
    expect(mapLoginAnswer({ resp: "ok", token: "t", ...hints, extra: 1 }, 200)).toEqual({ kind: "ok", token: "t", ...hints, apiLevel: 0, mac: "" });
  });

  it("drops hints that are objects or arrays", () => {
    const answer = { resp: "ok", defaultPwHint: { yes: 1 }, mustSetPassword: [true], commissioningLocked: {}, mustSetApPass: [] };
    expect(mapLoginAnswer(answer, 200)).toEqual({ kind: "ok", apiLevel: 0, mac: "" });
  });
});

describe("deriveScramKeys", () => {
  it.each([
    [PASS_HASH, SALT, 10000],
    [PASS_HASH, "00ff10abc", 10001], // odd salt: the last digit is ignored
    ["", "", 1],
  ])("matches node:crypto for %s / %s / %i", async (passHash, salt, iter) => {
    const { clientKey, serverKey } = nodeKeys(passHash, salt, iter);
    expect(await deriveScramKeys(passHash, salt, iter)).toEqual({
      salt,
      iter,
      clientKey: clientKey.toString("hex"),
      serverKey: serverKey.toString("hex"),
    });
  });

  it("gives the proof and signature of a vector computed apart from Node", async () => {
    // Computed with Python's hashlib for the password "sésame ouvre-toi".
    const keys = (await deriveScramKeys("e57af8c544cfda356be5574d1c8f3d85de5689785ead877b83d99ef79b59a574", "5eed0fc0ffee0123456789abcdef0123", 10000))!;
    const message = authMessage("admin", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "00112233445566778899aabbccddeeff");
    expect(await clientProof(keys.clientKey, message)).toBe("965b660114cdf01f06d754d40dafc3c17bb273920eb5f04da3ae2b946e8e0759");
    expect(await serverSignature(keys.serverKey, message)).toBe("395fe69116b500a965054ce3fe6e9ec2f09607b2fd0776f3f879a32fce4a6d69");
  });

  it("resolves with null instead of throwing when the count is unusable", async () => {
    expect(await deriveScramKeys(PASS_HASH, SALT, 0)).toBeNull();
  });
});

describe("challengeLogin", () => {
  it("logs in with a proof the controller accepts and keeps only the keys", async () => {
    fakeHost.script(controller({}));
    const result = await loginToController(IP, "admin", withHash);
    const { clientKey, serverKey } = nodeKeys(PASS_HASH, SALT, 10000);
    expect(result).toEqual({
      kind: "ok",
      token: "tok",
      apiLevel: 3,
      mac: MAC,
      login: { passHash: "", scram: { salt: SALT, iter: 10000, clientKey: clientKey.toString("hex"), serverKey: serverKey.toString("hex") } },
    });
    expect(paths()).toEqual(["/dynamic/version", "/login/challenge", "/login"]);
    const [challenge, login] = fakeHost.requests().slice(1);
    expect(challenge).toMatchObject({ method: "POST", bodyJson: '{"name":"admin"}', origin: true, timeoutSecs: 10 });
    expect(login.origin).toBe(true);
    expect(Object.keys(sentBody(login.bodyJson))).toEqual(["name", "snonce", "cnonce", "proof"]);
    expect(sentBody(login.bodyJson).cnonce).toMatch(/^[0-9a-f]{32}$/);
    expect(controllerSessions.get(IP)).toEqual({ token: "tok", apiLevel: 3 });
  });

  it("puts the user name into the AuthMessage exactly as passed", async () => {
    fakeHost.script(controller({}));
    expect((await loginToController(IP, " Jörg ", withHash)).kind).toBe("ok");
    expect(loginBodies()[0].name).toBe(" Jörg ");
  });

  it.each([
    ["iter 9999", { iter: 9999 }],
    ["iter 200001", { iter: 200001 }],
    ["iter 0", { iter: 0 }],
    ["a fractional iter", { iter: 10000.5 }],
    ["iter as text", { iter: "10000" }],
    ["an empty salt", { salt: "" }],
    ["no salt", { salt: undefined }],
    ["an empty snonce", { snonce: "" }],
  ])("refuses a challenge with %s before sending anything", async (_name, change) => {
    fakeHost.script(controller({ challenge: { resp: "challenge", salt: SALT, snonce: "s", iter: 10000, ...change } }));
    expect(await challengeLogin(IP, "admin", withHash, 5000)).toEqual({ kind: "fail", sent: false });
    expect(paths()).toEqual(["/login/challenge"]);
  });

  it.each([10000, 200000])("accepts iter %i", async (iter) => {
    fakeHost.script(controller({ iter }));
    expect((await challengeLogin(IP, "admin", withHash, 5000))!.kind).toBe("ok");
  });

  it("reuses stored keys only for the exact salt and iter", async () => {
    const keys = (await deriveScramKeys(PASS_HASH, SALT, 10000)) as ScramKeys;
    const onlyKeys: LoginCredentials = { passHash: "", scram: keys };

    fakeHost.script(controller({}));
    const ok = await challengeLogin(IP, "admin", onlyKeys, 5000);
    expect(ok).toMatchObject({ kind: "ok", login: { passHash: "", scram: keys } });

    for (const other of [{ salt: "5eed0f5a18" }, { salt: SALT.toUpperCase() }, { iter: 10001 }]) {
      fakeHost.reset();
      fakeHost.script(controller(other));
      expect(await challengeLogin(IP, "admin", onlyKeys, 5000)).toEqual({ kind: "fail", sent: false });
      expect(paths()).toEqual(["/login/challenge"]);
    }

    // With the hash at hand, keys for another salt are derived afresh.
    fakeHost.reset();
    fakeHost.script(controller({ salt: "abcdef" }));
    const fresh = await challengeLogin(IP, "admin", { passHash: PASS_HASH, scram: keys }, 5000);
    expect(fresh).toMatchObject({ kind: "ok", login: { scram: { salt: "abcdef" } } });
  });

  it("starts over after one retry with a new challenge and a new cnonce", async () => {
    fakeHost.script(controller({ retries: 1 }));
    expect((await challengeLogin(IP, "admin", withHash, 5000))!.kind).toBe("ok");
    expect(paths()).toEqual(["/login/challenge", "/login", "/login/challenge", "/login"]);
    const [first, second] = loginBodies();
    expect(first.snonce).toBe("server-1");
    expect(second.snonce).toBe("server-2");
    expect(first.cnonce).not.toBe(second.cnonce);
  });

  it("gives unreachable with sent true after two retries, and loginWithRetry does not repeat it", async () => {
    fakeHost.script(controller({ retries: 2 }));
    expect(await loginWithRetry(IP, "admin", withHash)).toEqual({ kind: "unreachable", sent: true });
    expect(paths()).toEqual(["/dynamic/version", "/login/challenge", "/login", "/login/challenge", "/login"]);
  });

  it.each([
    ["a wrong sig", (good: string) => good.replace(/^./, good[0] === "0" ? "1" : "0")],
    ["the sig in upper case", (good: string) => good.toUpperCase()],
    ["no sig", () => undefined as unknown as string],
  ])("gives server for %s and stores no session", async (_name, sig) => {
    fakeHost.script(controller({ sig }));
    expect(await loginToController(IP, "admin", withHash)).toEqual({ kind: "server" });
    expect(controllerSessions.size).toBe(0);
  });

  it("passes the controller's refusal on", async () => {
    fakeHost.script(controller({ passHash: "f".repeat(64) }));
    expect(await challengeLogin(IP, "admin", withHash, 5000)).toEqual({ kind: "fail" });
  });

  it.each([
    ["no exchange for the challenge", "/login/challenge", null, { kind: "unreachable", sent: false }],
    ["no JSON for the challenge", "/login/challenge", answer(200, { raw: "" }), { kind: "unreachable", sent: true }],
    ["a changed certificate at the challenge", "/login/challenge", { body: null, pinMismatch: PIN, status: 0 }, { kind: "certChanged", fingerprint: PIN }],
    ["locked at the challenge", "/login/challenge", answer(403, { resp: "locked", wait: 30 }), { kind: "locked", wait: 30 }],
    ["no exchange for the proof", "/login", null, { kind: "unreachable", sent: false }],
    ["a changed certificate at the proof", "/login", { body: null, pinMismatch: PIN, status: 0 }, { kind: "certChanged", fingerprint: PIN }],
    ["no JSON for the proof", "/login", answer(401, { raw: "Unauthorized" }), { kind: "unreachable", sent: true }],
  ])("%s", async (_name, path, hostAnswer, expected) => {
    const real = controller({});
    fakeHost.script((call) => (call.args.path === path ? hostAnswer : real(call)));
    expect(await challengeLogin(IP, "admin", withHash, 5000)).toEqual(expected);
  });

  it("falls back to the plain login when the controller answers legacy", async () => {
    fakeHost.script(controller({ challenge: { resp: "legacy" } }));
    expect(await challengeLogin(IP, "admin", withHash, 5000)).toBeNull();
    const result = await loginToController(IP, "admin", withHash);
    expect(result).toMatchObject({ kind: "ok", token: "plain-token", login: { passHash: PASS_HASH } });
    expect(loginBodies().at(-1)).toEqual({ name: "admin", pass: PASS_HASH });
    expect(fakeHost.requests().at(-1)!.origin).toBe(true);
  });
});

describe("a legacy answer from a controller known to speak the challenge", () => {
  it.each([
    ["the stored level hint", () => ({ apiLevel: 3 })],
    ["the level known at the address", () => (knownApiLevels.set(IP, 3), {})],
    ["the level known at the MAC", () => (knownApiLevels.set(MAC, 4), {})],
  ])("over plain HTTP ends in server and sends no hash (%s)", async (_name, setUp) => {
    const hints = setUp();
    fakeHost.script(controller({ challenge: { resp: "legacy" } }));
    expect(await loginToController(IP, "admin", withHash, hints)).toEqual({ kind: "server" });
    expect(paths()).toEqual(["/dynamic/version", "/login/challenge"]);
    expect(loginBodies()).toEqual([]);
  });

  it("over a pinned HTTPS entry falls back to the plain login", async () => {
    fakeHost.script(controller({ httpsPort: 443, challenge: { resp: "legacy" } }));
    const result = await loginToController(IP, "admin", withHash, { apiLevel: 3, httpsPort: 443, certPin: PIN });
    expect(result).toMatchObject({ kind: "ok", token: "plain-token", login: { passHash: PASS_HASH } });
    expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", httpsPort: 443, pin: PIN });
    expect(loginBodies()).toEqual([{ name: "admin", pass: PASS_HASH }]);
  });

  it("from a controller of unknown level falls back, and is refused once the level is known", async () => {
    fakeHost.script(controller({ challenge: { resp: "legacy" } }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", token: "plain-token" });
    // The version answer of that login made level 3 known at the address.
    expect(await loginToController(IP, "admin", withHash)).toEqual({ kind: "server" });
    expect(loginBodies()).toHaveLength(1);
  });
});

describe("at the access point's address, where every new controller answers", () => {
  const AP = "192.168.4.1";
  const noVersion = { version: answer(404, { raw: "" }) };
  it.each<[string, string, Partial<Controller>, Record<string, unknown>]>([
    ["the level an earlier controller left at the address is not used", AP, {}, { kind: "ok", apiLevel: 1 }],
    ["nor is it for old firmware without a version endpoint", AP, noVersion, { kind: "ok", apiLevel: 0 }],
    ["the controller's own mac still counts", MAC, {}, { kind: "server" }],
  ])("%s", async (_name, knownAt, change, expected) => {
    knownApiLevels.set(knownAt, 3);
    fakeHost.script(controller({ apiLevel: 1, challenge: { resp: "legacy" }, ...change }));
    expect(await loginToController(AP, "admin", withHash)).toMatchObject(expected);
    expect(loginBodies()).toEqual(expected.kind === "ok" ? [{ name: "admin", pass: PASS_HASH }] : []);
  });
});

describe("loginToController", () => {
  it("sends nothing when the version request gets no exchange", async () => {
    fakeHost.script(controller({ version: null }));
    expect(await loginToController(IP, "admin", withHash)).toEqual({ kind: "unreachable", sent: false });
    expect(paths()).toEqual(["/dynamic/version"]);
  });

  it.each([
    ["the same MAC in another case", { mac: MAC.toLowerCase() }, "ok"],
    ["another MAC", { mac: "00:1a:2b:3c:4d:5f" }, { kind: "identity", mac: "00:1a:2b:3c:4d:5f" }],
    ["no MAC in the answer", { mac: "" }, { kind: "unreachable", sent: false }],
    ["no version answer", { version: answer(404, { raw: "" }) }, { kind: "unreachable", sent: false }],
  ])("checks the identity against the hinted MAC: %s", async (_name, change, expected) => {
    fakeHost.script(controller({ apiLevel: 1, ...change }));
    const result = await loginToController(IP, "admin", withHash, { mac: MAC });
    if (expected === "ok") {
      expect(result.kind).toBe("ok");
    } else {
      expect(result).toEqual(expected);
      expect(paths()).toEqual(["/dynamic/version"]);
    }
  });

  it("logs in to old firmware without a version answer plainly and without Origin", async () => {
    fakeHost.script(controller({ version: answer(404, { raw: "Not found" }) }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", apiLevel: 0, mac: "", login: { passHash: PASS_HASH } });
    expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", origin: false, httpsPort: null });
  });

  it("sends Origin with the plain login from level 2 on", async () => {
    fakeHost.script(controller({ apiLevel: 2 }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", apiLevel: 2 });
    expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", origin: true });
  });

  it.each([
    ["a hint", { apiLevel: 2 }, undefined],
    ["the level known at the address", {}, [IP, 2]],
  ])("needs a version answer from a controller known to be level 2 or more (%s)", async (_name, hints, known) => {
    vi.useFakeTimers();
    if (known) knownApiLevels.set(known[0] as string, known[1] as number);
    fakeHost.script(controller({ version: answer(404, { raw: "" }) }));
    const login = loginWithRetry(IP, "admin", withHash, hints);
    await vi.advanceTimersByTimeAsync(299);
    expect(paths()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(paths()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(599);
    expect(paths()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await login).toEqual({ kind: "unreachable", sent: false });
    expect(paths()).toEqual(Array(3).fill("/dynamic/version"));
  });

  it("takes the highest API level of every source and never lowers a known one", async () => {
    // A level seen at the controller's MAC counts at a new address too.
    knownApiLevels.set(MAC, 3);
    fakeHost.script(controller({ apiLevel: 1 }));
    expect(await loginToController("192.168.1.30", "admin", withHash)).toMatchObject({ kind: "ok", apiLevel: 3 });
    expect(paths()).toContain("/login/challenge");
    expect(knownApiLevels.get("192.168.1.30")).toBe(3);

    // A lower level reported later does not lower what is known.
    knownApiLevels.clear();
    knownApiLevels.set(IP, 3);
    fakeHost.reset();
    fakeHost.script(controller({ apiLevel: 2, plainLogin: () => answer(200, { resp: "ok" }) }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", apiLevel: 3 });
    expect(knownApiLevels.get(IP)).toBe(3);
    expect(knownApiLevels.get(MAC)).toBe(3);

    // The hint raises it as well.
    fakeHost.reset();
    fakeHost.script(controller({ apiLevel: 1 }));
    expect(await loginToController("192.168.1.40", "admin", withHash, { apiLevel: 4 })).toMatchObject({ apiLevel: 4 });
    expect(knownApiLevels.get(MAC)).toBe(4);
  });

  describe("a controller known to offer HTTPS that names no HTTPS port gets nothing", () => {
    const OTHER_PIN = "d".repeat(64);
    it.each<[string, { httpsPort?: unknown }, Record<string, unknown>, { port: number; pin: string } | null]>([
      ["by its record", { httpsPort: undefined }, { httpsPort: 443, certPin: PIN }, null],
      ["by its record, with a port of zero", { httpsPort: 0 }, { httpsPort: 443 }, null],
      ["by this run's entry, without a record", { httpsPort: undefined }, {}, { port: 443, pin: PIN }],
      ["by this run's entry, with a port written as text", { httpsPort: "443" }, {}, { port: 8443, pin: PIN }],
      ["by this run's entry not yet pinned", { httpsPort: 70000 }, {}, { port: 443, pin: "" }],
      ["by a record and an entry that differ", { httpsPort: undefined }, { httpsPort: 443, certPin: PIN }, { port: 8443, pin: OTHER_PIN }],
    ])("known %s", async (_name, version, hints, entry) => {
      if (entry) httpsEndpoints.set(IP, entry);
      fakeHost.script(controller({ apiLevel: 2, version: answer(200, { mac: MAC, apiLevel: 2, ...version }) }));
      expect(await loginToController(IP, "admin", withHash, hints)).toEqual({ kind: "httpsGone" });
      expect(paths()).toEqual(["/dynamic/version"]);
      // the run's entry stays, as a stored port does
      expect(httpsEndpoints.get(IP) ?? null).toEqual(entry);
    });

    it("once HTTPS is back, the kept entry's pin holds", async () => {
      httpsEndpoints.set(IP, { port: 443, pin: PIN });
      fakeHost.script(controller({ apiLevel: 2 }));
      expect(await loginToController(IP, "admin", withHash)).toEqual({ kind: "httpsGone" });
      fakeHost.reset();
      fakeHost.script(controller({ apiLevel: 2, httpsPort: 443 }));
      expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", https: { port: 443, pin: PIN } });
      expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", httpsPort: 443, pin: PIN });
    });

    it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
      ["one never seen over HTTPS logs in over plain HTTP", {}, {}],
      ["the access point seen over TLS on this visit is not taken for gone", { httpsPort: 443, certPin: PIN, httpsSeen: true }, {}],
    ])("while %s", async (_name, hints) => {
      fakeHost.script(controller({ apiLevel: 2 }));
      expect(await loginToController(IP, "admin", withHash, hints)).toMatchObject({ kind: "ok" });
      expect(loginBodies()).toEqual([{ name: "admin", pass: PASS_HASH }]);
    });
  });

  it("logs in over HTTPS at the hinted port when old firmware gives no version answer", async () => {
    fakeHost.script(controller({ version: answer(404, { raw: "" }) }));
    const result = await loginToController(IP, "admin", withHash, { httpsPort: 443, certPin: PIN });
    expect(result).toMatchObject({ kind: "ok", https: { port: 443, pin: PIN } });
    expect(fakeHost.requests().at(-1)).toMatchObject({ path: "/login", httpsPort: 443, pin: PIN });
  });

  it("sets up the HTTPS entry before the login and trusts the first certificate", async () => {
    fakeHost.script(controller({ httpsPort: 8443 }));
    const result = await loginToController(IP, "admin", withHash);
    expect(fakeHost.requests()[0]).toMatchObject({ path: "/dynamic/version", httpsPort: null });
    expect(fakeHost.requests()[1]).toMatchObject({ path: "/login/challenge", httpsPort: 8443, pin: null });
    expect(fakeHost.requests()[2]).toMatchObject({ path: "/login", httpsPort: 8443, pin: PIN });
    expect(result).toMatchObject({ kind: "ok", https: { port: 8443, pin: PIN } });
    expect(httpsEndpoints.get(IP)).toEqual({ port: 8443, pin: PIN });
  });

  it.each([
    ["the hinted pin wins", { port: 8443, pin: "d".repeat(64) }, { httpsPort: 8443, certPin: PIN }, PIN],
    ["the old entry's pin on the same port", { port: 8443, pin: "d".repeat(64) }, {}, "d".repeat(64)],
  ])("chooses the entry's pin: %s", async (_name, old, hints, sentPin) => {
    httpsEndpoints.set(IP, old);
    fakeHost.script(controller({ httpsPort: 8443 }));
    await loginToController(IP, "admin", withHash, hints);
    expect(fakeHost.requests()[1]).toMatchObject({ httpsPort: 8443, pin: sentPin });
  });

  describe("the trusted certificate stays with the address whatever port a plain version answer names", () => {
    // The address was trusted over HTTPS on 443. Whoever answers on another port that a plain
    // answer names (anyone on the plain path can send one) shows a certificate of its own.
    const OTHER = "e".repeat(64);
    const presented = (port: number) => (port === 443 ? PIN : OTHER);
    const cases = (["the stored record", "this run's entry"] as const).flatMap((source) =>
      [443, 8443].flatMap((port) => [2, 3].map((apiLevel) => [source, port, apiLevel] as const)),
    );

    it.each(cases)("known by %s, the answer naming port %i, API level %i", async (source, port, apiLevel) => {
      const hints = source === "the stored record" ? { httpsPort: 443, certPin: PIN } : {};
      if (source === "this run's entry") httpsEndpoints.set(IP, { port: 443, pin: PIN });
      const firmware = controller({ apiLevel, httpsPort: port });
      // The host's pinned connect: another certificate than the pin given is a mismatch, and
      // without a pin any certificate is taken and reported.
      fakeHost.script((call) => {
        const { httpsPort, pin } = call.args;
        if (httpsPort === null) return firmware(call);
        const shown = presented(httpsPort);
        if (pin !== null && pin !== shown) return { body: null, status: 0, pinMismatch: shown };
        return { ...(firmware(call) as object), pin: shown };
      });

      const result = await loginToController(IP, "admin", withHash, hints);

      const [version, ...login] = fakeHost.requests();
      expect(version).toMatchObject({ path: "/dynamic/version", httpsPort: null, pin: null });
      expect(login.length).toBeGreaterThan(0);
      expect(login.map((r) => [r.path, r.httpsPort, r.pin])).toEqual(login.map((r) => [r.path, port, PIN]));
      if (port === 443) {
        expect(result).toMatchObject({ kind: "ok", https: { port: 443, pin: PIN } });
      } else {
        // the host stops the first request at the certificate: nothing is sent over it
        expect(result).toEqual({ kind: "certChanged", fingerprint: OTHER });
        expect(login.map((r) => r.path)).toEqual([apiLevel >= 3 ? "/login/challenge" : "/login"]);
        expect(httpsEndpoints.get(IP)).toEqual({ port: 8443, pin: PIN });
      }
    });
  });

  it("keeps this run's entry and logs in over it when old firmware gives no version answer", async () => {
    httpsEndpoints.set(IP, { port: 443, pin: PIN });
    fakeHost.script(controller({ apiLevel: 1, version: answer(404, { raw: "" }) }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok", https: { port: 443, pin: PIN } });
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN });
    expect(fakeHost.requests().filter((r) => r.path === "/login").map((r) => [r.httpsPort, r.pin])).toEqual([[443, PIN]]);
  });

  it("gives certChanged when the plain login meets another certificate", async () => {
    fakeHost.script(controller({ apiLevel: 2, httpsPort: 443, plainLogin: () => ({ body: null, pinMismatch: "e".repeat(64), status: 0 }) }));
    expect(await loginToController(IP, "admin", withHash, { httpsPort: 443, certPin: PIN })).toEqual({
      kind: "certChanged",
      fingerprint: "e".repeat(64),
    });
    expect(httpsEndpoints.get(IP)).toEqual({ port: 443, pin: PIN });
  });

  it.each([
    ["a body that is not JSON with 401", () => answer(401, { raw: "denied" }), { kind: "unreachable", sent: true }],
    ["no exchange", () => null, { kind: "unreachable", sent: false }],
    ["a refusal", () => answer(401, { resp: "fail" }), { kind: "fail" }],
  ])("plain login: %s", async (_name, plainLogin, expected) => {
    fakeHost.script(controller({ apiLevel: 1, plainLogin }));
    expect(await loginToController(IP, "admin", withHash)).toEqual(expected);
  });

  it("sends no plain login without a password hash", async () => {
    const keys = { salt: SALT, iter: 10000, clientKey: "1".repeat(64), serverKey: "2".repeat(64) };
    fakeHost.script(controller({ apiLevel: 1 }));
    expect(await loginToController(IP, "admin", { passHash: "", scram: keys })).toEqual({ kind: "fail", sent: false });
    // A stored record that lacks the field altogether.
    expect(await loginToController(IP, "admin", {} as LoginCredentials)).toEqual({ kind: "fail", sent: false });
    expect(paths()).toEqual(["/dynamic/version", "/dynamic/version"]);
  });

  it("stores exactly the hash of a plain login, so keys of an older password cannot outlive it", async () => {
    const NEW_HASH = createHash("sha256").update("neu", "utf8").digest("hex");
    // The caller stores a result's login over the record, as a database update naming fields.
    let stored: LoginCredentials = { passHash: PASS_HASH };
    const login = async (c: Controller) => {
      knownApiLevels.clear();
      fakeHost.script(controller(c));
      const result = await loginToController(IP, "admin", stored);
      if (result.kind === "ok" && result.login) stored = { ...stored, ...result.login };
      return result.kind;
    };
    expect(await login({})).toBe("ok");
    expect(stored.scram).toBeDefined();
    // The password changed while the controller ran older firmware; the user typed the new one.
    stored = { ...stored, passHash: NEW_HASH };
    expect(await login({ apiLevel: 1, passHash: NEW_HASH })).toBe("ok");
    expect(stored).toEqual({ passHash: NEW_HASH });
    expect("scram" in stored && stored.scram === undefined).toBe(true);
    // Back on current firmware, the same salt and count: the keys come from the new hash.
    expect(await login({ passHash: NEW_HASH })).toBe("ok");
    expect(stored.scram?.clientKey).toBe(nodeKeys(NEW_HASH, SALT, 10000).clientKey.toString("hex"));
  });

  it("keeps an existing session after an ok without token and after a failed login", async () => {
    controllerSessions.set(IP, { token: "old", apiLevel: 1 });
    fakeHost.script(controller({ apiLevel: 1, plainLogin: () => answer(200, { resp: "ok" }) }));
    expect(await loginToController(IP, "admin", withHash)).toMatchObject({ kind: "ok" });
    fakeHost.script(controller({ apiLevel: 1, plainLogin: () => answer(401, { resp: "fail" }) }));
    await loginToController(IP, "admin", withHash);
    expect(sessionToken(IP)).toBe("old");
    fakeHost.script(controller({ apiLevel: 1 }));
    await loginToController(IP, "admin", withHash);
    expect(controllerSessions.get(IP)).toEqual({ token: "plain-token", apiLevel: 1 });
  });
});

describe("loginWithRetry", () => {
  it("repeats only while nothing got through, and then returns the first other result", async () => {
    vi.useFakeTimers();
    const real = controller({ apiLevel: 1 });
    let versions = 0;
    fakeHost.script((call) => (call.args.path === "/dynamic/version" && ++versions === 1 ? null : real(call)));
    const login = loginWithRetry(IP, "admin", withHash);
    await vi.advanceTimersByTimeAsync(300);
    expect(await login).toMatchObject({ kind: "ok" });
    expect(paths()).toEqual(["/dynamic/version", "/dynamic/version", "/login"]);
  });

  it("never repeats a refusal", async () => {
    fakeHost.script(controller({ apiLevel: 1, plainLogin: () => answer(401, { resp: "fail" }) }));
    expect(await loginWithRetry(IP, "admin", withHash)).toEqual({ kind: "fail" });
    expect(paths()).toEqual(["/dynamic/version", "/login"]);
  });
});

describe("logout and the web interface", () => {
  it("forgets a level 2 session without a request", async () => {
    controllerSessions.set(IP, { token: "t", apiLevel: 2 });
    await logoutFromController(IP);
    expect(controllerSessions.has(IP)).toBe(false);
    expect(fakeHost.calls).toEqual([]);
    await logoutFromController(IP);
    expect(fakeHost.calls).toEqual([]);
  });

  it("tells a level 3 controller, through its HTTPS entry, after forgetting the session", async () => {
    controllerSessions.set(IP, { token: "t", apiLevel: 3 });
    httpsEndpoints.set(IP, { port: 443, pin: PIN });
    let sessionDuringRequest: unknown = "unset";
    fakeHost.script(() => {
      sessionDuringRequest = controllerSessions.get(IP);
      return null;
    });
    await logoutFromController(IP);
    expect(sessionDuringRequest).toBeUndefined();
    expect(fakeHost.requests()).toEqual([
      {
        ip: IP,
        path: "/logout",
        method: "POST",
        bodyJson: "{}",
        token: "t",
        origin: false,
        timeoutSecs: 3,
        httpsPort: 443,
        pin: PIN,
      },
    ]);
  });

  it.each([
    ["an HTTPS entry, no session", { port: 443, pin: "" }, undefined, undefined, "https://192.168.1.20:443/webserver.html"],
    ["no entry, a session", undefined, "a+b/c=", undefined, "http://192.168.1.20/webserver.html#st=a%2Bb%2Fc%3D"],
    ["a base", { port: 443, pin: PIN }, "t", "http://127.0.0.1:40000", "http://127.0.0.1:40000/webserver.html#st=t"],
  ])("webInterfaceUrl with %s", (_name, entry, token, base, expected) => {
    if (entry) httpsEndpoints.set(IP, entry);
    if (token) controllerSessions.set(IP, { token, apiLevel: 3 });
    expect(webInterfaceUrl(IP, base)).toBe(expected);
  });
});
