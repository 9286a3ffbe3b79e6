import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// What the entry starts is replaced: whether it starts at all is what counts.
const started = vi.hoisted(() => ({ root: 0, i18n: 0 }));
vi.mock("./app", () => {
  started.root++;
  return { Root: () => null };
});
vi.mock("./i18n", () => {
  started.i18n++;
  return { i18nSetup: () => undefined };
});

describe("the entry", () => {
  beforeEach(() => {
    started.root = 0;
    started.i18n = 0;
    vi.resetModules();
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(() => vi.restoreAllMocks());

  it("starts the app in the top frame", async () => {
    await import("./main");
    expect(started).toEqual({ root: 1, i18n: 1 });
  });

  it.each([
    ["a frame of another page", () => vi.spyOn(window, "top", "get").mockReturnValue({} as Window)],
    ["a frame whose top cannot be read", () =>
      vi.spyOn(window, "top", "get").mockImplementation(() => {
        throw new DOMException("blocked", "SecurityError");
      })],
    ["a frame element that holds it", () => vi.spyOn(window, "frameElement", "get").mockReturnValue(document.body)],
  ])("starts nothing in %s", async (_name, frame) => {
    frame();
    const storage = vi.spyOn(Storage.prototype, "getItem");
    await expect(import("./main")).rejects.toThrow("not inside a frame");
    expect(started).toEqual({ root: 0, i18n: 0 });
    expect(storage).not.toHaveBeenCalled();
  });
});
