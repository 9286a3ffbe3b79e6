import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import { EULA_ACCEPTED_KEY, appStore } from "../storage";
import { createStartupUpdateCheck } from "./startupCheck";
import { VERSION_FILE_URL } from "./makerSite";
import type { UpdateNews } from "./updateNews";

vi.mock("../host", async (original) => (await import("./testing")).fakeShellHost(await original<object>()));
// The frame's own instance runs as on a desktop.
vi.mock("./updateCheck", async (original) => ({ ...(await original<typeof import("./updateCheck")>()), isDesktop: true }));
vi.mock("../app/routes", async () => {
  const { createElement } = await import("react");
  return { ROUTES: [{ path: "/", element: createElement("p", null, "main page") }] };
});

i18nSetup();

beforeEach(() => {
  fakeHost.reset();
  localStorage.clear();
  appStore.getState().updateSettings({ checkUpdates: true });
});

function Probe({ hook, accepted }: { hook: (accepted: boolean) => [string | null, () => void]; accepted: boolean }) {
  const [version] = hook(accepted);
  return <p>{version ?? "none"}</p>;
}

describe("the start-up check's conditions", () => {
  type Conditions = { accepted?: boolean; desktop?: boolean; allowed?: boolean };
  it.each<[string, Conditions, number]>([
    ["not accepted", { accepted: false }, 0],
    ["not a desktop", { desktop: false }, 0],
    ["checkUpdates false", { allowed: false }, 0],
    ["all hold", {}, 1],
  ])("%s", async (_name, { accepted = true, desktop = true, allowed = true }, expected) => {
    const check = vi.fn((): Promise<UpdateNews> => Promise.resolve({ result: { kind: "current" }, announce: null }));
    const { useStartupUpdateCheck } = createStartupUpdateCheck({ isDesktop: desktop, check, checkUpdatesAllowed: () => allowed });
    render(<Probe hook={useStartupUpdateCheck} accepted={accepted} />);
    await act(() => Promise.resolve());
    expect(check).toHaveBeenCalledTimes(expected);
  });

  it("a failed check is not repeated in the page load, however often the frame mounts", async () => {
    const check = vi.fn((): Promise<UpdateNews> => Promise.resolve({ result: { kind: "error" }, announce: null }));
    const { useStartupUpdateCheck } = createStartupUpdateCheck({ isDesktop: true, check, checkUpdatesAllowed: () => true });
    const first = render(<Probe hook={useStartupUpdateCheck} accepted />);
    first.rerender(<Probe hook={useStartupUpdateCheck} accepted={false} />);
    first.rerender(<Probe hook={useStartupUpdateCheck} accepted />);
    first.unmount();
    render(<Probe hook={useStartupUpdateCheck} accepted />);
    await act(() => Promise.resolve());
    expect(check).toHaveBeenCalledTimes(1);
    expect(screen.getByText("none")).toBeInTheDocument();
  });
});

describe("the frame's start-up check", () => {
  it("runs once right after consent, shows the dialog over the page, and closing leaves the page", async () => {
    const user = userEvent.setup();
    const { Root } = await import("../app");
    fakeHost.fetchScript(() => ({
      status: 200,
      statusText: "OK",
      url: VERSION_FILE_URL,
      headers: [],
      body: "<tessary><createdVersion>2.4.0</createdVersion></tessary>",
    }));

    const first = render(<Root />);
    await act(() => Promise.resolve());
    expect(fakeHost.fetches).toHaveLength(0);

    await user.click(screen.getByRole("checkbox"));
    await user.click(screen.getByRole("button", { name: "Agree" }));
    expect(await screen.findByRole("dialog", { name: "Update available" })).toBeInTheDocument();
    expect(screen.getByText(/Tessary \(2\.4\.0\) has been released/)).toBeInTheDocument();
    expect(screen.getByText("main page")).toBeInTheDocument();
    expect(fakeHost.fetches.map((f) => f.url)).toEqual([VERSION_FILE_URL]);

    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("main page")).toBeInTheDocument();

    // a new frame in the same page load does not check again
    first.unmount();
    expect(localStorage.getItem(EULA_ACCEPTED_KEY)).toBe("1");
    render(<Root />);
    await act(() => Promise.resolve());
    expect(fakeHost.fetches).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
