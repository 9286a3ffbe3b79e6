import { describe, expect, it } from "vitest";
import { parseSubnet } from "./subnet";

describe("parseSubnet", () => {
  it.each([
    ["192.168.1", "192.168.1"],
    ["192.168.1.255", "192.168.1"],
    ["  192.168.1  ", "192.168.1"],
    ["192.168.1.", "192.168.1"],
    ["192.168.1.x", "192.168.1"],
    ["0.0.0", "0.0.0"],
    ["255.255.255.0", "255.255.255"],
  ])("%j is the subnet %j", (text, subnet) => {
    expect(parseSubnet(text)).toBe(subnet);
  });

  it.each([
    "192.168.01",
    "192.168.1.2.3",
    "256.1.1",
    "192.168",
    "+1.2.3",
    "-0.1.2",
    "1e2.1.1",
    "1. 2.3",
    "0x1.2.3",
    "",
    "...",
    "1.2.3 4",
    "１.２.３", // full-width digits
  ])("%j is not", (text) => {
    expect(parseSubnet(text)).toBeNull();
  });
});
