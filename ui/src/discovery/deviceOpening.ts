// Opening a device from its card: with a stored login it logs in and goes to the web
// interface, else to the login page. One click is handled at a time.

import toast from "react-hot-toast";
import {
  isGuestUser,
  keepLoginOutcome,
  loginWithRetry,
  showOldLoginHint,
  storedLoginHints,
  trustChangedCertificate,
  type LoginResult,
} from "../access";
import {
  clearStoredLogin,
  getDeviceByIP,
  hasStoredLogin,
  markUnreachable,
  storeOtherController,
  storedLoginOf,
  type DeviceRecord,
} from "../storage";
import { type CertificateQuestion, type MainPageVisit, isCurrentSystem, t } from "./mainPageVisit";

const loginPath = (ip: string) => `/login/${encodeURIComponent(ip)}`;
const webviewPath = (ip: string) => `/webview/${encodeURIComponent(ip)}`;

export function createDeviceOpening(page: MainPageVisit) {
  let clickRunning = false;

  async function openDevice(device: DeviceRecord): Promise<void> {
    if (clickRunning) return;
    clickRunning = true;
    try {
      const record = (await getDeviceByIP(device.ip)) ?? device;
      if (!hasStoredLogin(record) || isGuestUser(record.username)) {
        page.view.navigate(loginPath(record.ip));
        return;
      }
      const hints = storedLoginHints(record, { identity: true });
      const result = await loginWithRetry(record.ip, record.username, { passHash: record.passHash, scram: record.scram }, hints);
      await handleLoginResult(record, result);
    } catch {
      toast.error(t("no_connection_to_the_activated_network"));
    } finally {
      clickRunning = false;
    }
  }

  // A result that comes after the page was left stores what it stores and still shows its error
  // toast (toasts belong to the app, and what they say is still true), but goes nowhere and
  // opens no question. `device` is the record as the login read it: the result's login data is
  // stored or cleared only while the record still holds that login (the user may have replaced it).
  async function handleLoginResult(device: DeviceRecord, result: LoginResult): Promise<void> {
    const ip = device.ip;
    const loginFrom = storedLoginOf(device);
    switch (result.kind) {
      case "ok":
        // only the web-interface page would use the session: without it, it is logged out
        if (!(await keepLoginOutcome(ip, result, page.isCurrent, { loginFrom }))) return;
        if (result.defaultPwHint || result.mustSetPassword) toast(t("default_pw_hint"), { duration: 8000 });
        showOldLoginHint(ip, result.apiLevel);
        page.view.navigate(webviewPath(ip));
        return;
      case "fail":
        await clearStoredLogin(ip, loginFrom);
        if (page.isCurrent()) page.view.navigate(loginPath(ip), { savedRefused: true });
        return;
      case "identity":
        toast.error(t("login_other_module"), { duration: 8000 });
        await storeOtherController(ip, result.mac, loginFrom);
        if (page.isCurrent()) page.view.navigate(loginPath(ip));
        return;
      case "certChanged":
        if (page.isCurrent()) page.view.showCertificateQuestion({ device, fingerprint: result.fingerprint });
        return;
      case "httpsGone":
        toast.error(t("https_gone"), { duration: 10000 });
        return;
      case "locked":
        toast.error(t("login_locked", { wait: result.wait }), { duration: 8000 });
        return;
      case "server":
        toast.error(t("login_server_invalid"), { duration: 8000 });
        return;
      case "disabled":
        toast.error(t(result.who === "app" ? "login_app_disabled" : "login_user_disabled"), { duration: 8000 });
        return;
      case "unreachable":
        await markUnreachable(ip);
        // the user may have picked another system meanwhile: its list stays
        if (isCurrentSystem(device.systemid)) await page.loadDevices(device.systemid, () => isCurrentSystem(device.systemid));
        toast.error(t("no_connection_to_the_activated_network"));
        return;
    }
  }

  async function acceptCertificate(question: CertificateQuestion): Promise<void> {
    page.view.showCertificateQuestion(null);
    try {
      await trustChangedCertificate(question.device.ip, question.fingerprint);
    } catch {
      // the login below still runs under the new pin
    }
    if (page.isCurrent()) await openDevice(question.device);
  }

  return { openDevice, handleLoginResult, acceptCertificate };
}
