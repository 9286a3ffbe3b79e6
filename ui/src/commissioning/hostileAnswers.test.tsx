// An access point that answers app info, version, configuration and login with arbitrary JSON:
// whichever step the wizard reaches draws, with its message.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fc from "fast-check";
import toast from "react-hot-toast";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { controllerSessions, httpsEndpoints, knownApiLevels } from "../access";
import { answer, fakeHost } from "../access/fakeHost";
import { i18nSetup } from "../i18n";
import { appStore } from "../storage";
import { hostileAnswer, hostileJson } from "../test/hostileJson";
import { ConnectDeviceWizard } from "./index";

vi.mock("../host", () => import("../access/fakeHost"));

i18nSetup();

const or = <T,>(answer: fc.Arbitrary<T>) => fc.oneof({ weight: 4, arbitrary: answer }, { weight: 1, arbitrary: hostileJson });
const accessPoint = fc.record({
  appInfo: or(hostileAnswer(["cName", "status", "m7ok", "displayL", "displayS", "al", "err"])),
  // Mostly a port that asks for the login, so the login step gets its share of the runs.
  version: or(
    fc
      .tuple(hostileAnswer(["mac", "apiLevel", "name"]), fc.oneof({ weight: 3, arbitrary: fc.constant(443) }, { weight: 1, arbitrary: hostileJson }))
      .map(([version, httpsPort]) => ({ ...version, httpsPort })),
  ),
  config: or(hostileAnswer(["staSsid", "staIp", "gw", "netmask", "dhcp"])),
  login: or(
    hostileAnswer(["wait", "who", "token", "salt", "snonce", "iter", "commissioningLocked", "mustSetPassword", "mustSetApPass"], {
      resp: fc.oneof({ weight: 4, arbitrary: fc.constantFrom("ok", "locked", "disabled", "fail", "legacy") }, { weight: 1, arbitrary: hostileJson }),
    }),
  ),
  loginStatus: fc.constantFrom(0, 200, 401, 429),
});

const STEPS = /Select the target WLAN for the device|Log in to the module|Warning/;

describe("the wizard with an access point of arbitrary answers", () => {
  it("reaches a step that draws, also after a login", async () => {
    await fc.assert(
      fc.asyncProperty(accessPoint, async (ap) => {
        fakeHost.reset();
        httpsEndpoints.clear();
        controllerSessions.clear();
        knownApiLevels.clear();
        appStore.getState().setCurrentSystem(null);
        fakeHost.script(({ cmd, args }) => {
          if (cmd === "fetch_app_info_native") return ap.appInfo;
          if (cmd !== "http_native") return null;
          // The same answers over TLS on the port the version answer names, under any pin.
          const tls = args.httpsPort !== null ? { pin: args.pin ?? "f".repeat(64) } : {};
          if (args.path === "/dynamic/version") return answer(200, ap.version, tls);
          if (args.path === "/dynamic/config") return answer(200, ap.config, tls);
          if (args.path === "/login/challenge" || args.path === "/login") return answer(ap.loginStatus, ap.login, tls);
          return answer(200, {}, tls);
        });
        try {
          const user = userEvent.setup();
          render(
            <MemoryRouter initialEntries={["/", "/connect"]} initialIndex={1}>
              <Routes>
                <Route path="/" element={<p>page /</p>} />
                <Route path="/connect" element={<ConnectDeviceWizard />} />
              </Routes>
            </MemoryRouter>,
          );
          await user.click(screen.getByRole("button", { name: "Continue" }));
          const reached = await screen.findByRole("heading", { name: STEPS });
          if (reached.textContent === "Log in to the module") {
            await user.type(screen.getByLabelText("Password"), "secret");
            await user.click(screen.getByRole("button", { name: "Login" }));
            await waitFor(() => expect(screen.queryByText("Loading...")).toBeNull());
            expect(screen.getByRole("heading", { name: STEPS })).toBeInTheDocument();
          }
          // A value of the wrong type is absent, never shown as whatever its text would be.
          expect(document.body.textContent).not.toMatch(/\[object|\{\{/);
        } finally {
          cleanup();
          act(() => toast.remove());
        }
      }),
      { numRuns: 60 },
    );
  }, 60_000);
});
