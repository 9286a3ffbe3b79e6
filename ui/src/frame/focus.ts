import { useEffect, useRef, type RefObject } from "react";

const CONTROLS = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "iframe",
  "[tabindex]",
  "[contenteditable=true]",
].join(",");

function shown(element: HTMLElement): boolean {
  if (element.closest("[hidden], [inert]")) return false;
  const style = getComputedStyle(element);
  return style.display !== "none" && style.visibility !== "hidden";
}

/** The controls that Tab reaches inside root, in document order. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(CONTROLS)).filter(
    (element) => element.tabIndex >= 0 && shown(element),
  );
}

/** The control to start with inside root: one marked data-autofocus, else the first that takes input. */
export function firstControl(root: ParentNode, skip?: Element): HTMLElement | undefined {
  const marked = root.querySelector<HTMLElement>("[data-autofocus]");
  if (marked && !marked.matches(":disabled")) return marked;
  return tabbables(root).find((element) => !element.hasAttribute("readonly") && !skip?.contains(element));
}

/** Focus sits nowhere a user can act from: on the body, on a disabled control, or on an element that has left the page. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected || active.matches(":disabled");
}

/**
 * The key an event names. WebKitGTK gives Shift+Tab from a real keyboard as "Unidentified" (the X
 * server sends it as ISO_Left_Tab); its code still names the Tab key.
 */
export function keyOf(event: { key: string; code: string }): string {
  return event.key === "Unidentified" && event.code === "Tab" ? "Tab" : event.key;
}

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"]);
// Whether the user's last input was a key rather than a pointer. WebKit shows no ring on focus
// that script moves after a click until the next Tab, so a user who opens a menu with the mouse
// and goes on with the arrows would not see where they are.
let keyed = false;

let lastFocused: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "keydown",
    (event) => {
      if (!MODIFIERS.has(event.key)) keyed = true;
    },
    true,
  );
  document.addEventListener(
    "pointerdown",
    () => {
      keyed = false;
    },
    true,
  );
  // A control that was disabled while focused (a busy button) drops focus to the body; this
  // remembers where it was, so a dialog opened then can still give focus back there.
  document.addEventListener("focusin", (event) => {
    const target = event.target;
    if (target instanceof HTMLElement && !target.closest(".modal-overlay")) lastFocused = target;
  });
}

/** The control that focus belongs back on: the focused one, else the last one focused outside a dialog. */
export function focusOrigin(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && !active.closest(".modal-overlay")) return active;
  return lastFocused?.isConnected ? lastFocused : null;
}

// Not yet in TypeScript's DOM types.
const RING: FocusOptions & { focusVisible?: boolean } = { focusVisible: true };

/**
 * Puts focus on element, with its ring when `ring` is true, by default when the last input was a
 * key; otherwise the engine decides, as for a click.
 */
export function focusOn(element: HTMLElement, ring = keyed) {
  element.focus(ring ? RING : undefined);
}

/**
 * When `key` changes and the change left focus nowhere (the focused control went away or was
 * disabled), puts it on target: on target itself when it is a control, else on its first control,
 * else on target (give it tabIndex -1). When target cannot take it yet (disabled too), the next
 * change tries again.
 */
export function useRefocus(target: RefObject<HTMLElement | null>, key: unknown) {
  const first = useRef(true);
  const stranded = useRef<Element | null>(null);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const element = target.current;
    const active = document.activeElement;
    if (!element || !(focusLost() || active === stranded.current || active === element)) {
      stranded.current = null;
      return;
    }
    const control = element.matches(CONTROLS) && element.tabIndex >= 0;
    const next = control ? element : (firstControl(element) ?? element);
    focusOn(next);
    stranded.current = document.activeElement === next ? null : document.activeElement;
  }, [key, target]);
}
