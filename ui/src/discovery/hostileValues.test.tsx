// Values from controllers, and values stored by earlier builds that took them as sent, through
// the readers into the stored record and onto the card: no value may take the page down.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import fc from "fast-check";
import { MemoryRouter } from "react-router";
import { beforeEach, describe, expect, it } from "vitest";
import { readAppInfo, readSweptAppInfo } from "../access";
import { i18nSetup } from "../i18n";
import { appStore, db, saveDevice, saveSystem, type DeviceRecord } from "../storage";
import { hostileAnswer } from "../test/hostileJson";
import { DeviceCard } from "./DeviceCard";
import { DeviceList } from "./DeviceList";
import { patchFromAppInfo, patchFromSweep } from "./networkScan";
import { deviceRecord } from "./testing";

i18nSetup();

const SYSTEM = { systemid: "s", subnet: "10.0.5", name: "Hall", wlan: 0, ssid: "", password: "", m7uname: "admin", manual: 0 };
const APP_INFO_MEMBERS = ["cName", "status", "m7ok", "displayL", "displayS", "al", "err"];
const IP = "10.0.5.9";

beforeEach(async () => {
  await db.devices.clear();
  await db.systems.clear();
  await saveSystem(SYSTEM);
  appStore.setState({ devices: [], scanInProgress: false, settings: { sortMode: "favourite" } });
});

function renderCard(device: DeviceRecord) {
  const { container } = render(<DeviceCard device={device} onClick={() => undefined} onDeleted={() => undefined} />);
  const card = container.querySelector<HTMLElement>("li.device-card")!;
  expect(card).toHaveAttribute("data-ip", device.ip);
  return card;
}

// Each run draws afresh, also while fast-check shrinks a failure.
async function drawn(run: () => Promise<void>) {
  try {
    await run();
  } finally {
    cleanup();
  }
}

const stored = async () => (await db.devices.get(IP))!;

describe("a hostile controller's values reach the card as absent", () => {
  it("a sweep entry with arbitrary JSON in every member: stored, then drawn", async () => {
    await fc.assert(
      fc.asyncProperty(hostileAnswer(APP_INFO_MEMBERS), (answer) =>
        drawn(async () => {
          await db.devices.clear();
          const record = readSweptAppInfo({ ...answer, ip: IP });
          expect(record).not.toBeNull();
          await saveDevice(patchFromSweep(record!, SYSTEM));
          const card = renderCard(await stored());
          const name = typeof answer.cName === "string" && answer.cName !== "" ? answer.cName : IP;
          expect(card.querySelector(".device-name")!.textContent).toBe(name);
        }),
      ),
      { numRuns: 40 },
    );
  }, 60_000);

  it("an app-info answer with arbitrary JSON in every member, over a stored device: drawn", async () => {
    await fc.assert(
      fc.asyncProperty(hostileAnswer(APP_INFO_MEMBERS), (answer) =>
        drawn(async () => {
          await db.devices.put(deviceRecord(IP, { status: "ON", displayL: "21 °C", al: 1 }));
          const info = readAppInfo(answer);
          expect(info).not.toBeNull();
          await saveDevice(patchFromAppInfo(IP, "s", info!));
          renderCard(await stored());
        }),
      ),
      { numRuns: 40 },
    );
  }, 60_000);
});

describe("values stored by earlier builds, of any type, still draw", () => {
  it("the record of the review: a number as the large display text", async () => {
    await db.devices.put({ ...deviceRecord(IP), cName: "Evil", displayL: 5 as unknown as string });
    const card = renderCard(await stored());
    expect(within(card).getByText("Evil")).toBeInTheDocument();
    expect(within(card).getByText("\u2014")).toBeInTheDocument();
  });

  it("arbitrary JSON in every field that an earlier build stored unchecked, in a list of them", async () => {
    const unchecked = ["status", "m7ok", "displayL", "displayS", "al", "err", "certPin"];
    await fc.assert(
      fc.asyncProperty(fc.array(hostileAnswer(unchecked), { minLength: 1, maxLength: 4 }), (values) =>
        drawn(async () => {
          await db.devices.clear();
          const devices = values.map((fields, i) => ({ ...deviceRecord(`10.0.5.${i + 1}`, { cName: `C${i}` }), ...fields }));
          await db.devices.bulkPut(devices);
          const read = await db.devices.toArray();
          const { container } = render(
            <MemoryRouter>
              <DeviceList devices={read} onDeviceClick={() => undefined} onRefresh={() => Promise.resolve()} onScan={() => undefined} />
            </MemoryRouter>,
          );
          expect(container.querySelectorAll("li.device-card")).toHaveLength(devices.length);
        }),
      ),
      { numRuns: 30 },
    );
  }, 60_000);

  it("a stored certificate pin that is no text offers no certificate entry", async () => {
    await db.devices.put({ ...deviceRecord(IP), certPin: { toString: 1 } as unknown as string });
    fireEvent.contextMenu(renderCard(await stored()));
    expect(screen.getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Copy IP address", "Delete"]);
  });
});
