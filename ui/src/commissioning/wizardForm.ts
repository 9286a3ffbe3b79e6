// The wizard's form and the rules that are not drawing: the settings built from the form, the
// form filled from the controller's configuration, and what a login result leads to.

import { loginRefusalMessage, type ApSettings, type ControllerConfig, type LoginResult } from "../access";
import type { Message } from "../i18n";
import { DEFAULT_USER_NAME, type SystemRecord } from "../storage";

export type WizardStep =
  | "instructions"
  | "verify"
  | "login"
  | "locked"
  | "configure"
  | "connecting"
  | "success"
  | "error";

export interface WizardForm {
  ssid: string;
  /** The site network's key, never trimmed. */
  key: string;
  isStatic: boolean;
  staticIp: string;
  gateway: string;
  mask: string;
}

export const DEFAULT_MASK = "255.255.255.0";
export const AP_LOGIN_USER = DEFAULT_USER_NAME;

export function initialForm(system: SystemRecord | null | undefined): WizardForm {
  return {
    ssid: typeof system?.ssid === "string" ? system.ssid : "",
    key: "",
    isStatic: false,
    staticIp: "",
    gateway: "",
    mask: DEFAULT_MASK,
  };
}

/** The record sent to the controller; with DHCP the static fields stay in the form but are not sent. */
export function buildApSettings(form: WizardForm): ApSettings {
  if (!form.isStatic) {
    return { ssid: form.ssid.trim(), pass: form.key, stip: "", gw: "", netmask: DEFAULT_MASK, dhcp: 1 };
  }
  return {
    ssid: form.ssid.trim(),
    pass: form.key,
    stip: form.staticIp.trim(),
    gw: form.gateway.trim(),
    netmask: form.mask.trim(),
    dhcp: 0,
  };
}

/** The form with what the controller already has; members that are missing or empty change nothing. */
export function formFromConfig(form: WizardForm, config: ControllerConfig): WizardForm {
  const next = { ...form };
  if (config.staSsid) next.ssid = config.staSsid;
  if (config.staIp) {
    next.staticIp = config.staIp;
    // The mode only means something beside a stored station address.
    next.isStatic = config.dhcp === 0;
  }
  if (config.gw) next.gateway = config.gw;
  if (config.netmask) next.mask = config.netmask;
  return next;
}

export type LoginOutcome = { next: "locked" } | { next: "configure" } | { error: Message };

/** Where a login at the access point leads, or the message it leaves under the form. */
export function loginOutcome(result: LoginResult): LoginOutcome {
  if (result.kind === "ok") {
    return result.commissioningLocked === true || result.mustSetPassword === true || result.mustSetApPass === true
      ? { next: "locked" }
      : { next: "configure" };
  }
  // Past the controller's refusals, every failure sends the user back to joining the access point.
  return { error: loginRefusalMessage(result) ?? { key: "no_controller" } };
}
