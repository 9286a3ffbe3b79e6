import { useEffectEvent, useId, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode, type SyntheticEvent } from "react";
import { firstControl, focusOn, focusOrigin, keyOf, tabbables } from "./focus";

const stop = (event: SyntheticEvent) => event.stopPropagation();

export interface ModalProps {
  /** Called on a click on the dimmed overlay, outside the card; omit it for a dialog that stays open. */
  onOverlayClick?: () => void;
  /** The dialog's cancel or close action, run by Escape; defaults to onOverlayClick. */
  onEscape?: () => void;
  /** The id of the dialog's title; without it the first heading in the card names the dialog. */
  labelledBy?: string;
  /** Classes of the card besides "modal-card". */
  className?: string;
  /**
   * Keeps the dialog's events from whatever opened it (a card's long press, a pull to refresh):
   * touches stop at the overlay, clicks at the card. Without it, clicks inside the card still
   * bubble up to the document, where the shell picks up clicks on links with target "_blank".
   */
  contained?: boolean;
  children: ReactNode;
}

// One dialog at a time: the dialogs that asked to show, first come first shown. The others
// wait, unseen, until the ones before them have closed.
let waiting: readonly object[] = [];
const listeners = new Set<() => void>();

function setWaiting(next: readonly object[]) {
  waiting = next;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/**
 * A card over a dimmed overlay, as a modal dialog: it takes focus when it shows (a control marked
 * data-autofocus, else the first one), keeps Tab and Shift+Tab inside, runs its cancel on Escape,
 * and gives focus back to the control that opened it, or to the page's first control.
 */
export function Modal(props: ModalProps) {
  const [turn] = useState<object>(() => ({}));
  useLayoutEffect(() => {
    setWaiting([...waiting, turn]);
    return () => setWaiting(waiting.filter((t) => t !== turn));
  }, [turn]);
  // Shown from the first render when no other dialog is there, so it takes focus in the same commit.
  const shown = useSyncExternalStore(
    subscribe,
    () => waiting[0] === turn || waiting.length === 0,
    () => false,
  );
  return shown ? <ShownModal {...props} /> : null;
}

function ShownModal({ onOverlayClick, onEscape, labelledBy, className, contained = false, children }: ModalProps) {
  const overlay = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const headingId = useId();
  // The cancel of the latest render; answers whether there is one.
  const escape = useEffectEvent(() => {
    const cancel = onEscape ?? onOverlayClick;
    cancel?.();
    return cancel !== undefined;
  });

  // Named before it takes focus, so the name is read out with the focused control.
  useLayoutEffect(() => {
    const box = card.current!;
    if (labelledBy || box.hasAttribute("aria-label")) return;
    const heading = box.querySelector("h1, h2, h3, h4");
    if (heading) {
      if (!heading.id) heading.id = headingId;
      box.setAttribute("aria-labelledby", heading.id);
    }
  }, [labelledBy, headingId]);

  useLayoutEffect(() => {
    const box = card.current!;
    const opener = focusOrigin();
    // The dialog, not the user, picks this control: show it, whatever opened the dialog.
    if (!box.contains(document.activeElement)) focusOn(firstControl(box) ?? box, true);

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        if (escape()) event.preventDefault();
      } else if (keyOf(event) === "Tab") {
        const controls = tabbables(box);
        const first = controls[0];
        const last = controls[controls.length - 1];
        const active = document.activeElement;
        if (!first || !last) {
          event.preventDefault();
          focusOn(box, true);
        } else if (!box.contains(active) || active === box || active === (event.shiftKey ? first : last)) {
          event.preventDefault();
          focusOn(event.shiftKey ? last : first, true);
        }
      }
    };
    // Focus that lands behind the overlay (a page's own script, a click on the overlay) comes back.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !overlay.current?.contains(event.target)) focusOn(firstControl(box) ?? box);
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
      if (opener?.isConnected && !opener.matches(":disabled")) {
        focusOn(opener);
      } else {
        const inDialog = (element: Element) => element.closest(".modal-overlay") !== null;
        const next = tabbables(document.body).find((element) => !inDialog(element));
        if (next) focusOn(next);
      }
    };
    // Once for the dialog's time on screen: what it took when it showed, it gives back when it goes.
  }, []);

  const touches = contained ? { onTouchStart: stop, onTouchMove: stop, onTouchEnd: stop } : {};
  return (
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- a click on the dim area is the pointer's cancel; Escape, handled for the whole document, is the keyboard's
    <div
      ref={overlay}
      className="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onOverlayClick?.();
      }}
      data-testid="modal-overlay"
      {...touches}
    >
      {/* eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions -- the click handler only keeps clicks inside the dialog */}
      <div
        ref={card}
        className={className ? `modal-card focus:outline-none ${className}` : "modal-card focus:outline-none"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onClick={contained ? stop : undefined}
      >
        {children}
      </div>
    </div>
  );
}
