import { invoke } from "../host";
import { i18n } from "../i18n";
import { validPort } from "./controllerClient";

/**
 * Starts the host's loopback proxy to a controller. Resolves with its port, or null. The proxy
 * answers the frame with a page of its own when the controller cannot be reached; the host holds
 * no texts, so the page's sentence and language go with the start, as the user sees the app now.
 */
export async function startControllerProxy(ip: string, httpsPort: number | null, pin: string | null): Promise<number | null> {
  const language = i18n.resolvedLanguage ?? "en";
  const unreachableText = i18n.t("no_connection_to_the_activated_network");
  try {
    return validPort(await invoke("start_controller_proxy", { ip, httpsPort, pin, language, unreachableText })) ?? null;
  } catch {
    return null;
  }
}

/** Stops a proxy by its port; nothing to report either way. */
export function stopControllerProxy(port: number): void {
  invoke("stop_controller_proxy", { port }).catch(() => undefined);
}
