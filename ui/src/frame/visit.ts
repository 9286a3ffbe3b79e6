import { useCallback, useEffect, useRef } from "react";

// A page's async work outlives the page: a login or a scan may answer after the user has moved
// on. Such work first asks its visit whether the page is still shown before it navigates, sets
// state or starts timers; what belongs to the data (storing an outcome) happens either way.

export interface Visit {
  /** Aborted when the visit ends; for work that can stop early. */
  readonly signal: AbortSignal;
  /** True until the page that made the visit is left; a function of its own, handed on as it is. */
  readonly isCurrent: () => boolean;
  readonly end: () => void;
}

export function startVisit(): Visit {
  const controller = new AbortController();
  return {
    signal: controller.signal,
    isCurrent: () => !controller.signal.aborted,
    end: () => controller.abort(),
  };
}

/**
 * The visits of a mounted component: a fresh one at every mount, ended at unmount. The getter
 * answers the visit now; work keeps the visit it started in and checks that one after each await.
 */
export function useVisit(): () => Visit {
  const visit = useRef<Visit | null>(null);
  useEffect(() => {
    // a remount (StrictMode) must not revive the visit its unmount ended
    if (!visit.current?.isCurrent()) visit.current = startVisit();
    const mine = visit.current;
    return () => mine.end();
  }, []);
  return useCallback(() => (visit.current ??= startVisit()), []);
}
