import type { ReactNode } from "react";

export interface ModalProps {
  /** Called on a click on the dimmed overlay; omit it for a dialog that stays open. */
  onOverlayClick?: () => void;
  labelledBy: string;
  className?: string;
  children: ReactNode;
}

/** A card over a dimmed overlay; clicks inside the card stay in the card. */
export function Modal({ onOverlayClick, labelledBy, className = "", children }: ModalProps) {
  return (
    <div className="modal-overlay" onClick={onOverlayClick} data-testid="modal-overlay">
      <div
        className={`modal-card max-h-full overflow-y-auto ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}
