import { useEffect, useRef } from "react";
import { androidMoveToBack, listen, type Unlisten } from "../host";

// The system back button of touch platforms: the component on top decides what it does, and
// without one the app goes to the background. Off Android every operation does nothing.

export type BackHandler = () => void;

interface BackButtonDeps {
  isAndroid: boolean;
  listen: (event: string, handler: () => void) => Promise<Unlisten>;
  moveToBack: () => Promise<void>;
}

export function createBackButton(deps: BackButtonDeps) {
  const backHandlers: { run: BackHandler }[] = [];
  let registeredBackListener = false;

  function moveAppToBack(): void {
    if (!deps.isAndroid) return;
    deps.moveToBack().catch(() => undefined);
  }

  function onBack(): void {
    const top = backHandlers[backHandlers.length - 1];
    if (top) top.run();
    else moveAppToBack();
  }

  function registerBackButton(): void {
    if (!deps.isAndroid || registeredBackListener) return;
    registeredBackListener = true;
    deps.listen("back-button", onBack).catch(() => {
      // let a later call try again
      registeredBackListener = false;
    });
  }

  /** While mounted and active, the component's latest handler sits on the stack. */
  function useBackHandler(handler: BackHandler, active = true): void {
    const latest = useRef(handler);
    latest.current = handler;
    useEffect(() => {
      if (!deps.isAndroid || !active) return;
      const entry = { run: () => latest.current() };
      backHandlers.push(entry);
      return () => {
        const index = backHandlers.lastIndexOf(entry);
        if (index >= 0) backHandlers.splice(index, 1);
      };
    }, [active]);
  }

  return {
    registerBackButton,
    useBackHandler,
    moveAppToBack,
    /** Runs a back event as the host would deliver it. */
    dispatchBack: onBack,
    handlerCount: () => backHandlers.length,
  };
}

export const isAndroid = typeof navigator !== "undefined" && /android/i.test(navigator.userAgent);

const backButton = createBackButton({ isAndroid, listen, moveToBack: androidMoveToBack });

export const { registerBackButton, useBackHandler, moveAppToBack } = backButton;
