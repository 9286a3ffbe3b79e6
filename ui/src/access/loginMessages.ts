import type { Message } from "../i18n";
import type { LoginResult } from "./login";

/** What a controller's refusal of a login says; null for a result that is no refusal. */
export function loginRefusalMessage(result: LoginResult): Message | null {
  switch (result.kind) {
    case "fail":
      return { key: "login_err" };
    case "server":
      return { key: "login_server_invalid" };
    case "locked":
      return { key: "login_locked", params: { wait: result.wait } };
    case "disabled":
      return { key: result.who === "app" ? "login_app_disabled" : "login_user_disabled" };
    default:
      return null;
  }
}

/** What the login page's message line says after a login that did not succeed; null for none. */
export function loginFailureMessage(result: LoginResult): Message | null {
  switch (result.kind) {
    case "identity":
      return { key: "login_err" };
    case "httpsGone":
      return { key: "https_gone" };
    case "unreachable":
      return { key: "no_connection_to_the_activated_network" };
    default:
      return loginRefusalMessage(result);
  }
}
