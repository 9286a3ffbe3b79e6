import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useBackHandler } from "../frame";
import { ChevronLeft, Spinner } from "./icons";
import { TextField } from "./TextField";
import {
  addSystem,
  newSystemRecord,
  validateNewSystem,
  type NetworkType,
  type NewSystemErrors,
  type NewSystemForm,
} from "./systemActions";

/** Adds a system by hand: a name, a subnet and the network type. */
export function AddSystemPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [form, setForm] = useState<NewSystemForm>({ name: "", subnet: "", type: "lan", ssid: "" });
  const [errors, setErrors] = useState<NewSystemErrors>({});
  const [busy, setBusy] = useState(false);

  const goBack = () => void navigate(-1);
  useBackHandler(goBack);

  const set = (patch: Partial<NewSystemForm>) => setForm((f) => ({ ...f, ...patch }));

  const submitNewSystem = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const found = validateNewSystem(form);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    try {
      await addSystem(newSystemRecord(form));
      void navigate("/");
    } catch {
      // not saved: the form stays as typed
    } finally {
      setBusy(false);
    }
  };

  const typeButton = (type: NetworkType, label: string) => (
    <button
      type="button"
      aria-pressed={form.type === type}
      disabled={busy}
      onClick={() => set({ type })}
      className={`flex-1 rounded-lg border px-3 py-2 text-sm transition-colors disabled:opacity-60 ${
        form.type === type ? "border-brand bg-brand/20 text-white" : "border-border bg-surface text-text-secondary hover:text-white"
      }`}
    >
      {label}
    </button>
  );

  return (
    <div className="flex h-full flex-col">
      <header className="app-header">
        <button type="button" className="btn-ghost -ml-1 flex items-center gap-1 px-2" onClick={goBack}>
          <ChevronLeft className="h-4 w-4" />
          <span>{t("cancel")}</span>
        </button>
        <h1 className="truncate text-base font-semibold text-white">{t("add_system_manually")}</h1>
      </header>

      <main className="flex-1 overflow-y-auto" data-scrollable>
        <form noValidate onSubmit={(e) => void submitNewSystem(e)} className="mx-auto w-full max-w-md space-y-5 p-4">
          <TextField
            label={t("system_name")}
            value={form.name}
            placeholder="e.g. Office LAN"
            disabled={busy}
            error={errors.name && t(errors.name)}
            onChange={(name) => set({ name })}
          />
          <TextField
            label="Subnet"
            value={form.subnet}
            placeholder="192.168.1 or 192.168.1.255"
            className="font-mono"
            disabled={busy}
            hint={t("network_ip")}
            error={errors.subnet && t(errors.subnet)}
            onChange={(subnet) => set({ subnet })}
          />

          <div className="space-y-1">
            <p className="text-sm text-text-secondary">{t("wlan_type")}</p>
            <div className="flex gap-2">
              {typeButton("lan", t("network_type_lan"))}
              {typeButton("wlan", t("network_type_wlan"))}
            </div>
          </div>

          {form.type === "wlan" && (
            <TextField
              label={t("ssid_name")}
              value={form.ssid}
              placeholder="HaldenAP-xxx"
              disabled={busy}
              error={errors.ssid && t(errors.ssid)}
              onChange={(ssid) => set({ ssid })}
            />
          )}

          <button type="submit" className="btn-primary flex w-full items-center justify-center gap-2 py-2.5 disabled:opacity-60" disabled={busy}>
            {busy ? (
              <>
                <Spinner />
                <span>{t("loading")}</span>
              </>
            ) : (
              t("save")
            )}
          </button>
        </form>
      </main>
    </div>
  );
}
