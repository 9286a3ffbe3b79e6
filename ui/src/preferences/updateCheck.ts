import toast from "react-hot-toast";
import { fetchText, openUrl } from "../host";
import { i18n } from "../i18n";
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

/**
 * One to four dotted decimal numbers, as a list of their digits without leading zeros ("007"
 * reads as "7"). Digits, not numbers: a part of any length compares exactly.
 */
export function parseVersion(text: string): string[] | null {
  const trimmed = text.trim();
  if (!VERSION_PATTERN.test(trimmed)) return null;
  return trimmed.split(".").map((part) => part.replace(/^0+(?=\d)/, ""));
}

// Without leading zeros the longer number is the larger; of equal lengths, the text tells.
function comparePart(a: string, b: string): number {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Whether the first version is greater; a missing position counts as 0. */
export function isNewerVersion(candidate: readonly string[], current: readonly string[]): boolean {
  const length = Math.max(candidate.length, current.length);
  for (let i = 0; i < length; i++) {
    const order = comparePart(candidate[i] ?? "0", current[i] ?? "0");
    if (order !== 0) return order > 0;
  }
  return false;
}

/** A version file is a few hundred bytes; anything this large is not one. */
export const VERSION_FILE_MAX_BYTES = 64 * 1024;

// Entities declared in a document type can nest until the parser runs for minutes on a few
// hundred bytes; a version file needs none, so any declaration is refused unparsed.
const DECLARATION = /<!(DOCTYPE|ENTITY)/i;

function utf8Bytes(text: string): number {
  // A UTF-16 unit is at least one byte: a text that long is too large without encoding it.
  return text.length > VERSION_FILE_MAX_BYTES ? text.length : new TextEncoder().encode(text).length;
}

/** The text of the first createdVersion below the root "tessary", trimmed; else null. */
export function readVersionXml(body: string): string | null {
  if (utf8Bytes(body) > VERSION_FILE_MAX_BYTES) return null;
  // The web view's XML parser refuses a byte-order mark before the XML declaration.
  const text = body.startsWith("\uFEFF") ? body.slice(1) : body;
  if (DECLARATION.test(text)) return null;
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

/** Long enough to read an address off the toast and type it. */
const DOWNLOAD_FAILED_TOAST_MS = 10_000;

/**
 * Hands the download page to the system's default handler. When that fails, a toast names the
 * address so the user can open it by hand: the window refuses new windows, so the web view's own
 * fallback could never show the page.
 */
export async function openDownloadPage(): Promise<void> {
  try {
    await openUrl(DOWNLOAD_PAGE_URL);
  } catch {
    toast.error(i18n.t("update_download_failed", { url: DOWNLOAD_PAGE_URL }), {
      id: "download-page",
      duration: DOWNLOAD_FAILED_TOAST_MS,
    });
  }
}
