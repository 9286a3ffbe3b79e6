// The app-info record of "/dynamic/appinfo", from the page's own request, the host's probe, or
// one entry of the host's subnet sweep.

import { jsonObject, numberMember, textMember } from "./jsonMembers";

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

/** The checked record; null for an answer that is no JSON object. */
export function readAppInfo(value: unknown): AppInfo | null {
  const object = jsonObject(value);
  if (object === null) return null;
  const info: AppInfo = {};
  const cName = textMember(object, "cName");
  const status = textMember(object, "status");
  const m7ok = numberMember(object, "m7ok");
  const displayL = textMember(object, "displayL");
  const displayS = textMember(object, "displayS");
  const al = numberMember(object, "al");
  const err = numberMember(object, "err");
  if (cName !== undefined) info.cName = cName;
  if (status !== undefined) info.status = status;
  if (m7ok !== undefined) info.m7ok = m7ok;
  if (displayL !== undefined) info.displayL = displayL;
  if (displayS !== undefined) info.displayS = displayS;
  if (al !== undefined) info.al = al;
  if (err !== undefined) info.err = err;
  return info;
}

/** A sweep entry; null without a text address. */
export function readSweptAppInfo(value: unknown): SweptAppInfo | null {
  const ip = textMember(jsonObject(value), "ip");
  const info = readAppInfo(value);
  return ip === undefined || info === null ? null : { ...info, ip };
}
