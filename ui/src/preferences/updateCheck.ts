import { fetchText, openUrl } from "../host";
import { DOWNLOAD_PAGE_URL, VERSION_FILE_URL } from "./makerSite";

/** The program's own version, the same as the host's context carries. */
export const OWN_VERSION: string = __APP_VERSION__;

export type UpdateCheckResult = { kind: "newer"; version: string } | { kind: "current" } | { kind: "error" };

export const UPDATE_CHECK_TIMEOUT_MS = 10_000;

/**
 * Whether the user agent is a desktop: Windows, a Macintosh without a touch screen, or a Linux
 * desktop (X11 or Wayland), where this build's web view runs. Android names Linux too and is
 * not a desktop.
 */
export function isDesktopUserAgent(userAgent: string, maxTouchPoints: number | undefined): boolean {
  if (/windows/i.test(userAgent)) return true;
  if (/macintosh/i.test(userAgent) && (maxTouchPoints ?? 0) <= 1) return true;
  return /linux/i.test(userAgent) && /x11|wayland/i.test(userAgent) && !/android/i.test(userAgent);
}

export const isDesktop: boolean =
  typeof navigator !== "undefined" && isDesktopUserAgent(navigator.userAgent, navigator.maxTouchPoints);

const VERSION_PATTERN = /^\d+(\.\d+){0,3}$/;

/** One to four dotted decimal numbers, as a list; leading zeros allowed. */
export function parseVersion(text: string): number[] | null {
  const trimmed = text.trim();
  if (!VERSION_PATTERN.test(trimmed)) return null;
  return trimmed.split(".").map((part) => Number.parseInt(part, 10));
}

/** Whether the first version is greater; a missing position counts as 0. */
export function isNewerVersion(candidate: readonly number[], current: readonly number[]): boolean {
  const length = Math.max(candidate.length, current.length);
  for (let i = 0; i < length; i++) {
    const a = candidate[i] ?? 0;
    const b = current[i] ?? 0;
    if (a !== b) return a > b;
  }
  return false;
}

/** The text of the first createdVersion below the root "tessary", trimmed; else null. */
export function readVersionXml(text: string): string | null {
  let doc: Document;
  try {
    doc = new DOMParser().parseFromString(text, "application/xml");
  } catch {
    return null;
  }
  if (doc.getElementsByTagName("parsererror").length > 0) return null;
  const root = doc.documentElement;
  if (!root || root.tagName !== "tessary") return null;
  const version = root.getElementsByTagName("createdVersion")[0];
  const value = version?.textContent?.trim() ?? "";
  return value === "" ? null : value;
}

/** Fetches the maker's version file and compares it with the own version. Never fails. */
export async function checkForUpdate(timeoutMs: number = UPDATE_CHECK_TIMEOUT_MS): Promise<UpdateCheckResult> {
  const own = parseVersion(OWN_VERSION) ?? [];
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const answer = await fetchText(VERSION_FILE_URL, { method: "GET", signal: controller.signal });
    if (answer.status < 200 || answer.status > 299) return { kind: "error" };
    const text = readVersionXml(answer.body);
    const version = text === null ? null : parseVersion(text);
    if (text === null || version === null) return { kind: "error" };
    return isNewerVersion(version, own) ? { kind: "newer", version: text } : { kind: "current" };
  } catch {
    return { kind: "error" };
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Hands the download page to the system's default handler; when that fails, asks the web view
 * for a new window. The window refuses new windows, so a failure leaves the app as it was.
 */
export async function openDownloadPage(): Promise<void> {
  try {
    await openUrl(DOWNLOAD_PAGE_URL);
  } catch {
    try {
      window.open(DOWNLOAD_PAGE_URL, "_blank", "noopener");
    } catch {
      // nothing more to try
    }
  }
}
