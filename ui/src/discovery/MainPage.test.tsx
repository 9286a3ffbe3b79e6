import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import { appStore, db } from "../storage";
import { MainPage } from "./MainPage";
import { promptedSubnets } from "./mainPageActions";

vi.mock("../host", async () => {
  const fake = await import("../access/fakeHost");
  return {
    ...fake,
    isInShell: () => true,
    setWindowTitle: (value: string) => fake.invoke("plugin:window|set_title", { label: "main", value }),
  };
});

i18nSetup();

beforeEach(async () => {
  fakeHost.reset();
  localStorage.clear();
  promptedSubnets.clear();
  await db.devices.clear();
  await db.systems.clear();
  appStore.setState({ networks: [], currentSystem: null, currentNetwork: null, systems: [], devices: [], scanInProgress: false, abortController: null });
});

describe("MainPage", () => {
  it("offers the network, saves it trimmed, scans it at once, shows the card, and titles the window", async () => {
    const user = userEvent.setup();
    fakeHost.script(({ cmd, args }) => {
      if (cmd === "get_network_interfaces") return [{ iface: "eth1", address: "10.0.5.2", subnet: "10.0.5", ssid: "eth1", wlan: false }];
      if (cmd === "scan_subnet") return ["10.0.5.9"];
      if (cmd === "fetch_app_info_native") return args.ip === "10.0.5.9" ? { cName: "Boiler", status: "ON", displayL: "21.5" } : null;
      return null;
    });
    render(
      <MemoryRouter>
        <Routes>
          <Route path="/" element={<MainPage />} />
        </Routes>
      </MemoryRouter>,
    );
    const field = await screen.findByPlaceholderText("System Name");
    expect(field).toHaveValue("eth1");
    await user.clear(field);
    await user.type(field, "  Hall  ");
    await user.click(screen.getByRole("button", { name: "Add as system" }));

    expect(await screen.findByText("Boiler")).toBeInTheDocument();
    expect(screen.getByText("1/1")).toBeInTheDocument();
    expect((await db.systems.toArray())[0].name).toBe("Hall");
    await waitFor(() => expect(document.title).toBe("Tessary \u2014 Hall"));
    expect(fakeHost.calls).toContainEqual({ cmd: "plugin:window|set_title", args: { label: "main", value: "Tessary \u2014 Hall" } });
    expect(fakeHost.calls.filter((c) => c.cmd === "scan_http_native")).toEqual([]);
    await act(() => Promise.resolve(appStore.getState().abortController?.abort()));
  });
});
