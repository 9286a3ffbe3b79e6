// What the maker's site says, one check at a time: the start-up check and the settings page's
// "Check now" both go through here, and callers that share one answer show one dialog for it.

import { checkForUpdate, type UpdateCheckResult } from "./updateCheck";

export interface UpdateNews {
  result: UpdateCheckResult;
  /** The version to announce now: null without news, or when another caller of the same check announces it. */
  announce: string | null;
}

interface Check {
  answer: Promise<UpdateCheckResult>;
  announced: boolean;
}

export function createUpdateNews(check: () => Promise<UpdateCheckResult>) {
  let inFlight: Check | null = null;

  /**
   * Checks for a newer version. A check asked for while one is under way waits for that one's
   * answer instead of asking again, and only the first caller announces what it found. A check
   * asked for after the last one ended asks the site again and announces again: the user asked.
   */
  function checkForNews(): Promise<UpdateNews> {
    if (inFlight === null) {
      const current: Check = {
        answer: check().finally(() => {
          if (inFlight === current) inFlight = null;
        }),
        announced: false,
      };
      inFlight = current;
    }
    const joined = inFlight;
    return joined.answer.then((result) => {
      const first = !joined.announced;
      joined.announced = true;
      return { result, announce: result.kind === "newer" && first ? result.version : null };
    });
  }

  /** A fresh page load's state (tests). */
  function forget(): void {
    inFlight = null;
  }

  return { checkForNews, forget };
}

export const updateNews = createUpdateNews(() => checkForUpdate());
