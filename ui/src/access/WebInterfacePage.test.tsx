import { act, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import toast, { Toaster } from "react-hot-toast";
import { MemoryRouter, Route, Routes, useLocation, useNavigate, type NavigateFunction } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nSetup } from "../i18n";
import { answer, fakeHost, type HostCall } from "./fakeHost";
import { WebInterfacePage, controllerSessions, httpsEndpoints, pendingLogouts, webviewAddress } from "./index";
import { hostRefuses } from "../test/hostRefusal";

vi.mock("../host", () => import("./fakeHost"));

i18nSetup();

const IP = "192.168.6.20";
// What the proxy says in its pages when the controller cannot be reached, and when it shows
// another certificate than the pinned one.
const ENGLISH_NOTICE = {
  language: "en",
  unreachableText: "No connection to the activated network",
  certChangedTitle: "Security certificate changed",
  certChangedText:
    "The module shows a different security certificate than before. Nothing has been sent to it. Go back and open it again from the list of devices to decide about the new certificate.",
};
const PIN = "d".repeat(64);
let navigate: NavigateFunction;

function Probe() {
  const current = useNavigate();
  // The tests navigate from outside with what the router handed out last.
  useEffect(() => {
    navigate = current;
  });
  return <p data-testid="where">{useLocation().pathname}</p>;
}

function open(path = `/webview/${IP}`) {
  return render(
    <MemoryRouter initialEntries={["/", path]} initialIndex={1}>
      <Routes>
        <Route path="/webview/:ip" element={<WebInterfacePage />} />
        <Route path="*" element={null} />
      </Routes>
      <Probe />
      <Toaster />
    </MemoryRouter>,
  );
}

const frame = () => document.querySelector("iframe");
const calls = (cmd: string) => fakeHost.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const logouts = () => fakeHost.requests().filter((r) => r.path === "/logout");
const flush = () => act(async () => await vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(async () => await vi.advanceTimersByTimeAsync(ms));

/** Proxies answer 40000, 40001, ... unless the test scripts otherwise. */
function proxyHost(start: (call: HostCall) => unknown = (() => {
  let port = 40000;
  return () => port++;
})()) {
  fakeHost.script((call) => {
    if (call.cmd === "start_controller_proxy") return start(call);
    if (call.cmd === "http_native") return answer(200, {});
    return null;
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  fakeHost.reset();
  httpsEndpoints.clear();
  controllerSessions.clear();
  for (const timer of pendingLogouts.values()) clearTimeout(timer);
  pendingLogouts.clear();
  proxyHost();
});

afterEach(() => {
  act(() => toast.remove());
  vi.useRealTimers();
});

describe("webviewAddress", () => {
  it.each([
    ["/webview/192.168.1.20", "192.168.1.20"],
    ["/webview/a%20b", "a b"],
    ["/webview/%E0%A4%A", "%E0%A4%A"],
    ["/webview/", ""],
    ["/other", ""],
  ])("%j gives %j", (path, expected) => expect(webviewAddress(path)).toBe(expected));
});

describe("WebInterfacePage", () => {
  it("loads the controller through the proxy with the session fragment, and the frame's attributes", async () => {
    controllerSessions.set(IP, { token: "a+b/c", apiLevel: 3 });
    open();
    await flush();
    expect(calls("start_controller_proxy")).toEqual([{ ip: IP, httpsPort: null, pin: null, ...ENGLISH_NOTICE }]);
    const el = frame()!;
    expect(el.getAttribute("src")).toBe("http://127.0.0.1:40000/webserver.html#st=a%2Bb%2Fc");
    expect(el).toHaveClass("controller-webview");
    expect(el).toHaveAttribute("title", "M7 Web Interface");
    expect(el).toHaveAttribute("sandbox", "allow-scripts allow-same-origin allow-forms allow-downloads allow-popups allow-modals");
    // the frame loads while hidden; the spinner stays up to 500 ms unless the frame loads first
    expect(screen.getByTestId("webview-area")).toHaveClass("hidden");
    expect(screen.getByRole("status")).toHaveTextContent(IP);
    await advance(500);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByTestId("webview-area")).not.toHaveClass("hidden");
  });

  it.each([
    ["de", "Keine Verbindung zum aktivierten Netzwerk", "Sicherheitszertifikat geändert"],
    ["zh", "未连接到已启用的网络", "安全证书已更改"],
    // a stored code without a table of its own shows English, and so does the proxy's page
    ["de-CH", "No connection to the activated network", "Security certificate changed"],
  ])("the proxy's pages follow the language %s", async (code, text, certChangedTitle) => {
    await act(() => i18n.changeLanguage(code));
    try {
      open();
      await flush();
      expect(calls("start_controller_proxy")).toMatchObject([
        { language: code === "de-CH" ? "en" : code, unreachableText: text, certChangedTitle },
      ]);
      expect(calls("start_controller_proxy")[0]?.certChangedText).toBe(
        i18n.getFixedT(code === "de-CH" ? "en" : code)("cert_changed_open_again"),
      );
    } finally {
      await act(() => i18n.changeLanguage("en"));
    }
  });

  it("the frame's load event ends the spinner early", async () => {
    open();
    await flush();
    act(() => void frame()!.dispatchEvent(new Event("load")));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("passes the HTTPS entry's port and pin; an empty pin goes as null", async () => {
    httpsEndpoints.set(IP, { port: 8443, pin: PIN });
    const first = open();
    await flush();
    first.unmount();
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    proxyHost(() => null);
    open();
    await flush();
    expect(calls("start_controller_proxy")).toEqual([
      { ip: IP, httpsPort: 8443, pin: PIN, ...ENGLISH_NOTICE },
      { ip: IP, httpsPort: 443, pin: null, ...ENGLISH_NOTICE },
    ]);
  });

  it("leaving stops the proxy at once and logs out 1500 ms later", async () => {
    controllerSessions.set(IP, { token: "tok", apiLevel: 3 });
    open();
    await flush();
    act(() => void navigate("/", { replace: true }));
    expect(calls("stop_controller_proxy")).toEqual([{ port: 40000 }]);
    expect(pendingLogouts.has(IP)).toBe(true);
    await advance(1499);
    expect(logouts()).toEqual([]);
    await advance(1);
    expect(logouts()).toHaveLength(1);
    expect(logouts()[0]).toMatchObject({ method: "POST", token: "tok", bodyJson: "{}" });
    expect(pendingLogouts.has(IP)).toBe(false);
    expect(controllerSessions.has(IP)).toBe(false);
  });

  it("coming back within 1500 ms keeps the session; after 1700 ms it is gone", async () => {
    controllerSessions.set(IP, { token: "tok", apiLevel: 3 });
    open();
    await flush();
    act(() => void navigate("/"));
    await advance(1000);
    act(() => void navigate(`/webview/${IP}`));
    await flush();
    expect(pendingLogouts.has(IP)).toBe(false);
    await advance(3000);
    expect(logouts()).toEqual([]);
    expect(frame()!.getAttribute("src")).toBe("http://127.0.0.1:40001/webserver.html#st=tok");

    act(() => void navigate("/"));
    await advance(1700);
    expect(logouts()).toHaveLength(1);
    act(() => void navigate(`/webview/${IP}`));
    await flush();
    expect(frame()!.getAttribute("src")).toBe("http://127.0.0.1:40002/webserver.html");
  });

  it("a login within the 1500 ms owns the new session: the old visit's timer leaves it alone", async () => {
    controllerSessions.set(IP, { token: "old", apiLevel: 3 });
    open();
    await flush();
    act(() => void navigate("/"));
    await advance(1000);
    controllerSessions.set(IP, { token: "new", apiLevel: 3 }); // the main page logged in again
    await advance(600);
    expect(logouts()).toEqual([]);
    expect(controllerSessions.get(IP)?.token).toBe("new");
    expect(pendingLogouts.has(IP)).toBe(false);
  });

  it("a port that arrives after the page was left is stopped at once, and no frame shows", async () => {
    let answerPort!: (port: number) => void;
    proxyHost(() => new Promise((resolve) => (answerPort = resolve)));
    open();
    await flush();
    act(() => void navigate("/"));
    expect(calls("stop_controller_proxy")).toEqual([]);
    await act(() => Promise.resolve(answerPort(41000)));
    expect(calls("stop_controller_proxy")).toEqual([{ port: 41000 }]);
    expect(frame()).toBeNull();
  });

  it("a port later than 500 ms: the spinner has ended, and the frame shows as soon as it is known", async () => {
    let answerPort!: (port: number) => void;
    proxyHost(() => new Promise((resolve) => (answerPort = resolve)));
    open();
    await advance(600);
    expect(screen.queryByRole("status")).toBeNull();
    expect(frame()).toBeNull();
    await act(() => Promise.resolve(answerPort(41001)));
    expect(frame()!.getAttribute("src")).toBe("http://127.0.0.1:41001/webserver.html");
    expect(screen.getByTestId("webview-area")).not.toHaveClass("hidden");
  });

  it.each([
    ["answers no port", () => null],
    ["is rejected", () => {
      hostRefuses("unknown command");
    }],
  ])("without an HTTPS entry, a proxy that %s loads port 80 of the controller itself", async (_, start) => {
    proxyHost(start);
    open();
    await flush();
    expect(frame()!.getAttribute("src")).toBe(`http://${IP}/webserver.html`);
  });

  it("with an HTTPS entry, no proxy means an error toast and back to / in place", async () => {
    httpsEndpoints.set(IP, { port: 443, pin: "" });
    proxyHost(() => null);
    open();
    await flush();
    expect(screen.getByTestId("where")).toHaveTextContent(/^\/$/);
    expect(frame()).toBeNull();
    expect(screen.getByText("No connection to the activated network")).toBeInTheDocument();
  });

  it("a change of address is a new visit: the old proxy stops and its logout is scheduled", async () => {
    const OTHER = "192.168.6.21";
    open();
    await flush();
    act(() => void navigate(`/webview/${OTHER}`));
    await flush();
    expect(calls("stop_controller_proxy")).toEqual([{ port: 40000 }]);
    expect(pendingLogouts.has(IP)).toBe(true);
    expect(calls("start_controller_proxy").map((a) => a.ip)).toEqual([IP, OTHER]);
    expect(frame()!.getAttribute("src")).toBe("http://127.0.0.1:40001/webserver.html");
  });

  it("the back button goes to / in place", async () => {
    open();
    await flush();
    act(() => screen.getByRole("button", { name: "Back" }).click());
    expect(screen.getByTestId("where")).toHaveTextContent(/^\/$/);
    expect(calls("stop_controller_proxy")).toEqual([{ port: 40000 }]);
  });
});
