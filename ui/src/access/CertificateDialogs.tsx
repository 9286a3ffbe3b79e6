import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Modal, useBackHandler } from "../frame";
import { formatFingerprint } from "./fingerprint";

function Fingerprint({ value, selectable }: { value: string; selectable?: boolean }) {
  return (
    <p
      className={`mt-1 break-all font-mono text-sm text-white ${selectable ? "select-text" : ""}`}
      style={selectable ? { userSelect: "text", WebkitUserSelect: "text" } : undefined}
      data-testid="cert-fingerprint"
    >
      {formatFingerprint(value)}
    </p>
  );
}

export interface CertificateInfoDialogProps {
  ip: string;
  name: string;
  fingerprint: string;
  onClose: () => void;
}

/** Shows the fingerprint of the certificate that is trusted for a device. */
export function CertificateInfoDialog({ ip, name, fingerprint, onClose }: CertificateInfoDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();
  useBackHandler(onClose);
  const who = name !== "" && name !== ip ? `${name} (${ip})` : ip;
  return (
    <Modal onOverlayClick={onClose} labelledBy={titleId} className="p-5" contained>
      <h2 id={titleId} className="text-base font-semibold text-white">
        {t("cert_info_title")}
      </h2>
      <p className="mt-1 text-sm text-text-secondary">{who}</p>
      <p className="mt-4 text-xs text-text-secondary">{t("cert_info_fingerprint")}</p>
      <Fingerprint value={fingerprint} selectable />
      <p className="mt-4 text-sm text-text-secondary">{t("cert_info_text")}</p>
      <div className="mt-5 flex justify-end">
        <button type="button" className="btn-primary" onClick={onClose}>
          {t("close")}
        </button>
      </div>
    </Modal>
  );
}

export interface CertificateChangedDialogProps {
  ip: string;
  fingerprint: string;
  onAccept: () => void;
  onCancel: () => void;
}

/** Asks whether to trust a controller's changed certificate. Cancel is the prominent choice. */
export function CertificateChangedDialog({ ip, fingerprint, onAccept, onCancel }: CertificateChangedDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();
  useBackHandler(onCancel);
  return (
    <Modal onOverlayClick={onCancel} labelledBy={titleId} className="p-5" contained>
      <h2 id={titleId} className="text-base font-semibold text-white">
        {t("cert_changed_title")}
      </h2>
      <p className="mt-3 text-sm text-text-secondary">{t("cert_changed_text", { ip })}</p>
      <p className="mt-4 text-xs text-text-secondary">{t("cert_changed_fingerprint")}</p>
      <Fingerprint value={fingerprint} />
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className="btn-primary" onClick={onCancel}>
          {t("cancel")}
        </button>
        <button type="button" className="btn-secondary" onClick={onAccept}>
          {t("cert_changed_accept")}
        </button>
      </div>
    </Modal>
  );
}
