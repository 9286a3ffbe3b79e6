import toast from "react-hot-toast";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost, type FetchCall } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import { DOWNLOAD_PAGE_URL, VERSION_FILE_URL } from "./makerSite";
import {
  OWN_VERSION,
  checkForUpdate,
  isDesktopUserAgent,
  isNewerVersion,
  openDownloadPage,
  parseVersion,
  readVersionXml,
} from "./updateCheck";

vi.mock("../host", async (original) => (await import("./testing")).fakeShellHost(await original<object>()));

i18nSetup();

const versionFile = (inner: string) => `<?xml version="1.0" encoding="UTF-8"?>\n<tessary>${inner}</tessary>`;

beforeEach(() => fakeHost.reset());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("version rules", () => {
  it.each([
    ["2.3.0", ["2", "3", "0"]],
    ["  2.3  ", ["2", "3"]],
    ["007", ["7"]],
    ["000.00", ["0", "0"]],
    ["1.2.3.4", ["1", "2", "3", "4"]],
    ["v2.3.0", null],
    ["1.2.3.4.5", null],
    ["2..3", null],
    ["2.3.", null],
    ["", null],
    ["2.3-beta", null],
    ["٢.٣", null], // digits of another script are not decimal digits here
    ["999999999.0", ["999999999", "0"]],
    ["0000000007", ["7"]], // ten digits, leading zeros and all
    ["1.0000000001", ["1", "1"]],
  ])("parseVersion(%j) = %j", (text, expected) => {
    expect(parseVersion(text)).toEqual(expected);
  });

  it.each([
    ["2.3", "2.3.0", false],
    ["2.3.0", "2.3", false],
    ["2.3.0.1", "2.3.0", true],
    ["2.10", "2.3.0", true],
    ["2.2.9", "2.3.0", false],
    ["3", "2.99.99", true],
    ["2.3.0", "2.3.0", false],
  ])("%s newer than %s: %s", (a, b, expected) => {
    expect(isNewerVersion(parseVersion(a)!, parseVersion(b)!)).toBe(expected);
  });

  const nines = "9".repeat(400);
  it.each([
    ["leading zeros, against a smaller part", "2.3.0000000007", "2.3.6", true],
    ["leading zeros, against the same part", "2.3.0000000007", "2.3.7", false],
    ["the same part, against leading zeros", "2.3.7", "2.3.0000000007", false],
    ["ten digits against nine", "9999999999", "999999999", true],
    ["two parts a float would call equal", "9007199254740993", "9007199254740992", true],
    ["400 digits against 400 digits one less", `2.${nines}`, `2.${nines.slice(1)}8`, true],
    ["400 digits one less against 400 digits", `2.${nines.slice(1)}8`, `2.${nines}`, false],
    ["400 digits against a short part", `2.${nines}`, "2.10", true],
    ["400 leading zeros before a 1, against 2", `2.${"0".repeat(400)}1`, "2.2", false],
    ["a long minor part against a greater major", `2.${"1".repeat(400)}`, "3", false],
  ])("long parts compare exactly: %s", (_name, a, b, expected) => {
    expect(isNewerVersion(parseVersion(a)!, parseVersion(b)!)).toBe(expected);
  });

  it("the own version is the program's", () => {
    expect(OWN_VERSION).toBe("2.3.0");
  });
});

describe("readVersionXml", () => {
  it.each([
    ["a plain file", versionFile("<createdVersion>2.4.0</createdVersion>"), "2.4.0"],
    ["blanks around the text", versionFile("<createdVersion>\n  2.4.1 \t</createdVersion>"), "2.4.1"],
    [
      "the first of several, in document order",
      versionFile("<release><createdVersion>3.0</createdVersion></release><createdVersion>9.9</createdVersion>"),
      "3.0",
    ],
    ["a capital T root", "<Tessary><createdVersion>2.4</createdVersion></Tessary>", null],
    ["another root", "<app><createdVersion>2.4</createdVersion></app>", null],
    ["no createdVersion", versionFile("<version>2.4</version>"), null],
    ["an empty createdVersion", versionFile("<createdVersion>  </createdVersion>"), null],
    ["text that is not XML", "<html><body>Not found", null],
    ["an empty body", "", null],
  ])("%s", (_name, text, expected) => {
    expect(readVersionXml(text)).toBe(expected);
  });
});

describe("readVersionXml refuses what could stall the parser, before parsing", () => {
  const entity = (level: number) =>
    `<!ENTITY e${level} "${`&e${level - 1};`.repeat(10)}">`;
  const laughs =
    `<?xml version="1.0"?>\n<!DOCTYPE tessary [<!ENTITY e0 "2">${[1, 2, 3, 4, 5, 6, 7, 8].map(entity).join("")}]>` +
    "<tessary><createdVersion>&e8;</createdVersion></tessary>";
  const padded = (bytes: number) => {
    const head = versionFile("<createdVersion>2.4.0</createdVersion>");
    return head + "<!--" + "x".repeat(bytes - head.length - 7) + "-->";
  };

  it.each([
    ["nested entities", laughs],
    ["a document type alone", "<!DOCTYPE tessary><tessary><createdVersion>2.4</createdVersion></tessary>"],
    ["a declaration in lower case", "<!doctype tessary [<!entity v '2.4'>]><tessary><createdVersion>&v;</createdVersion></tessary>"],
    ["an entity declaration after a byte-order mark", "\uFEFF<!EnTiTy v '2.4'><tessary><createdVersion>2.4</createdVersion></tessary>"],
    ["a body over 64 KiB", padded(64 * 1024 + 1)],
    ["a body over 64 KiB in UTF-8, under it in characters", padded(40 * 1024) + "<!--" + "€".repeat(9000) + "-->"],
  ])("%s", (_name, text) => {
    const parse = vi.spyOn(DOMParser.prototype, "parseFromString");
    expect(readVersionXml(text)).toBeNull();
    expect(parse).not.toHaveBeenCalled();
  });

  it("a body of exactly 64 KiB is read", () => {
    const text = padded(64 * 1024);
    expect(new TextEncoder().encode(text).length).toBe(64 * 1024);
    expect(readVersionXml(text)).toBe("2.4.0");
  });

  // jsdom's parser takes a mark that the web view's parser refuses: what reaches it shows the fix.
  it("one leading byte-order mark is dropped before parsing", () => {
    const parse = vi.spyOn(DOMParser.prototype, "parseFromString");
    const file = versionFile("<createdVersion>2.4.0</createdVersion>");
    expect(readVersionXml("\uFEFF" + file)).toBe("2.4.0");
    expect(parse.mock.calls[0]?.[0]).toBe(file);
  });
});

describe("checkForUpdate", () => {
  const serve = (status: number, body: string) =>
    fakeHost.fetchScript(() => ({ status, statusText: "", url: VERSION_FILE_URL, headers: [], body }));

  it.each([
    [200, versionFile("<createdVersion> 2.4 </createdVersion>"), { kind: "newer", version: "2.4" }],
    [200, versionFile("<createdVersion>2.3</createdVersion>"), { kind: "current" }],
    [200, versionFile("<createdVersion>2.2.9</createdVersion>"), { kind: "current" }],
    [200, versionFile("<createdVersion>v2.4</createdVersion>"), { kind: "error" }],
    [200, versionFile("<createdVersion>2.4.0.0.1</createdVersion>"), { kind: "error" }],
    [200, "<Tessary><createdVersion>2.4</createdVersion></Tessary>", { kind: "error" }],
    [299, versionFile("<createdVersion>2.4</createdVersion>"), { kind: "newer", version: "2.4" }],
    [404, versionFile("<createdVersion>2.4</createdVersion>"), { kind: "error" }],
    [199, versionFile("<createdVersion>2.4</createdVersion>"), { kind: "error" }],
  ])("status %i with %j gives %j", async (status, body, expected) => {
    serve(status, body);
    await expect(checkForUpdate()).resolves.toEqual(expected);
    expect(fakeHost.fetches.map((f) => [f.url, f.options.method])).toEqual([[VERSION_FILE_URL, "GET"]]);
  });

  it.each([
    ["a part of 400 digits", `2.${"9".repeat(400)}`, "newer"],
    ["a part of 400 leading zeros", `2.${"0".repeat(400)}3`, "current"],
    ["parts of ten digits", "0000000002.0000000004", "newer"],
    ["0000000007", "0000000007", "newer"],
    ["2.0000000003", "2.0000000003", "current"],
  ])("a file version of long parts compares exactly: %s", async (_name, version, kind) => {
    const expected = kind === "newer" ? { kind, version } : { kind };
    serve(200, versionFile(`<createdVersion>${version}</createdVersion>`));
    await expect(checkForUpdate()).resolves.toEqual(expected);
  });

  it("a refused or failing request is an error", async () => {
    fakeHost.fetchScript(() => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host rejects with its message text, as the bridge does
      throw "URL not allowed";
    });
    await expect(checkForUpdate()).resolves.toEqual({ kind: "error" });
  });

  it("aborts after the time-out and gives an error; the timer is cleared in every case", async () => {
    vi.useFakeTimers();
    let seen: FetchCall | undefined;
    fakeHost.fetchScript(
      (call) =>
        new Promise((_resolve, reject) => {
          seen = call;
          // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the host rejects with its message text, as the bridge does
          call.options.signal?.addEventListener("abort", () => reject("Request cancelled"));
        }),
    );
    const result = checkForUpdate(10_000);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(seen?.options.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toEqual({ kind: "error" });
    expect(seen?.options.signal?.aborted).toBe(true);

    serve(200, versionFile("<createdVersion>2.3.0</createdVersion>"));
    await expect(checkForUpdate(10_000)).resolves.toEqual({ kind: "current" });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("isDesktop", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", 10, true],
    ["mozilla/5.0 (WINDOWS nt 10.0)", 0, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", undefined, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", 1, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", 5, false], // an iPad asking for the desktop site
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", 0, true],
    ["Mozilla/5.0 (Wayland; Linux x86_64) AppleWebKit/605.1.15", 0, true],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", 5, false],
    ["Mozilla/5.0 (X11; Linux; Android 14) AppleWebKit/537.36", 0, false],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15", 5, false],
    ["Mozilla/5.0 (linux) AppleWebKit/537.36 jsdom/26.1.0", 0, false],
  ])("%s with %s touch points: %s", (ua, touch, expected) => {
    expect(isDesktopUserAgent(ua, touch)).toBe(expected);
  });
});

describe("openDownloadPage", () => {
  it("hands the download page to the default handler", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await openDownloadPage();
    expect(fakeHost.calls).toEqual([{ cmd: "plugin:shell|open", args: { path: DOWNLOAD_PAGE_URL } }]);
    expect(open).not.toHaveBeenCalled();
  });

  // The window opens no new windows: the address goes to the user instead.
  it("names the address in a toast when the handler fails, and never fails itself", async () => {
    fakeHost.script(() => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host rejects with its message text, as the bridge does
      throw "no default handler";
    });
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const shown = vi.spyOn(toast, "error");
    await expect(openDownloadPage()).resolves.toBeUndefined();
    expect(shown).toHaveBeenCalledTimes(1);
    expect(shown.mock.calls[0]?.[0]).toBe(
      `The download page could not be opened. Please open ${DOWNLOAD_PAGE_URL} in your browser.`,
    );
    expect(open).not.toHaveBeenCalled();
  });
});
