import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import fc from "fast-check";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost } from "../access/fakeHost";
import { i18n, i18nSetup } from "../i18n";
import { AppHeader } from "../discovery";
import { LANGUAGE_KEY, appStore, db, getAllSystems, type SystemRecord } from "../storage";
import { hostileAnswer } from "../test/hostileJson";
import { AddSystemPage } from "./AddSystemPage";
import { CONFORMITY_URL, COMPANY_SITE_URL, SECURITY_POLICY_URL, VERSION_FILE_URL } from "./makerSite";
import { SettingsPage } from "./SettingsPage";
import { UpdateDialog } from "./UpdateDialog";
import { selectLanguage } from "./systemActions";
import { updateNews } from "./updateNews";
import { device, system } from "./testing";

const desktop = vi.hoisted(() => ({ value: true }));

vi.mock("../host", async (original) => (await import("./testing")).fakeShellHost(await original<object>()));
vi.mock("./updateCheck", async (original) => {
  const actual = await original<typeof import("./updateCheck")>();
  return {
    ...actual,
    get isDesktop() {
      return desktop.value;
    },
  };
});

i18nSetup();


const versionAnswer = (version: string) => () => ({
  status: 200,
  statusText: "OK",
  url: VERSION_FILE_URL,
  headers: [],
  body: `<tessary><createdVersion>${version}</createdVersion></tessary>`,
});

function show(path: string) {
  return render(
    <MemoryRouter initialEntries={["/", path]} initialIndex={1}>
      <Routes>
        <Route path="/" element={<p>main page</p>} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/add-system-manual" element={<AddSystemPage />} />
      </Routes>
    </MemoryRouter>,
  );
}

async function storeSystems(systems: SystemRecord[]) {
  await db.systems.bulkAdd(systems);
  appStore.setState({ systems, currentSystem: systems[0] ?? null });
}

beforeEach(async () => {
  desktop.value = true;
  fakeHost.reset();
  // every test is a page load of its own, which has announced nothing yet
  updateNews.forget();
  localStorage.clear();
  await Promise.all([db.systems.clear(), db.devices.clear()]);
  appStore.setState({ systems: [], currentSystem: null });
  appStore.getState().updateSettings({ language: "en", checkUpdates: true });
});
afterEach(() => {
  act(() => selectLanguage("en"));
  vi.restoreAllMocks();
});

describe("SettingsPage", () => {
  it("switching the language changes the shown texts at once and marks the choice", async () => {
    const user = userEvent.setup();
    show("/settings");
    const buttons = within(screen.getByRole("heading", { name: "Language" }).parentElement!).getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["English", "Deutsch", "Français", "Italiano", "Español", "中文"]);
    expect(buttons[0]).toHaveAttribute("aria-pressed", "true");

    await user.click(screen.getByRole("button", { name: "Deutsch" }));
    expect(screen.getByRole("heading", { name: "Einstellungen" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Deutsch" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "English" })).toHaveAttribute("aria-pressed", "false");
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe("de");
    expect(i18n.language).toBe("de");
  });

  it("lists the systems with subnet and network, or says there are none", async () => {
    show("/settings");
    expect(screen.getByText("No devices found")).toBeInTheDocument();

    await act(() =>
      storeSystems([
        system("A", { name: "Boiler house", subnet: "192.168.1", wlan: 1, ssid: "Plant" }),
        system("B", { subnet: "192.168.2", wlan: 1, ssid: "" }),
        system("C", { subnet: "10.1.1" }),
      ]),
    );
    const rows = await screen.findAllByTestId("system-row");
    expect(rows.map((r) => r.querySelectorAll("p")[1].textContent)).toEqual([
      "192.168.1.0 · Plant",
      "192.168.2.0 · WLAN",
      "10.1.1.0 · LAN",
    ]);
    expect(screen.queryByText("No devices found")).toBeNull();
  });

  it("shows what the database holds when it is the first page", async () => {
    await db.systems.bulkAdd([system("A"), system("B")]);
    show("/settings");
    expect(await screen.findAllByTestId("system-row")).toHaveLength(2);
  });

  it("the add row opens the add page, the back chevron goes back", async () => {
    const user = userEvent.setup();
    show("/settings");
    await user.click(screen.getByRole("button", { name: "Add a system manually" }));
    expect(screen.getByRole("heading", { name: "Add a system manually" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("main page")).toBeInTheDocument();
  });

  it("the editor saves with overwrite, clearing the stored logins of the system's devices", async () => {
    const user = userEvent.setup();
    await storeSystems([system("A", { m7uname: "service", wlan: 1, ssid: "Plant" }), system("B")]);
    await db.devices.bulkAdd([device("10.0.0.5", "A"), device("10.0.0.6", "B")]);
    show("/settings");

    await user.click((await screen.findAllByRole("button", { name: "Edit" }))[0]);
    const dialog = screen.getByRole("dialog", { name: "Edit System" });
    const name = within(dialog).getByLabelText("System Name");
    expect(name).toHaveValue("Site A");
    expect(within(dialog).getByLabelText("SSID Name")).toHaveValue("Plant");
    const user_ = within(dialog).getByLabelText("Default web interface login data");
    expect(user_).toHaveAttribute("id", "edit-m7uname");
    expect(within(user_).getAllByRole("option").map((o) => o.textContent)).toEqual(["admin", "user", "service"]);
    expect(user_).toHaveValue("service");

    // an empty name cannot be saved
    await user.clear(name);
    expect(within(dialog).getByRole("button", { name: "Save" })).toBeDisabled();
    await user.type(name, " Hall ");
    await user.selectOptions(user_, "user");
    // the system's own name stays on offer after another was picked
    expect(within(user_).getAllByRole("option").map((o) => o.textContent)).toEqual(["admin", "user", "service"]);
    await user.click(within(dialog).getByRole("checkbox"));
    await user.click(within(dialog).getByRole("button", { name: "Save" }));

    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await db.systems.get("A")).toMatchObject({ name: "Hall", m7uname: "user", ssid: "Plant" });
    const cleared = await db.devices.get("10.0.0.5");
    expect(cleared).toMatchObject({ username: "user", passHash: "" });
    expect(cleared).not.toHaveProperty("scram");
    expect(await db.devices.get("10.0.0.6")).toMatchObject({ passHash: "ab".repeat(32) });
    expect(screen.getByText("Hall")).toBeInTheDocument();
  });

  it("a LAN system's editor has no SSID field; cancel and a click outside keep everything", async () => {
    const user = userEvent.setup();
    await storeSystems([system("A")]);
    show("/settings");
    await user.click(await screen.findByRole("button", { name: "Edit" }));
    const dialog = screen.getByRole("dialog", { name: "Edit System" });
    expect(within(dialog).queryByLabelText("SSID Name")).toBeNull();
    await user.click(screen.getByTestId("modal-overlay"));
    expect(screen.getByRole("dialog", { name: "Edit System" })).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("deleting asks first; cancel keeps the system, delete removes it with its devices", async () => {
    const user = userEvent.setup();
    await storeSystems([system("A"), system("B")]);
    await db.devices.bulkAdd([device("10.0.0.5", "A")]);
    show("/settings");

    await user.click((await screen.findAllByRole("button", { name: "Delete" }))[0]);
    let dialog = screen.getByRole("dialog", { name: "Delete System" });
    expect(within(dialog).getByText("All stored data will be lost if the system is deleted")).toBeInTheDocument();
    await user.click(screen.getByTestId("modal-overlay"));
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(await db.systems.count()).toBe(2);

    await user.click(screen.getAllByRole("button", { name: "Delete" })[0]);
    dialog = screen.getByRole("dialog", { name: "Delete System" });
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getAllByTestId("system-row")).toHaveLength(1);
    expect(await db.systems.get("A")).toBeUndefined();
    expect(await db.devices.count()).toBe(0);
    expect(appStore.getState().currentSystem?.systemid).toBe("B");
  });

  it("the update options store checkUpdates; check now shows current, error, or the dialog", async () => {
    const user = userEvent.setup();
    show("/settings");
    const atStart = screen.getByRole("checkbox", { name: "Check for updates at start" });
    expect(atStart).toBeChecked();
    await user.click(atStart);
    expect(appStore.getState().settings.checkUpdates).toBe(false);

    // with checkUpdates off the settings page's check still works
    let answer: (value: unknown) => void = () => undefined;
    fakeHost.fetchScript(() => new Promise((resolve) => (answer = resolve)));
    await user.click(screen.getByRole("button", { name: "Check now" }));
    expect(screen.getByRole("button", { name: "Loading..." })).toBeDisabled();
    await act(() => {
      answer(versionAnswer("2.3.0")());
      return Promise.resolve();
    });
    expect(await screen.findByText("There are no updates available.")).toBeInTheDocument();

    fakeHost.fetchScript(() => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host rejects with its message text, as the bridge does
      throw "network down";
    });
    await user.click(screen.getByRole("button", { name: "Check now" }));
    expect(await screen.findByText("Could not connect to the update server.")).toHaveClass("text-error");
    expect(screen.queryByText("There are no updates available.")).toBeNull();

    fakeHost.fetchScript(versionAnswer("2.10"));
    await user.click(screen.getByRole("button", { name: "Check now" }));
    const dialog = await screen.findByRole("dialog", { name: "Update available" });
    expect(dialog).toHaveTextContent("A newer version of Tessary (2.10) has been released.");
    expect(screen.queryByText("Could not connect to the update server.")).toBeNull();

    await user.click(within(dialog).getByRole("button", { name: "Download" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fakeHost.calls.filter((c) => c.cmd === "plugin:shell|open")).toHaveLength(1);
  });

  it("off the desktop there are no update options", () => {
    desktop.value = false;
    show("/settings");
    expect(screen.queryByRole("heading", { name: "Updates" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Check now" })).toBeNull();
    expect(screen.getByRole("button", { name: "About" })).toBeInTheDocument();
  });

  it("About shows the version and the maker's links; the mail goes to the default handler", async () => {
    const user = userEvent.setup();
    show("/settings");
    await user.click(screen.getByRole("button", { name: "About" }));
    const dialog = screen.getByRole("dialog", { name: "Tessary" });
    expect(dialog).toHaveTextContent("Tessary v2.3.0");
    expect(dialog).toHaveTextContent("for Windows / macOS / Android / iOS");
    expect(dialog).toHaveTextContent("License information");
    expect(dialog).toHaveTextContent("Security updates until: 12/2037");
    expect(dialog).toHaveTextContent(
      "Open-source licenses / SBOM: GTK, WebKitGTK, React, React Router, Dexie.js, i18next, Zustand, Tailwind CSS",
    );

    // the shell takes clicks on links with target "_blank" from the document body
    const reachedBody: string[] = [];
    const onBodyClick = (e: MouseEvent) => {
      const link = (e.target as Element).closest("a");
      if (link) reachedBody.push(link.href);
      e.preventDefault();
    };
    document.body.addEventListener("click", onBodyClick);
    try {
      for (const url of [SECURITY_POLICY_URL, CONFORMITY_URL, COMPANY_SITE_URL]) {
        const link = within(dialog).getByRole("link", { name: url });
        expect(link).toHaveAttribute("href", url);
        expect(link).toHaveAttribute("target", "_blank");
        expect(link).toHaveAttribute("rel", "noopener noreferrer");
        await user.click(link);
      }
    } finally {
      document.body.removeEventListener("click", onBodyClick);
    }
    expect(reachedBody).toEqual([SECURITY_POLICY_URL, CONFORMITY_URL, COMPANY_SITE_URL]);
    expect(screen.getByRole("dialog", { name: "Tessary" })).toBeInTheDocument();
    const mail = within(dialog).getByRole("link", { name: /@/ });
    expect(mail.getAttribute("href")).toBe(
      `mailto:${mail.textContent}?subject=Vulnerability%20report%20-%20Tessary%20app`,
    );
    expect(mail).not.toHaveAttribute("target");

    fakeHost.script(() => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host rejects with its message text, as the bridge does
      throw "no mail program";
    });
    await user.click(mail);
    expect(fakeHost.calls).toContainEqual({ cmd: "plugin:shell|open", args: { path: mail.getAttribute("href") } });
    expect(screen.getByRole("dialog", { name: "Tessary" })).toBeInTheDocument();

    await user.click(screen.getByTestId("modal-overlay"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "About" }));
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("stored systems of the wrong types", () => {
  const members = ["subnet", "name", "wlan", "ssid", "password", "m7uname", "manual"];
  const hostileSystems = fc.uniqueArray(
    fc.tuple(fc.string({ minLength: 1 }), hostileAnswer(members)).map(([systemid, fields]) => ({ ...fields, systemid })),
    { minLength: 1, maxLength: 4, selector: (s) => s.systemid },
  );

  it("arbitrary JSON in every member: the settings page and the header list every system", async () => {
    await fc.assert(
      fc.asyncProperty(hostileSystems, async (stored) => {
        try {
          await db.systems.clear();
          await db.systems.bulkPut(stored as never[]);
          const systems = await getAllSystems();
          appStore.setState({ systems: [], currentSystem: systems[0] ?? null });
          show("/settings");
          expect(await screen.findAllByTestId("system-row")).toHaveLength(stored.length);
          cleanup();
          const { container } = render(
            <MemoryRouter>
              <AppHeader onScan={() => undefined} onConnectDevice={() => undefined} onSettings={() => undefined} onSystemChange={() => undefined} onDeleteSystem={() => undefined} scanInProgress={false} />
            </MemoryRouter>,
          );
          await userEvent.setup().click(container.querySelector<HTMLElement>(".system-selector")!);
          expect(screen.getAllByRole("group")).toHaveLength(stored.length);
        } finally {
          cleanup();
        }
      }),
      { numRuns: 25 },
    );
  }, 60_000);

  it("a system whose name is an object goes by its subnet and can be deleted", async () => {
    const user = userEvent.setup();
    await db.systems.bulkPut([{ ...system("H"), name: { text: "Hall" } }, system("B", { name: "Boiler" })] as never[]);
    show("/settings");
    const rows = await screen.findAllByTestId("system-row");
    expect(rows.map((r) => r.querySelector("p")!.textContent)).toEqual(["Boiler", "10.0.0"]);
    await user.click(within(rows[1]).getByRole("button", { name: "Delete" }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.getAllByTestId("system-row")).toHaveLength(1));
    expect((await db.systems.toArray()).map((s) => s.systemid)).toEqual(["B"]);
  });
});

describe("SettingsPage by keyboard", () => {
  it("Escape cancels the editor and the delete confirmation, and focus goes back to the button that opened them", async () => {
    const user = userEvent.setup();
    await storeSystems([system("A")]);
    show("/settings");
    const edit = await screen.findByRole("button", { name: "Edit" });
    edit.focus();
    await user.keyboard("{Enter}");
    expect(within(screen.getByRole("dialog", { name: "Edit System" })).getByLabelText("System Name")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(edit).toHaveFocus();

    const remove = screen.getByRole("button", { name: "Delete" });
    remove.focus();
    await user.keyboard("{Enter}");
    expect(within(screen.getByRole("dialog", { name: "Delete System" })).getByRole("button", { name: "Cancel" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(remove).toHaveFocus();
    expect(await db.systems.count()).toBe(1);
  });

  it("Check now gives focus back to its button, after a result line and after the dialog it opened", async () => {
    const user = userEvent.setup();
    show("/settings");
    const check = screen.getByRole("button", { name: "Check now" });
    check.focus();
    let answer: (value: unknown) => void = () => undefined;
    fakeHost.fetchScript(() => new Promise((resolve) => (answer = resolve)));
    await user.keyboard("{Enter}");
    expect(check).toBeDisabled();
    await act(() => {
      answer(versionAnswer("2.3.0")());
      return Promise.resolve();
    });
    expect(await screen.findByText("There are no updates available.")).toBeInTheDocument();
    expect(check).toHaveFocus();

    fakeHost.fetchScript(() => new Promise((resolve) => (answer = resolve)));
    await user.keyboard("{Enter}");
    await act(() => {
      answer(versionAnswer("2.4.0")());
      return Promise.resolve();
    });
    expect(within(await screen.findByRole("dialog", { name: "Update available" })).getByRole("button", { name: "Close" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(check).toHaveFocus();
  });

  it("one dialog at a time: the start-up update dialog waits until About has closed", async () => {
    const user = userEvent.setup();
    const page = (startup: boolean) => (
      <MemoryRouter initialEntries={["/settings"]}>
        <SettingsPage />
        {startup && <UpdateDialog version="2.4.0" onClose={() => undefined} />}
      </MemoryRouter>
    );
    const { rerender } = render(page(false));
    await user.click(screen.getByRole("button", { name: "About" }));
    rerender(page(true));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "Tessary" })).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "Update available" })).toBeInTheDocument();
  });
});

describe("AddSystemPage", () => {
  it("refuses a form with every fault shown at once, and saves nothing", async () => {
    const user = userEvent.setup();
    show("/add-system-manual");
    expect(screen.getByLabelText("Subnet")).toHaveAttribute("placeholder", "192.168.1 or 192.168.1.255");
    await user.click(screen.getByRole("button", { name: "WLAN (Wi-Fi)" }));
    await user.type(screen.getByLabelText("Subnet"), "192.168.01");
    await user.click(screen.getByRole("button", { name: "Save" }));

    expect(screen.getByText("Please enter the system name")).toBeInTheDocument();
    expect(screen.getByText("Please enter a valid Network IP address")).toBeInTheDocument();
    expect(screen.getByText("Please enter SSID")).toBeInTheDocument();
    expect(screen.getByLabelText("Subnet")).toHaveClass("border-error");
    expect(await db.systems.count()).toBe(0);
  });

  it.each([
    ["LAN", "192.168.7.255", null, { subnet: "192.168.7", wlan: 0, ssid: "Office" }],
    ["WLAN", " 10.2.3 ", "Yard-AP", { subnet: "10.2.3", wlan: 1, ssid: "Yard-AP" }],
  ])("a %s system is saved, made current, and the main page shows", async (_kind, subnet, ssid, expected) => {
    const user = userEvent.setup();
    show("/add-system-manual");
    await user.type(screen.getByLabelText("System Name"), " Office ");
    await user.type(screen.getByLabelText("Subnet"), subnet);
    if (ssid) {
      await user.click(screen.getByRole("button", { name: "WLAN (Wi-Fi)" }));
      await user.type(screen.getByLabelText("SSID Name"), ssid);
    }
    await user.click(screen.getByRole("button", { name: "Save" }));

    expect(await screen.findByText("main page")).toBeInTheDocument();
    const [stored] = await db.systems.toArray();
    expect(stored).toMatchObject({ ...expected, name: "Office", m7uname: "admin", manual: 1, password: "" });
    expect(appStore.getState().currentSystem).toEqual(stored);
    expect(appStore.getState().systems).toEqual([stored]);
  });

  it("a failed save keeps the page and the form, with busy cleared", async () => {
    const user = userEvent.setup();
    show("/add-system-manual");
    await user.type(screen.getByLabelText("System Name"), "Office");
    await user.type(screen.getByLabelText("Subnet"), "192.168.1");
    db.close();
    try {
      await user.click(screen.getByRole("button", { name: "Save" }));
      await waitFor(() => expect(screen.getByRole("button", { name: "Save" })).toBeEnabled());
    } finally {
      await db.open();
    }
    expect(screen.getByLabelText("System Name")).toHaveValue("Office");
    expect(screen.queryByText("main page")).toBeNull();
    expect(appStore.getState().systems).toEqual([]);
  });
});
