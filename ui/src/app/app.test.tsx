import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import toast from "react-hot-toast";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18nSetup } from "../i18n";
import { EULA_ACCEPTED_KEY, appStore } from "../storage";
import { Root } from ".";

// Each route shows a marker naming its path, so the tests see which page the frame chose.
// "/broken" draws a page that throws, as a page given a value it cannot show did.
vi.mock("./routes", async () => {
  const { createElement } = await import("react");
  const paths = ["/", "/settings", "/connect", "/webview/:ip", "/login/:ip", "/add-system-manual"];
  const Broken = () => {
    throw new TypeError("(5).trim is not a function");
  };
  return {
    ROUTES: [
      ...paths.map((path) => ({ path, element: createElement("p", null, `page ${path}`) })),
      { path: "/broken", element: createElement(Broken) },
    ],
  };
});

i18nSetup();

function start(path = "/") {
  window.history.pushState({}, "", path);
  return render(<Root />);
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => toast.remove());
});

describe("consent gate", () => {
  it("first start shows only the consent screen; accepting stores 1 and opens the main page", async () => {
    const user = userEvent.setup();
    start();
    expect(screen.getByRole("heading", { name: "End User License Agreement (EULA)" })).toBeInTheDocument();
    expect(screen.queryByText("page /")).toBeNull();
    act(() => void toast("hidden while not accepted"));
    expect(screen.queryByText("hidden while not accepted")).toBeNull();

    const agree = screen.getByRole("button", { name: "Agree" });
    expect(agree).toBeDisabled();
    await user.click(agree);
    expect(localStorage.getItem(EULA_ACCEPTED_KEY)).toBeNull();

    const tick = screen.getByRole("checkbox");
    await user.click(screen.getByText("I have read and agree to the End User License Agreement."));
    expect(tick).toBeChecked();
    expect(agree).toBeEnabled();
    await user.click(tick);
    expect(agree).toBeDisabled();

    await user.click(tick);
    await user.click(agree);
    expect(localStorage.getItem(EULA_ACCEPTED_KEY)).toBe("1");
    expect(screen.getByText("page /")).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "End User License Agreement (EULA)" })).toBeNull();
  });

  it("by keyboard: the text box is a stop of its own, Space ticks, Enter agrees", async () => {
    const user = userEvent.setup();
    start();
    await user.tab();
    expect(screen.getByRole("region", { name: "End User License Agreement (EULA)" })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("checkbox")).toHaveFocus();
    await user.keyboard(" ");
    await user.tab();
    expect(screen.getByRole("button", { name: "Agree" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(localStorage.getItem(EULA_ACCEPTED_KEY)).toBe("1");
    expect(screen.getByText("page /")).toBeInTheDocument();
  });

  it.each(["true", "0", "yes", "", " 1"])("a flag of %j shows the consent screen", (flag) => {
    localStorage.setItem(EULA_ACCEPTED_KEY, flag);
    start();
    expect(screen.getByRole("button", { name: "Agree" })).toBeInTheDocument();
    expect(screen.queryByText("page /")).toBeNull();
  });

  it("the heading and button follow the language, the licence text stays English", async () => {
    const i18n = i18nSetup();
    await act(() => i18n.changeLanguage("de"));
    start();
    expect(screen.getByRole("button", { name: "Zustimmen" })).toBeInTheDocument();
    expect(screen.getByText(/END USER LICENSE AGREEMENT/)).toBeInTheDocument();
    await act(() => i18n.changeLanguage("en"));
  });
});

describe("after consent", () => {
  beforeEach(() => localStorage.setItem(EULA_ACCEPTED_KEY, "1"));

  it.each([
    ["/", "page /"],
    ["/settings", "page /settings"],
    ["/connect", "page /connect"],
    ["/webview/10.0.0.5", "page /webview/:ip"],
    ["/login/10.0.0.5", "page /login/:ip"],
    ["/add-system-manual", "page /add-system-manual"],
  ])("%s shows its page at once", (path, marker) => {
    start(path);
    expect(screen.getByText(marker)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Agree" })).toBeNull();
  });

  it("a path without a route shows no page, while toasts still show", () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined); // the router warns about the path
    start("/nowhere/at/all");
    expect(screen.queryByText(/^page /)).toBeNull();
    act(() => void toast.success("still here"));
    expect(screen.getByText("still here")).toBeInTheDocument();
  });

  it("two toasts with one id show as one; another id shows beside it", () => {
    start();
    act(() => {
      toast.error("first", { id: "login" });
      toast.error("second", { id: "login" });
      toast("other", { id: "scan" });
    });
    expect(screen.queryByText("first")).toBeNull();
    expect(screen.getAllByText("second")).toHaveLength(1);
    expect(screen.getByText("other")).toBeInTheDocument();
  });

  it("holds at most 20 toasts, newest first", () => {
    start();
    act(() => {
      for (let i = 1; i <= 25; i++) toast(`toast ${i}`);
    });
    const shown = screen.getAllByText(/^toast \d+$/).map((e) => e.textContent);
    expect(shown).toHaveLength(20);
    expect(shown[0]).toBe("toast 25");
    expect(shown).not.toContain("toast 5");
  });

  it("the dark class follows darkMode", () => {
    start();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    act(() => appStore.getState().updateSettings({ darkMode: false }));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    act(() => appStore.getState().updateSettings({ darkMode: true }));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

describe("a page that fails to draw", () => {
  beforeEach(() => localStorage.setItem(EULA_ACCEPTED_KEY, "1"));

  it("shows a message with the ways to the main page and the settings, and logs the fault", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    // A fault in a concurrent render is also reported as recovered once the boundary took it.
    const recovered = (event: ErrorEvent) => event.preventDefault();
    window.addEventListener("error", recovered);
    const user = userEvent.setup();
    start("/broken");
    expect(screen.getByRole("alert")).toHaveTextContent("Something went wrong: this page could not be shown.");
    expect(logged.mock.calls.some((call) => call.includes("The page could not be drawn:") && String(call[1]).includes("trim"))).toBe(true);
    act(() => void toast("toasts still show"));
    expect(screen.getByText("toasts still show")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Open the settings" }));
    expect(screen.getByText("page /settings")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();

    act(() => window.history.back());
    expect(await screen.findByRole("alert")).toHaveTextContent("this page could not be shown");
    await user.click(screen.getByRole("button", { name: "Back to the main page" }));
    expect(screen.getByText("page /")).toBeInTheDocument();
    window.removeEventListener("error", recovered);
    logged.mockRestore();
  });
});
