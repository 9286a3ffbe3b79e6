import { useState, type ChangeEvent, type Ref } from "react";

export interface PasswordInputProps {
  value: string;
  onChange: (event: ChangeEvent<HTMLInputElement>) => void;
  className?: string;
  placeholder?: string;
  disabled?: boolean;
  autoComplete?: string;
  required?: boolean;
  id?: string;
  ref?: Ref<HTMLInputElement>;
}

function EyeIcon({ struck }: { struck: boolean }) {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
      {struck && <path d="M3 3l18 18" />}
    </svg>
  );
}

/** A password field with a button that shows or hides what was typed. */
export function PasswordInput({
  value,
  onChange,
  className = "input-field",
  placeholder = "",
  disabled,
  autoComplete = "current-password",
  required,
  id,
  ref,
}: PasswordInputProps) {
  const [shown, setShown] = useState(false);
  return (
    <div className="relative">
      <input
        ref={ref}
        id={id}
        type={shown ? "text" : "password"}
        value={value}
        onChange={onChange}
        className={`${className} pr-10`}
        placeholder={placeholder}
        disabled={disabled}
        autoComplete={autoComplete}
        required={required}
      />
      {/* Out of the tab order: Tab goes from the password straight on to the form's buttons. */}
      <button
        type="button"
        tabIndex={-1}
        aria-label={shown ? "Hide password" : "Show password"}
        onClick={() => setShown((s) => !s)}
        className="absolute inset-y-0 right-0 flex items-center px-3 text-text-secondary hover:text-white"
      >
        <EyeIcon struck={shown} />
      </button>
    </div>
  );
}
