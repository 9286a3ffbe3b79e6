import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useStore } from "zustand";
import { Menu, Modal, useBackHandler, useRefocus } from "../frame";
import { appStore, type SystemRecord } from "../storage";
import { sortOptions } from "./deviceView";
import { BinIcon, ChevronDownIcon, GearIcon, ListIcon, MagnifierIcon, PencilIcon, PlusIcon, Spinner } from "./icons";

export interface AppHeaderProps {
  onScan: () => void;
  onConnectDevice: () => void;
  onSettings: () => void;
  onSystemChange: (system: SystemRecord) => void;
  onDeleteSystem: (system: SystemRecord) => void;
  scanInProgress: boolean;
}

export function AppHeader({ onScan, onConnectDevice, onSettings, onSystemChange, onDeleteSystem, scanInProgress }: AppHeaderProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const systems = useStore(appStore, (s) => s.systems);
  const currentSystem = useStore(appStore, (s) => s.currentSystem);
  const sortMode = useStore(appStore, (s) => s.settings.sortMode);
  const updateSettings = useStore(appStore, (s) => s.updateSettings);

  const [systemMenuOpen, setSystemMenuOpen] = useState(false);
  const [sortMenuOpen, setSortMenuOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<SystemRecord | null>(null);
  const systemButton = useRef<HTMLButtonElement>(null);
  const sortButton = useRef<HTMLButtonElement>(null);
  const confirmTitle = useId();
  const scanButton = useRef<HTMLButtonElement>(null);
  // A scan disables its button; focus comes back to it when the scan is over.
  useRefocus(scanButton, scanInProgress);

  useBackHandler(
    () => {
      setSystemMenuOpen(false);
      setSortMenuOpen(false);
      setConfirmDelete(null);
    },
    systemMenuOpen || sortMenuOpen || confirmDelete !== null,
  );

  const sortLabel = sortOptions.find((option) => option.key === sortMode)?.label;

  return (
    <header className="app-header relative">
      <button
        ref={scanButton}
        type="button"
        className={`btn-ghost flex items-center gap-1.5 ${scanInProgress ? "opacity-50" : ""}`}
        disabled={scanInProgress}
        onClick={onScan}
      >
        {scanInProgress ? <Spinner width={16} height={16} /> : <MagnifierIcon width={16} height={16} />}
        <span>{t("scan")}</span>
      </button>
      <button type="button" className="btn-ghost" title={t("connect_new_device_title")} aria-label={t("connect_new_device_title")} onClick={onConnectDevice}>
        <PlusIcon width={16} height={16} />
      </button>

      <div className="flex-1" />

      <div className="relative">
        <button
          ref={systemButton}
          type="button"
          className="system-selector flex min-w-[130px] max-w-[200px] items-center gap-1 rounded-lg border border-border bg-surface px-3 py-1.5 text-sm"
          aria-haspopup="menu"
          aria-expanded={systemMenuOpen}
          onClick={() => {
            setSystemMenuOpen((open) => !open);
            setSortMenuOpen(false);
          }}
        >
          <span className="min-w-0 flex-1 truncate text-left">{currentSystem?.name ?? t("select_system")}</span>
          <ChevronDownIcon width={14} height={14} className="shrink-0" />
        </button>
        {systemMenuOpen && (
          <Menu
            // A cut name has no width of its own to give the menu: without a bound, a long one
            // would stretch it far past the window's left edge.
            className="system-menu absolute right-0 top-full z-30 mt-1 min-w-[220px] max-w-[min(20rem,calc(100vw-1rem))] overflow-hidden rounded-lg border border-border bg-surface shadow-xl"
            onClose={() => setSystemMenuOpen(false)}
            returnFocus={systemButton}
          >
            {systems.length === 0 ? (
              <div className="px-4 py-3 text-sm text-text-secondary" role="menuitem" aria-disabled="true" tabIndex={-1}>
                {t("no_devices_found")}
              </div>
            ) : (
              systems.map((system) => (
                <div
                  key={system.systemid}
                  role="group"
                  aria-label={system.name}
                  className={`flex items-center gap-1 px-2 ${system.systemid === currentSystem?.systemid ? "bg-brand/20" : ""}`}
                >
                  <button
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    className="flex min-w-0 flex-1 items-center gap-2 px-2 py-2 text-left text-sm"
                    onClick={() => {
                      setSystemMenuOpen(false);
                      onSystemChange(system);
                    }}
                  >
                    <span className="min-w-0 truncate">{system.name}</span>
                    <span className="shrink-0 text-[10px] text-text-secondary">{system.wlan === 1 ? "WLAN" : "LAN"}</span>
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    className="btn-ghost shrink-0 px-2"
                    title={t("edit")}
                    aria-label={t("edit")}
                    onClick={() => {
                      setSystemMenuOpen(false);
                      void navigate("/settings");
                    }}
                  >
                    <PencilIcon width={14} height={14} />
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    className="btn-ghost shrink-0 px-2"
                    title={t("delete")}
                    aria-label={t("delete")}
                    onClick={() => {
                      setConfirmDelete(system);
                      setSystemMenuOpen(false);
                    }}
                  >
                    <BinIcon width={14} height={14} />
                  </button>
                </div>
              ))
            )}
          </Menu>
        )}
      </div>

      <div className="relative">
        <button
          ref={sortButton}
          type="button"
          className="btn-ghost flex items-center gap-1.5"
          title="Sort"
          aria-label={sortLabel ? `Sort ${sortLabel}` : "Sort"}
          aria-haspopup="menu"
          aria-expanded={sortMenuOpen}
          onClick={() => {
            setSortMenuOpen((open) => !open);
            setSystemMenuOpen(false);
          }}
        >
          <ListIcon width={16} height={16} />
          {sortLabel && <span className="sort-label hidden sm:inline">{sortLabel}</span>}
        </button>
        {sortMenuOpen && (
          <Menu
            className="sort-menu absolute right-0 top-full z-30 mt-1 min-w-[160px] overflow-hidden rounded-lg border border-border bg-surface shadow-xl"
            onClose={() => setSortMenuOpen(false)}
            returnFocus={sortButton}
          >
            {sortOptions.map((option) => (
              <button
                key={option.key}
                type="button"
                role="menuitemradio"
                tabIndex={-1}
                aria-checked={option.key === sortMode}
                className={`block w-full px-4 py-2 text-left text-sm ${option.key === sortMode ? "bg-brand/20" : ""}`}
                onClick={() => {
                  updateSettings({ sortMode: option.key });
                  setSortMenuOpen(false);
                }}
              >
                {option.label}
              </button>
            ))}
          </Menu>
        )}
      </div>

      <button type="button" className="btn-ghost" title={t("settings")} aria-label={t("settings")} onClick={onSettings}>
        <GearIcon width={16} height={16} />
      </button>

      {confirmDelete && (
        <Modal onOverlayClick={() => setConfirmDelete(null)} labelledBy={confirmTitle} className="p-5" contained>
          <h2 id={confirmTitle} className="mb-2 text-base font-semibold">{t("delete_system")}</h2>
          <p className="mb-5 text-sm text-text-secondary">{t("all_data_will_be_lost")}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className="btn-ghost" onClick={() => setConfirmDelete(null)}>
              {t("cancel")}
            </button>
            <button
              type="button"
              className="btn-primary"
              onClick={() => {
                const system = confirmDelete;
                setConfirmDelete(null);
                onDeleteSystem(system);
              }}
            >
              {t("delete")}
            </button>
          </div>
        </Modal>
      )}
    </header>
  );
}
