import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { writeEulaAccepted } from "../storage";
import { EULA_TEXT } from "./eulaText";

function DocumentIcon() {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" fill="none" stroke="white" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
      <path d="M14 2v6h6" />
      <path d="M8 13h8M8 17h8M8 9h2" />
    </svg>
  );
}

function TickIcon() {
  return (
    <svg viewBox="0 0 24 24" className="h-3.5 w-3.5" fill="none" stroke="white" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M5 12l5 5L19 7" />
    </svg>
  );
}

export interface EulaPageProps {
  onAccepted: () => void;
}

/** The consent screen: the licence text, a tick box and the accept button. */
export function EulaPage({ onAccepted }: EulaPageProps) {
  const { t } = useTranslation();
  const [ticked, setTicked] = useState(false);
  const headingId = useId();

  const accept = () => {
    if (!ticked) return;
    // stored first, so a reload after this point shows the application
    writeEulaAccepted();
    onAccepted();
  };

  return (
    <div className="flex min-h-full w-full items-center justify-center bg-page p-4">
      <div className="flex w-full max-w-[32rem] flex-col gap-4 rounded-2xl bg-card p-6 shadow-lg">
        <div className="flex items-center gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-brand">
            <DocumentIcon />
          </div>
          <div>
            <h1 id={headingId} className="text-base font-semibold text-white">{t("eula_text")}</h1>
            <p className="text-xs text-text-secondary">Tessary — Halden</p>
          </div>
        </div>

        {/* A focus stop of its own, so the arrow keys scroll the text. */}
        {/* eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex -- a scrolling text must take focus for the keys to scroll it */}
        <div className="h-64 overflow-y-auto rounded-xl border border-border p-4" data-scrollable tabIndex={0} role="region" aria-labelledby={headingId}>
          <pre className="whitespace-pre-wrap break-words font-sans text-xs leading-relaxed text-text-secondary">{EULA_TEXT}</pre>
        </div>

        <label className="flex cursor-pointer select-none items-center gap-3">
          <input type="checkbox" className="peer sr-only" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          <span
            className={`flex h-5 w-5 shrink-0 items-center justify-center rounded border-2 peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-brand ${
              ticked ? "border-brand bg-brand" : "border-border bg-card"
            }`}
          >
            {ticked && <TickIcon />}
          </span>
          <span className="text-sm text-white">I have read and agree to the End User License Agreement.</span>
        </label>

        <button
          type="button"
          className="btn-primary w-full py-3 disabled:cursor-not-allowed disabled:opacity-40"
          disabled={!ticked}
          onClick={accept}
        >
          {t("agree")}
        </button>
      </div>
    </div>
  );
}
