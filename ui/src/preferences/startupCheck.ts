import { useCallback, useEffect, useState } from "react";
import { appStore } from "../storage";
import { isDesktop } from "./updateCheck";
import { updateNews, type UpdateNews } from "./updateNews";

interface StartupCheckDeps {
  isDesktop: boolean;
  check: () => Promise<UpdateNews>;
  checkUpdatesAllowed: () => boolean;
}

export function createStartupUpdateCheck(deps: StartupCheckDeps) {
  // Page-wide and never reset: a failed check is not repeated in this page load, however often
  // the frame's components mount.
  let started = false;

  /**
   * The start-up check of the frame: once consent is given, on a desktop, when the user allows
   * it. Gives the newer version to announce (or null) and the function that dismisses it.
   */
  function useStartupUpdateCheck(accepted: boolean): [string | null, () => void] {
    const [version, setVersion] = useState<string | null>(null);

    useEffect(() => {
      if (started || !accepted || !deps.isDesktop || !deps.checkUpdatesAllowed()) return;
      started = true;
      void deps.check().then(({ announce }) => {
        if (announce !== null) setVersion(announce);
      });
    }, [accepted]);

    const dismiss = useCallback(() => setVersion(null), []);
    return [version, dismiss];
  }

  return { useStartupUpdateCheck, hasStarted: () => started };
}

// The settings as they are when the effect runs; a missing value allows the check.
const checkUpdatesAllowed = () => appStore.getState().settings.checkUpdates !== false;

export const { useStartupUpdateCheck } = createStartupUpdateCheck({
  isDesktop,
  check: () => updateNews.checkForNews(),
  checkUpdatesAllowed,
});
