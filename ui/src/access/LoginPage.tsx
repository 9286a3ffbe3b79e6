import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import toast from "react-hot-toast";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate, useParams } from "react-router";
import { focusLost, useBackHandler, useVisit } from "../frame";
import type { Message } from "../i18n";
import { DEFAULT_USER_NAME, getDeviceByIP, getSystem, loginFromPassword, storedLoginOf } from "../storage";
import { CertificateChangedDialog } from "./CertificateDialogs";
import { Field } from "./Field";
import { loginWithRetry } from "./login";
import { loginFailureMessage } from "./loginMessages";
import { keepLoginOutcome } from "./loginOutcome";
import { showOldLoginHint } from "./oldLoginHint";
import { storedLoginHints, trustChangedCertificate } from "./storedLogin";
import { PasswordInput } from "./PasswordInput";
import { UserNameSelect } from "./UserNameSelect";
import { isGuestUser } from "./userNames";

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function LockIcon() {
  return (
    <svg viewBox="0 0 24 24" className="h-6 w-6" fill="none" stroke="white" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </svg>
  );
}

function Spinner() {
  return <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-white/40 border-t-white" aria-hidden="true" />;
}

/**
 * Busy disables every field, which would drop focus to the page: it waits on the busy button
 * meanwhile (kept focusable with aria-disabled), and goes back to the field it came from when the
 * fields come back. Coming from the button, the password is where the user goes on after a
 * failed attempt. Focus that went elsewhere (a dialog the result opened) stays there.
 */
function useBusyFocus(
  busy: boolean,
  form: RefObject<HTMLFormElement | null>,
  busyButton: RefObject<HTMLButtonElement | null>,
  fallback: RefObject<HTMLElement | null>,
): (origin: Element | null) => void {
  const origin = useRef<Element | null>(null);
  const wasBusy = useRef(busy);
  useLayoutEffect(() => {
    if (wasBusy.current === busy) return;
    wasBusy.current = busy;
    const button = busyButton.current;
    if (!button || !form.current) return;
    const active = document.activeElement;
    if (busy) {
      if (focusLost() || form.current.contains(active)) button.focus();
      return;
    }
    if (active !== button && !focusLost()) return;
    const from = origin.current;
    origin.current = null;
    const field = from instanceof HTMLElement && from.matches("input, select") && form.current.contains(from) ? from : null;
    (field ?? fallback.current)?.focus();
  }, [busy, form, busyButton, fallback]);
  return (element) => {
    origin.current = element;
  };
}

/**
 * Logs in to one controller with a typed password. A page belongs to one address: another
 * address in the route ends the visit, so a login under way there has no say on the new page.
 */
export function LoginPage() {
  const ip = useParams().ip ?? ""; // the router hands the segment over decoded
  return <LoginVisit key={ip} ip={ip} />;
}

function LoginVisit({ ip }: { ip: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const savedRefused = (location.state as { savedRefused?: unknown } | null)?.savedRefused === true;

  const [userName, setUserName] = useState(DEFAULT_USER_NAME);
  const userChanged = useRef(false);
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(savedRefused ? { key: "login_saved_refused" } : null);
  const [changedFingerprint, setChangedFingerprint] = useState<string | null>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const loginButton = useRef<HTMLButtonElement>(null);
  const rememberFocus = useBusyFocus(busy, form, loginButton, passwordField);
  const currentVisit = useVisit();

  const goBack = () => void navigate(-1);
  useBackHandler(goBack);

  // Propose the stored user name of the device, else of its system, unless the user chose already.
  useEffect(() => {
    let cancelled = false;
    void (async () => {
      try {
        const device = await getDeviceByIP(ip);
        let proposal = text(device?.username);
        if (proposal === "" && device?.systemid) proposal = text((await getSystem(device.systemid))?.m7uname);
        if (cancelled) return;
        if (proposal === "" || isGuestUser(proposal) || userChanged.current) return;
        setUserName(proposal);
      } catch {
        // no proposal then
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [ip]);

  const name = userName.trim();
  const canLogin = name !== "" && password !== "" && !busy;

  async function attempt(beforeLogin?: () => Promise<void>) {
    if (isGuestUser(name)) {
      setMessage({ key: "guest_not_in_app" });
      return;
    }
    setMessage(null);
    rememberFocus(document.activeElement);
    setBusy(true);
    const visit = currentVisit();
    try {
      await beforeLogin?.();
      const device = await getDeviceByIP(ip);
      const credentials = await loginFromPassword(password);
      const result = await loginWithRetry(ip, name, credentials, storedLoginHints(device, { identity: false }));
      if (result.kind === "ok") {
        // left while busy (the back button) or not stored: the session is logged out
        // the login data is stored only over the record's login as it was when this one began
        const options = { username: name, clearLoginWhenAbsent: true, loginFrom: device ? storedLoginOf(device) : null };
        if (!(await keepLoginOutcome(ip, result, visit.isCurrent, options))) return;
        if (result.defaultPwHint || result.mustSetPassword) toast(t("default_pw_hint"), { duration: 8000 });
        showOldLoginHint(ip, result.apiLevel);
        void navigate(`/webview/${encodeURIComponent(ip)}`, { replace: true });
      } else if (!visit.isCurrent()) {
        return;
      } else if (result.kind === "certChanged") {
        setChangedFingerprint(result.fingerprint);
      } else {
        setMessage(loginFailureMessage(result));
      }
    } catch {
      // a database error ends the attempt without a message
    } finally {
      if (visit.isCurrent()) setBusy(false);
    }
  }

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!canLogin) return;
    void attempt();
  };

  const acceptCertificate = () => {
    const fingerprint = changedFingerprint;
    setChangedFingerprint(null);
    if (fingerprint === null) return;
    void attempt(() => trustChangedCertificate(ip, fingerprint));
  };

  return (
    <div className="flex min-h-full items-center justify-center p-4">
      <div className="w-full max-w-sm rounded-2xl border border-border bg-surface p-6 shadow-2xl">
        <div className="mb-5 flex flex-col items-center gap-2 text-center">
          <div className="flex h-12 w-12 items-center justify-center rounded-xl bg-brand">
            <LockIcon />
          </div>
          <h1 className="text-lg font-semibold text-white">{t("login_to_m7")}</h1>
          <p className="font-mono text-xs text-text-secondary">{ip}</p>
        </div>
        <form ref={form} className="flex flex-col gap-4" onSubmit={submit} noValidate>
          <Field id="login-name" label={t("username")}>
            <UserNameSelect
              id="login-name"
              value={userName}
              disabled={busy}
              onChange={(chosen) => {
                userChanged.current = true;
                setUserName(chosen);
              }}
            />
          </Field>
          <Field id="login-password" label={t("password")}>
            <PasswordInput
              ref={passwordField}
              id="login-password"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              disabled={busy}
              autoComplete="current-password"
              required
            />
          </Field>
          {message && (
            <p className="text-sm text-error" role="alert">
              {t(message.key, message.params)}
            </p>
          )}
          {/* two equal columns: the buttons' own paddings differ */}
          <div className="grid grid-cols-2 gap-2">
            <button type="button" className="btn-ghost" onClick={goBack} disabled={busy}>
              {t("cancel")}
            </button>
            <button
              ref={loginButton}
              type="submit"
              className="btn-primary flex items-center justify-center gap-2 disabled:opacity-40 aria-disabled:opacity-40"
              // busy holds the focus here, so it stays focusable; submit ignores it meanwhile
              disabled={!canLogin && !busy}
              aria-disabled={busy || undefined}
            >
              {busy ? (
                <>
                  <Spinner />
                  {t("loading")}
                </>
              ) : (
                t("login")
              )}
            </button>
          </div>
        </form>
      </div>
      {changedFingerprint !== null && (
        <CertificateChangedDialog
          ip={ip}
          fingerprint={changedFingerprint}
          onAccept={acceptCertificate}
          onCancel={() => setChangedFingerprint(null)}
        />
      )}
    </div>
  );
}
