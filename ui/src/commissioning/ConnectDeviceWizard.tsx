import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import toast from "react-hot-toast";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import {
  AP_ADDRESS,
  CertificateChangedDialog,
  apNeedsLogin,
  clearApAddress,
  fetchAppInfo,
  fetchVersion,
  forgetApSession,
  leaveApVisit,
  logInAtAccessPoint,
  mapApconRefusal,
  postApSettings,
  probeApHttps,
  readApConfig,
  startApVisit,
  trustApCertificate,
  validateApSettings,
  type ApVisit,
  type ApconResult,
  type LoginCredentials,
} from "../access";
import { useBackHandler, useRefocus, useVisit, type Visit } from "../frame";
import type { Message } from "../i18n";
import { appStore, loginFromPassword, updateSystem } from "../storage";
import {
  AP_LOGIN_USER,
  buildApSettings,
  formFromConfig,
  initialForm,
  loginOutcome,
  type WizardForm,
  type WizardStep,
} from "./wizardForm";
import { ChevronLeft } from "./WizardParts";
import { BusyStep, ConfigureStep, ErrorStep, InstructionsStep, LockedStep, LoginStep, SuccessStep } from "./WizardSteps";

const REQUEST_MS = 4000;

/**
 * The access-point visit of the page's current visit: made at the first use after a mount, and
 * made anew once the user has left it, so nothing of one visit reaches the next.
 */
function useApVisit(): () => ApVisit {
  const pageVisit = useVisit();
  const held = useRef<{ page: Visit; visit: ApVisit } | null>(null);
  return useCallback(() => {
    const page = pageVisit();
    if (held.current?.page !== page || held.current.visit.left) held.current = { page, visit: startApVisit(page) };
    return held.current.visit;
  }, [pageVisit]);
}

/** Commissioning through the controller's own access point, from joining it to the hand-over. */
export function ConnectDeviceWizard() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const currentVisit = useApVisit();

  const [step, setStep] = useState<WizardStep>("instructions");
  const [form, setForm] = useState<WizardForm>(() => initialForm(appStore.getState().currentSystem));
  const [errorText, setErrorText] = useState<Message | null>(null);
  const [password, setPassword] = useState("");
  const [loginBusy, setLoginBusy] = useState(false);
  const [loginError, setLoginError] = useState<Message | null>(null);
  const [changedCert, setChangedCert] = useState<string | null>(null);
  // the SSID the controller was given, for the success sentence; empty without a current system
  const [handedSsid, setHandedSsid] = useState("");
  const configRead = useRef(false);
  const mountedOnce = useRef(false);
  // A step's controls go when the next step shows: focus moves on into the new step.
  const stepBox = useRef<HTMLDivElement>(null);
  useRefocus(stepBox, step);
  useRefocus(stepBox, loginBusy);

  // Every visit starts without a session or an HTTPS endpoint of the access point.
  useEffect(() => {
    if (mountedOnce.current) return;
    mountedOnce.current = true;
    clearApAddress();
  }, []);

  const text = (message: Message) => t(message.key, message.params);
  const update = (change: Partial<WizardForm>) => setForm((f) => ({ ...f, ...change }));

  function leaveWizard() {
    leaveApVisit(currentVisit());
    void navigate(-1);
  }
  useBackHandler(leaveWizard);

  async function prefillFromConfig(visit: ApVisit) {
    if (!configRead.current) {
      const config = await readApConfig(visit, REQUEST_MS);
      if (!visit.isCurrent()) return;
      if (config !== null) {
        configRead.current = true;
        setForm((f) => formFromConfig(f, config));
      }
    }
    setStep("configure");
  }

  async function verifyAccessPoint() {
    const visit = currentVisit();
    setStep("verify");
    setErrorText(null);
    const appInfo = await fetchAppInfo(AP_ADDRESS, REQUEST_MS);
    if (!visit.isCurrent()) return;
    if (appInfo === null) {
      setStep("error");
      return;
    }
    const version = await fetchVersion(AP_ADDRESS, REQUEST_MS);
    if (!visit.isCurrent()) return;
    const needsLogin = apNeedsLogin(version) || (await probeApHttps(visit)) !== null;
    if (!visit.isCurrent()) return;
    if (needsLogin && visit.sessions.get(AP_ADDRESS)?.token === undefined) {
      setLoginError(null);
      setStep("login");
      return;
    }
    await prefillFromConfig(visit);
  }

  async function loginAtAccessPoint(event?: FormEvent, held?: LoginCredentials) {
    event?.preventDefault();
    if ((password === "" && held === undefined) || loginBusy) return;
    const visit = currentVisit();
    setLoginBusy(true);
    setLoginError(null);
    try {
      const credentials = held ?? (await loginFromPassword(password));
      if (!visit.isCurrent()) return;
      const result = await logInAtAccessPoint(visit, AP_LOGIN_USER, credentials);
      // Left meanwhile: the visit has logged out what this login brought.
      if (!visit.isCurrent()) return;
      if (result.kind === "certChanged") {
        setChangedCert(result.fingerprint);
        return;
      }
      const outcome = loginOutcome(result);
      if ("error" in outcome) {
        setLoginError(outcome.error);
      } else {
        visit.credentials = credentials;
        setPassword("");
        if (outcome.next === "locked") setStep("locked");
        else await prefillFromConfig(visit);
      }
    } catch {
      if (visit.isCurrent()) setLoginError({ key: "no_controller" });
    } finally {
      if (visit.isCurrent()) setLoginBusy(false);
    }
  }

  async function sendApSettings() {
    if (form.ssid.trim() === "") {
      toast.error(t("please_enter_ssid"));
      return;
    }
    const settings = buildApSettings(form);
    const problem = validateApSettings(settings);
    if (problem !== undefined) {
      toast.error(t(problem));
      return;
    }
    const visit = currentVisit();
    // The system whose network the controller is given, also when the answer comes after leaving.
    const system = appStore.getState().currentSystem;
    setStep("connecting");
    const result = await postApSettings(visit, settings);
    if (!result.ok) {
      if (visit.isCurrent()) showRefusal(result);
      return;
    }
    forgetApSession(visit, true);
    visit.credentials = undefined;
    const saved = system ? await keepHandedNetwork(system.systemid, settings.ssid) : true;
    if (!visit.isCurrent()) return;
    if (!saved) toast.error(t("system_not_saved"));
    setHandedSsid(system ? settings.ssid : "");
    setStep("success");
  }

  function showRefusal(result: ApconResult) {
    if (result.certChanged !== undefined) {
      setLoginError(null);
      setChangedCert(result.certChanged);
      setStep("login");
      return;
    }
    if (result.needsLogin) {
      setLoginError(result.status === 401 ? { key: "apcon_session_expired" } : null);
      setStep("login");
      return;
    }
    if (result.message !== "") {
      const key = mapApconRefusal(result.message);
      if (key === "apcon_change_defaults") {
        setStep("locked");
        return;
      }
      setErrorText(key !== undefined ? { key } : { key: "apcon_refused", params: { msg: result.message } });
    } else {
      setErrorText(null);
    }
    setStep("error");
  }

  // Accept pins the visit to the new certificate and logs in again: with the typed password,
  // else with the visit's last login. Cancel leaves the login step as it is, with nothing sent.
  function acceptChangedCertificate(fingerprint: string) {
    const visit = currentVisit();
    trustApCertificate(visit, fingerprint);
    setChangedCert(null);
    void loginAtAccessPoint(undefined, password === "" ? visit.credentials : undefined);
  }

  function continueFromLocked() {
    forgetApSession(currentVisit(), true);
    void verifyAccessPoint();
  }

  function closeFromError() {
    leaveApVisit(currentVisit());
    void navigate("/");
  }

  return (
    <div className="flex h-full flex-col">
      <header className="app-header">
        <button type="button" className="btn-ghost flex items-center" aria-label="Back" onClick={leaveWizard}>
          <ChevronLeft />
        </button>
        <h1 className="text-base font-semibold text-white">{t("connect_new_device_title")}</h1>
      </header>
      <main className="flex flex-1 justify-center overflow-y-auto px-4 py-6">
        <div ref={stepBox} tabIndex={-1} className="flex w-full max-w-md flex-col items-center gap-5 focus:outline-none" data-step={step}>
          {step === "instructions" && <InstructionsStep onContinue={() => void verifyAccessPoint()} />}
          {step === "verify" && <BusyStep label={t("verifying_connection_to_access_pt")} />}
          {step === "login" && (
            <LoginStep
              password={password}
              onPasswordChange={setPassword}
              busy={loginBusy}
              error={loginError && text(loginError)}
              onSubmit={(e) => void loginAtAccessPoint(e)}
            />
          )}
          {step === "locked" && (
            <LockedStep
              onOpenWebInterface={() => void navigate(`/webview/${encodeURIComponent(AP_ADDRESS)}`)}
              onContinue={continueFromLocked}
            />
          )}
          {step === "configure" && <ConfigureStep form={form} onChange={update} onConnect={() => void sendApSettings()} />}
          {step === "connecting" && <BusyStep label={t("connecting_new_controller")} />}
          {changedCert !== null && (
            <CertificateChangedDialog
              ip={AP_ADDRESS}
              fingerprint={changedCert}
              onAccept={() => acceptChangedCertificate(changedCert)}
              onCancel={() => setChangedCert(null)}
            />
          )}
          {step === "success" && <SuccessStep ssid={handedSsid} onOk={() => void navigate("/")} />}
          {step === "error" && (
            <ErrorStep
              message={errorText && text(errorText)}
              onContinue={() => void verifyAccessPoint()}
              onClose={closeFromError}
            />
          )}
        </div>
      </main>
    </div>
  );
}

/**
 * The controller now joins `ssid`: its system keeps that name, also when the page is gone by then.
 * Only the fields the hand-over owns are written, into the record as it is stored then, so an
 * edit made meanwhile stays. A system deleted meanwhile stays deleted, and that is no failure:
 * the controller has its settings. False only when the database refused.
 */
async function keepHandedNetwork(systemid: string, ssid: string): Promise<boolean> {
  const handed = { ssid, password: "" };
  try {
    if (!(await updateSystem(systemid, handed))) return true;
  } catch {
    // The controller already has its settings; only the system's network name was not kept.
    return false;
  }
  // The store's own copy, which holds what the user changed meanwhile.
  const store = appStore.getState();
  const current = store.currentSystem;
  if (current?.systemid === systemid) store.setCurrentSystem({ ...current, ...handed });
  return true;
}
