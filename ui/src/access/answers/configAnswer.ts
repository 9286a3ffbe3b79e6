// The controller's configuration of "/dynamic/config", as far as commissioning reads it.

import { jsonObject, readMembers, type Members } from "./jsonMembers";

export const CONFIG_MEMBERS = { staSsid: "text", staIp: "text", gw: "text", netmask: "text", dhcp: "number" } as const;

export type ControllerConfig = Members<typeof CONFIG_MEMBERS>;

/**
 * The checked configuration of a JSON body; null for the JSON null. Any other value is an
 * answer that changes nothing.
 */
export function readConfigAnswer(data: unknown): ControllerConfig | null {
  if (data === null || data === undefined) return null;
  return readMembers(jsonObject(data), CONFIG_MEMBERS);
}
