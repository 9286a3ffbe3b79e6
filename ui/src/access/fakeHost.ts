// A scripted stand-in for ../host in tests: every call is recorded, and the current script
// decides the answer. A script that throws makes the call reject, as the bridge does.
//
//   vi.mock("../host", () => import("./fakeHost"));

import { hostRefuses } from "../test/hostRefusal";

/**
 * A call's arguments as the code under test sent them, with the fields the scripts read typed as
 * the commands send them (http_native's, and scan_subnet's); a script reads only its command's.
 */
export interface HostArgs {
  ip: string;
  path: string;
  method: string;
  bodyJson: string | null;
  token: string | null;
  origin: boolean;
  timeoutSecs: number;
  httpsPort: number | null;
  pin: string | null;
  timeoutMs: number;
  endHost: number;
  [name: string]: unknown;
}

export interface HostCall {
  cmd: string;
  args: HostArgs;
}

export type HostScript = (call: HostCall) => unknown;

export interface FetchCall {
  url: string;
  options: { method?: string; headers?: [string, string][]; signal?: AbortSignal };
}

const state = {
  calls: [] as HostCall[],
  fetches: [] as FetchCall[],
  script: (() => null) as HostScript,
  fetchScript: ((): unknown => {
    hostRefuses("URL not allowed");
  }) as (call: FetchCall) => unknown,
};

export const fakeHost = {
  get calls(): HostCall[] {
    return state.calls;
  },
  get fetches(): FetchCall[] {
    return state.fetches;
  },
  /** The http_native calls only, in order. */
  requests(): HostCall["args"][] {
    return state.calls.filter((call) => call.cmd === "http_native").map((call) => call.args);
  },
  script(script: HostScript): void {
    state.script = script;
  },
  fetchScript(script: (call: FetchCall) => unknown): void {
    state.fetchScript = script;
  },
  reset(): void {
    state.calls = [];
    state.fetches = [];
    state.script = () => null;
    state.fetchScript = () => {
      hostRefuses("URL not allowed");
    };
  },
};

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  // A copy as the bridge sends it, so later changes to the caller's object do not show.
  const call = { cmd, args: JSON.parse(JSON.stringify(args)) as HostArgs };
  state.calls.push(call);
  return (await state.script(call)) as T;
}

export async function fetchText(url: string, options: FetchCall["options"] = {}): Promise<unknown> {
  const call = { url, options };
  state.fetches.push(call);
  return await state.fetchScript(call);
}

/** The host's ordinary answer for a JSON body. */
export function answer(status: number, body: unknown, extra: { location?: string; pin?: string } = {}) {
  return { body, status, ...extra };
}

// The frame's back button reaches for these; pages under test run off Android, so they are
// only here to be importable.
export function listen(): Promise<() => void> {
  return Promise.resolve(() => undefined);
}

export async function androidMoveToBack(): Promise<void> {
  await invoke("android_move_to_back", {});
}
