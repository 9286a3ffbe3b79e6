import { useId, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../frame";
import { openUrl } from "../host";
import {
  COMPANY_SITE_URL,
  CONFORMITY_URL,
  SECURITY_POLICY_URL,
  SUPPORT_MAIL_ADDRESS,
  VULNERABILITY_MAIL_URL,
} from "./makerSite";
import { OWN_VERSION } from "./updateCheck";

// The open-source packages of this build, by role: web-view shell, component framework, router,
// IndexedDB wrapper, localisation, state store, CSS framework.
export const OPEN_SOURCE_PARTS = ["GTK", "WebKitGTK", "React", "React Router", "Dexie.js", "i18next", "Zustand", "Tailwind CSS"];

export const SUPPORTED_UNTIL = "12/2037";

export interface AboutDialogProps {
  onClose: () => void;
}

// The shell hands a click on a link with target "_blank" to the default handler.
function PageLink({ href }: { href: string }) {
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" className="wrap-anywhere text-white underline decoration-border underline-offset-2 hover:decoration-brand">
      {href}
    </a>
  );
}

// A long address goes on a line of its own rather than breaking in the middle.
function Entry({ label, children, block = false }: { label: string; children: ReactNode; block?: boolean }) {
  return (
    <li className="text-sm text-text-secondary">
      {label}: <span className={`text-white ${block ? "block" : ""}`}>{children}</span>
    </li>
  );
}

const Rule = () => <hr className="my-4 border-border" />;

/** Version, licence, security and compliance, open-source parts and the maker. */
export function AboutDialog({ onClose }: AboutDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();

  // The mail link has no target, so the shell leaves it alone: hand it over here, and keep the
  // web view from navigating whether or not a mail program takes it.
  const openMail = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    openUrl(VULNERABILITY_MAIL_URL).catch(() => undefined);
  };

  return (
    <Modal onOverlayClick={onClose} labelledBy={titleId} className="max-h-full overflow-y-auto">
      <div className="flex items-center gap-3 rounded-t-2xl bg-brand px-5 py-4">
        <span className="rounded-lg bg-white/20 px-2 py-1 text-sm font-bold text-white">M7</span>
        <h2 id={titleId} className="text-lg font-semibold text-white">
          Tessary
        </h2>
      </div>

      <div className="px-5 pb-5 pt-4">
        <p className="text-sm font-medium text-white">{t("about_version", { version: OWN_VERSION })}</p>
        <p className="text-xs text-text-secondary">for Windows / macOS / Android / iOS</p>

        <Rule />
        <h3 className="text-sm font-semibold text-white">License information</h3>
        <p className="mt-1 text-sm text-text-secondary">{t("about_license")}</p>

        <Rule />
        <h3 className="text-sm font-semibold text-white">{t("about_security")}</h3>
        <ul className="mt-2 space-y-1.5">
          <Entry label={t("about_report_vuln")}>
            <a href={VULNERABILITY_MAIL_URL} onClick={openMail} className="wrap-anywhere text-white underline decoration-border underline-offset-2 hover:decoration-brand">
              {SUPPORT_MAIL_ADDRESS}
            </a>
          </Entry>
          <Entry label={t("about_security_policy")} block>
            <PageLink href={SECURITY_POLICY_URL} />
          </Entry>
          <Entry label={t("about_support_until")}>{SUPPORTED_UNTIL}</Entry>
          <Entry label={t("about_conformity")} block>
            <PageLink href={CONFORMITY_URL} />
          </Entry>
        </ul>
        <p className="mt-3 text-sm text-text-secondary">
          {t("about_licenses")}: <span className="text-white">{OPEN_SOURCE_PARTS.join(", ")}</span>
        </p>

        <Rule />
        <h3 className="text-sm font-semibold text-white">{t("about_company")}</h3>
        <p className="mt-1 text-sm text-text-secondary">
          {t("about_website")}: <PageLink href={COMPANY_SITE_URL} />
        </p>

        <p className="mt-4 text-xs text-text-secondary">{t("about_copyright")}</p>

        <button type="button" className="btn-primary mt-4 w-full" onClick={onClose}>
          {t("close")}
        </button>
      </div>
    </Modal>
  );
}
