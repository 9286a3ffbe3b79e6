// The answer to "/dynamic/version": who the controller is and how it wants to be reached.

import { jsonObject, readMembers } from "./jsonMembers";

export interface VersionInfo {
  mac?: string;
  apiLevel?: number;
  /** As reported; whether it is a usable port is validPort's call. */
  httpsPort?: number;
  name?: string;
}

/**
 * The checked record of a JSON body; null for the JSON null. Any other value is a version
 * answer all the same (the controller has the endpoint), with nothing in it that can be read.
 */
export function readVersionAnswer(data: unknown): VersionInfo | null {
  if (data === null || data === undefined) return null;
  return readMembers(jsonObject(data), { mac: "text", apiLevel: "number", httpsPort: "number", name: "text" });
}
