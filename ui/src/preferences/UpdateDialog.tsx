import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../frame";
import { openDownloadPage } from "./updateCheck";

export interface UpdateDialogProps {
  version: string;
  onClose: () => void;
}

/** Announces a newer release, with the way to its download page. */
export function UpdateDialog({ version, onClose }: UpdateDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();

  const download = () => {
    void openDownloadPage();
    onClose();
  };

  return (
    <Modal onOverlayClick={onClose} labelledBy={titleId} className="max-h-full overflow-y-auto p-5">
      <h2 id={titleId} className="text-base font-semibold text-white">
        {t("update_title")}
      </h2>
      <p className="mt-3 text-sm leading-relaxed text-text-secondary wrap-anywhere">{t("update_available", { version })}</p>
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className="btn-ghost" onClick={onClose}>
          {t("close")}
        </button>
        <button type="button" className="btn-primary" onClick={download}>
          {t("update_download")}
        </button>
      </div>
    </Modal>
  );
}
