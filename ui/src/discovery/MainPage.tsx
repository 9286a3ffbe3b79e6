import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useStore } from "zustand";
import { CertificateChangedDialog } from "../access";
import { moveAppToBack, useBackHandler } from "../frame";
import { isInShell, setWindowTitle } from "../host";
import { appStore, type NetworkInterfaceInfo, type SystemRecord } from "../storage";
import { AppHeader } from "./AppHeader";
import { DeviceList } from "./DeviceList";
import { createMainPageActions, type CertificateQuestion, type MainPageActions } from "./mainPageActions";
import { NewSystemPrompt } from "./NewSystemPrompt";
import { windowTitle } from "./systemChoice";

function applyTitle(system: SystemRecord | null): void {
  const title = windowTitle(system);
  document.title = title;
  if (isInShell()) setWindowTitle(title).catch(() => undefined);
}

// Only the bar follows the scan's progress; the page is not drawn again for each step.
function ScanProgressBar() {
  const { t } = useTranslation();
  const scanProgress = useStore(appStore, (s) => s.scanProgress);
  return (
    <div className="scan-bar-bg" role="progressbar" aria-label={t("scanning")} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(scanProgress * 100)}>
      <div className="scan-bar-fill" style={{ width: `${scanProgress * 100}%` }} />
    </div>
  );
}

export function MainPage() {
  const navigate = useNavigate();
  const devices = useStore(appStore, (s) => s.devices);
  const currentSystem = useStore(appStore, (s) => s.currentSystem);
  const scanInProgress = useStore(appStore, (s) => s.scanInProgress);

  // A fresh prompt component for each network offered.
  const [prompt, setPrompt] = useState<{ network: NetworkInterfaceInfo; key: number } | null>(null);
  const [certQuestion, setCertQuestion] = useState<CertificateQuestion | null>(null);
  const actions = useRef<MainPageActions | null>(null);
  const navigateFromVisit = useEffectEvent((path: string, state: unknown) => {
    void navigate(path, state === undefined ? undefined : { state });
  });

  useEffect(() => {
    let promptKey = 0;
    const visit = createMainPageActions({
      navigate: (path, state) => navigateFromVisit(path, state),
      showPrompt: (network) => setPrompt(network ? { network, key: ++promptKey } : null),
      showCertificateQuestion: setCertQuestion,
    });
    actions.current = visit;
    visit.mount();
    return () => {
      visit.unmount();
      if (actions.current === visit) actions.current = null;
    };
  }, []);

  useEffect(() => applyTitle(currentSystem), [currentSystem]);

  useBackHandler(moveAppToBack);
  useBackHandler(() => actions.current?.dismissPrompt(), prompt !== null);

  const run = (action: (a: MainPageActions) => Promise<unknown> | void) => {
    const a = actions.current;
    if (a) Promise.resolve(action(a)).catch(() => undefined);
  };

  return (
    <div className="flex h-full flex-col">
      <AppHeader
        onScan={() => run((a) => a.scanSystem())}
        onConnectDevice={() => void navigate("/connect")}
        onSettings={() => void navigate("/settings")}
        onSystemChange={(system) => run((a) => a.selectSystem(system))}
        onDeleteSystem={(system) => run((a) => a.removeSystem(system))}
        scanInProgress={scanInProgress}
      />
      {scanInProgress && <ScanProgressBar />}
      <main className="min-h-0 flex-1 overflow-y-auto" data-scrollable>
        <DeviceList
          devices={devices}
          onDeviceClick={(device) => run((a) => a.openDevice(device))}
          onRefresh={async () => {
            await actions.current?.refresh();
          }}
          onScan={() => run((a) => a.scanSystem())}
        />
      </main>
      {prompt && (
        <NewSystemPrompt
          key={prompt.key}
          network={prompt.network}
          defaultName={prompt.network.ssid !== "" ? prompt.network.ssid : prompt.network.subnet}
          onSave={(name) => run((a) => a.saveNewSystem(name))}
          onCancel={() => actions.current?.dismissPrompt()}
        />
      )}
      {certQuestion && (
        <CertificateChangedDialog
          ip={certQuestion.device.ip}
          fingerprint={certQuestion.fingerprint}
          onCancel={() => setCertQuestion(null)}
          onAccept={() => run((a) => a.acceptCertificate(certQuestion))}
        />
      )}
    </div>
  );
}
