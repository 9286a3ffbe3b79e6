// Which system the main page shows for the networks the PC is on.

import { readManualSystem, type NetworkInterfaceInfo, type SystemRecord } from "../storage";

/** Only adapter and subnet count: a change of SSID or address alone is no change. */
export function networkSignature(networks: readonly NetworkInterfaceInfo[]): string {
  return networks
    .map((n) => `${n.iface}=${n.subnet}`)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .join("|");
}

/**
 * The current system while it still fits, else the stored choice while it fits, else the first
 * system of the first network that has one. A manual or stored system fits whenever there is a
 * network at all.
 */
export function chooseSystem(
  networks: readonly NetworkInterfaceInfo[],
  systems: readonly SystemRecord[],
  current: SystemRecord | null,
): SystemRecord | null {
  const stored = readManualSystem();
  const subnets = new Set(networks.map((n) => n.subnet));
  const fits = (s: SystemRecord) =>
    subnets.has(s.subnet) || ((s.manual === 1 || (stored !== null && s.systemid === stored)) && networks.length > 0);

  if (current && systems.some((s) => s.systemid === current.systemid) && fits(current)) return current;
  const storedSystem = stored === null ? undefined : systems.find((s) => s.systemid === stored);
  if (storedSystem && fits(storedSystem)) return storedSystem;
  for (const network of networks) {
    const match = systems.find((s) => s.subnet === network.subnet);
    if (match) return match;
  }
  return null;
}

export function windowTitle(system: SystemRecord | null): string {
  return system ? `Tessary \u2014 ${system.name}` : "Tessary";
}
