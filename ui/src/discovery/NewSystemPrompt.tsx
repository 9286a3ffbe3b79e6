import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../frame";
import type { NetworkInterfaceInfo } from "../storage";

export interface NewSystemPromptProps {
  network: NetworkInterfaceInfo;
  defaultName: string;
  onSave: (name: string) => void;
  onCancel: () => void;
}

/** Offers a newly seen network as a new system. */
export function NewSystemPrompt({ network, defaultName, onSave, onCancel }: NewSystemPromptProps) {
  const { t } = useTranslation();
  const [name, setName] = useState(defaultName);
  const trimmed = name.trim();

  return (
    <Modal onOverlayClick={onCancel} labelledBy="new-system-title" className="new-system-prompt p-5">
      <h2 id="new-system-title" className="mb-2 text-base font-semibold">
        {t("new_system_detected")}
      </h2>
      <p className="mb-2 text-sm text-text-secondary">
        {t("new_system_network", {
          type: network.wlan ? "WLAN" : "LAN",
          name: network.ssid !== "" ? network.ssid : network.iface,
          subnet: network.subnet,
        })}
      </p>
      <p className="mb-3 text-sm">{t("please_enter_system_name")}</p>
      <input
        data-autofocus
        className="input-field mb-5"
        placeholder={t("system_name")}
        value={name}
        onChange={(event) => setName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && trimmed !== "") onSave(trimmed);
        }}
      />
      <div className="flex justify-end gap-2">
        <button type="button" className="btn-ghost" onClick={onCancel}>
          {t("not_now")}
        </button>
        <button type="button" className="btn-primary disabled:opacity-40" disabled={trimmed === ""} onClick={() => onSave(trimmed)}>
          {t("add_as_system")}
        </button>
      </div>
    </Modal>
  );
}
