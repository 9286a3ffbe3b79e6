import { useEffect, useEffectEvent, useState } from "react";
import toast from "react-hot-toast";
import { useLocation, useNavigate } from "react-router";
import { useBackHandler } from "../frame";
import { i18n } from "../i18n";
import { getHttpsEndpoint } from "./controllerClient";
import { startControllerProxy, stopControllerProxy } from "./controllerProxy";
import { logoutFromController, sessionToken, webInterfaceUrl } from "./login";

/** Logouts scheduled when the web-interface page was left, by controller address. */
export const pendingLogouts = new Map<string, ReturnType<typeof setTimeout>>();

// A quick return to the same controller keeps its session: the logout waits this long.
export const LOGOUT_DELAY_MS = 1500;
const LOADING_MS = 500;

const PREFIX = "/webview/";

/** The controller address of a "/webview/..." path, decoded; empty when there is none. */
export function webviewAddress(pathname: string): string {
  const at = pathname.indexOf(PREFIX);
  if (at < 0) return "";
  const raw = pathname.slice(at + PREFIX.length);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function scheduleLogout(ip: string): void {
  const earlier = pendingLogouts.get(ip);
  if (earlier !== undefined) clearTimeout(earlier);
  // The session the page showed. A login in the meantime replaces it, and that newer session
  // belongs to whoever logged in: the timer must not end it.
  const token = sessionToken(ip);
  const timer = setTimeout(() => {
    if (pendingLogouts.get(ip) === timer) pendingLogouts.delete(ip);
    if (sessionToken(ip) !== token) return;
    logoutFromController(ip).catch(() => undefined);
  }, LOGOUT_DELAY_MS);
  pendingLogouts.set(ip, timer);
}

function cancelPendingLogout(ip: string): void {
  const timer = pendingLogouts.get(ip);
  if (timer === undefined) return;
  clearTimeout(timer);
  pendingLogouts.delete(ip);
}

function ChevronLeft() {
  return (
    <svg viewBox="0 0 24 24" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M15 18l-6-6 6-6" />
    </svg>
  );
}

/** Shows a controller's own web interface in a sandboxed frame, through the host's proxy. */
export function WebInterfacePage() {
  const ip = webviewAddress(useLocation().pathname);
  // One visit per address: a new address is a new visit with fresh state.
  return <WebInterfaceVisit key={ip} ip={ip} />;
}

function WebInterfaceVisit({ ip }: { ip: string }) {
  const navigate = useNavigate();
  const [loading, setLoading] = useState(true);
  const [frameUrl, setFrameUrl] = useState<string | null>(null);

  const goHome = () => void navigate("/", { replace: true });
  useBackHandler(goHome);
  // The visit must not restart when the router hands out a new navigate function.
  const goHomeFromVisit = useEffectEvent(goHome);

  useEffect(() => {
    const visit = { left: false, port: null as number | null };
    cancelPendingLogout(ip);
    const entry = getHttpsEndpoint(ip);
    const loadingTimer = setTimeout(() => setLoading(false), LOADING_MS);

    void (async () => {
      const port = await startControllerProxy(ip, entry?.port ?? null, entry && entry.pin !== "" ? entry.pin : null);
      if (visit.left) {
        // the page went away while the proxy started: nobody will stop it otherwise
        if (port !== null) stopControllerProxy(port);
        return;
      }
      if (port !== null) {
        visit.port = port;
        setFrameUrl(webInterfaceUrl(ip, `http://127.0.0.1:${port}`));
      } else if (!entry) {
        setFrameUrl(webInterfaceUrl(ip, `http://${ip}`));
      } else {
        // never straight to the controller over HTTPS: the policy admits only http frames
        toast.error(i18n.t("no_connection_to_the_activated_network"));
        goHomeFromVisit();
      }
    })();

    return () => {
      visit.left = true;
      clearTimeout(loadingTimer);
      if (visit.port !== null) stopControllerProxy(visit.port);
      scheduleLogout(ip);
    };
  }, [ip]);

  const showFrame = !loading && frameUrl !== null;
  return (
    <div className="flex h-full flex-col">
      <header className="app-header">
        <button type="button" className="btn-ghost flex items-center gap-1" onClick={goHome}>
          <ChevronLeft />
          Back
        </button>
        <span className="min-w-0 truncate font-mono text-sm text-text-secondary">{ip}</span>
      </header>
      {loading && (
        <div className="flex flex-1 flex-col items-center justify-center gap-3" role="status">
          <span className="h-8 w-8 animate-spin rounded-full border-2 border-border border-t-brand" aria-hidden="true" />
          <span className="font-mono text-sm text-text-secondary">{ip}</span>
        </div>
      )}
      <div className={showFrame ? "min-h-0 flex-1 overflow-auto bg-white" : "hidden"} data-testid="webview-area">
        {frameUrl !== null && (
          <iframe
            src={frameUrl}
            className="controller-webview"
            title="M7 Web Interface"
            sandbox="allow-scripts allow-same-origin allow-forms allow-downloads allow-popups allow-modals"
            onLoad={() => setLoading(false)}
          />
        )}
      </div>
    </div>
  );
}
