import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The app module is replaced: whether it is loaded at all is what counts.

const started = vi.hoisted(() => ({ count: 0 }));
vi.mock("./app", () => {
  started.count++;
  return {};
});

describe("the entry", () => {
  beforeEach(() => {
    started.count = 0;
    vi.resetModules();
  });
  afterEach(() => vi.restoreAllMocks());

  it("starts the app in the top frame", async () => {
    await (await import("./main")).started;
    expect(started.count).toBe(1);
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
    expect((await import("./main")).started).toBeNull();
    expect(started.count).toBe(0);
    expect(storage).not.toHaveBeenCalled();
  });
});
