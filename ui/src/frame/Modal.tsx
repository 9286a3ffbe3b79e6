import type { ReactNode, SyntheticEvent } from "react";

const stop = (event: SyntheticEvent) => event.stopPropagation();

export interface ModalProps {
  /** Called on a click on the dimmed overlay, outside the card; omit it for a dialog that stays open. */
  onOverlayClick?: () => void;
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

/** A card over a dimmed overlay. */
export function Modal({ onOverlayClick, labelledBy, className, contained = false, children }: ModalProps) {
  const touches = contained ? { onTouchStart: stop, onTouchMove: stop, onTouchEnd: stop } : {};
  return (
    <div
      className="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onOverlayClick?.();
      }}
      data-testid="modal-overlay"
      {...touches}
    >
      <div
        className={className ? `modal-card ${className}` : "modal-card"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        onClick={contained ? stop : undefined}
      >
        {children}
      </div>
    </div>
  );
}
