import type { ReactNode } from "react";

export interface ModalProps {
  /** Called on a click on the dimmed overlay; omit it for a dialog that stays open. */
  onOverlayClick?: () => void;
  labelledBy: string;
  className?: string;
  children: ReactNode;
}

/**
 * A card over a dimmed overlay; clicks inside the card stay in the card. They still bubble up to
 * the document, where the shell picks up clicks on links with target "_blank".
 */
export function Modal({ onOverlayClick, labelledBy, className = "", children }: ModalProps) {
  return (
    <div
      className="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onOverlayClick?.();
      }}
      data-testid="modal-overlay"
    >
      <div
        className={`modal-card max-h-full overflow-y-auto ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
      >
        {children}
      </div>
    </div>
  );
}
