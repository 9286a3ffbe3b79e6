// What this page load learns from the maker's site: one check at a time, and each newer version
// announced once. The start-up check and the settings page's "Check now" both go through here.

import { checkForUpdate, isNewerVersion, parseVersion, type UpdateCheckResult } from "./updateCheck";

export interface UpdateNews {
  result: UpdateCheckResult;
  /** The version to announce now: null without news, or when this page load told it already. */
  announce: string | null;
}

export function createUpdateNews(check: () => Promise<UpdateCheckResult>) {
  let inFlight: Promise<UpdateCheckResult> | null = null;
  // The newest version announced in this page load.
  let announced: string[] | null = null;

  function claim(version: string): boolean {
    const parsed = parseVersion(version);
    if (parsed === null || (announced !== null && !isNewerVersion(parsed, announced))) return false;
    announced = parsed;
    return true;
  }

  /**
   * Checks for a newer version. A check asked for while one is under way waits for that one's
   * answer instead of asking again, and only the first to hear a version announces it.
   */
  function checkForNews(): Promise<UpdateNews> {
    inFlight ??= check().finally(() => {
      inFlight = null;
    });
    return inFlight.then((result) => ({
      result,
      announce: result.kind === "newer" && claim(result.version) ? result.version : null,
    }));
  }

  /** A fresh page load's state (tests). */
  function forget(): void {
    inFlight = null;
    announced = null;
  }

  return { checkForNews, forget };
}

export const updateNews = createUpdateNews(() => checkForUpdate());
