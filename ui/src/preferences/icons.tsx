// Small line icons of the settings pages.

import { LineIcon } from "../frame";

export const ChevronLeft = ({ className = "h-5 w-5" }: { className?: string }) => (
  <LineIcon className={className}>
    <path d="M15 18l-6-6 6-6" />
  </LineIcon>
);

export const ChevronRight = ({ className = "h-5 w-5" }: { className?: string }) => (
  <LineIcon className={className}>
    <path d="M9 18l6-6-6-6" />
  </LineIcon>
);

export const CheckMark = ({ className = "h-4 w-4" }: { className?: string }) => (
  <LineIcon className={className} strokeWidth={3}>
    <path d="M5 12l5 5L19 7" />
  </LineIcon>
);

export const PlusIcon = ({ className = "h-5 w-5" }: { className?: string }) => (
  <LineIcon className={className}>
    <path d="M12 5v14M5 12h14" />
  </LineIcon>
);

export const Spinner = ({ className = "h-4 w-4" }: { className?: string }) => (
  <svg viewBox="0 0 24 24" className={`animate-spin ${className}`} fill="none" aria-hidden="true">
    <circle cx="12" cy="12" r="9" stroke="currentColor" strokeOpacity="0.3" strokeWidth="3" />
    <path d="M21 12a9 9 0 0 0-9-9" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
  </svg>
);
