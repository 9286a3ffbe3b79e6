// The answer to "/dynamic/version": who the controller is and how it wants to be reached.

import { jsonObject, readMembers, type Members } from "./jsonMembers";

export const VERSION_MEMBERS = {
  mac: "text",
  apiLevel: "number",
  /** As reported; whether it is a usable port is validPort's call. */
  httpsPort: "number",
  name: "text",
} as const;

export type VersionInfo = Members<typeof VERSION_MEMBERS>;

/**
 * The checked record of a JSON body; null for the JSON null. Any other value is a version
 * answer all the same (the controller has the endpoint), with nothing in it that can be read.
 */
export function readVersionAnswer(data: unknown): VersionInfo | null {
  if (data === null || data === undefined) return null;
  return readMembers(jsonObject(data), VERSION_MEMBERS);
}
