import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type TouchEvent } from "react";
import { useTranslation } from "react-i18next";
import { useStore } from "zustand";
import { appStore, type DeviceRecord } from "../storage";
import { DeviceCard } from "./DeviceCard";
import { pullCap, pullThreshold, sortDevices } from "./deviceView";
import { MagnifierIcon } from "./icons";

export interface DeviceListProps {
  devices: DeviceRecord[];
  onDeviceClick: (device: DeviceRecord) => void;
  onRefresh: () => Promise<void>;
  onScan: () => void;
}

// A card is drawn again only when its record or its callbacks change.
const Card = memo(DeviceCard);

// The nearest scrolling ancestor: a pull counts only while it is at its top.
function atTop(element: HTMLElement | null): boolean {
  for (let node = element?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || node.hasAttribute("data-scrollable")) return node.scrollTop <= 0;
  }
  return (document.scrollingElement?.scrollTop ?? 0) <= 0;
}

export function DeviceList({ devices, onDeviceClick, onRefresh, onScan }: DeviceListProps) {
  const { t } = useTranslation();
  const sortMode = useStore(appStore, (s) => s.settings.sortMode);
  const scanInProgress = useStore(appStore, (s) => s.scanInProgress);
  const sorted = useMemo(() => sortDevices(devices, sortMode), [devices, sortMode]);

  const container = useRef<HTMLDivElement>(null);
  const startY = useRef(0);
  const refreshingRef = useRef(false);
  const [pull, setPull] = useState(0);
  const [refreshing, setRefreshing] = useState(false);

  // Callbacks that stay the same for a card across draws, and reach the latest props.
  const latest = useRef({ devices, onDeviceClick, onRefresh });
  useLayoutEffect(() => {
    latest.current = { devices, onDeviceClick, onRefresh };
  });
  const onCardClick = useCallback((ip: string) => {
    const device = latest.current.devices.find((d) => d.ip === ip);
    if (device) latest.current.onDeviceClick(device);
  }, []);
  const onDeleted = useCallback(() => void latest.current.onRefresh().catch(() => undefined), []);

  if (devices.length === 0) {
    return (
      <div className="flex flex-col items-center justify-center gap-3 px-6 py-16 text-center">
        <MagnifierIcon width={96} height={96} strokeWidth={1} className="text-border" />
        <h2 className="text-lg font-semibold">{scanInProgress ? t("scanning") : t("no_devices_found")}</h2>
        {!scanInProgress && (
          <>
            <p className="text-sm text-text-secondary">{t("tap_scan_to_start")}</p>
            <button type="button" className="btn-primary" onClick={onScan}>
              {t("scan")}
            </button>
          </>
        )}
      </div>
    );
  }

  const onTouchStart = (event: TouchEvent) => {
    startY.current = event.touches[0]?.clientY ?? 0;
  };
  const onTouchMove = (event: TouchEvent) => {
    if (!atTop(container.current)) return;
    const delta = (event.touches[0]?.clientY ?? 0) - startY.current;
    if (delta > 0) setPull(Math.min(delta, pullCap));
  };
  const onTouchEnd = async () => {
    if (pull >= pullThreshold && !refreshingRef.current) {
      refreshingRef.current = true;
      setRefreshing(true);
      try {
        await onRefresh();
      } catch {
        // no message; the list stays as it was
      } finally {
        refreshingRef.current = false;
        setRefreshing(false);
      }
    }
    setPull(0);
  };

  const online = devices.filter((d) => d.online === 1).length;
  const progress = Math.min(pull / pullThreshold, 1);

  return (
    <div ref={container} className="p-3" onTouchStart={onTouchStart} onTouchMove={onTouchMove} onTouchEnd={() => void onTouchEnd()}>
      {(pull > 0 || refreshing) && (
        <div
          className="ptr-indicator"
          data-refreshing={refreshing ? "true" : "false"}
          style={{ "--ptr-delta": pull } as CSSProperties}
        >
          <svg
            className="ptr-spinner"
            data-refreshing={refreshing ? "true" : "false"}
            style={{ "--ptr-progress": progress } as CSSProperties}
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            strokeWidth="2"
            strokeLinecap="round"
            aria-hidden="true"
          >
            <path d="M21 12a9 9 0 1 1-6.2-8.6" />
          </svg>
        </div>
      )}
      <div className="mb-3 flex items-center justify-between px-1 text-sm">
        <span className="font-semibold">{t("devices")}</span>
        <span className="device-count text-text-secondary">{`${online}/${devices.length}`}</span>
      </div>
      <ul className="grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-4">
        {sorted.map((device) => (
          <Card key={device.ip} device={device} onClick={onCardClick} onDeleted={onDeleted} />
        ))}
      </ul>
    </div>
  );
}
