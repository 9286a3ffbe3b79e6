// Small helpers below every feature folder, the host bridge included: nothing here imports
// from the app. Tests replace the host module, never this one.

export const ABORTED: unique symbol = Symbol("aborted");
export type Aborted = typeof ABORTED;

/**
 * Settles as the call does, or with ABORTED as soon as the signal fires. The call itself runs
 * on (a host command cannot be taken back); what it gives later is dropped, so a host that never
 * answers does not keep the caller waiting.
 */
export function raceAbort<T>(call: Promise<T>, signal?: AbortSignal | null): Promise<T | Aborted> {
  if (!signal) return call;
  if (signal.aborted) return Promise.resolve(ABORTED);
  return new Promise((resolve, reject) => {
    const onAbort = () => resolve(ABORTED);
    signal.addEventListener("abort", onAbort, { once: true });
    call.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (reason) => {
        signal.removeEventListener("abort", onAbort);
        // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the call's own rejection, passed on as it is
        reject(reason);
      },
    );
  });
}

/**
 * A signal that fires `ms` from now, or with `parent`. `release` stops the clock and lets go
 * of the parent; call it when the bounded work is over.
 */
export function abortAfter(ms: number, parent?: AbortSignal | null): { signal: AbortSignal; release: () => void } {
  const controller = new AbortController();
  const abort = () => controller.abort();
  const timer = setTimeout(abort, ms);
  if (parent?.aborted) abort();
  else parent?.addEventListener("abort", abort, { once: true });
  return {
    signal: controller.signal,
    release() {
      clearTimeout(timer);
      parent?.removeEventListener("abort", abort);
    },
  };
}

/**
 * A finite number, else nothing. JSON text such as 1e999 parses to Infinity, which no count or
 * port is; stored records of earlier builds may hold anything.
 */
export function finiteNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}
