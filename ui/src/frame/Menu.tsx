import { createElement, useEffect, useEffectEvent, useLayoutEffect, useRef, type HTMLAttributes, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from "react";
import { focusOn, keyOf } from "./focus";

const ITEM = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

export interface MenuProps extends Omit<HTMLAttributes<HTMLElement>, "role"> {
  /** The element of the menu: "div" for buttons as items, "ul" for li items. */
  as?: "div" | "ul";
  /** Closes the menu; called by Escape, Tab and, with closeOnOutsidePress, a press elsewhere. */
  onClose: () => void;
  /** The control that opened the menu: focus goes back there when the menu closes by key or by a choice. */
  returnFocus: RefObject<HTMLElement | null>;
  /** A press anywhere outside closes the menu, and opening it closes any other menu of this kind. */
  closeOnOutsidePress?: boolean;
  children: ReactNode;
}

// The one open menu that closes on a press outside; opening another closes it.
let openLoose: (() => void) | null = null;

function items(menu: HTMLElement | null): HTMLElement[] {
  return menu ? Array.from(menu.querySelectorAll<HTMLElement>(ITEM)) : [];
}

/**
 * A popup menu by the menu pattern: focus moves into it when it opens (to the checked item, else
 * the first), the arrow keys, Home and End move between items, Enter and Space choose, and Escape
 * and Tab close it with focus back on the control that opened it. Items take tabIndex -1.
 */
export function Menu({ as = "div", onClose, returnFocus, closeOnOutsidePress = false, children, onKeyDown, onClickCapture, ...rest }: MenuProps) {
  const menu = useRef<HTMLElement>(null);
  const closeFromOutside = useEffectEvent(() => onClose());

  useLayoutEffect(() => {
    const all = items(menu.current);
    const start = all.find((item) => item.getAttribute("aria-checked") === "true") ?? all[0];
    if (start) focusOn(start);
  }, []);

  useEffect(() => {
    if (!closeOnOutsidePress) return;
    const mine = () => closeFromOutside();
    openLoose?.();
    openLoose = mine;
    // Capture, so a press that something stops on its way (a star, another card's right click) still counts.
    const onPress = (event: Event) => {
      if (event.target instanceof Node && !menu.current?.contains(event.target)) closeFromOutside();
    };
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("touchstart", onPress, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("touchstart", onPress, true);
      if (openLoose === mine) openLoose = null;
    };
  }, [closeOnOutsidePress]);

  const keyDown = (event: KeyboardEvent<HTMLElement>) => {
    onKeyDown?.(event);
    const all = items(menu.current);
    const at = all.indexOf(document.activeElement as HTMLElement);
    const move = (to: number) => {
      event.preventDefault();
      const item = all[(to + all.length) % all.length];
      if (item) focusOn(item, true);
    };
    switch (keyOf(event)) {
      case "ArrowDown":
        return move(at + 1);
      case "ArrowUp":
        return move(at < 0 ? -1 : at - 1);
      case "Home":
        return move(0);
      case "End":
        return move(-1);
      case "Escape":
      case "Tab":
        event.preventDefault();
        event.stopPropagation();
        if (returnFocus.current) focusOn(returnFocus.current, true);
        onClose();
        return;
      case "Enter":
      case " ": {
        // A button item chooses by itself; an li item is clicked here.
        const item = (event.target as HTMLElement).closest<HTMLElement>(ITEM);
        if (item && item.tagName !== "BUTTON") {
          event.preventDefault();
          item.click();
        }
        return;
      }
    }
  };

  // A choice gives focus back to the opener first: what the choice opens (a dialog) then returns it there.
  const clickCapture = (event: MouseEvent<HTMLElement>) => {
    onClickCapture?.(event);
    const item = (event.target as HTMLElement).closest(ITEM);
    if (item && item.getAttribute("aria-disabled") !== "true" && returnFocus.current) focusOn(returnFocus.current);
  };

  // eslint-disable-next-line react-hooks/refs -- createElement hands the ref to the element; nothing reads it here
  return createElement(as, { ...rest, ref: menu, role: "menu", onKeyDown: keyDown, onClickCapture: clickCapture }, children);
}
