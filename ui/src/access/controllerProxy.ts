import { invoke } from "../host";
import { validPort } from "./controllerClient";

/** Starts the host's loopback proxy to a controller. Resolves with its port, or null. */
export async function startControllerProxy(ip: string, httpsPort: number | null, pin: string | null): Promise<number | null> {
  try {
    return validPort(await invoke("start_controller_proxy", { ip, httpsPort, pin })) ?? null;
  } catch {
    return null;
  }
}

/** Stops a proxy by its port; nothing to report either way. */
export function stopControllerProxy(port: number): void {
  invoke("stop_controller_proxy", { port }).catch(() => undefined);
}
