// The one module that talks to the native host. Everything else calls these functions, and the
// tests replace this module with a scripted fake.
//
// Transport: the shell installs the WebKit script message handler "tessary". Posting
// {cmd, args} to it returns a promise that resolves with the command's JSON answer or rejects
// with an error text. Plug-in operations use the same path with cmd "plugin:NAME|OP".

import { ABORTED, raceAbort } from "../util";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type InvokeArgs = Record<string, unknown>;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tessary?: MessageHandler } };
    /** Callbacks for plug-in events, keyed by the id handed to "plugin:event|listen". */
    __tessaryCallbacks?: Record<number, (event: unknown) => void>;
  }
}

export const OUTSIDE_SHELL = "The Tessary host is not available: the page does not run in the program's window";

function messageHandler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.tessary;
}

export function isInShell(): boolean {
  return messageHandler() !== undefined;
}

/** The text of a rejection, whatever the shell or the engine rejected with. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return "The host call failed";
  try {
    return JSON.stringify(reason);
  } catch {
    // eslint-disable-next-line @typescript-eslint/no-base-to-string -- what JSON cannot write (a cycle, a BigInt) still needs some text
    return String(reason);
  }
}

/** Rejects the call under way: across the bridge a rejection is always a text. */
function fail(text: string): never {
  // eslint-disable-next-line @typescript-eslint/only-throw-error -- the bridge's callers read a rejection as its text
  throw text;
}

/**
 * Calls a host command or a plug-in operation. Resolves with the JSON answer; rejects with a
 * text (always a string), also when the page runs outside the shell.
 */
export async function invoke<T = JsonValue>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const handler = messageHandler();
  if (!handler) fail(OUTSIDE_SHELL);
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (reason) {
    fail(errorText(reason));
  }
}

// ---- HTTP fetch plug-in (scoped by the shell to the version file) ----

export interface FetchedText {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: string;
}

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

export interface FetchTextOptions {
  method?: string;
  headers?: [string, string][];
  signal?: AbortSignal;
}

export const FETCH_ABORTED = "Request cancelled";

/**
 * Fetches a URL through the host's HTTP client and reads the whole body as text. Any status
 * resolves; the caller judges it. Rejects with a text when the shell refuses the URL, the
 * network fails, or the signal aborts (then with FETCH_ABORTED, after cancelling on the host).
 */
export async function fetchText(url: string, options: FetchTextOptions = {}): Promise<FetchedText> {
  const { signal } = options;
  if (signal?.aborted) fail(FETCH_ABORTED);

  const rid = await invoke<number>("plugin:http|fetch", {
    url,
    method: options.method ?? "GET",
    headers: options.headers ?? [],
  });

  // An abort while the request was being prepared: it is never sent.
  if (signal?.aborted) fail(FETCH_ABORTED);

  let responseRid: number | undefined;
  let aborted = false;
  const onAbort = () => {
    aborted = true;
    const cancel =
      responseRid === undefined
        ? invoke("plugin:http|fetch_cancel", { rid })
        : invoke("plugin:http|fetch_cancel_body", { rid: responseRid });
    cancel.catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort, { once: true });

  const send = invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
  try {
    const answer = await raceAbort(send, signal);
    if (answer === ABORTED) fail(FETCH_ABORTED);
    responseRid = answer.rid;
    if (aborted) fail(FETCH_ABORTED);
    const body = await raceAbort(invoke<string>("plugin:http|fetch_read_body", { rid: answer.rid }), signal);
    if (body === ABORTED) fail(FETCH_ABORTED);
    return {
      status: answer.status,
      statusText: answer.statusText,
      url: answer.url,
      headers: answer.headers,
      body: typeof body === "string" ? body : String(body ?? ""),
    };
  } catch (reason) {
    if (responseRid === undefined) {
      // An answer that still arrives after the abort holds a body on the host: release it.
      send.then(
        (late) => {
          if (typeof late?.rid === "number") invoke("plugin:resources|close", { rid: late.rid }).catch(() => undefined);
        },
        () => undefined,
      );
    }
    return fail(aborted ? FETCH_ABORTED : errorText(reason));
  } finally {
    signal?.removeEventListener("abort", onAbort);
    if (responseRid !== undefined) {
      invoke("plugin:resources|close", { rid: responseRid }).catch(() => undefined);
    }
  }
}

// ---- shell and window plug-ins ----

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:shell|open", { path: url });
}

export async function setWindowTitle(title: string): Promise<void> {
  await invoke("plugin:window|set_title", { label: "main", value: title });
}

// ---- event plug-in (the back button; only used on Android) ----

export type Unlisten = () => void;

let nextCallbackId = 1;

/**
 * Listens for an app event. The host delivers an event by calling
 * window.__tessaryCallbacks[handlerId]({ event, id, payload }). Resolves with a function that
 * stops listening.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const callbacks = (window.__tessaryCallbacks ??= {});
  const handlerId = nextCallbackId++;
  callbacks[handlerId] = (message) => {
    const payload = (message as { payload?: T } | null)?.payload as T;
    handler(payload);
  };
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (reason) {
    delete callbacks[handlerId];
    throw reason;
  }
  return () => {
    delete callbacks[handlerId];
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

// ---- host commands used by the frame ----

/** Android's back button on the main page; the answer carries nothing. */
export async function androidMoveToBack(): Promise<void> {
  await invoke("android_move_to_back", {});
}
