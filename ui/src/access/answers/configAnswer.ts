// The controller's configuration of "/dynamic/config", as far as commissioning reads it.

import { jsonObject, numberMember, textMember } from "./jsonMembers";

export interface ControllerConfig {
  staSsid?: string;
  staIp?: string;
  gw?: string;
  netmask?: string;
  dhcp?: number;
}

/**
 * The checked configuration of a JSON body; null for the JSON null. Any other value is an
 * answer that changes nothing.
 */
export function readConfigAnswer(data: unknown): ControllerConfig | null {
  if (data === null || data === undefined) return null;
  const object = jsonObject(data);
  const config: ControllerConfig = {};
  for (const name of ["staSsid", "staIp", "gw", "netmask"] as const) {
    const value = textMember(object, name);
    if (value !== undefined) config[name] = value;
  }
  const dhcp = numberMember(object, "dhcp");
  if (dhcp !== undefined) config.dhcp = dhcp;
  return config;
}
