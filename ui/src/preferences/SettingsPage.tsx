import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useStore } from "zustand";
import { UserNameSelect } from "../access";
import { Modal, useBackHandler, useRefocus } from "../frame";
import { LANGUAGES } from "../i18n";
import { appStore, getAllSystems, type SystemRecord } from "../storage";
import { AboutDialog } from "./AboutDialog";
import { CheckMark, ChevronLeft, ChevronRight, PlusIcon } from "./icons";
import { TextField } from "./TextField";
import { confirmDeleteSystem, openSystemEdit, saveSystemEdit, selectLanguage, type SystemEdit } from "./systemActions";
import { isDesktop } from "./updateCheck";
import { UpdateDialog } from "./UpdateDialog";
import { updateNews } from "./updateNews";

type CheckStatus = "idle" | "checking" | "current" | "error";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2">
      <h2 className="px-1 text-sm font-semibold text-text-secondary">{title}</h2>
      {children}
    </section>
  );
}

function systemLine(system: SystemRecord): string {
  const kind = system.wlan ? system.ssid || "WLAN" : "LAN";
  return `${system.subnet}.0 · ${kind}`;
}

/** Language, systems, update options and About. */
export function SettingsPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const settings = useStore(appStore, (s) => s.settings);
  const systems = useStore(appStore, (s) => s.systems);

  const [deleting, setDeleting] = useState<string | null>(null);
  const [editing, setEditing] = useState<SystemRecord | null>(null);
  const [edit, setEdit] = useState<SystemEdit>({ name: "", m7uname: "", ssid: "", overwrite: false });
  const [saving, setSaving] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [checkStatus, setCheckStatus] = useState<CheckStatus>("idle");
  const [updateVersion, setUpdateVersion] = useState<string | null>(null);
  const checkButton = useRef<HTMLButtonElement>(null);
  // The check disables its button; focus goes back to it when the check is over.
  useRefocus(checkButton, checkStatus);

  // The list shows what the database holds, also when the page is the first one shown.
  useEffect(() => {
    getAllSystems().then(
      (stored) => appStore.getState().setSystems(stored),
      () => undefined,
    );
  }, []);

  const goBack = () => void navigate(-1);
  useBackHandler(goBack);
  useBackHandler(
    () => {
      setDeleting(null);
      setEditing(null);
      setAboutOpen(false);
    },
    deleting !== null || editing !== null || aboutOpen,
  );

  const startEdit = (system: SystemRecord) => {
    setEdit(openSystemEdit(system));
    setEditing(system);
  };

  const saveEdit = async () => {
    if (!editing || edit.name.trim() === "") return;
    setSaving(true);
    try {
      await saveSystemEdit(editing, edit);
      setEditing(null);
    } catch {
      // the database refused: the editor stays open with what the user typed
    } finally {
      setSaving(false);
    }
  };

  const deleteNow = async () => {
    if (deleting === null) return;
    try {
      await confirmDeleteSystem(deleting);
      setDeleting(null);
    } catch {
      // the database refused: the system stays, and so does the question
    }
  };

  const checkUpdatesNow = async () => {
    setCheckStatus("checking");
    // A check under way (the start-up one) is joined, and news that this page load has shown
    // already is not shown again: one dialog for one piece of news.
    const { result, announce } = await updateNews.checkForNews();
    if (result.kind === "newer") {
      setCheckStatus("idle");
      if (announce !== null) setUpdateVersion(announce);
    } else {
      setCheckStatus(result.kind);
    }
  };

  return (
    <div className="flex h-full flex-col">
      <header className="app-header">
        <button type="button" className="btn-ghost -ml-1 px-2" aria-label="Back" onClick={goBack}>
          <ChevronLeft />
        </button>
        <h1 className="text-base font-semibold text-white">{t("settings")}</h1>
      </header>

      <main className="flex-1 overflow-y-auto" data-scrollable>
        <div className="mx-auto w-full max-w-2xl space-y-6 p-4">
          <Section title={t("language")}>
            <div className="grid grid-cols-2 gap-2 sm:grid-cols-3">
              {LANGUAGES.map(({ code, name }) => {
                const chosen = settings.language === code;
                return (
                  <button
                    key={code}
                    type="button"
                    aria-pressed={chosen}
                    onClick={() => selectLanguage(code)}
                    className={`flex items-center justify-between rounded-lg border px-3 py-2.5 text-left text-sm transition-colors ${
                      chosen ? "border-brand bg-brand/20 text-white" : "border-border bg-surface text-white hover:border-brand/50"
                    }`}
                  >
                    <span>{name}</span>
                    {chosen && <CheckMark className="h-4 w-4 text-brand" />}
                  </button>
                );
              })}
            </div>
          </Section>

          <Section title={t("manage_system")}>
            <ul className="space-y-2">
              {systems.map((system) => (
                <li
                  key={system.systemid}
                  className="flex items-center gap-3 rounded-lg border border-border bg-surface px-3 py-2.5"
                  data-testid="system-row"
                >
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-sm font-medium text-white">{system.name}</p>
                    <p className="truncate font-mono text-xs text-text-secondary">{systemLine(system)}</p>
                  </div>
                  <button type="button" className="btn-secondary px-3 py-1.5" onClick={() => startEdit(system)}>
                    {t("edit")}
                  </button>
                  <button type="button" className="btn-ghost text-error hover:text-error" onClick={() => setDeleting(system.systemid)}>
                    {t("delete")}
                  </button>
                </li>
              ))}
            </ul>
            {systems.length === 0 && <p className="px-1 text-sm text-text-secondary">{t("no_devices_found")}</p>}
            <button
              type="button"
              onClick={() => void navigate("/add-system-manual")}
              className="flex w-full items-center gap-2 rounded-lg border border-dashed border-border px-3 py-2.5 text-sm text-text-secondary transition-colors hover:border-brand/50 hover:text-white"
            >
              <PlusIcon className="h-4 w-4" />
              <span>{t("add_system_manually")}</span>
            </button>
          </Section>

          {isDesktop && (
            <Section title={t("updates")}>
              <div className="space-y-3 rounded-lg border border-border bg-surface px-3 py-3">
                <label className="flex cursor-pointer items-center gap-3 text-sm text-white">
                  <input
                    type="checkbox"
                    className="h-4 w-4 accent-brand [color-scheme:dark]"
                    checked={settings.checkUpdates !== false}
                    onChange={(e) => appStore.getState().updateSettings({ checkUpdates: e.target.checked })}
                  />
                  <span>{t("update_check_at_start")}</span>
                </label>
                <div className="flex flex-wrap items-center gap-3">
                  <button
                    ref={checkButton}
                    type="button"
                    className="btn-secondary disabled:opacity-60"
                    disabled={checkStatus === "checking"}
                    onClick={() => void checkUpdatesNow()}
                  >
                    {checkStatus === "checking" ? t("loading") : t("update_check_now")}
                  </button>
                  {checkStatus === "current" && <p className="text-sm text-text-secondary">{t("update_none")}</p>}
                  {checkStatus === "error" && <p className="text-sm text-error">{t("update_error")}</p>}
                </div>
              </div>
            </Section>
          )}

          <button
            type="button"
            onClick={() => setAboutOpen(true)}
            className="flex w-full items-center justify-between rounded-lg border border-border bg-surface px-3 py-3 text-sm text-white transition-colors hover:border-brand/50"
          >
            <span>{t("about")}</span>
            <ChevronRight className="h-4 w-4 text-text-secondary" />
          </button>
        </div>
      </main>

      {deleting !== null && <DeleteConfirmation onCancel={() => setDeleting(null)} onDelete={() => void deleteNow()} />}
      {editing && (
        <SystemEditor
          system={editing}
          edit={edit}
          saving={saving}
          onChange={setEdit}
          onCancel={() => setEditing(null)}
          onSave={() => void saveEdit()}
        />
      )}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      {updateVersion !== null && <UpdateDialog version={updateVersion} onClose={() => setUpdateVersion(null)} />}
    </div>
  );
}

function DeleteConfirmation({ onCancel, onDelete }: { onCancel: () => void; onDelete: () => void }) {
  const { t } = useTranslation();
  const titleId = useId();
  return (
    <Modal labelledBy={titleId} onEscape={onCancel} className="max-h-full overflow-y-auto p-5">
      <h2 id={titleId} className="text-base font-semibold text-white">
        {t("delete_system")}
      </h2>
      <p className="mt-2 text-sm text-text-secondary">{t("all_data_will_be_lost")}</p>
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className="btn-ghost" onClick={onCancel}>
          {t("cancel")}
        </button>
        <button type="button" className="btn-primary bg-error hover:bg-error/90" onClick={onDelete}>
          {t("delete")}
        </button>
      </div>
    </Modal>
  );
}

interface SystemEditorProps {
  system: SystemRecord;
  edit: SystemEdit;
  saving: boolean;
  onChange: (edit: SystemEdit) => void;
  onCancel: () => void;
  onSave: () => void;
}

function SystemEditor({ system, edit, saving, onChange, onCancel, onSave }: SystemEditorProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const set = (patch: Partial<SystemEdit>) => onChange({ ...edit, ...patch });

  return (
    <Modal labelledBy={titleId} onEscape={saving ? undefined : onCancel} className="max-h-full overflow-y-auto p-5">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onSave();
        }}
        className="space-y-4"
      >
        <h2 id={titleId} className="text-base font-semibold text-white">
          {t("edit_system")}
        </h2>
        <TextField
          label={t("system_name")}
          value={edit.name}
          placeholder={t("please_enter_system_name")}
          onChange={(name) => set({ name })}
        />
        {system.wlan === 1 && (
          <TextField
            label={t("ssid_name")}
            value={edit.ssid}
            placeholder={t("please_enter_ssid")}
            onChange={(ssid) => set({ ssid })}
          />
        )}
        <div className="space-y-1">
          <label htmlFor="edit-m7uname" className="text-sm text-text-secondary">
            {t("default_m7_login_data")}
          </label>
          <UserNameSelect
            id="edit-m7uname"
            value={edit.m7uname}
            storedName={system.m7uname}
            onChange={(m7uname) => set({ m7uname })}
          />
        </div>
        <label className="flex cursor-pointer items-start gap-3 text-sm text-white">
          <input
            type="checkbox"
            className="mt-0.5 h-4 w-4 shrink-0 accent-brand [color-scheme:dark]"
            checked={edit.overwrite}
            onChange={(e) => set({ overwrite: e.target.checked })}
          />
          <span>{t("overwrite_all_m7_login")}</span>
        </label>
        <div className="flex justify-end gap-2">
          <button type="button" className="btn-ghost disabled:opacity-40" disabled={saving} onClick={onCancel}>
            {t("cancel")}
          </button>
          <button type="submit" className="btn-primary disabled:cursor-not-allowed disabled:opacity-40" disabled={saving || edit.name.trim() === ""}>
            {saving ? t("loading") : t("save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
