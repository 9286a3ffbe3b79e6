// The app-info record of "/dynamic/appinfo", from the page's own request, the host's probe, or
// one entry of the host's subnet sweep.

import { jsonObject, readMembers, textMember, type Members } from "./jsonMembers";

/** The members of an app-info record that the program reads, by kind. */
export const APP_INFO_MEMBERS = {
  cName: "text",
  status: "text",
  m7ok: "number",
  displayL: "text",
  displayS: "text",
  al: "number",
  err: "number",
} as const;

/** An app-info record; each member may be missing. */
export type AppInfo = Members<typeof APP_INFO_MEMBERS>;

/** One entry of the host's subnet sweep: an app-info record with the address it came from. */
export interface SweptAppInfo extends AppInfo {
  ip: string;
}

/** The checked record; null for an answer that is no JSON object. */
export function readAppInfo(value: unknown): AppInfo | null {
  const object = jsonObject(value);
  return object === null ? null : readMembers(object, APP_INFO_MEMBERS);
}

/** A sweep entry; null without a text address. */
export function readSweptAppInfo(value: unknown): SweptAppInfo | null {
  const ip = textMember(jsonObject(value), "ip");
  const info = readAppInfo(value);
  return ip === undefined || info === null ? null : { ...info, ip };
}
