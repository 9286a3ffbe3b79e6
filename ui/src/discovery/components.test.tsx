import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import axe from "axe-core";
import { MemoryRouter } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18nSetup } from "../i18n";
import { appStore, db, saveDevice, saveSystem, type DeviceRecord, type SystemRecord } from "../storage";
import { AppHeader } from "./AppHeader";
import { DeviceCard } from "./DeviceCard";
import { DeviceList } from "./DeviceList";
import { NewSystemPrompt } from "./NewSystemPrompt";
import { deviceRecord } from "./testing";

i18nSetup();

const device = (ip: string, extra: Partial<DeviceRecord> = {}) => deviceRecord(ip, { status: "ON", cName: `Name ${ip}`, ...extra });

const sys = (systemid: string, name: string, wlan = 0): SystemRecord => ({
  systemid,
  subnet: "10.0.5",
  name,
  wlan,
  ssid: "",
  password: "",
  m7uname: "admin",
  manual: 0,
});

beforeEach(async () => {
  localStorage.clear();
  await db.devices.clear();
  await db.systems.clear();
  appStore.setState({ devices: [], systems: [], currentSystem: null, scanInProgress: false, settings: { sortMode: "favourite" } });
});

describe("DeviceCard", () => {
  it("shows name, display texts, status, alarms and the state colour; an online card opens on click", async () => {
    const onClick = vi.fn();
    render(<DeviceCard device={device("10.0.5.9", { displayL: "  21.5 °C ", displayS: "", al: 2, m7ok: 1 })} onClick={onClick} onDeleted={() => undefined} />);
    const card = screen.getByRole("listitem");
    expect(within(card).getByText("Name 10.0.5.9")).toBeInTheDocument();
    expect(within(card).getByText("21.5 °C")).toBeInTheDocument();
    expect(within(card).getByText("AL 2")).toBeInTheDocument();
    expect(within(card).queryByText(/ERR/)).toBeNull();
    expect(card.dataset.state).toBe("error");
    expect(card.querySelector(".device-state-bar")).toHaveClass("bg-error");
    expect(card.querySelector(".device-display-s")!.textContent).toBe("\u00a0");
    await userEvent.click(card);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("blank display text shows a dash; the warning mark beats alarms", () => {
    render(<DeviceCard device={device("10.0.5.9", { displayL: "   ", m7ok: 0, al: 2, err: 1 })} onClick={() => undefined} onDeleted={() => undefined} />);
    expect(screen.getByText("\u2014")).toBeInTheDocument();
    expect(screen.getByRole("listitem").dataset.state).toBe("warning");
    expect(screen.getByText("ERR 1")).toBeInTheDocument();
  });

  it("a star changes only the mark of the list's entry, which may be newer than the card's copy", async () => {
    const user = userEvent.setup();
    await saveSystem(sys("s", "Hall"));
    await saveDevice({ ip: "10.0.5.9", systemid: "s", status: "ON" });
    const drawn = device("10.0.5.9", { systemid: "s" });
    // a poll round's answer reached the list after the card took its copy
    const newer = { ...drawn, status: "ALARM", al: 2 };
    appStore.setState({ currentSystem: sys("s", "Hall"), devices: [newer] });
    render(<DeviceCard device={drawn} onClick={() => undefined} onDeleted={() => undefined} />);
    await user.click(screen.getByRole("button", { name: "Add to favourites" }));
    await waitFor(() => expect(appStore.getState().devices[0].favourite).toBe(1));
    expect(appStore.getState().devices).toEqual([{ ...newer, favourite: 1 }]);
  });

  it("an offline card ignores clicks, but its star and context menu work", async () => {
    const user = userEvent.setup();
    await saveSystem(sys("s", "Hall"));
    await saveDevice({ ip: "10.0.5.9", systemid: "s" });
    const offline = device("10.0.5.9", { online: 0 });
    appStore.setState({ devices: [offline] });
    const onClick = vi.fn();
    render(<DeviceCard device={offline} onClick={onClick} onDeleted={() => undefined} />);
    const card = screen.getByRole("listitem");
    expect(card).toHaveClass("opacity-50");
    await user.click(card);
    expect(onClick).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: "Add to favourites" }));
    await waitFor(() => expect(appStore.getState().devices[0].favourite).toBe(1));
    expect((await db.devices.get("10.0.5.9"))!.favourite).toBe(1);
    expect(onClick).not.toHaveBeenCalled();

    fireEvent.contextMenu(card, { clientX: 40, clientY: 50 });
    const items = screen.getAllByRole("menuitem").map((i) => i.textContent);
    expect(items).toEqual(["Copy IP address", "Delete"]);
  });

  it("the menu offers the certificate only with a pin; delete removes the device without asking", async () => {
    const user = userEvent.setup();
    await saveSystem(sys("s", "Hall"));
    await saveDevice({ ip: "10.0.5.9", systemid: "s" });
    const pinned = device("10.0.5.9", { certPin: "ab".repeat(32) });
    appStore.setState({ devices: [pinned] });
    const onDeleted = vi.fn();
    render(<DeviceCard device={pinned} onClick={() => undefined} onDeleted={onDeleted} />);

    fireEvent.contextMenu(screen.getByRole("listitem"));
    await user.click(screen.getByRole("menuitem", { name: "Security certificate" }));
    expect(screen.getByText(/AB:AB:AB/)).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Close" }));

    fireEvent.contextMenu(screen.getByRole("listitem"));
    // a click anywhere closes the menu
    await user.click(document.body);
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.contextMenu(screen.getByRole("listitem"));
    await user.click(screen.getByRole("menuitem", { name: "Delete" }));
    await waitFor(() => expect(onDeleted).toHaveBeenCalled());
    expect(await db.devices.get("10.0.5.9")).toBeUndefined();
    expect(appStore.getState().devices).toEqual([]);
  });

  it("a 500 ms hold opens the menu; lifting the finger earlier does not", () => {
    vi.useFakeTimers();
    try {
      render(<DeviceCard device={device("10.0.5.9")} onClick={() => undefined} onDeleted={() => undefined} />);
      const card = screen.getByRole("listitem");
      fireEvent.touchStart(card, { touches: [{ clientX: 5, clientY: 5 }] });
      act(() => void vi.advanceTimersByTime(400));
      fireEvent.touchEnd(card);
      act(() => void vi.advanceTimersByTime(200));
      expect(screen.queryByRole("menu")).toBeNull();
      fireEvent.touchStart(card, { touches: [{ clientX: 5, clientY: 5 }] });
      act(() => void vi.advanceTimersByTime(500));
      expect(screen.getByRole("menu")).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("DeviceList", () => {
  it("empty: tells whether a scan runs, and offers the scan only when none runs", async () => {
    const onScan = vi.fn();
    const { rerender } = render(<DeviceList devices={[]} onDeviceClick={() => undefined} onRefresh={() => Promise.resolve()} onScan={onScan} />);
    expect(screen.getByRole("heading", { name: "No devices found" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Scan" }));
    expect(onScan).toHaveBeenCalled();
    act(() => {
      appStore.setState({ scanInProgress: true });
    });
    rerender(<DeviceList devices={[]} onDeviceClick={() => undefined} onRefresh={() => Promise.resolve()} onScan={onScan} />);
    expect(screen.getByRole("heading", { name: "Scanning..." })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Scan" })).toBeNull();
  });

  it("counts online devices over all, and sorts by the stored mode", () => {
    appStore.setState({ settings: { sortMode: "ip" } });
    const devices = [device("10.0.5.10"), device("10.0.5.9", { online: 0 }), device("10.0.5.2")];
    render(<DeviceList devices={devices} onDeviceClick={() => undefined} onRefresh={() => Promise.resolve()} onScan={() => undefined} />);
    expect(screen.getByText("2/3")).toBeInTheDocument();
    expect(screen.getAllByRole("listitem").map((li) => li.dataset.ip)).toEqual(["10.0.5.2", "10.0.5.9", "10.0.5.10"]);
  });

  it("a pull of 80 px refreshes once, a pull of 50 px does not, and a release during a refresh starts none", async () => {
    let finish!: () => void;
    const onRefresh = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const { container } = render(<DeviceList devices={[device("10.0.5.2")]} onDeviceClick={() => undefined} onRefresh={onRefresh} onScan={() => undefined} />);
    const area = container.firstElementChild as HTMLElement;
    const pull = (dy: number) => {
      fireEvent.touchStart(area, { touches: [{ clientY: 100 }] });
      fireEvent.touchMove(area, { touches: [{ clientY: 100 + dy }] });
      fireEvent.touchEnd(area);
    };
    pull(50);
    expect(onRefresh).not.toHaveBeenCalled();
    pull(80);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".ptr-indicator")).toHaveAttribute("data-refreshing", "true");
    pull(90);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    await act(() => Promise.resolve(finish()));
    expect(container.querySelector(".ptr-indicator")).toBeNull();
  });
});

const renderHeader = (props: Partial<Parameters<typeof AppHeader>[0]> = {}) =>
  render(
    <MemoryRouter>
      <AppHeader
        onScan={() => undefined}
        onConnectDevice={() => undefined}
        onSettings={() => undefined}
        onSystemChange={() => undefined}
        onDeleteSystem={() => undefined}
        scanInProgress={false}
        {...props}
      />
    </MemoryRouter>,
  );

describe("AppHeader", () => {
  it("without systems: the selector asks to select, and the menu says no devices", async () => {
    renderHeader();
    await userEvent.click(screen.getByRole("button", { name: /Select System/ }));
    expect(screen.getByRole("menu")).toHaveTextContent("No devices found");
  });

  it("the menus exclude each other, stay open on an outside click, and a sort choice is stored", async () => {
    const user = userEvent.setup();
    const onSystemChange = vi.fn();
    const hall = sys("a", "Hall");
    const attic = sys("b", "Attic", 1);
    appStore.setState({ systems: [hall, attic], currentSystem: hall, settings: { sortMode: "bogus" } });
    renderHeader({ onSystemChange });
    expect(document.querySelector(".sort-label")).toBeNull();

    await user.click(screen.getByRole("button", { name: /Hall/ }));
    expect(screen.getByRole("menu")).toHaveTextContent("AtticWLAN");
    await user.click(document.body);
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Sort" }));
    expect(screen.getAllByRole("menu")).toHaveLength(1);
    await user.click(screen.getByRole("menuitemradio", { name: "Name" }));
    expect(appStore.getState().settings.sortMode).toBe("name");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.querySelector(".sort-label")).toHaveTextContent("Name");

    await user.click(screen.getByRole("button", { name: /Hall/ }));
    await user.click(screen.getByRole("menuitem", { name: /Attic/ }));
    expect(onSystemChange).toHaveBeenCalledWith(attic);
  });

  it("delete asks first; cancel and the overlay keep the system", async () => {
    const user = userEvent.setup();
    const onDeleteSystem = vi.fn();
    const hall = sys("a", "Hall");
    appStore.setState({ systems: [hall], currentSystem: hall });
    renderHeader({ onDeleteSystem, scanInProgress: true });
    expect(screen.getByRole("button", { name: "Scan" })).toBeDisabled();

    const openConfirm = async () => {
      await user.click(screen.getByRole("button", { name: /Hall/ }));
      await user.click(screen.getByRole("menuitem", { name: "Delete" }));
    };
    await openConfirm();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    await openConfirm();
    await user.click(document.querySelector(".modal-overlay")!);
    expect(onDeleteSystem).not.toHaveBeenCalled();
    await openConfirm();
    expect(screen.getByText("All stored data will be lost if the system is deleted")).toBeInTheDocument();
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(onDeleteSystem).toHaveBeenCalledWith(hall);
  });
});

describe("NewSystemPrompt", () => {
  it("offers the network, saves the trimmed name, and refuses a blank one", async () => {
    const user = userEvent.setup();
    const onSave = vi.fn();
    const onCancel = vi.fn();
    render(
      <NewSystemPrompt
        network={{ iface: "eth1", address: "10.0.5.2", subnet: "10.0.5", ssid: "", wlan: false }}
        defaultName="10.0.5"
        onSave={onSave}
        onCancel={onCancel}
      />,
    );
    expect(screen.getByText('The LAN network "eth1" (10.0.5.x) has no system yet. Add it as a system?')).toBeInTheDocument();
    const field = screen.getByPlaceholderText("System Name");
    expect(field).toHaveFocus();
    expect(field).toHaveValue("10.0.5");
    await user.clear(field);
    await user.type(field, "   {Enter}");
    expect(screen.getByRole("button", { name: "Add as system" })).toBeDisabled();
    expect(onSave).not.toHaveBeenCalled();
    await user.type(field, "Boiler house  {Enter}");
    expect(onSave).toHaveBeenCalledWith("Boiler house");
    await user.click(document.querySelector(".modal-overlay")!);
    expect(onCancel).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("dialog"));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("by keyboard and for assistive technology", () => {
  const serious = async () => {
    // jsdom draws nothing: axe's look at icon fonts goes without a canvas
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const result = await axe.run(document.body, { rules: { "color-contrast": { enabled: false } } });
    return result.violations.filter((v) => v.impact === "critical" || v.impact === "serious").map((v) => v.id);
  };

  it("cards are focus stops in list order: Enter opens an online one, Shift+F10 and the menu key open the menu", async () => {
    const user = userEvent.setup();
    appStore.setState({ settings: { sortMode: "ip" } });
    const onDeviceClick = vi.fn();
    const devices = [device("10.0.5.20", { online: 0 }), device("10.0.5.3")];
    render(<DeviceList devices={devices} onDeviceClick={onDeviceClick} onRefresh={() => Promise.resolve()} onScan={() => undefined} />);
    const [first, second] = screen.getAllByRole("listitem");

    await user.tab();
    expect(first).toHaveFocus();
    expect(first.dataset.ip).toBe("10.0.5.3");
    await user.keyboard("{Enter}");
    expect(onDeviceClick).toHaveBeenCalledWith(devices[1]);
    // the star is a stop of its own, and its Enter is not the card's
    await user.tab();
    expect(screen.getAllByRole("button", { name: "Add to favourites" })[0]).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onDeviceClick).toHaveBeenCalledTimes(1);

    await user.tab();
    expect(second).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onDeviceClick).toHaveBeenCalledTimes(1);

    await user.keyboard("{Shift>}{F10}{/Shift}");
    expect(screen.getByRole("menuitem", { name: "Copy IP address" })).toHaveFocus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: "Delete" })).toHaveFocus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: "Copy IP address" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(second).toHaveFocus();

    await user.keyboard("{ContextMenu}");
    expect(screen.getByRole("menu")).toBeInTheDocument();
    expect(await serious()).toEqual([]);
    await user.tab();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(second).toHaveFocus();
  });

  it("a menu choice by Enter: the certificate dialog takes focus, Escape closes it, focus is back on the card", async () => {
    const user = userEvent.setup();
    render(
      <ul>
        <DeviceCard device={device("10.0.5.9", { certPin: "ab".repeat(32) })} onClick={() => undefined} onDeleted={() => undefined} />
      </ul>,
    );
    const card = screen.getByRole("listitem");
    card.focus();
    await user.keyboard("{Shift>}{F10}{/Shift}{ArrowDown}{Enter}");
    const dialog = screen.getByRole("dialog", { name: "Security certificate" });
    expect(within(dialog).getByRole("button", { name: "Close" })).toHaveFocus();
    expect(await serious()).toEqual([]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(card).toHaveFocus();
  });

  it("at most one card menu is open: a press anywhere outside closes it, a star or another card's right click too", async () => {
    const user = userEvent.setup();
    const devices = [device("10.0.5.2"), device("10.0.5.3")];
    render(<DeviceList devices={devices} onDeviceClick={() => undefined} onRefresh={() => Promise.resolve()} onScan={() => undefined} />);
    const [a, b] = screen.getAllByRole("listitem");
    const menuOf = () => screen.getAllByRole("menu");

    fireEvent.contextMenu(a);
    fireEvent.contextMenu(b);
    expect(menuOf()).toHaveLength(1);

    fireEvent.contextMenu(a);
    await user.pointer({ keys: "[MouseRight]", target: b });
    expect(menuOf()).toHaveLength(1);

    await user.click(within(a).getByRole("button", { name: "Add to favourites" }));
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("the system menu: focus moves in, arrows walk its items, Escape and Tab give focus back, Enter chooses", async () => {
    const user = userEvent.setup();
    const onSystemChange = vi.fn();
    const hall = sys("a", "Hall");
    const attic = sys("b", "Attic", 1);
    appStore.setState({ systems: [hall, attic], currentSystem: hall });
    renderHeader({ onSystemChange });
    const selector = screen.getByRole("button", { name: /Hall/ });
    selector.focus();

    await user.keyboard("{Enter}");
    expect(screen.getByRole("menuitem", { name: /Hall/ })).toHaveFocus();
    expect(await serious()).toEqual([]);
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(within(screen.getByRole("group", { name: "Hall" })).getByRole("menuitem", { name: "Delete" })).toHaveFocus();
    await user.keyboard("{End}");
    expect(within(screen.getByRole("group", { name: "Attic" })).getByRole("menuitem", { name: "Delete" })).toHaveFocus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: /Hall/ })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(selector).toHaveFocus();

    await user.keyboard("{Enter}{Tab}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(selector).toHaveFocus();

    await user.keyboard("{Enter}{ArrowUp}{ArrowUp}{ArrowUp}{Enter}");
    expect(onSystemChange).toHaveBeenCalledWith(attic);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(selector).toHaveFocus();
  });

  it("with no systems the menu still holds only items", async () => {
    const user = userEvent.setup();
    renderHeader();
    await user.click(screen.getByRole("button", { name: /Select System/ }));
    expect(screen.getByRole("menuitem", { name: "No devices found" })).toHaveFocus();
    expect(await serious()).toEqual([]);
  });

  it("the sort button is named with the label it shows; its menu starts at the current choice", async () => {
    const user = userEvent.setup();
    appStore.setState({ settings: { sortMode: "ip" } });
    renderHeader();
    const sort = screen.getByRole("button", { name: "Sort IP" });
    expect(sort).toHaveAttribute("title", "Sort");
    sort.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("menuitemradio", { name: "IP" })).toHaveFocus();
    await user.keyboard("{ArrowDown}{Enter}");
    expect(appStore.getState().settings.sortMode).toBe("favourite");
    expect(screen.getByRole("button", { name: "Sort Favourites" })).toHaveFocus();
  });

  it("the delete confirmation: named by its title, focus on its first button, Escape cancels back to the selector", async () => {
    const user = userEvent.setup();
    const onDeleteSystem = vi.fn();
    const hall = sys("a", "Hall");
    appStore.setState({ systems: [hall], currentSystem: hall });
    renderHeader({ onDeleteSystem });
    const selector = screen.getByRole("button", { name: /Hall/ });
    selector.focus();
    await user.keyboard("{Enter}{End}{Enter}");
    const dialog = screen.getByRole("dialog", { name: "Delete System" });
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
    expect(await serious()).toEqual([]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(selector).toHaveFocus();
    expect(onDeleteSystem).not.toHaveBeenCalled();
  });

  it("the new-system prompt: Escape is Not now", async () => {
    const user = userEvent.setup();
    const onCancel = vi.fn();
    render(
      <NewSystemPrompt network={{ iface: "eth1", address: "10.0.5.2", subnet: "10.0.5", ssid: "", wlan: false }} defaultName="10.0.5" onSave={() => undefined} onCancel={onCancel} />,
    );
    expect(screen.getByRole("dialog", { name: "New System detected!" })).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
