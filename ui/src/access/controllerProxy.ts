import { invoke } from "../host";
import { i18n } from "../i18n";
import { validPort } from "./controllerClient";

/**
 * Starts the host's loopback proxy to a controller. Resolves with its port, or null. The proxy
 * answers the frame with a page of its own when the controller cannot be reached, or when it
 * shows another certificate than the pinned one (the user decides about that only when opening
 * the controller again); the host holds no texts, so the pages' words and language go with the
 * start, as the user sees the app now.
 */
export async function startControllerProxy(ip: string, httpsPort: number | null, pin: string | null): Promise<number | null> {
  const notice = {
    language: i18n.resolvedLanguage ?? "en",
    unreachableText: i18n.t("no_connection_to_the_activated_network"),
    certChangedTitle: i18n.t("cert_changed_title"),
    certChangedText: i18n.t("cert_changed_open_again"),
  };
  try {
    return validPort(await invoke("start_controller_proxy", { ip, httpsPort, pin, ...notice })) ?? null;
  } catch {
    return null;
  }
}

/** Stops a proxy by its port; nothing to report either way. */
export function stopControllerProxy(port: number): void {
  invoke("stop_controller_proxy", { port }).catch(() => undefined);
}
