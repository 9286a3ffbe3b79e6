// The controller's configuration of "/dynamic/config", as far as commissioning reads it.

import { jsonObject, readMembers } from "./jsonMembers";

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
  return readMembers(jsonObject(data), { staSsid: "text", staIp: "text", gw: "text", netmask: "text", dhcp: "number" });
}
