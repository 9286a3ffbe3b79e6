import type { ReactNode } from "react";

/** A form control under its label; the control carries the given id. */
export function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-sm text-text-secondary">
        {label}
      </label>
      {children}
    </div>
  );
}
