// Small drawing pieces of the wizard: marks, spinner and the labelled text field.

import { Field } from "../access";

export function Spinner({ small = false }: { small?: boolean }) {
  const size = small ? "h-4 w-4" : "h-10 w-10";
  return (
    <span
      aria-hidden="true"
      className={`inline-block ${size} animate-spin rounded-full border-2 border-border border-t-brand`}
    />
  );
}

export function WifiMark() {
  return (
    <div className="flex h-16 w-16 items-center justify-center rounded-full bg-brand/20 text-brand" aria-hidden="true">
      <svg viewBox="0 0 24 24" className="h-9 w-9" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
        <path d="M2 8.5a15 15 0 0 1 20 0" />
        <path d="M5 12a10 10 0 0 1 14 0" />
        <path d="M8.5 15.5a5 5 0 0 1 7 0" />
        <circle cx="12" cy="19" r="1" fill="currentColor" />
      </svg>
    </div>
  );
}

export function CheckMark() {
  return (
    <div className="flex h-16 w-16 items-center justify-center rounded-full bg-online/20 text-online" aria-hidden="true">
      <svg viewBox="0 0 24 24" className="h-9 w-9" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round">
        <path d="M5 12.5l4.5 4.5L19 7.5" />
      </svg>
    </div>
  );
}

export function CrossMark() {
  return (
    <div className="flex h-16 w-16 items-center justify-center rounded-full bg-error/20 text-error" aria-hidden="true">
      <svg viewBox="0 0 24 24" className="h-9 w-9" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round">
        <path d="M6 6l12 12M18 6L6 18" />
      </svg>
    </div>
  );
}

export function ExclamationMark() {
  return (
    <div
      className="flex h-16 w-16 items-center justify-center rounded-full bg-warning/20 text-3xl font-bold text-warning"
      aria-hidden="true"
    >
      !
    </div>
  );
}

export function ChevronLeft() {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M15 18l-6-6 6-6" />
    </svg>
  );
}

export function TextField(props: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <Field id={props.id} label={props.label}>
      <input
        id={props.id}
        className="input-field"
        placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        autoComplete="off"
      />
    </Field>
  );
}
