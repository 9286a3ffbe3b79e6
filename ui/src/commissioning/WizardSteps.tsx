// The wizard's steps as the user sees them. They draw what they are given and report what the
// user does; the visit and the form state stay with the wizard.

import type { FormEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { Field, PasswordInput } from "../access";
import { AP_LOGIN_USER, type WizardForm } from "./wizardForm";
import { CheckMark, CrossMark, ExclamationMark, Spinner, TextField, WifiMark } from "./WizardParts";

export function InstructionsStep({ onContinue }: { onContinue: () => void }) {
  const { t } = useTranslation();
  return (
    <>
      <WifiMark />
      <h2 className="text-center text-lg font-semibold">{t("connect_new_device_step1")}</h2>
      <ol className="flex w-full flex-col gap-3 text-sm">
        <Hint n={1}>
          Go to <strong>Settings → Wi-Fi</strong>
        </Hint>
        <Hint n={2}>
          Connect to <strong>HaldenAP-xxx</strong>
          <br />
          <span className="text-text-secondary">{t("ap_key_hint")}</span>
        </Hint>
        <Hint n={3}>
          Return to this app and tap <strong>Continue</strong>
        </Hint>
      </ol>
      <button type="button" className="btn-primary w-full" onClick={onContinue}>
        {t("continue")}
      </button>
      <Link to="/add-system-manual" className="text-sm text-brand hover:underline">
        {t("add_system_manually")}
      </Link>
      <p className="text-center text-xs text-text-secondary">{t("ethernet_unit_hint")}</p>
    </>
  );
}

function Hint({ n, children }: { n: number; children: ReactNode }) {
  return (
    <li className="flex items-start gap-3 rounded-lg bg-surface p-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-brand text-xs font-semibold">
        {n}
      </span>
      <span>{children}</span>
    </li>
  );
}

/** The waiting steps: verification and the send. */
export function BusyStep({ label }: { label: string }) {
  return (
    <div className="flex flex-col items-center gap-4 py-10" role="status">
      <Spinner />
      <p className="text-sm text-text-secondary">{label}</p>
    </div>
  );
}

export interface LoginStepProps {
  password: string;
  onPasswordChange: (password: string) => void;
  busy: boolean;
  /** The message under the form, already in words. */
  error: string | null;
  onSubmit: (event: FormEvent) => void;
}

export function LoginStep({ password, onPasswordChange, busy, error, onSubmit }: LoginStepProps) {
  const { t } = useTranslation();
  return (
    <form className="flex w-full flex-col gap-4" onSubmit={onSubmit}>
      <h2 className="text-center text-lg font-semibold">{t("ap_login_title")}</h2>
      <p className="text-center text-sm text-text-secondary">{t("ap_login_hint")}</p>
      <Field id="ap-login-user" label={t("username")}>
        <input id="ap-login-user" className="input-field opacity-70" value={AP_LOGIN_USER} readOnly />
      </Field>
      <Field id="ap-login-password" label={t("password")}>
        <PasswordInput
          id="ap-login-password"
          value={password}
          onChange={(e) => onPasswordChange(e.target.value)}
          autoComplete="current-password"
          required
        />
      </Field>
      {error && (
        <p role="alert" className="text-sm text-error">
          {error}
        </p>
      )}
      <button
        type="submit"
        className="btn-primary flex w-full items-center justify-center gap-2 disabled:opacity-40"
        disabled={busy || password === ""}
      >
        {busy ? (
          <>
            <Spinner small />
            {t("loading")}
          </>
        ) : (
          t("login")
        )}
      </button>
    </form>
  );
}

export function LockedStep({ onOpenWebInterface, onContinue }: { onOpenWebInterface: () => void; onContinue: () => void }) {
  const { t } = useTranslation();
  return (
    <>
      <ExclamationMark />
      <h2 className="text-lg font-semibold">{t("warning")}</h2>
      <p className="text-center text-sm">{t("apcon_change_defaults")}</p>
      <button type="button" className="btn-primary w-full" onClick={onOpenWebInterface}>
        {t("open_web_interface")}
      </button>
      <button type="button" className="btn-secondary w-full" onClick={onContinue}>
        {t("continue")}
      </button>
    </>
  );
}

export interface ConfigureStepProps {
  form: WizardForm;
  onChange: (change: Partial<WizardForm>) => void;
  onConnect: () => void;
}

export function ConfigureStep({ form, onChange, onConnect }: ConfigureStepProps) {
  const { t } = useTranslation();
  return (
    <form
      className="flex w-full flex-col gap-4"
      onSubmit={(e) => {
        e.preventDefault();
        onConnect();
      }}
      noValidate
    >
      <h2 className="text-center text-lg font-semibold">{t("connect_new_device_step4")}</h2>
      <TextField
        id="ap-ssid"
        label={t("ssid_name")}
        placeholder="MyNetwork"
        value={form.ssid}
        onChange={(value) => onChange({ ssid: value })}
      />
      <Field id="ap-key" label={t("ssid_password")}>
        <PasswordInput id="ap-key" value={form.key} onChange={(e) => onChange({ key: e.target.value })} autoComplete="off" />
      </Field>
      <div className="flex items-center justify-center gap-3 text-sm">
        <span className={form.isStatic ? "text-text-secondary" : "text-text-primary"}>{t("DHCP")}</span>
        <button
          type="button"
          role="switch"
          aria-checked={form.isStatic}
          aria-label="Use static IP"
          onClick={() => onChange({ isStatic: !form.isStatic })}
          className={`relative h-6 w-11 rounded-full transition-colors ${form.isStatic ? "bg-brand" : "bg-border"}`}
        >
          <span
            className={`absolute top-0.5 left-0.5 h-5 w-5 rounded-full bg-white transition-transform ${form.isStatic ? "translate-x-5" : ""}`}
          />
        </button>
        <span className={form.isStatic ? "text-text-primary" : "text-text-secondary"}>{t("static_ip_address")}</span>
      </div>
      {form.isStatic && (
        <>
          <TextField
            id="ap-static-ip"
            label={t("static_ip_address")}
            placeholder="192.168.1.100"
            value={form.staticIp}
            onChange={(value) => onChange({ staticIp: value })}
          />
          <TextField
            id="ap-gateway"
            label={t("gateway_ip_address")}
            placeholder="192.168.1.1"
            value={form.gateway}
            onChange={(value) => onChange({ gateway: value })}
          />
          <TextField
            id="ap-mask"
            label={t("subnetmask")}
            placeholder="255.255.255.0"
            value={form.mask}
            onChange={(value) => onChange({ mask: value })}
          />
        </>
      )}
      <button type="submit" className="btn-primary w-full">
        {t("connect")}
      </button>
    </form>
  );
}

/** The hand-over went through; `ssid` is the network named in the sentence, empty without a system. */
export function SuccessStep({ ssid, onOk }: { ssid: string; onOk: () => void }) {
  const { t } = useTranslation();
  return (
    <>
      <CheckMark />
      <h2 className="text-lg font-semibold">{t("controller_connected")}</h2>
      <p className="text-center text-sm">
        {t("please_connect_to")} <strong>{ssid}</strong> {t("to_see_controller_in_system")}
      </p>
      <button type="button" className="btn-primary w-full" onClick={onOk}>
        {t("ok")}
      </button>
    </>
  );
}

export interface ErrorStepProps {
  /** The error text in words; none shows the message about joining the access point. */
  message: string | null;
  onContinue: () => void;
  onClose: () => void;
}

export function ErrorStep({ message, onContinue, onClose }: ErrorStepProps) {
  const { t } = useTranslation();
  return (
    <>
      <CrossMark />
      <h2 className="text-lg font-semibold">{t("warning")}</h2>
      <p role="alert" className="text-center text-sm">
        {message ?? t("no_controller")}
      </p>
      <button type="button" className="btn-primary w-full" onClick={onContinue}>
        {t("continue")}
      </button>
      <button type="button" className="btn-secondary w-full" onClick={onClose}>
        {t("close")}
      </button>
    </>
  );
}
