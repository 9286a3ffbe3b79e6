import "fake-indexeddb/auto";
import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { WAIT_MS } from "./wait";

afterEach(() => cleanup());

// A busy machine (CI on two cores, or beside other builds) can take far longer than the default
// second to re-render: see wait.ts.
configure({ asyncUtilTimeout: WAIT_MS });

// jsdom has no matchMedia; the toast notifier asks it about reduced motion.
if (typeof window !== "undefined" && !window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => undefined,
      removeListener: () => undefined,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
      dispatchEvent: () => false,
    }) as MediaQueryList;
}
