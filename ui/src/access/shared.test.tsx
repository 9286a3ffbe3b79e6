import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import toast, { Toaster } from "react-hot-toast";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18nSetup } from "../i18n";
import {
  NO_LOGIN,
  db,
  deleteDevice,
  saveDevice,
  saveSystem,
  storedLoginOf,
  type DeviceRecord,
  type SystemRecord,
} from "../storage";
import {
  CertificateChangedDialog,
  CertificateInfoDialog,
  PasswordInput,
  UserNameSelect,
  formatFingerprint,
  isGuestUser,
  showOldLoginHint,
  storeLoginOutcome,
  userNameOptions,
  type LoginOk,
} from "./index";

vi.mock("../host", () => import("./fakeHost"));

i18nSetup();

const PIN = "ab".repeat(32);
const SCRAM = { salt: "5eed", iter: 10000, clientKey: "1".repeat(64), serverKey: "2".repeat(64) };

describe("formatFingerprint", () => {
  it.each([
    ["a0".repeat(32), Array(32).fill("A0").join(":")],
    ["abc", "AB:C"],
    ["", ""],
    ["Ff", "FF"],
  ])("%j gives %j", (input, expected) => {
    expect(formatFingerprint(input)).toBe(expected);
  });

  it("64 hex digits become 32 pairs and 31 colons", () => {
    const formatted = formatFingerprint("0123456789abcdef".repeat(4));
    expect(formatted.split(":")).toHaveLength(32);
    expect(formatted).toBe(formatted.toUpperCase());
  });
});

describe("user names", () => {
  it.each([
    [undefined, false],
    ["", false],
    ["guest", true],
    ["  GuEsT ", true],
    ["guests", false],
    ["admin", false],
  ])("isGuestUser(%j) is %j", (name, expected) => {
    expect(isGuestUser(name)).toBe(expected);
  });

  it.each([
    ["", ["admin", "user"]],
    ["guest", ["admin", "user"]],
    [" Guest ", ["admin", "user"]],
    ["admin", ["admin", "user"]],
    ["user", ["admin", "user"]],
    ["  service ", ["admin", "user", "service"]],
    // the fixed names compare with case, so this is another account
    ["Admin", ["admin", "user", "Admin"]],
  ])("userNameOptions(%j)", (value, expected) => {
    expect(userNameOptions(value)).toEqual(expected);
  });

  it.each([
    ["user", " service ", ["admin", "user", "service"]],
    ["other", "service", ["admin", "user", "service", "other"]],
    ["service", "service", ["admin", "user", "service"]],
    ["admin", " guest", ["admin", "user"]],
  ])("userNameOptions(%j) with %j stored", (value, stored, expected) => {
    expect(userNameOptions(value, stored)).toEqual(expected);
  });

  function Controlled({ initial, onChange }: { initial: string; onChange?: (n: string) => void }) {
    const [value, setValue] = useState(initial);
    return (
      <UserNameSelect
        id="name"
        value={value}
        onChange={(name) => {
          setValue(name);
          onChange?.(name);
        }}
      />
    );
  }

  it.each([
    ["guest", "admin", ["admin", "user"]],
    ["", "admin", ["admin", "user"]],
    ["  service ", "service", ["admin", "user", "service"]],
    ["Admin", "Admin", ["admin", "user", "Admin"]],
  ])("the select for %j shows %j", (value, shown, options) => {
    render(<UserNameSelect value={value} onChange={() => undefined} />);
    const select = screen.getByRole<HTMLSelectElement>("combobox");
    expect(select.value).toBe(shown);
    expect(Array.from(select.options).map((o) => [o.value, o.textContent])).toEqual(options.map((o) => [o, o]));
  });

  it("choosing an option hands the name over", async () => {
    const changed = vi.fn();
    render(<Controlled initial="admin" onChange={changed} />);
    await userEvent.selectOptions(screen.getByRole("combobox"), "user");
    expect(changed).toHaveBeenCalledWith("user");
    expect(screen.getByRole("combobox")).toHaveValue("user");
    expect(screen.getByRole("combobox")).toHaveAttribute("id", "name");
  });
});

describe("PasswordInput", () => {
  it("starts hidden, toggles with a plain button outside the tab order, and passes the change event", async () => {
    const user = userEvent.setup();
    const changes: string[] = [];
    function Field() {
      const [value, setValue] = useState("");
      return (
        <form onSubmit={(e) => { e.preventDefault(); throw new Error("the toggle must not submit"); }}>
          <PasswordInput value={value} onChange={(e) => { setValue(e.target.value); changes.push(e.target.value); }} required />
          <button type="button">Next</button>
        </form>
      );
    }
    const { container } = render(<Field />);
    const input = container.querySelector("input")!;
    expect(input).toHaveAttribute("type", "password");
    expect(input).toHaveClass("input-field", "pr-10");
    expect(input).toHaveAttribute("autocomplete", "current-password");
    expect(input).toBeRequired();

    await user.type(input, "s3cret");
    expect(changes.at(-1)).toBe("s3cret");

    const toggle = screen.getByRole("button", { name: "Show password" });
    expect(toggle).toHaveAttribute("type", "button");
    // Tab passes over it
    expect(input).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("button", { name: "Next" })).toHaveFocus();
    await user.click(toggle);
    expect(input).toHaveAttribute("type", "text");
    await user.click(screen.getByRole("button", { name: "Hide password" }));
    expect(input).toHaveAttribute("type", "password");
  });

  it("takes its class, placeholder, autocomplete and disabled state", () => {
    const { container } = render(
      <PasswordInput value="" onChange={() => undefined} className="field" placeholder="pw" autoComplete="new-password" disabled />,
    );
    const input = container.querySelector("input")!;
    expect(input.className).toBe("field pr-10");
    expect(input).toHaveAttribute("placeholder", "pw");
    expect(input).toHaveAttribute("autocomplete", "new-password");
    expect(input).toBeDisabled();
  });
});

describe("certificate dialogs", () => {
  it("the info dialog names the device, shows the fingerprint in pairs and closes by button or outside click only", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    const { rerender } = render(<CertificateInfoDialog ip="192.168.1.20" name="Boiler" fingerprint={PIN} onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "Security certificate" })).toBeInTheDocument();
    expect(screen.getByText("Boiler (192.168.1.20)")).toBeInTheDocument();
    expect(screen.getByTestId("cert-fingerprint")).toHaveTextContent(formatFingerprint(PIN));

    await user.click(screen.getByText("Boiler (192.168.1.20)"));
    expect(onClose).not.toHaveBeenCalled();
    await user.click(document.querySelector(".modal-overlay")!);
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);

    for (const name of ["", "192.168.1.20"]) {
      rerender(<CertificateInfoDialog ip="192.168.1.20" name={name} fingerprint={PIN} onClose={onClose} />);
      expect(screen.getByText("192.168.1.20")).toBeInTheDocument();
    }
  });

  it("touches on the overlay do not reach what opened the dialog", () => {
    const outer = vi.fn();
    render(
      <div onTouchStart={outer} onTouchMove={outer} onTouchEnd={outer}>
        <CertificateInfoDialog ip="10.0.0.1" name="" fingerprint={PIN} onClose={() => undefined} />
      </div>,
    );
    const overlay = document.querySelector(".modal-overlay")!;
    fireEvent.touchStart(overlay);
    fireEvent.touchMove(overlay);
    fireEvent.touchEnd(overlay);
    expect(outer).not.toHaveBeenCalled();
  });

  it("the changed dialog offers cancel first and accept second; the overlay cancels", async () => {
    const user = userEvent.setup();
    const onAccept = vi.fn();
    const onCancel = vi.fn();
    render(<CertificateChangedDialog ip="192.168.1.20" fingerprint={PIN} onAccept={onAccept} onCancel={onCancel} />);
    expect(screen.getByRole("dialog", { name: "Security certificate changed" })).toBeInTheDocument();
    expect(screen.getByText(/The module 192\.168\.1\.20 shows a different/)).toBeInTheDocument();
    expect(screen.getByTestId("cert-fingerprint")).toHaveTextContent(formatFingerprint(PIN));
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => [b.textContent, b.className])).toEqual([
      ["Cancel", "btn-primary"],
      ["Accept new certificate", "btn-secondary"],
    ]);
    await user.click(buttons[0]);
    expect(onCancel).toHaveBeenCalledTimes(1);
    await user.click(document.querySelector(".modal-overlay")!);
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(onAccept).not.toHaveBeenCalled();
    await user.click(buttons[1]);
    expect(onAccept).toHaveBeenCalledTimes(1);
  });
});

describe("showOldLoginHint", () => {
  afterEach(() => act(() => toast.remove()));

  it("shows once per address in a run, and only below level 3", async () => {
    render(<Toaster />);
    act(() => showOldLoginHint("10.1.1.3", 3));
    expect(screen.queryByText(/old, less secure login/)).toBeNull();
    act(() => showOldLoginHint("10.1.1.2", 2));
    expect(await screen.findByText(/old, less secure login/)).toBeInTheDocument();
    act(() => toast.remove());
    act(() => showOldLoginHint("10.1.1.2", 0));
    expect(screen.queryByText(/old, less secure login/)).toBeNull();
    act(() => showOldLoginHint("10.1.1.4", 0));
    expect(await screen.findByText(/old, less secure login/)).toBeInTheDocument();
  });
});

describe("storeLoginOutcome", () => {
  const IP = "192.168.7.20";
  const SYSTEM: SystemRecord = { systemid: "s1", subnet: "192.168.7", name: "s1", wlan: 0, ssid: "", password: "", m7uname: "admin", manual: 0 };
  const ok = (extra: Partial<LoginOk> = {}): LoginOk => ({ kind: "ok", apiLevel: 3, mac: "", ...extra });

  beforeEach(async () => {
    await db.devices.clear();
    // a device is stored only for a stored system
    await db.systems.put(SYSTEM);
    await saveDevice({ ip: IP, systemid: "s1", username: "admin", passHash: "f".repeat(64), scram: SCRAM, apiLevel: 2, mac: "old" });
  });

  const stored = async () => (await db.devices.get(IP)) as DeviceRecord;
  // a login that began from the record as it is now
  const store = async (result: LoginOk, options: { username?: string; clearLoginWhenAbsent?: boolean } = {}) =>
    storeLoginOutcome(IP, result, { loginFrom: storedLoginOf(await stored()), ...options });

  it("NO_LOGIN really removes the stored keys and hash when the result brings no login", async () => {
    expect(await store(ok(), { username: "user", clearLoginWhenAbsent: true })).toBe(true);
    const record = await stored();
    expect(record.passHash).toBe("");
    expect("scram" in record).toBe(false);
    expect(record.username).toBe("user");
    expect(NO_LOGIN.passHash).toBe("");
  });

  it("without clearLoginWhenAbsent a result without login leaves the login alone", async () => {
    await store(ok());
    const record = await stored();
    expect(record.passHash).toBe("f".repeat(64));
    expect(record.scram).toEqual(SCRAM);
    expect(record.username).toBe("admin");
  });

  it("stores the login, a non-empty mac, the higher level and the pinned endpoint", async () => {
    await store(ok({ login: { passHash: "", scram: { ...SCRAM, salt: "beef" } }, mac: "AA:BB", apiLevel: 3, https: { port: 8443, pin: PIN } }));
    let record = await stored();
    expect(record).toMatchObject({ passHash: "", scram: { salt: "beef" }, mac: "AA:BB", apiLevel: 3, httpsPort: 8443, certPin: PIN });

    // a plain login: the hash replaces the keys; an empty mac and a lower level keep what is stored
    await store(ok({ login: { passHash: "e".repeat(64) }, mac: "", apiLevel: 1 }));
    record = await stored();
    expect(record.passHash).toBe("e".repeat(64));
    expect("scram" in record).toBe(false);
    expect(record.mac).toBe("AA:BB");
    expect(record.apiLevel).toBe(3);
    expect(record.certPin).toBe(PIN);
  });

  it("creates no record for an unknown address", async () => {
    expect(await storeLoginOutcome("192.168.7.99", ok({ login: { passHash: "a" } }), { clearLoginWhenAbsent: true, loginFrom: null })).toBe(false);
    expect(await db.devices.get("192.168.7.99")).toBeUndefined();
  });

  it("an absent stored level counts as 0", async () => {
    await db.devices.update(IP, { apiLevel: undefined });
    await store(ok({ apiLevel: 1 }));
    expect((await stored()).apiLevel).toBe(1);
  });

  describe("a change of the login data while the login ran wins", () => {
    const TYPED = "7".repeat(64);
    const NEW_KEYS = { ...SCRAM, salt: "beef" };
    const outcomes: [string, LoginOk, { username?: string; clearLoginWhenAbsent?: boolean }][] = [
      ["a plain login with the stored hash", ok({ login: { passHash: "f".repeat(64), scram: undefined }, mac: "AA:BB" }), {}],
      ["a challenge login with new keys", ok({ login: { passHash: "", scram: NEW_KEYS }, mac: "AA:BB" }), {}],
      ["a typed login on the login page", ok({ login: { passHash: "e".repeat(64), scram: undefined }, mac: "AA:BB" }), { username: "user", clearLoginWhenAbsent: true }],
      ["a login page's login that brought none", ok({ mac: "AA:BB" }), { username: "user", clearLoginWhenAbsent: true }],
    ];
    const changes: [string, () => Promise<unknown>][] = [
      ["replaced in the settings", () => saveSystem({ ...SYSTEM, m7uname: "service" }, true)],
      ["replaced in the settings, same user", () => saveSystem(SYSTEM, true)],
      ["typed anew on the login page", () => db.devices.update(IP, { username: "user", passHash: TYPED, scram: undefined })],
      ["deleted and found again by a scan", async () => {
        await deleteDevice(IP);
        await saveDevice({ ip: IP, systemid: "s1" });
      }],
    ];
    const cases = outcomes.flatMap(([outcome, result, options]) =>
      changes.map(([change, run]) => [outcome, change, result, options, run] as const),
    );

    it.each(cases)("%s, login data %s meanwhile", async (_outcome, _change, result, options, change) => {
      const loginFrom = storedLoginOf(await stored());
      await change();
      const afterChange = storedLoginOf(await stored());
      expect(await storeLoginOutcome(IP, result, { ...options, loginFrom })).toBe(true);
      const record = await stored();
      expect(storedLoginOf(record)).toEqual(afterChange);
      if (afterChange.scram === undefined) expect("scram" in record).toBe(false);
      // what the login learnt about the controller is still kept
      expect(record.mac).toBe("AA:BB");
    });

    it("a login that began without a record stores no login data into one that a scan made meanwhile", async () => {
      await deleteDevice(IP);
      await saveDevice({ ip: IP, systemid: "s1" });
      await storeLoginOutcome(IP, ok({ login: { passHash: "e".repeat(64) }, apiLevel: 3 }), { username: "user", clearLoginWhenAbsent: true, loginFrom: null });
      expect(await stored()).toMatchObject({ username: "admin", passHash: "", apiLevel: 3 });
    });

    it("a record of an older build that lacks the user and keys holds the same login as its copy", async () => {
      const record: Partial<DeviceRecord> = { ...(await stored()) };
      delete record.username;
      delete record.scram;
      await db.devices.put(record as DeviceRecord);
      await storeLoginOutcome(IP, ok({ login: { passHash: "", scram: NEW_KEYS } }), { loginFrom: storedLoginOf(await stored()) });
      expect((await stored()).scram).toEqual(NEW_KEYS);
    });
  });
});
