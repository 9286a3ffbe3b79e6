import { describe, expect, it } from "vitest";
import { deviceState, ipSortKey, sortDevices } from "./deviceView";
import { deviceRecord as device } from "./testing";

describe("ipSortKey", () => {
  it("packs each part into three hex digits", () => {
    expect(ipSortKey("192.168.1.10")).toBe(0x0c00a800100a);
    expect(ipSortKey("192.168.1.10")).toBe(192 * 2 ** 36 + 168 * 2 ** 24 + 1 * 2 ** 12 + 10);
  });

  it("sorts numerically, not as text", () => {
    const ips = ["192.168.2.1", "192.168.1.10", "192.168.1.2", "10.0.0.255"];
    expect(sortDevices(ips.map((ip) => device(ip)), "ip").map((d) => d.ip)).toEqual([
      "10.0.0.255",
      "192.168.1.2",
      "192.168.1.10",
      "192.168.2.1",
    ]);
  });
});

describe("sortDevices", () => {
  const list = [
    device("10.0.0.1", { cName: "Boiler" }),
    device("10.0.0.2", { cName: "attic", favourite: 1 }),
    device("10.0.0.3", { cName: undefined as unknown as string }),
    device("10.0.0.4", { cName: "Cellar", favourite: 1 }),
    device("10.0.0.5", { cName: undefined as unknown as string }),
  ];

  it("by name, locale-aware, an absent name counting as empty and keeping its place", () => {
    expect(sortDevices(list, "name").map((d) => d.ip)).toEqual(["10.0.0.3", "10.0.0.5", "10.0.0.2", "10.0.0.1", "10.0.0.4"]);
  });

  it.each(["favourite", "bogus", undefined])("%s puts favourites first, each group by name", (mode) => {
    expect(sortDevices(list, mode).map((d) => d.ip)).toEqual(["10.0.0.2", "10.0.0.4", "10.0.0.3", "10.0.0.5", "10.0.0.1"]);
  });

  it("leaves the given list alone", () => {
    const copy = list.slice();
    sortDevices(list, "ip");
    expect(list).toEqual(copy);
  });
});

describe("deviceState", () => {
  it.each([
    [{ online: 0, m7ok: 0, al: 3 }, "offline"],
    [{ online: 1, m7ok: 0, al: 2, err: 1 }, "warning"],
    [{ online: 1, m7ok: 1, al: 2 }, "error"],
    [{ online: 1, err: 1 }, "error"],
    [{ online: 1, m7ok: undefined, al: undefined, err: undefined }, "online"],
    [{ online: 1, m7ok: 1 }, "online"],
  ] as const)("%o is %s", (fields, expected) => {
    expect(deviceState(device("10.0.0.9", fields))).toBe(expected);
  });
});
