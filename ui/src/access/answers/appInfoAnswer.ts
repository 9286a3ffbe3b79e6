// The app-info record of "/dynamic/appinfo", from the page's own request, the host's probe, or
// one entry of the host's subnet sweep.

import { jsonObject, readMembers, textMember } from "./jsonMembers";

/** The members of an app-info record that the program reads; each may be missing. */
export interface AppInfo {
  cName?: string;
  status?: string;
  m7ok?: number;
  displayL?: string;
  displayS?: string;
  al?: number;
  err?: number;
}

/** One entry of the host's subnet sweep: an app-info record with the address it came from. */
export interface SweptAppInfo extends AppInfo {
  ip: string;
}

const APP_INFO = {
  cName: "text",
  status: "text",
  m7ok: "number",
  displayL: "text",
  displayS: "text",
  al: "number",
  err: "number",
} as const;

/** The checked record; null for an answer that is no JSON object. */
export function readAppInfo(value: unknown): AppInfo | null {
  const object = jsonObject(value);
  return object === null ? null : readMembers(object, APP_INFO);
}

/** A sweep entry; null without a text address. */
export function readSweptAppInfo(value: unknown): SweptAppInfo | null {
  const ip = textMember(jsonObject(value), "ip");
  const info = readAppInfo(value);
  return ip === undefined || info === null ? null : { ...info, ip };
}
