import { afterEach, describe, expect, it, vi } from "vitest";
import { FETCH_ABORTED, OUTSIDE_SHELL, fetchText, invoke, listen, openUrl, setWindowTitle } from "./index";
import { hostRefuses } from "../test/hostRefusal";
import { WAIT } from "../test/wait";

type Message = { cmd: string; args: Record<string, unknown> };
type Answer = (message: Message) => unknown;

// Installs a stand-in for the shell's message handler that answers from a script.
function installBridge(answer: Answer): Message[] {
  const seen: Message[] = [];
  window.webkit = {
    messageHandlers: {
      tessary: {
        postMessage: (message: unknown) => {
          seen.push(message as Message);
          return new Promise((resolve, reject) => {
            try {
              const value = answer(message as Message);
              if (value instanceof Promise) value.then(resolve, reject);
              else resolve(value);
            } catch (reason) {
              // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- a stand-in for the engine, which may reject with anything
              reject(reason);
            }
          });
        },
      },
    },
  };
  return seen;
}

afterEach(() => {
  delete window.webkit;
});

// Until the request is on its way: an abort from then on has a request to cancel.
const sent = (seen: Message[]) => vi.waitFor(() => expect(seen.map((m) => m.cmd)).toContain("plugin:http|fetch_send"), WAIT);

describe("invoke", () => {
  it("rejects with a text outside the shell", async () => {
    await expect(invoke("get_wifi_ip")).rejects.toBe(OUTSIDE_SHELL);
  });

  it("posts the command with its arguments and resolves with the answer", async () => {
    const seen = installBridge(() => ({ status: 200, body: { ok: 1 } }));
    await expect(invoke("http_native", { ip: "10.0.0.5", path: "/", method: "GET" })).resolves.toEqual({
      status: 200,
      body: { ok: 1 },
    });
    expect(seen).toEqual([{ cmd: "http_native", args: { ip: "10.0.0.5", path: "/", method: "GET" } }]);
  });

  it.each([
    ["a text", "Command nope not found", "Command nope not found"],
    ["an Error", new Error("missing argument ip"), "missing argument ip"],
    ["an object", { code: 1 }, '{"code":1}'],
  ])("turns a rejection with %s into a rejection with a string", async (_name, reason, text) => {
    installBridge(() => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- the engine may reject with anything; the bridge makes a text of it
      throw reason;
    });
    await expect(invoke("nope")).rejects.toBe(text);
  });
});

describe("plug-in wrappers", () => {
  it("fetchText runs fetch, send, read body and closes the response", async () => {
    const seen = installBridge(({ cmd }) => {
      switch (cmd) {
        case "plugin:http|fetch":
          return 7;
        case "plugin:http|fetch_send":
          return { status: 200, statusText: "OK", url: "https://example.test/v.xml", headers: [], rid: 8 };
        case "plugin:http|fetch_read_body":
          return "<tessary/>";
        default:
          return null;
      }
    });
    const answer = await fetchText("https://example.test/v.xml");
    expect(answer).toMatchObject({ status: 200, body: "<tessary/>" });
    // The close goes out on its own; nothing waits for it.
    await vi.waitFor(() =>
      expect(seen).toEqual([
        { cmd: "plugin:http|fetch", args: { url: "https://example.test/v.xml", method: "GET", headers: [] } },
        { cmd: "plugin:http|fetch_send", args: { rid: 7 } },
        { cmd: "plugin:http|fetch_read_body", args: { rid: 8 } },
        { cmd: "plugin:resources|close", args: { rid: 8 } },
      ]), WAIT);
  });

  it("fetchText rejects on abort and cancels the request on the host", async () => {
    const seen = installBridge(({ cmd }) => {
      if (cmd === "plugin:http|fetch") return 3;
      if (cmd === "plugin:http|fetch_send") return new Promise(() => undefined); // never answers
      return null;
    });
    const controller = new AbortController();
    const pending = fetchText("https://example.test/v.xml", { signal: controller.signal });
    await sent(seen);
    controller.abort();
    await expect(pending).rejects.toBe(FETCH_ABORTED);
    expect(seen.map((m) => m.cmd)).toContain("plugin:http|fetch_cancel");
  });

  it("fetchText never sends a request aborted while it was being prepared", async () => {
    const controller = new AbortController();
    const seen = installBridge(({ cmd }) => {
      if (cmd === "plugin:http|fetch") {
        controller.abort();
        return 3;
      }
      return null;
    });
    await expect(fetchText("https://example.test/v.xml", { signal: controller.signal })).rejects.toBe(FETCH_ABORTED);
    expect(seen.map((m) => m.cmd)).not.toContain("plugin:http|fetch_send");
  });

  it("fetchText releases a response that arrives after the abort", async () => {
    let answerSend!: () => void;
    const seen = installBridge(({ cmd }) => {
      if (cmd === "plugin:http|fetch") return 3;
      if (cmd === "plugin:http|fetch_send") {
        return new Promise((resolve) => {
          answerSend = () => resolve({ status: 200, statusText: "OK", url: "", headers: [], rid: 9 });
        });
      }
      return null;
    });
    const controller = new AbortController();
    const pending = fetchText("https://example.test/v.xml", { signal: controller.signal });
    await sent(seen);
    controller.abort();
    await expect(pending).rejects.toBe(FETCH_ABORTED);
    answerSend();
    await vi.waitFor(() => expect(seen.at(-1)).toEqual({ cmd: "plugin:resources|close", args: { rid: 9 } }), WAIT);
  });

  it("fetchText passes a refusal of the scope on as text", async () => {
    installBridge(({ cmd }) => {
      if (cmd === "plugin:http|fetch") hostRefuses("url not allowed on the configured scope");
      return null;
    });
    await expect(fetchText("http://10.0.0.1/")).rejects.toBe("url not allowed on the configured scope");
  });

  it("openUrl and setWindowTitle send their plug-in operations", async () => {
    const seen = installBridge(() => null);
    await openUrl("https://example.test/download");
    await setWindowTitle("Tessary — Site");
    expect(seen).toEqual([
      { cmd: "plugin:shell|open", args: { path: "https://example.test/download" } },
      { cmd: "plugin:window|set_title", args: { label: "main", value: "Tessary — Site" } },
    ]);
  });

  it("listen delivers events to the handler until unlistened", async () => {
    const seen = installBridge(({ cmd }) => (cmd === "plugin:event|listen" ? 42 : null));
    const got: unknown[] = [];
    const unlisten = await listen<string>("back-button", (payload) => got.push(payload));
    const handlerId = seen[0].args.handler as number;
    window.__tessaryCallbacks![handlerId]({ event: "back-button", id: 42, payload: "pressed" });
    expect(got).toEqual(["pressed"]);
    unlisten();
    expect(window.__tessaryCallbacks![handlerId]).toBeUndefined();
    expect(seen[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "back-button", eventId: 42 } });
  });
});
