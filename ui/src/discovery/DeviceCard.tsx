import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type TouchEvent } from "react";
import { createPortal } from "react-dom";
import toast from "react-hot-toast";
import { useTranslation } from "react-i18next";
import { CertificateInfoDialog } from "../access";
import { Menu, useBackHandler } from "../frame";
import { appStore, deleteDevice, toggleFavourite, type DeviceRecord } from "../storage";
import { cardFields } from "./cardFields";
import type { DeviceState } from "./deviceView";
import { BellIcon, StarIcon, WarningIcon } from "./icons";

export interface DeviceCardProps {
  device: DeviceRecord;
  /** Opens the device; handed the card's address, so that one callback serves every card. */
  onClick: (ip: string) => void;
  onDeleted: () => void;
}

const HOLD_MS = 500;

// Written out in full so the stylesheet generator sees every class.
const STATE_CLASS: Record<DeviceState, string> = {
  offline: "bg-offline",
  warning: "bg-warning",
  error: "bg-error",
  online: "bg-online",
};

// Events inside a portal still bubble to the card through React: keep them from opening it.
const stop = (event: { stopPropagation(): void }) => event.stopPropagation();

export function DeviceCard({ device, onClick, onDeleted }: DeviceCardProps) {
  const { t } = useTranslation();
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const [certOpen, setCertOpen] = useState(false);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const card = useRef<HTMLLIElement>(null);

  const { name, cName, displayL, displayS, status, al, err, certPin, state } = cardFields(device);
  const online = device.online === 1;
  const favourite = device.favourite === 1;

  useBackHandler(() => setMenuAt(null), menuAt !== null);

  useEffect(() => () => clearTimeout(holdTimer.current), []);

  const cancelHold = () => {
    clearTimeout(holdTimer.current);
    holdTimer.current = undefined;
  };

  const onTouchStart = (event: TouchEvent) => {
    const touch = event.touches[0];
    if (!touch) return;
    const at = { x: touch.clientX, y: touch.clientY };
    cancelHold();
    holdTimer.current = setTimeout(() => {
      holdTimer.current = undefined;
      setMenuAt(at);
    }, HOLD_MS);
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    setMenuAt({ x: event.clientX, y: event.clientY });
  };

  // Enter opens the device as a click does; the context-menu key and Shift+F10 open the menu on the card.
  const onKeyDown = (event: KeyboardEvent<HTMLLIElement>) => {
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      setMenuAt({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
    } else if (event.key === "Enter" && event.target === event.currentTarget) {
      event.preventDefault();
      if (online) onClick(device.ip);
    }
  };

  const onStar = async (event: MouseEvent) => {
    event.stopPropagation();
    try {
      const favourite = await toggleFavourite(device);
      // Only the mark changes in the list: the card's copy may be older than the list by now (a
      // poll round's answer written while the star waited for the database).
      appStore.getState().patchDevice(device.ip, { favourite });
    } catch {
      // the star stays as it was
    }
  };

  const copyIp = async () => {
    setMenuAt(null);
    try {
      await navigator.clipboard.writeText(device.ip);
    } catch {
      // shown as copied all the same
    }
    toast.success(t("copied"), { duration: 2000 });
  };

  const remove = async () => {
    setMenuAt(null);
    try {
      await deleteDevice(device.ip);
      appStore.getState().removeDevice(device.ip);
      onDeleted();
    } catch {
      // the card stays
    }
  };

  return (
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- the card stays an item of the device list; it opens on Enter through onKeyDown
    <li
      ref={card}
      // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex -- the card takes focus so that Enter and the menu keys reach it
      tabIndex={0}
      className={`device-card flex max-w-[240px] flex-col ${online ? "" : "opacity-50"}`}
      data-ip={device.ip}
      data-state={state}
      onClick={() => {
        if (online) onClick(device.ip);
      }}
      onContextMenu={onContextMenu}
      onKeyDown={onKeyDown}
      onTouchStart={onTouchStart}
      onTouchEnd={cancelHold}
      onTouchMove={cancelHold}
      onTouchCancel={cancelHold}
    >
      <div className="flex flex-1 flex-col gap-1 p-3 pb-4">
        <div className="flex items-center gap-2">
          <span className="device-name min-w-0 flex-1 truncate text-sm font-medium">{name}</span>
          <button
            type="button"
            className={`shrink-0 ${favourite ? "text-warning" : "text-offline"}`}
            aria-label={favourite ? "Remove from favourites" : "Add to favourites"}
            aria-pressed={favourite}
            onClick={(event) => void onStar(event)}
          >
            <StarIcon filled={favourite} width={16} height={16} />
          </button>
        </div>
        <div className="device-display-l truncate text-xl font-bold">{displayL || "\u2014"}</div>
        <div className="device-display-s truncate text-xs text-text-secondary">{displayS || "\u00a0"}</div>
        <div className="mt-1 flex items-center gap-2 text-xs">
          <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${STATE_CLASS[state]}`} />
          <span className="device-status min-w-0 flex-1 truncate">{status}</span>
          {(al > 0 || err > 0) && (
            <span className="flex shrink-0 items-center gap-1 text-error">
              {al > 0 && (
                <>
                  <BellIcon width={12} height={12} />
                  <span>{`AL ${al}`}</span>
                </>
              )}
              {err > 0 && (
                <>
                  <WarningIcon width={12} height={12} />
                  <span>{`ERR ${err}`}</span>
                </>
              )}
            </span>
          )}
        </div>
        <div className="device-ip font-mono text-xs text-text-secondary">{device.ip}</div>
      </div>
      <div className={`device-state-bar absolute inset-x-0 bottom-0 h-1 ${STATE_CLASS[state]}`} />

      {menuAt &&
        createPortal(
          <Menu
            as="ul"
            className="context-menu"
            style={{ left: menuAt.x, top: menuAt.y }}
            onClose={() => setMenuAt(null)}
            returnFocus={card}
            closeOnOutsidePress
            onClick={stop}
            onTouchStart={stop}
            onContextMenu={(event) => {
              event.preventDefault();
              event.stopPropagation();
            }}
          >
            {/* eslint-disable-next-line jsx-a11y/click-events-have-key-events -- Menu gives its items their keys: Enter and Space click the focused one */}
            <li className="context-menu-item" role="menuitem" tabIndex={-1} onClick={() => void copyIp()}>
              {t("copy_ip_address")}
            </li>
            {certPin !== "" && (
              // eslint-disable-next-line jsx-a11y/click-events-have-key-events -- Menu gives its items their keys: Enter and Space click the focused one
              <li
                className="context-menu-item"
                role="menuitem"
                tabIndex={-1}
                onClick={() => {
                  setMenuAt(null);
                  setCertOpen(true);
                }}
              >
                {t("cert_info_menu")}
              </li>
            )}
            {/* eslint-disable-next-line jsx-a11y/click-events-have-key-events -- Menu gives its items their keys: Enter and Space click the focused one */}
            <li className="context-menu-item text-error" role="menuitem" tabIndex={-1} onClick={() => void remove()}>
              {t("delete")}
            </li>
          </Menu>,
          document.body,
        )}
      {certOpen &&
        createPortal(
          // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- only keeps the dialog's events from the card; the dialog handles its own keys
          <div onClick={stop} onTouchStart={stop} onTouchMove={stop} onTouchEnd={stop} onContextMenu={stop}>
            <CertificateInfoDialog
              ip={device.ip}
              name={cName}
              fingerprint={certPin}
              onClose={() => setCertOpen(false)}
            />
          </div>,
          document.body,
        )}
    </li>
  );
}
